// Launch: starting a program with pipes to it and watching its first
// moments.
//
// Everything the child needs (the command, the argument vector, the
// descriptor moves, the signal mask to run with) is made before fork: the
// child of a threaded process may call only async-signal-safe functions, so
// between fork and exec it uses sigaction, sigprocmask, setpgid, close,
// dup2, fcntl, execv and _exit and nothing else.
#include "devices/pipe/pipe_internal.h"

#include "base/files.h"
#include "base/times.h"
#include "devices/descriptor_io.h"
#include "devices/device.h"
#include "link/env/argv_strings.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace velotrix::pipe;

constexpr int kWatchRounds = 100;
constexpr uint64_t kWatchSleepUs = 100;
constexpr int kShellExitCannotRun = 126;
constexpr int kCollectRounds = 256;
const char kShellPath[] = "/bin/sh";
const char kExecPrefix[] = "exec ";

struct pipe_ends {
    int read = -1;
    int write = -1;
};

// One descriptor of the child that must end up as another number.
struct fd_move {
    int from;
    int to;
};

// What the child does between fork and exec, prepared by the parent.
struct child_plan {
    fd_move moves[4];
    int move_count = 0;
    int parent_ends[4];   // closed in the child
    const char *path = nullptr;
    char *const *argv = nullptr;
    sigset_t run_mask;    // the mask the program starts with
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

// Moves descriptors to their targets (targets distinct). A descriptor that
// already has its number only loses close-on-exec. While some pending
// target is free, a descriptor goes there; when every pending target is held
// by another pending descriptor, the first pending one steps aside to the
// lowest free number. Async-signal-safe.
bool move_descriptors(fd_move *moves, int count)
{
    for (int i = 0; i < count; ++i)
        if (moves[i].from == moves[i].to && fcntl(moves[i].to, F_SETFD, 0) < 0)
            return false;
    for (int step = 0; step < 4 * count + 4; ++step) {
        int free_move = -1, first_pending = -1;
        for (int i = 0; i < count && free_move < 0; ++i) {
            if (moves[i].from == moves[i].to)
                continue;
            if (first_pending < 0)
                first_pending = i;
            bool held = false;
            for (int j = 0; j < count; ++j)
                held = held || (j != i && moves[j].from != moves[j].to && moves[j].from == moves[i].to);
            if (!held)
                free_move = i;
        }
        if (first_pending < 0)
            return true;
        if (free_move >= 0) {
            fd_move &m = moves[free_move];
            if (dup2(m.from, m.to) < 0)
                return false;
            close(m.from);
            m.from = m.to;
            continue;
        }
        fd_move &m = moves[first_pending];
        int aside = fcntl(m.from, F_DUPFD_CLOEXEC, 0);
        if (aside < 0)
            return false;
        close(m.from);
        m.from = aside;
    }
    return false;
}

[[noreturn]] void run_child(child_plan &plan)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    sigaction(SIGINT, &action, nullptr);
    // The parent's handlers must not run here before exec puts the defaults
    // back anyway.
    action.sa_handler = SIG_DFL;
    for (int n = 1; n < NSIG; ++n) {
        struct sigaction now;
        if (n == SIGKILL || n == SIGSTOP || n == SIGINT || sigaction(n, nullptr, &now) != 0)
            continue;
        if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)
            sigaction(n, &action, nullptr);
    }
    setpgid(0, 0);
    for (int fd : plan.parent_ends)
        if (fd >= 0)
            close(fd);
    if (!move_descriptors(plan.moves, plan.move_count))
        _exit(1);
    sigprocmask(SIG_SETMASK, &plan.run_mask, nullptr);
    execv(plan.path, plan.argv);
    _exit(1);
}

// 0 when the program of the command exists and may be executed; else 46,
// 50 or 8.
int64_t find_program(pipe_world *world, const char *name)
{
    qxallocate_fn allocate = world->allocate;
    qxrelease_fn release = world->release;
    char *program = qxfile_clear_quotes(name, static_cast<int64_t>(std::strlen(name)), allocate, release);
    if (!program)
        return QXERR_NO_MEMORY;
    int exists = qxfile_exists_q(program, allocate, release);
    if (exists == 0) {
        release(program);
        program = qxfile_get_exe_name_from_command(name, allocate, release);
        if (!program)
            return QXERR_NO_MEMORY;
        exists = qxfile_exists_q(program, allocate, release);
    }
    int64_t result = QXERR_OK;
    if (exists < 0) {
        result = QXERR_NO_MEMORY;
    } else if (exists == 0) {
        result = QXERR_NO_EXECUTABLE;
    } else {
        int executable = qxfile_executable_q(program, allocate, release);
        result = executable < 0 ? QXERR_NO_MEMORY : executable == 0 ? QXERR_NOT_EXECUTABLE : QXERR_OK;
    }
    release(program);
    return result;
}

