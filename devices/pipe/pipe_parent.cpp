// ParentConnect: the link of a launched program back to its parent, over
// the descriptors of a list or over its standard input and output.
#include "devices/pipe/pipe_internal.h"

#include "devices/descriptor_io.h"
#include "devices/device.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kNullDevice[] = "/dev/null";

// Takes a standard descriptor over for the link: the link gets a
// close-on-exec duplicate, and the standard descriptor is reopened on
// "/dev/null", so that nothing else the program prints or reads disturbs
// the link. give_back() puts the original in place again.
struct standard_stream {
    int number;
    int link = -1;

    explicit standard_stream(int n) : number(n) {}

    bool take_over(int open_flags)
    {
        link = fcntl(number, F_DUPFD_CLOEXEC, 0);
        if (link < 0)
            return false;
        int null_fd = open(kNullDevice, open_flags | O_CLOEXEC);
        if (null_fd < 0 || dup2(null_fd, number) < 0) {
            if (null_fd >= 0)
                close(null_fd);
            close(link);
            link = -1;
            return false;
        }
        if (null_fd != number)
            close(null_fd);
        return true;
    }

    void give_back()
    {
        if (link < 0)
            return;
        dup2(link, number);
        close(link);
        link = -1;
    }
};

} // namespace

namespace velotrix::pipe {

pipe_device *parent_connect(pipe_world *world, const char *name, const descriptor_list &list, int64_t *error)
{
    const int message_read = list.given ? list.fd[2] : -1;
    // Only one parent device may take its messages as signals. Checked
    // before the standard descriptors are touched.
    if (message_read < 0 && signaled_device().load() != nullptr) {
        *error = QXERR_PROTOCOL_UNAVAILABLE;
        return nullptr;
    }
    pipe_device *device = new_device(world, *name ? name : PIPE_PARENT_LINK_NAME, 0, error);
    if (!device)
        return nullptr;

    standard_stream input(STDIN_FILENO), output(STDOUT_FILENO);
    auto fail = [&](int64_t code) -> pipe_device * {
        release_signaled_device(device);
        if (list.given) {
            device->read_fd = device->write_fd = device->message_read_fd = device->message_write_fd = -1;
        } else {
            output.give_back();
            input.give_back();
        }
        free_device(device);
        *error = code;
        return nullptr;
    };

    if (list.given) {
        device->read_fd = list.fd[0];
        device->write_fd = list.fd[1];
        device->message_read_fd = list.fd[2];
        device->message_write_fd = list.fd[3];
    } else {
        if (!input.take_over(O_RDONLY) || !output.take_over(O_WRONLY))
            return fail(QXERR_UNKNOWN);
        device->read_fd = input.link;
        device->write_fd = output.link;
    }
    device->parent = static_cast<int32_t>(getppid());
    device->child = 0;
    device->connect_state = PIPE_CONNECT_NEW;

    if (watchsignal(SIGPIPE, SIG_IGN) == WATCHSIGNAL_FAILED)
        return fail(QXERR_UNKNOWN);
    if (message_read < 0) {
        if (!claim_signaled_device(device))
            return fail(QXERR_PROTOCOL_UNAVAILABLE);
    } else {
        struct sigaction now;
        if (sigaction(SIGINT, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL)
            watchsignal(SIGINT, SIG_IGN);
        unix_arrange_to_get_msgs(message_read, -1);
    }
    return device;
}

} // namespace velotrix::pipe
