// The program the pipe device tests launch. The first argument picks what
// it does:
//   echo [protocol]            sends back every byte it receives until the
//                              parent ends the stream
//   inherit [protocol]         writes "helper-stdout" to its descriptor 1,
//                              sends the line it reads from descriptor 0,
//                              then echoes
//   sink [protocol]            reads and drops bytes until the stream ends
//   sink-report file [protocol] reads until the stream fails and writes the
//                              failing code, in decimal, to the file
//   signaled [protocol]        takes its messages as signals through the pipe
//                              world's handlers; sends "r" once ready, then
//                              one byte with the code of each message
//   message-echo [protocol]    answers each message word (code, argument)
//                              with (code + 100, argument + 1)
//   record file reply          raw: writes the reply to descriptor 1, then
//                              copies descriptor 0 into the file until its end
//   sleep ms                   sleeps, then exits 0
// The protocol defaults to "Pipes". Exit status 0 on success, 2 for a bad
// command line, 3 when the link could not be opened, 4 on a link failure.
#include "tests/devices/pipe_link.h"

#include "devices/message_word.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const char *protocol_argument(int argc, char **argv, int index)
{
    return argc > index ? argv[index] : "Pipes";
}

void pause_ms(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The helper's link to its parent. Today over the pipe device's entry
// function; the public link calls replace this struct's body later.
struct parent_link {
    pipelink::world world;
    pipelink::link link;

    bool open(const char *protocol)
    {
        if (world.start() != 0 || link.make(world, protocol, DEVICE_MODE_PARENT_CONNECT, "") != 0)
            return false;
        return link.connect() == 0;
    }
};

int echo(parent_link &p)
{
    for (;;) {
        int64_t r = p.link.read_some();
        if (!p.link.inbox.empty()) {
            std::string bytes;
            bytes.swap(p.link.inbox);
            if (p.link.send(bytes) != 0 || p.link.flush() != 0)
                return 4;
        }
        if (r == DEVICE_PEER_CLOSED)
            return 0;
        if (r != 0)
            return 4;
    }
}

int sink(parent_link &p)
{
    for (;;) {
        int64_t r = p.link.read_some();
        p.link.inbox.clear();
        if (r != 0)
            return r == DEVICE_PEER_CLOSED ? 0 : 4;
    }
}

int sink_report(parent_link &p, const char *file)
{
    int64_t r = 0;
    while ((r = p.link.read_some()) == 0)
        p.link.inbox.clear();
    FILE *out = std::fopen(file, "w");
    if (!out)
        return 4;
    std::fprintf(out, "%lld\n", static_cast<long long>(r));
    std::fclose(out);
    return 0;
}

std::atomic<int32_t> last_message{0};

void record_message(void *, int32_t code, int32_t)
{
    last_message.store(code);
}

int signaled(parent_link &p)
{
    qxsighandlerenv *env = p.world.install_signal_handlers();
    if (!env)
        return 3;
    int status = 0;
    if (p.link.call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(record_message), nullptr) != 0 ||
        p.link.send("r") != 0 || p.link.flush() != 0) {
        status = 4;
    }
    while (status == 0) {
        int32_t code = last_message.exchange(0);
        if (code != 0) {
            char byte = static_cast<char>(code);
            if (p.link.send(&byte, 1) != 0 || p.link.flush() != 0)
                status = 4;
            continue;
        }
        int64_t ready = 0;
        if (p.link.call(QXDEVICE_HAS_DATA, nullptr, &ready) != 0)
            break;
        if (ready) {
            int64_t r = p.link.read_some();
            p.link.inbox.clear();
            if (r == DEVICE_PEER_CLOSED)
                break;
            if (r != 0)
                status = 4;
            continue;
        }
        pause_ms(1);
    }
    qxsighandlerenv_deinitialize(env);
    qxsighandlerenv_destroy(env);
    return status;
}

int message_echo(parent_link &p)
{
    for (int idle = 0; idle < 10000;) {
        int64_t waiting = 0;
        if (p.link.call(QXDEVICE_HAS_MESSAGE, nullptr, &waiting) != 0)
            return 4;
        if (!waiting) {
            pause_ms(1);
            ++idle;
            continue;
        }
        int64_t code = 0, argument = 0;
        if (p.link.call(QXDEVICE_READ_MESSAGE, &code, &argument) != 0)
            return 0; // the parent closed its message pipe
        int64_t answer_code = code + 100, answer_argument = argument + 1;
        if (p.link.call(QXDEVICE_WRITE_MESSAGE, &answer_code, &answer_argument) != 0)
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

void ignore_signal(int) {}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // Message descriptors raise SIGIO, which would end the process.
    signal(SIGIO, ignore_signal);
    const std::string mode = argv[1];
    if (mode == "sleep")
        return argc > 2 ? (pause_ms(std::atol(argv[2])), 0) : 2;
    if (mode == "record")
        return argc > 3 ? record(argv[2], argv[3]) : 2;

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
    parent_link p;
    if (!p.open(protocol_argument(argc, argv, protocol_index)))
        return 3;
    if (mode == "echo")
        return echo(p);
    if (mode == "inherit")
        return p.link.send(first_line + "\n") == 0 && p.link.flush() == 0 ? echo(p) : 4;
    if (mode == "sink")
        return sink(p);
    if (mode == "sink-report")
        return argc > 2 ? sink_report(p, argv[2]) : 2;
    if (mode == "signaled")
        return signaled(p);
    if (mode == "message-echo")
        return message_echo(p);
    return 2;
}
