// Writing and reading message words on a descriptor.
#include "devices/message_word.h"

#include "devices/descriptor_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern "C" {

int unix_writemsg(int fd, int64_t code, int64_t argument)
{
    if (fd < 0)
        return 0;
    uint8_t word[MESSAGE_WORD_SIZE];
    message_word_pack(word, code, argument);
    size_t sent = 0;
    while (sent < sizeof word) {
        ssize_t n = write(fd, word + sent, sizeof word - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full non-blocking descriptor that already took part of the word
        // gets the rest once it has room; with nothing sent the word is not
        // sent at all.
        if (n < 0 && sent > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd, POLLOUT, 0};
            if (poll(&entry, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return 0;
    }
    return 1;
}

int unix_readmsg(int fd, int64_t *code, int64_t *argument)
{
    if (code)
        *code = 0;
    if (argument)
        *argument = 0;
    if (fd < 0)
        return 0;
    uint8_t word[MESSAGE_WORD_SIZE];
    int64_t got = 0;
    while (got < MESSAGE_WORD_SIZE) {
        int64_t n = unix_read(fd, word + got, MESSAGE_WORD_SIZE - got, nullptr, nullptr, 0, nullptr);
        if (n <= 0) {
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0)
                fcntl(fd, F_SETFL, flags | O_ASYNC);
            return 0;
        }
        got += n;
    }
    int64_t c, a;
    message_word_unpack(word, &c, &a);
    if (code)
        *code = c;
    if (argument)
        *argument = a;
    return 1;
}

} // extern "C"
