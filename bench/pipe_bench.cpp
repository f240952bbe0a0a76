// The pipe device between this process and a launched peer (this same
// program, started again): a small packet each way, and bulk transfers in
// both directions, against a raw pipe ping-pong and a raw pipe bulk copy
// between the same two processes.
//
// The peer serves two channels at once (bench/link_channels.h): its parent
// link (opened with QXOpenString over its standard input and output) and a
// pair of raw pipes it inherits. On the link every message is one token and
// a packet end, put with QXPutType, QXPutRawSize, QXPutRawData, QXEndPacket
// and QXFlush and got with QXGetNext, QXRawBytesToGet and QXGetRawData. Bulk
// payloads are byte strings of the arrays' sizes (1 MiB and 16 MiB of 64-bit
// reals), got into one caller's buffer as an array get would; the
// shared-memory benchmark moves real arrays over both devices.
#include "bench/link_channels.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

const char kPeerVariable[] = "VELOTRIX_PIPE_BENCH_PEER";

using namespace benchlink;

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
        qxlink::environment environment;
        qxlink::link link;
        if (environment.start() && link.open(environment.env, qxlink::parent_options("Pipes")) && link.connect()) {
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

channel &channel_for(bool framed)
{
    static framed_channel framed_c(peer::get().link);
    static raw_channel raw_c(peer::get().raw_in, peer::get().raw_out);
    return framed ? static_cast<channel &>(framed_c) : raw_c;
}

// The channel of the peer, or NULL when it could not be launched.
channel *channel_of(bool framed) { return peer::get().ready ? &channel_for(framed) : nullptr; }

void BM_PipeRoundTrip_Device(benchmark::State &state) { round_trip(state, channel_of(true)); }
void BM_PipeRoundTrip_RawPipe(benchmark::State &state) { round_trip(state, channel_of(false)); }
void BM_PipeBulkToPeer_Device(benchmark::State &state) { bulk_out(state, channel_of(true)); }
void BM_PipeBulkToPeer_RawPipe(benchmark::State &state) { bulk_out(state, channel_of(false)); }
void BM_PipeBulkFromPeer_Device(benchmark::State &state) { bulk_in(state, channel_of(true)); }
void BM_PipeBulkFromPeer_RawPipe(benchmark::State &state) { bulk_in(state, channel_of(false)); }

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
BENCHMARK(BM_PipeBulkToPeer_DeviceAllBackslashes)->Arg(1 << 20)->UseRealTime();

} // namespace
