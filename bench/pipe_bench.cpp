// The pipe device between this process and a launched peer (this same
// program, started again): a small packet each way, and bulk transfers in
// both directions, against a raw pipe ping-pong and a raw pipe bulk copy
// between the same two processes.
//
// The peer serves two channels at once: the pipe link (its standard input
// and output, taken over by ParentConnect) and a pair of raw pipes it
// inherits. On each it answers commands of 9 bytes, an operation and a
// 64-bit size:
//   'R' k   ping-pong: echo k-byte packets until the packet "QUIT!!"
//   'S' n   sink: read n bytes, answer one byte
//   'G' n   generate: write n bytes
// Until the array functions are in place, the payloads are byte strings of
// the arrays' sizes (1 MiB and 16 MiB of 64-bit reals).
#include "tests/devices/pipe_link.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kPeerVariable[] = "VELOTRIX_PIPE_BENCH_PEER";
constexpr size_t kPacket = 6; // an integer token and a packet end
const char kQuit[] = "QUIT!!";
constexpr size_t kChunk = 64 * 1024;

// A channel is either the framed link or the raw pair.
struct channel {
    virtual ~channel() = default;
    virtual bool send(const void *bytes, size_t n) = 0; // queued; flush() sends
    virtual bool flush() = 0;
    virtual bool receive(void *bytes, size_t n) = 0; // exactly n bytes
    virtual bool drain(size_t n) = 0;                // n bytes, dropped
};

struct framed_channel : channel {
    pipelink::link &link;
    explicit framed_channel(pipelink::link &l) : link(l) {}
    bool send(const void *bytes, size_t n) override { return link.send(bytes, n) == 0; }
    bool flush() override { return link.flush() == 0; }
    bool receive(void *bytes, size_t n) override
    {
        while (link.inbox.size() < n)
            if (link.read_some() != 0 && link.inbox.size() < n)
                return false;
        std::memcpy(bytes, link.inbox.data(), n);
        link.inbox.erase(0, n);
        return true;
    }
    bool drain(size_t n) override
    {
        // Copied once out of the device's chunks, as a get into the
        // caller's array would.
        size_t got = 0;
        while (got < n) {
            if (link.inbox.empty() && link.read_some() != 0 && link.inbox.empty())
                return false;
            got += link.inbox.size();
            link.inbox.clear();
        }
        return got == n;
    }
};