// What to execute: "/bin/sh" with "sh", "-c" and "exec " + name, or the
// name's own words with the first as the path.
struct launch_command {
    pipe_world *world;
    char *text = nullptr;     // shell: the command text; else the word buffer
    char **words = nullptr;   // without a shell: the argument vector
    const char *shell_argv[4] = {"sh", "-c", nullptr, nullptr};

    explicit launch_command(pipe_world *w) : world(w) {}
    ~launch_command() { clear(); }
    launch_command(const launch_command &) = delete;
    launch_command &operator=(const launch_command &) = delete;

    void clear()
    {
        if (text)
            world->release(text);
        if (words)
            world->release(words);
        text = nullptr;
        words = nullptr;
    }

    // 0, 8 out of memory, 42 a name without words.
    int64_t build(const char *name, bool without_shell)
    {
        if (!without_shell) {
            text = cmdfix(world->allocate, name);
            shell_argv[2] = text;
            return text ? QXERR_OK : QXERR_NO_MEMORY;
        }
        int64_t count = 0;
        text = noshellcmdfix(world->allocate, world->release, name, &words, &count);
        if (!text)
            return QXERR_NO_MEMORY;
        return count > 0 ? QXERR_OK : QXERR_NAME_MALFORMED;
    }

    const char *path() const { return words ? words[0] : kShellPath; }
    char *const *argv() const { return words ? words : const_cast<char *const *>(shell_argv); }
};

// Collects whatever children of the table have ended.
void collect_children(qxchild_table *children)
{
    for (int i = 0; i < kCollectRounds && qxchild_wait_for_pid(children) == 2; ++i) {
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

    if (int64_t r = find_program(world, name); r != QXERR_OK)
        return fail(r);
    launch_command command(world);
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

    // Nothing is delivered to this thread across the fork; afterwards only
    // SIGCHLD stays blocked while the child's first moments are watched, so
    // that a handler here does not collect the child's end first.
    sigset_t all, watching;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &plan.run_mask) != 0)
        return fail(QXERR_NOT_SET);
    watching = plan.run_mask;
    sigaddset(&watching, SIGCHLD);
    const pid_t child = fork();
    if (child == 0)
        run_child(plan);
    pthread_sigmask(SIG_SETMASK, &watching, nullptr);
    auto restore_mask = [&] { return pthread_sigmask(SIG_SETMASK, &plan.run_mask, nullptr) == 0; };
    command.clear();
    if (child < 0) {
        restore_mask();
        return fail(QXERR_UNKNOWN);
    }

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
    int ended = 0; // 1 the child ended, -1 waitpid failed
    for (int round = 0; round < kWatchRounds && ended == 0;) {
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) {
            ended = 1;
        } else if (r < 0 && errno != EINTR) {
            ended = -1;
        } else if (r == 0) {
            QXMicroSleep(kWatchSleepUs);
            ++round;
        }
    }
    if (ended != 0) {
        restore_mask();
        bool cannot_run = ended == 1 && WIFEXITED(status) && WEXITSTATUS(status) == kShellExitCannotRun;
        return fail(cannot_run ? QXERR_NO_EXECUTABLE : QXERR_NOT_SET);
    }
    qxchild_remove_dead_pids(world->children);
    if (qxchild_insert_pid(world->children, child) != 2 || !add_launched_device(device)) {
        restore_mask();
        return fail(QXERR_NOT_SET);
    }
    if (!restore_mask()) {
        remove_launched_device(device);
        return fail(QXERR_NOT_SET);
    }
    // An end reported to another thread before the child was in the table
    // found nobody to collect it.
    collect_children(world->children);
    return device;
}

} // namespace velotrix::pipe

extern "C" {

char *cmdfix(qxallocate_fn allocate, const char *command)
{
    if (!allocate || !command)
        return nullptr;
    size_t prefix = sizeof kExecPrefix - 1, length = std::strlen(command);
    auto *text = static_cast<char *>(allocate(prefix + length + 1));
    if (!text)
        return nullptr;
    std::memcpy(text, kExecPrefix, prefix);
    std::memcpy(text + prefix, command, length + 1);
    return text;
}

char *noshellcmdfix(qxallocate_fn allocate, qxrelease_fn release, const char *command, char ***argv,
                    int64_t *count)
{
    if (!allocate || !release || !command || !argv || !count)
        return nullptr;
    size_t length = std::strlen(command);
    auto *words = static_cast<char *>(allocate(length + 1));
    if (!words)
        return nullptr;
    // Vectors of growing size until the words leave an entry free for the
    // terminating NULL.
    for (int64_t capacity = 2; capacity > 0 && static_cast<uint64_t>(capacity) <= length + 2; capacity *= 2) {
        auto **vector = static_cast<char **>(allocate(static_cast<uint64_t>(capacity) * sizeof(char *)));
        if (!vector)
            break;
        int64_t stored = qxas__string_to_argv(command, words, vector, capacity);
        if (stored < capacity) {
            vector[stored] = nullptr;
            *argv = vector;
            *count = stored;
            return words;
        }
        release(vector);
    }
    release(words);
    return nullptr;
}

} // extern "C"
