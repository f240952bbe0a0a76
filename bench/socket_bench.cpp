// The socket device over loopback TCP between this process and a peer (this
// same program, started again): a small packet each way, and real arrays of
// 1 MiB and 16 MiB in both directions, against a raw TCP ping-pong and a raw
// bulk copy between the same two processes.
//
// This side listens twice on 127.0.0.1, for the link (QXOpenString, Listen)
// and for a raw socket, and starts the peer with both ports in the
// environment; the peer connects to both and serves them at once.
// Link requests are one integer k in a packet:
//   k = 0   ping: the peer answers the integer 0
//   k > 0   the peer answers a real array of k doubles (QXPutReal64Array)
//   k < 0   a real array of -k doubles follows in the packet; the peer
//           gets it (QXGetReal64Array) and answers the integer 1
// Raw requests are 9 bytes, an operation and a 64-bit size:
//   'R' k   ping-pong: echo k-byte packets until one starts with 'Q'
//   'S' n   sink: read n bytes, answer one byte
//   'G' n   generate: write n bytes
#include "bench/link_channels.h"
#include "bench/loopback_tcp.h"
#include "link/velotrix.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kPeerVariable[] = "VELOTRIX_SOCKET_BENCH_PEER";
constexpr size_t kPing = 8;
constexpr size_t kChunk = 64 * 1024;

// Sockets move with send (no SIGPIPE when the peer has gone) and recv.
bool write_fully(int fd, const void *bytes, size_t n)
{
    return benchlink::move_fully(const_cast<char *>(static_cast<const char *>(bytes)), n,
                                 [fd](const char *p, size_t k) { return send(fd, p, k, MSG_NOSIGNAL); });
}

bool read_fully(int fd, void *bytes, size_t n)
{
    return benchlink::move_fully(static_cast<char *>(bytes), n, [fd](char *p, size_t k) { return recv(fd, p, k, 0); });
}

bool raw_command(int fd, char op, uint64_t size)
{
    char header[9];
    header[0] = op;
    std::memcpy(header + 1, &size, 8);
    return write_fully(fd, header, 9);
}

const std::vector<double> &reals(size_t count)
{
    static std::vector<double> values;
    if (values.size() < count) {
        values.resize(count);
        for (size_t i = 0; i < count; ++i)
            values[i] = 1.0 / static_cast<double>(i + 1);
    }
    return values;
}

bool put_reals(link_record *link, int count)
{
    int dims[1] = {count};
    return QXPutReal64Array(link, reals(static_cast<size_t>(count)).data(), dims, nullptr, 1) == 1;
}

bool get_reals(link_record *link, int count)
{
    return benchlink::get_real_array(link, static_cast<uint64_t>(count) * sizeof(double));
}

bool answer_integer(link_record *link, int value)
{
    return QXPutInteger(link, value) && QXEndPacket(link) && QXFlush(link);
}

// The peer's side of the link.
void serve_link(link_record *link)
{
    for (;;) {
        int k = 0;
        if (!QXGetInteger(link, &k))
            return;
        bool ok;
        if (k == 0)
            ok = QXNewPacket(link) && answer_integer(link, 0);
        else if (k > 0)
            ok = QXNewPacket(link) && put_reals(link, k) && QXEndPacket(link) && QXFlush(link);
        else
            ok = get_reals(link, -k) && QXNewPacket(link) && answer_integer(link, 1);
        if (!ok)
            return;
    }
}

// The peer's side of the raw socket.
void serve_raw(int fd)
{
    std::vector<char> buffer(kChunk);
    char header[9];
    while (read_fully(fd, header, 9)) {
        uint64_t size;
        std::memcpy(&size, header + 1, 8);
        bool ok = true;
        switch (header[0]) {
        case 'R':
            while (ok && read_fully(fd, buffer.data(), size) && buffer[0] != 'Q')
                ok = write_fully(fd, buffer.data(), size);
            break;
        case 'S':
            for (uint64_t left = size; ok && left > 0;) {
                size_t take = left < kChunk ? static_cast<size_t>(left) : kChunk;
                ssize_t k = recv(fd, buffer.data(), take, 0);
                ok = k > 0;
                if (ok)
                    left -= static_cast<uint64_t>(k);
            }
            ok = ok && write_fully(fd, "k", 1);
            break;
        case 'G': {
            const auto *bytes = reinterpret_cast<const char *>(reals(kChunk / 8).data());
            for (uint64_t left = size; ok && left > 0;) {
                size_t take = left < kChunk ? static_cast<size_t>(left) : kChunk;
                ok = write_fully(fd, bytes, take);
                left -= take;
            }
            break;
        }
        default: ok = false; break;
        }
        if (!ok)
            break;
    }
}