bool write_fully(int fd, const void *bytes, size_t n)
{
    auto *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool read_fully(int fd, void *bytes, size_t n)
{
    auto *p = static_cast<char *>(bytes);
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

struct raw_channel : channel {
    int in, out;
    raw_channel(int read_fd, int write_fd) : in(read_fd), out(write_fd) {}
    bool send(const void *bytes, size_t n) override { return write_fully(out, bytes, n); }
    bool flush() override { return true; }
    bool receive(void *bytes, size_t n) override { return read_fully(in, bytes, n); }
    bool drain(size_t n) override
    {
        static char sink[kChunk];
        while (n > 0) {
            ssize_t k = read(in, sink, n < kChunk ? n : kChunk);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
};

const std::vector<char> &payload()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kChunk);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(i * 7 + 1); // a backslash now and then, as reals would have
        return b;
    }();
    return bytes;
}

bool send_bulk(channel &c, uint64_t n)
{
    const std::vector<char> &bytes = payload();
    while (n > 0) {
        size_t take = n < bytes.size() ? static_cast<size_t>(n) : bytes.size();
        if (!c.send(bytes.data(), take))
            return false;
        n -= take;
    }
    return c.flush();
}

bool command(channel &c, char op, uint64_t size)
{
    char header[9];
    header[0] = op;
    std::memcpy(header + 1, &size, 8);
    return c.send(header, 9) && c.flush();
}

// The peer's side of one channel.
void serve(channel &c)
{
    char header[9];
    while (c.receive(header, 9)) {
        uint64_t size;
        std::memcpy(&size, header + 1, 8);
        bool ok = true;
        switch (header[0]) {
        case 'R': {
            std::string packet(size, '\0');
            while ((ok = c.receive(packet.data(), size)) && packet != kQuit)
                ok = c.send(packet.data(), size) && c.flush();
            break;
        }
        case 'S': ok = c.drain(size) && c.send("k", 1) && c.flush(); break;
        case 'G': ok = send_bulk(c, size); break;
        default: ok = false; break;
        }
        if (!ok)
            break;
    }
}

// Runs the peer when this process was started as one; never returns then.
bool run_peer_if_asked()
{
    const char *raw = std::getenv(kPeerVariable);
    if (!raw)
        return false;
    int raw_in = -1, raw_out = -1;
    if (std::sscanf(raw, "%d,%d", &raw_in, &raw_out) != 2)
        _exit(2);
    std::thread raw_server([&] {
        raw_channel c(raw_in, raw_out);
        serve(c);
    });
    {
        pipelink::world world;
        pipelink::link link;
        if (world.start() == 0 && link.make(world, "Pipes", DEVICE_MODE_PARENT_CONNECT, "") == 0 &&
            link.connect() == 0) {
            framed_channel c(link);
            serve(c);
        }
    }
    raw_server.join();
    _exit(0);
}

[[maybe_unused]] const bool started_as_peer = run_peer_if_asked();

// The peer of this run, launched at first use.
struct peer {
    pipelink::world world;
    pipelink::link link;
    int raw_in = -1, raw_out = -1;
    pid_t child = -1;
    bool ready = false;

    peer()
    {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        int to_peer[2], from_peer[2];
        if (n <= 0 || pipe2(to_peer, O_CLOEXEC) != 0 || pipe2(from_peer, O_CLOEXEC) != 0)
            return;
        self[n] = '\0';
        // The child inherits its raw ends at the same numbers; this side's
        // ends stay close-on-exec, so that the child sees their end.
        fcntl(to_peer[0], F_SETFD, 0);
        fcntl(from_peer[1], F_SETFD, 0);
        std::string raw = std::to_string(to_peer[0]) + "," + std::to_string(from_peer[1]);
        setenv(kPeerVariable, raw.c_str(), 1);
        std::string name = std::string("'") + self + "'";
        bool made = world.start() == 0 && link.make(world, "Pipes", DEVICE_MODE_LAUNCH, name) == 0;
        unsetenv(kPeerVariable);
        close(to_peer[0]);
        close(from_peer[1]);
        raw_out = to_peer[1];
        raw_in = from_peer[0];
        if (!made)
            return;
        int64_t size = sizeof(int32_t);
        int32_t pid = -1;
        link.call(QXDEVICE_INFO_GET_CHILD_PID, &pid, &size);
        child = pid;
        ready = link.connect() == 0;
    }

    ~peer()
    {
        link.destroy();
        close(raw_out);
        close(raw_in);
        if (child > 0)
            waitpid(child, nullptr, 0);
    }

    static peer &get()
    {
        static peer p;
        return p;
    }
};

channel &channel_for(bool framed)
{
    static framed_channel framed_c(peer::get().link);
    static raw_channel raw_c(peer::get().raw_in, peer::get().raw_out);
    return framed ? static_cast<channel &>(framed_c) : raw_c;
}

void round_trip(benchmark::State &state, bool framed)
{
    if (!peer::get().ready) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = channel_for(framed);
    char packet[kPacket] = {'i', 0, 0, 0, 42, 'e'};
    char back[kPacket];
    if (!command(c, 'R', kPacket)) {
        state.SkipWithError("command failed");
        return;
    }
    for (auto _ : state) {
        if (!c.send(packet, kPacket) || !c.flush() || !c.receive(back, kPacket)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    c.send(kQuit, kPacket);
    c.flush();
}

void bulk_out(benchmark::State &state, bool framed)
{
    if (!peer::get().ready) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = channel_for(framed);
    const auto size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        char ack;
        if (!command(c, 'S', size) || !send_bulk(c, size) || !c.receive(&ack, 1)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bulk_in(benchmark::State &state, bool framed)
{
    if (!peer::get().ready) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = channel_for(framed);
    const auto size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        if (!command(c, 'G', size) || !c.drain(size)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PipeRoundTrip_Device(benchmark::State &state) { round_trip(state, true); }
void BM_PipeRoundTrip_RawPipe(benchmark::State &state) { round_trip(state, false); }
void BM_PipeBulkToPeer_Device(benchmark::State &state) { bulk_out(state, true); }
void BM_PipeBulkToPeer_RawPipe(benchmark::State &state) { bulk_out(state, false); }
void BM_PipeBulkFromPeer_Device(benchmark::State &state) { bulk_in(state, true); }
void BM_PipeBulkFromPeer_RawPipe(benchmark::State &state) { bulk_in(state, false); }

BENCHMARK(BM_PipeRoundTrip_Device)->UseRealTime();
BENCHMARK(BM_PipeRoundTrip_RawPipe)->UseRealTime();
BENCHMARK(BM_PipeBulkToPeer_Device)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkToPeer_RawPipe)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkFromPeer_Device)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkFromPeer_RawPipe)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

// A payload of backslashes only: every byte doubles on the wire and each
// frame is many pieces, gathered into few writes.
void BM_PipeBulkToPeer_DeviceAllBackslashes(benchmark::State &state)
{
    if (!peer::get().ready) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = channel_for(true);
    const auto size = static_cast<uint64_t>(state.range(0));
    const std::string backslashes(kChunk, '\\');
    for (auto _ : state) {
        char ack;
        bool ok = command(c, 'S', size);
        for (uint64_t left = size; ok && left > 0;) {
            size_t take = left < kChunk ? static_cast<size_t>(left) : kChunk;
            ok = c.send(backslashes.data(), take);
            left -= take;
        }
        if (!ok || !c.flush() || !c.receive(&ack, 1)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PipeBulkToPeer_DeviceAllBackslashes)->Arg(1 << 20)->UseRealTime();

} // namespace
