// The pipe device between this process and a launched peer (this same
// program, started again): a small packet each way, and bulk transfers in
// both directions, against a raw pipe ping-pong and a raw pipe bulk copy
// between the same two processes.
//
// The peer serves two channels at once: its parent link (opened with
// QXOpenString over its standard input and output) and a pair of raw pipes
// it inherits. On each it answers commands of 9 bytes, an operation and a
// 64-bit size:
//   'R' k   ping-pong: echo packets until the packet "QUIT!!"
//   'S' n   sink: read n bytes, answer one byte
//   'G' n   generate: write n bytes
//   'A' n   (link only) get one array of n/8 64-bit reals with
//           QXGetReal64Array, release it, answer one byte
//   'F' n   (raw only) the link's framing without the library: n payload
//           bytes in frames of 1022 bytes, one acknowledgement byte written
//           back per frame, then one byte more
// On the link every message is one token and a packet end, put with
// QXPutType, QXPutRawSize, QXPutRawData, QXEndPacket and QXFlush and got
// with QXGetNext, QXRawBytesToGet and QXGetRawData. The ping-pong packet is
// an integer token, as QXPutInteger writes it; the raw ping-pong sends the
// same number of bytes the link puts on the wire for it. The bulk byte
// strings have the arrays' sizes (1 MiB and 16 MiB of 64-bit reals), got
// into one caller's buffer; the arrays themselves go out with
// QXPutReal64Array beside the framing done on the raw pipes by hand, the
// most the protocol allows here: frames of 1022 bytes, at most two of them
// waiting for their acknowledgement, every frame acknowledged. Channels,
// commands and loops are those of bench/link_channels.h.
#include "bench/link_channels.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace benchlink;

const char kPeerVariable[] = "VELOTRIX_PIPE_BENCH_PEER";

bool send_frames(int in, int out, uint64_t n);
bool receive_frames(int in, int out, uint64_t n);

// The raw pipes whose bulk arrays are framed by hand as the link frames them.
struct framing_raw_channel : raw_channel {
    using raw_channel::raw_channel;
    bool send_framed_bulk(uint64_t n) override { return send_frames(in, out, n); }
    bool receive_framed_bulk(uint64_t n) override { return receive_frames(in, out, n); }
};

// The framing of the link, by hand: a frame is its payload and the two-byte
// acknowledgement request, 1022 bytes on the wire.
constexpr size_t kFrame = 1022;
constexpr size_t kFramePayload = kFrame - 2;

uint64_t frames_for(uint64_t n) { return (n + kFramePayload - 1) / kFramePayload; }

// The sender's side: frames out, at most two waiting for their
// acknowledgement byte, which the peer writes one per frame.
bool send_frames(int in, int out, uint64_t n)
{
    const std::vector<char> &bytes = payload();
    uint64_t waiting = 0;
    size_t at = 0;
    char acks[2];
    for (uint64_t left = n; left > 0;) {
        if (waiting == 2) {
            ssize_t k = read(in, acks, 2);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            waiting -= static_cast<uint64_t>(k);
        }
        const size_t take = left < kFramePayload ? static_cast<size_t>(left) : kFramePayload;
        if (at + kFrame > bytes.size())
            at = 0;
        if (!write_fully(out, bytes.data() + at, take + 2))
            return false;
        at += kFrame;
        left -= take;
        ++waiting;
    }
    while (waiting > 0) {
        ssize_t k = read(in, acks, static_cast<size_t>(waiting));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        waiting -= static_cast<uint64_t>(k);
    }
    return true;
}

// The receiver's side: reads what is there, one acknowledgement write per
// frame completed.
bool receive_frames(int in, int out, uint64_t n)
{
    static char buffer[kChunk];
    const uint64_t frames = frames_for(n);
    const uint64_t wire = n + 2 * frames;
    uint64_t got = 0, acked = 0;
    while (got < wire) {
        ssize_t k = read(in, buffer, wire - got < kChunk ? static_cast<size_t>(wire - got) : kChunk);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += static_cast<uint64_t>(k);
        const uint64_t complete = got == wire ? frames : got / kFrame;
        for (; acked < complete; ++acked)
            if (!write_fully(out, "a", 1))
                return false;
    }
    return true;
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
        framing_raw_channel c(raw_in, raw_out);
        serve(c);
    });
    {
        qxlink::environment environment;
        qxlink::link link;
        if (environment.start() && link.open(environment.env, qxlink::parent_options("Pipes")) && link.connect()) {
            array_link_channel c(link);
            serve(c);
        }
    }
    raw_server.join();
    _exit(0);
}

