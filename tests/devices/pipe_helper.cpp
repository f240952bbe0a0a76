// The program the pipe device tests launch. The first argument picks what
// it does:
//   echo [protocol]            puts back every token it gets, ending a packet
//                              and flushing whenever nothing more is ready,
//                              until the parent ends the stream
//   inherit [protocol]         writes "helper-stdout" to its descriptor 1,
//                              sends the line it reads from descriptor 0 as
//                              one token, then echoes
//   sink [protocol]            gets and drops tokens until the stream ends
//   vanish [protocol]          gets one token and exits with status 0 without
//                              closing its link (no end pair)
//   sink-report file [protocol] gets tokens until a get fails and writes the
//                              link's error code, in decimal, to the file
//   signaled [protocol]        takes its messages as signals, through the
//                              message handler of its link; sends the token
//                              "r" once ready, then a one-byte token with the
//                              code of each message
//   message-echo [protocol]    answers each message (code, argument) with
//                              (code + 100, argument + 1)
//   record file reply          raw: writes the reply to descriptor 1, then
//                              copies descriptor 0 into the file until its end
//   sleep ms                   sleeps, then exits 0
// Every mode but the raw ones opens its parent link in a devices-on
// environment with QXOpenArgcArgv: without a protocol over the program's own
// arguments, which hold no link option (standard input is a pipe, so the
// link is the parent link over descriptors 0 and 1); with one, as
// "-linkprotocol protocol -linkmode ParentConnect". A protocol argument that
// begins with "-" means link options follow (those a shared-memory Launch
// appends), and the link is opened over the arguments. Payloads are raw tokens
// (tests/devices/link_calls.h). The program installs no signal action of
// its own. Exit status 0 on success, 2 for a bad command line, 3 when the
// link could not be opened or connected, 4 on a link failure.
#include "tests/devices/link_calls.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kPeerClosed = 11;

void pause_ms(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The helper's link to its parent.
struct parent_link {
    qxlink::environment environment;
    qxlink::link link;

    bool open(int argc, char **argv, const char *protocol)
    {
        if (!environment.start())
            return false;
        bool made;
        if (protocol)
            made = link.open_words(environment.env,
                                   {argv[0], "-linkprotocol", protocol, "-linkmode", "ParentConnect"});
        else
            made = (link.handle = QXOpenArgcArgv(environment.env, argc, argv, &link.open_error)) != nullptr;
        return made && link.connect();
    }
};

// 0 when the link ended because the parent closed it, else 4.
int ended(qxlink::link &link) { return link.error() == kPeerClosed ? 0 : 4; }

int echo(qxlink::link &link)
{
    std::string bytes;
    for (;;) {
        const int type = link.get(bytes);
        if (type == 0 || !link.put(bytes, type))
            return ended(link);
        if (QXReady(link.handle) == 0 && !(link.end_packet() && link.flush()))
            return ended(link);
    }
}

int sink(qxlink::link &link)
{
    while (link.skip() != 0) {
    }
    return ended(link);
}

int sink_report(qxlink::link &link, const char *file)
{
    while (link.skip() != 0) {
    }
    FILE *out = std::fopen(file, "w");
    if (!out)
        return 4;
    std::fprintf(out, "%d\n", link.error());
    std::fclose(out);
    return 0;
}

std::atomic<int32_t> last_message{0};

void record_message(void *, int32_t code, int32_t)
{
    last_message.store(code);
}

int signaled(qxlink::link &link)
{
    if (!QXSetMessageHandler(link.handle, record_message) || !link.send("r"))
        return 4;
    std::string bytes;
    for (;;) {
        const int32_t code = last_message.exchange(0);
        if (code != 0) {
            if (!link.send(std::string(1, static_cast<char>(code))))
                return ended(link);
            continue;
        }
        const int ready = QXReady(link.handle);
        if (ready < 0)
            return 4;
        if (ready == 0) {
            pause_ms(1);
            continue;
        }
        if (link.get(bytes) == 0)
            return ended(link);
    }
}

int message_echo(qxlink::link &link)
{
    for (int idle = 0; idle < 10000;) {
        if (!QXMessageReady(link.handle)) {
            pause_ms(1);
            ++idle;
            continue;
        }
        int32_t code = 0, argument = 0;
        if (QXGetMessage(link.handle, &code, &argument) != 1)
            return 0; // the parent closed its message pipe
        if (!QXPutMessageWithArg(link.handle, code + 100, argument + 1))
            return 4;
        idle = 0;
    }
    return 0;
}

int record(const char *file, const char *reply)
{
    size_t length = std::strlen(reply);
    if (write(STDOUT_FILENO, reply, length) != static_cast<ssize_t>(length))
        return 4;
    int out = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0)
        return 4;
    char buffer[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, static_cast<size_t>(n)) != n)
            break;
    close(out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "sleep")
        return argc > 2 ? (pause_ms(std::atol(argv[2])), 0) : 2;
    if (mode == "record")
        return argc > 3 ? record(argv[2], argv[3]) : 2;
    if (mode == "sink-report" && argc < 3)
        return 2;

    std::string first_line;
    if (mode == "inherit") {
        const char text[] = "helper-stdout\n";
        if (write(STDOUT_FILENO, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
            return 4;
        char c;
        while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
            first_line.push_back(c);
    }
    const int protocol_index = mode == "sink-report" ? 3 : 2;
    const char *protocol = argc > protocol_index ? argv[protocol_index] : nullptr;
    if (protocol && protocol[0] == '-')
        protocol = nullptr; // link options follow: QXOpenArgcArgv reads them
    parent_link p;
    if (!p.open(argc, argv, protocol))
        return 3;
    qxlink::link &link = p.link;
    if (mode == "echo")
        return echo(link);
    if (mode == "inherit")
        return link.send(first_line + "\n") ? echo(link) : 4;
    if (mode == "sink")
        return sink(link);
    if (mode == "vanish")
        _exit(link.skip() != 0 ? 0 : 4);
    if (mode == "sink-report")
        return sink_report(link, argv[2]);
    if (mode == "signaled")
        return signaled(link);
    if (mode == "message-echo")
        return message_echo(link);
    return 2;
}