// Runs the peer when this process was started as one; never returns then.
bool run_peer_if_asked()
{
    const char *ports = std::getenv(kPeerVariable);
    if (!ports)
        return false;
    unsigned link_port = 0, raw_port = 0;
    if (std::sscanf(ports, "%u,%u", &link_port, &raw_port) != 2)
        _exit(2);
    int raw = benchtcp::connect_to_loopback(static_cast<uint16_t>(raw_port));
    std::thread raw_server([raw] {
        if (raw >= 0)
            serve_raw(raw);
    });
    if (environment_record *env = QXInitialize(nullptr)) {
        std::string options = "-linkprotocol TCP -linkmode Connect -linkname " + std::to_string(link_port) +
                              " -linkhost 127.0.0.1";
        int64_t error = 0;
        if (link_record *link = QXOpenString(env, options.c_str(), &error)) {
            if (QXConnect(link) == 1)
                serve_link(link);
            QXClose(link);
        }
        QXDeinitialize(env);
    }
    raw_server.join();
    _exit(0);
}

[[maybe_unused]] const bool started_as_peer = run_peer_if_asked();

// The peer of this run, started at first use.
struct peer {
    environment_record *env = nullptr;
    link_record *link = nullptr;
    int raw = -1;
    pid_t child = -1;
    bool ready = false;

    peer()
    {
        uint16_t raw_port = 0;
        const int listener = benchtcp::listen_on_loopback(&raw_port);
        if (listener < 0)
            return;
        env = QXInitialize(nullptr);
        int64_t error = 0;
        link = env ? QXOpenString(env, "-linkprotocol TCP -linkmode Listen -linkoptions QXLocallyVisible", &error)
                   : nullptr;
        if (link) {
            child = benchtcp::start_self(kPeerVariable,
                                         std::to_string(std::atoi(QXLinkName(link))) + "," + std::to_string(raw_port));
            if (child > 0)
                raw = benchtcp::accept_in_time(listener);
        }
        close(listener);
        ready = child > 0 && raw >= 0 && QXConnect(link) == 1;
    }

    ~peer()
    {
        if (link)
            QXClose(link);
        if (raw >= 0)
            close(raw);
        if (env)
            QXDeinitialize(env);
        if (child > 0)
            waitpid(child, nullptr, 0);
    }

    static peer &get()
    {
        static peer p;
        return p;
    }
};

bool link_request(link_record *link, int k) { return QXPutInteger(link, k) && QXEndPacket(link) && QXFlush(link); }

bool link_answer(link_record *link, int expected)
{
    int value = -1;
    return QXGetInteger(link, &value) && value == expected && QXNewPacket(link);
}

void BM_SocketRoundTrip_Device(benchmark::State &state)
{
    peer &p = peer::get();
    if (!p.ready) {
        state.SkipWithError("the peer could not be started");
        return;
    }
    for (auto _ : state) {
        if (!link_request(p.link, 0) || !link_answer(p.link, 0)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}

void BM_SocketRoundTrip_RawTcp(benchmark::State &state)
{
    peer &p = peer::get();
    if (!p.ready || !raw_command(p.raw, 'R', kPing)) {
        state.SkipWithError("the peer could not be started");
        return;
    }
    char packet[kPing] = {'+', '2', ' ', '4', '2', '\n', ']', 0}, back[kPing];
    for (auto _ : state) {
        if (!write_fully(p.raw, packet, kPing) || !read_fully(p.raw, back, kPing)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    packet[0] = 'Q';
    write_fully(p.raw, packet, kPing);
}

// One bulk transfer per iteration through step(peer, size in bytes), which
// answers false when the transfer failed; the bytes moved are the state's
// range.
template <typename Step> void bulk(benchmark::State &state, Step step)
{
    peer &p = peer::get();
    if (!p.ready) {
        state.SkipWithError("the peer could not be started");
        return;
    }
    const auto size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        if (!step(p, size)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SocketArrayToPeer_Device(benchmark::State &state)
{
    bulk(state, [](peer &p, uint64_t size) {
        const auto count = static_cast<int>(size / 8);
        return QXPutInteger(p.link, -count) && put_reals(p.link, count) && QXEndPacket(p.link) &&
               QXFlush(p.link) && link_answer(p.link, 1);
    });
}

void BM_SocketArrayToPeer_RawTcp(benchmark::State &state)
{
    const auto *bytes = reinterpret_cast<const char *>(reals(static_cast<uint64_t>(state.range(0)) / 8).data());
    bulk(state, [bytes](peer &p, uint64_t size) {
        char ack;
        return raw_command(p.raw, 'S', size) && write_fully(p.raw, bytes, size) && read_fully(p.raw, &ack, 1);
    });
}

void BM_SocketArrayFromPeer_Device(benchmark::State &state)
{
    bulk(state, [](peer &p, uint64_t size) {
        const auto count = static_cast<int>(size / 8);
        return link_request(p.link, count) && get_reals(p.link, count) && QXNewPacket(p.link);
    });
}

void BM_SocketArrayFromPeer_RawTcp(benchmark::State &state)
{
    std::vector<char> into(static_cast<size_t>(state.range(0)));
    bulk(state, [&into](peer &p, uint64_t size) {
        return raw_command(p.raw, 'G', size) && read_fully(p.raw, into.data(), size);
    });
}

BENCHMARK(BM_SocketRoundTrip_Device)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip_RawTcp)->UseRealTime();
BENCHMARK(BM_SocketArrayToPeer_Device)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_SocketArrayToPeer_RawTcp)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_SocketArrayFromPeer_Device)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_SocketArrayFromPeer_RawTcp)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

} // namespace