[[maybe_unused]] const bool started_as_peer = run_peer_if_asked();

// The peer of this run, launched at first use.
struct peer {
    qxlink::environment environment;
    qxlink::link link;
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
        bool made = environment.start() && link.open(environment.env, qxlink::launch_options(self));
        unsetenv(kPeerVariable);
        close(to_peer[0]);
        close(from_peer[1]);
        raw_out = to_peer[1];
        raw_in = from_peer[0];
        if (!made)
            return;
        child = link.child();
        ready = link.connect();
    }

    ~peer()
    {
        link.close();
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

// The channel to the peer of this run, NULL when it could not be launched.
channel *channel_for(bool framed)
{
    static array_link_channel framed_c(peer::get().link);
    static framing_raw_channel raw_c(peer::get().raw_in, peer::get().raw_out);
    if (!peer::get().ready)
        return nullptr;
    return framed ? static_cast<channel *>(&framed_c) : &raw_c;
}

void BM_PipeRoundTrip_Device(benchmark::State &state) { round_trip(state, channel_for(true)); }
void BM_PipeRoundTrip_RawPipe(benchmark::State &state) { round_trip(state, channel_for(false)); }
void BM_PipeBulkToPeer_Device(benchmark::State &state) { bulk_out(state, channel_for(true)); }
void BM_PipeBulkToPeer_RawPipe(benchmark::State &state) { bulk_out(state, channel_for(false)); }
void BM_PipeBulkFromPeer_Device(benchmark::State &state) { bulk_in(state, channel_for(true)); }
void BM_PipeBulkFromPeer_RawPipe(benchmark::State &state) { bulk_in(state, channel_for(false)); }

void BM_PipeBulkArrayToPeer_Device(benchmark::State &state) { bulk_arrays_out(state, channel_for(true), 'A'); }
void BM_PipeBulkArrayToPeer_Ceiling(benchmark::State &state) { bulk_arrays_out(state, channel_for(false), 'F'); }

BENCHMARK(BM_PipeRoundTrip_Device)->UseRealTime();
BENCHMARK(BM_PipeRoundTrip_RawPipe)->UseRealTime();
BENCHMARK(BM_PipeBulkToPeer_Device)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkToPeer_RawPipe)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkFromPeer_Device)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkFromPeer_RawPipe)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkArrayToPeer_Device)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PipeBulkArrayToPeer_Ceiling)->ArgName("bytes")->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

// A payload of backslashes only: every byte doubles on the wire and each
// frame is many pieces, gathered into few writes.
void BM_PipeBulkToPeer_DeviceAllBackslashes(benchmark::State &state)
{
    channel *peer_c = channel_for(true);
    if (!peer_c) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = *peer_c;
    const auto size = static_cast<uint64_t>(state.range(0));
    const std::string backslashes(kChunk, '\\');
    qxlink::link &link = peer::get().link;
    for (auto _ : state) {
        char ack;
        bool ok = command(c, 'S', size) && QXPutType(link.handle, qxlink::kBytesToken) &&
                  QXPutRawSize(link.handle, static_cast<int>(size));
        for (uint64_t left = size; ok && left > 0;) {
            size_t take = left < kChunk ? static_cast<size_t>(left) : kChunk;
            ok = QXPutRawData(link.handle, reinterpret_cast<const unsigned char *>(backslashes.data()),
                              static_cast<int>(take));
            left -= take;
        }
        if (!ok || !c.flush() || !c.receive(&ack, 1)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PipeBulkToPeer_DeviceAllBackslashes)->ArgName("bytes")->Arg(1 << 20)->UseRealTime();

} // namespace
