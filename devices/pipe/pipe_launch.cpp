// Launch: starting a program with pipes to it and watching its first
// moments, with the launch helpers of devices/launch.h.
#include "devices/pipe/pipe_internal.h"

#include "devices/descriptor_io.h"
#include "devices/device.h"
#include "devices/launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace velotrix::pipe;
using namespace velotrix::devices;

constexpr int kWatchRounds = 100;
constexpr uint64_t kWatchSleepUs = 100;
constexpr int kShellExitCannotRun = 126;

struct pipe_ends {
    int read = -1;
    int write = -1;
};

void close_ends(pipe_ends (&ends)[4])
{
    for (pipe_ends &p : ends) {
        if (p.read >= 0)
            close(p.read);
        if (p.write >= 0)
            close(p.write);
        p = pipe_ends{};
    }
}

} // namespace

namespace velotrix::pipe {

pipe_device *launch(pipe_world *world, const char *name, const descriptor_list &list, int64_t options,
                    int64_t *error)
{
    if (!*name) {
        *error = QXERR_NAME_MALFORMED;
        return nullptr;
    }
    // Two entries naming one descriptor of the child cannot both be kept.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (list.fd[i] >= 0 && list.fd[i] == list.fd[j]) {
                *error = QXERR_PROTOCOL_UNAVAILABLE;
                return nullptr;
            }

    // P1 data to the child, P2 data from it, P3 messages to it, P4 messages
    // from it. Every end is close-on-exec; the child's moves clear it on the
    // ends it keeps.
    pipe_ends ends[4];
    for (pipe_ends &p : ends) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            close_ends(ends);
            *error = QXERR_UNKNOWN;
            return nullptr;
        }
        p = pipe_ends{fds[0], fds[1]};
    }
    pipe_device *device = new_device(world, name, 1, error);
    if (!device) {
        close_ends(ends);
        return nullptr;
    }
    auto fail = [&](int64_t code) -> pipe_device * {
        close_ends(ends);
        close_descriptors(device);
        free_device(device);
        *error = code;
        return nullptr;
    };

    if (int64_t r = find_program(world->allocate, world->release, name); r != QXERR_OK)
        return fail(r);
    launch_command command(world->allocate, world->release);
    const bool without_shell = (options & DEVICE_OPTION_VISIBILITY_MASK) == DEVICE_OPTION_VISIBILITY_MASK;
    if (int64_t r = command.build(name, without_shell); r != QXERR_OK)
        return fail(r);
    if (watchsignal(SIGPIPE, SIG_IGN) == WATCHSIGNAL_FAILED)
        return fail(QXERR_UNKNOWN);
    device->parent = 0;

    child_plan plan;
    const int child_ends[4] = {ends[0].read, ends[1].write, ends[2].read, ends[3].write};
    for (int i = 0; i < 4; ++i)
        if (list.fd[i] >= 0)
            plan.moves[plan.move_count++] = fd_move{child_ends[i], list.fd[i]};
    plan.parent_ends[0] = ends[0].write;
    plan.parent_ends[1] = ends[1].read;
    plan.parent_ends[2] = ends[2].write;
    plan.parent_ends[3] = ends[3].read;
    plan.path = command.path();
    plan.argv = command.argv();

    plan.own_group = true;
    const pid_t child = start_child(plan);
    command.clear();
    if (child < 0)
        return fail(QXERR_UNKNOWN);
    auto restore = [&] { return restore_mask(plan); };

    for (int fd : child_ends)
        close(fd);
    ends[0].read = ends[1].write = ends[2].read = ends[3].write = -1;
    device->read_fd = ends[1].read;
    device->write_fd = ends[0].write;
    device->message_read_fd = ends[3].read;
    device->message_write_fd = ends[2].write;
    for (pipe_ends &p : ends)
        p = pipe_ends{};
    // Parent ends whose child end the child does not keep.
    if (list.fd[2] < 0) {
        close(device->message_write_fd);
        device->message_write_fd = -1;
    }
    if (list.fd[3] < 0) {
        close(device->message_read_fd);
        device->message_read_fd = -1;
    }
    if (device->message_read_fd >= 0)
        unix_arrange_to_get_msgs(device->message_read_fd, -1);
    device->child = child;

    int status = 0;
    const int ended = watch_child(child, kWatchRounds, kWatchSleepUs, &status);
    if (ended != 0) {
        restore();
        bool cannot_run = ended == 1 && WIFEXITED(status) && WEXITSTATUS(status) == kShellExitCannotRun;
        return fail(cannot_run ? QXERR_NO_EXECUTABLE : QXERR_NOT_SET);
    }
    qxchild_remove_dead_pids(world->children);
    if (qxchild_insert_pid(world->children, child) != 2 || !add_launched_device(device)) {
        restore();
        return fail(QXERR_NOT_SET);
    }
    if (!restore()) {
        remove_launched_device(device);
        return fail(QXERR_NOT_SET);
    }
    // An end reported to another thread before the child was in the table
    // found nobody to collect it.
    collect_children(world->children);
    return device;
}

} // namespace velotrix::pipe

