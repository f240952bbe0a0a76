// The shared-memory device between this process and a peer (this same
// program, launched again over shared memory, which appends the link
// options to its command): a small packet each way, and bulk transfers of
// 1 MiB and 16 MiB arrays of 64-bit reals in each direction
// (QXPutReal64Array, QXGetReal64Array), against a raw pipe ping-pong and a
// raw pipe bulk copy between the same two processes; beside them, the pipe
// device carries the same arrays to a second peer launched over pipes.
//
// Commands and channels are those of bench/link_channels.h; on the links a
// bulk payload of n bytes is one array of n / 8 reals, got whole and
// released. The peers open their links over their own command lines
// (QXOpenArgcArgv): the shared-memory one over the options the device
// appended, the pipe one over none, which makes it the parent link.
#include "bench/link_channels.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace benchlink;

// "in,out": the raw pipe ends of a peer, -1 for none.
const char kPeerVariable[] = "VELOTRIX_SHM_BENCH_PEER";
constexpr uint64_t kLargestArray = 16 << 20; // bytes

const std::vector<double> &reals()
{
    static const std::vector<double> values = [] {
        std::vector<double> v(kLargestArray / sizeof(double));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = 1.0 / static_cast<double>(i + 3);
        return v;
    }();
    return values;
}

// The link channel whose bulk payloads are real arrays.
struct array_channel : framed_channel {
    using framed_channel::framed_channel;
    bool send_bulk(uint64_t n) override
    {
        const uint64_t count = n / sizeof(double);
        if (count > reals().size() || count > INT_MAX)
            return false;
        const int dims[1] = {static_cast<int>(count)};
        return QXPutReal64Array(link.handle, reals().data(), dims, nullptr, 1) && flush();
    }
    bool drain(size_t n) override { return get_real_array(link.handle, n); }
};

// This process's command line, read before main.
std::vector<std::string> command_line()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        words.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return words;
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
    std::thread raw_server;
    if (raw_in >= 0)
        raw_server = std::thread([&] {
            raw_channel c(raw_in, raw_out);
            serve(c);
        });
    {
        qxlink::environment environment;
        qxlink::link link;
        if (environment.start() && link.open_words(environment.env, command_line()) && link.connect()) {
            array_channel c(link);
            serve(c);
        }
    }
    if (raw_server.joinable())
        raw_server.join();
    _exit(0);
}

[[maybe_unused]] const bool started_as_peer = run_peer_if_asked();

// The two peers of this run, launched at first use: over shared memory
// (with the raw pipes) and over pipes.
struct peers {
    qxlink::environment environment;
    qxlink::link shm, pipes;
    int raw_in = -1, raw_out = -1;
    pid_t children[2] = {-1, -1};
    bool shm_ready = false, pipes_ready = false;

    peers()
    {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        int to_peer[2], from_peer[2];
        if (n <= 0 || pipe2(to_peer, O_CLOEXEC) != 0 || pipe2(from_peer, O_CLOEXEC) != 0)
            return;
        self[n] = '\0';
        if (!environment.start())
            return;
        // The shared-memory peer inherits its raw ends at the same numbers;
        // this side's ends stay close-on-exec, so that it sees their end.
        fcntl(to_peer[0], F_SETFD, 0);
        fcntl(from_peer[1], F_SETFD, 0);
        const std::string ends = std::to_string(to_peer[0]) + "," + std::to_string(from_peer[1]);
        setenv(kPeerVariable, ends.c_str(), 1);
        const std::string quoted = std::string("'") + self + "'";
        const bool shm_made =
            shm.open(environment.env, "-linkprotocol SharedMemory -linkmode Launch -linkname " + quoted);
        close(to_peer[0]);
        close(from_peer[1]);
        raw_out = to_peer[1];
        raw_in = from_peer[0];
        setenv(kPeerVariable, "-1,-1", 1);
        const bool pipes_made = pipes.open(environment.env, qxlink::launch_options(self));
        unsetenv(kPeerVariable);
        if (shm_made) {
            children[0] = shm.child();
            shm_ready = shm.connect();
        }
        if (pipes_made) {
            children[1] = pipes.child();
            pipes_ready = pipes.connect();
        }
    }

    ~peers()
    {
        shm.close();
        pipes.close();
        close(raw_out);
        close(raw_in);
        for (pid_t child : children)
            if (child > 0)
                waitpid(child, nullptr, 0);
    }

    static peers &get()
    {
        static peers p;
        return p;
    }
};

enum class road { shm, raw_pipe, pipe_device };

channel *channel_of(road r)
{
    peers &p = peers::get();
    static array_channel shm_c(p.shm);
    static array_channel pipes_c(p.pipes);
    static raw_channel raw_c(p.raw_in, p.raw_out);
    switch (r) {
    case road::shm: return p.shm_ready ? &shm_c : nullptr;
    case road::raw_pipe: return p.shm_ready ? &raw_c : nullptr;
    case road::pipe_device: return p.pipes_ready ? &pipes_c : nullptr;
    }
    return nullptr;
}

void BM_ShmRoundTrip_Device(benchmark::State &state) { round_trip(state, channel_of(road::shm)); }
void BM_ShmRoundTrip_RawPipe(benchmark::State &state) { round_trip(state, channel_of(road::raw_pipe)); }
void BM_ShmRoundTrip_PipeDevice(benchmark::State &state) { round_trip(state, channel_of(road::pipe_device)); }
void BM_ShmArraysToPeer_Device(benchmark::State &state) { bulk_out(state, channel_of(road::shm)); }
void BM_ShmArraysToPeer_RawPipe(benchmark::State &state) { bulk_out(state, channel_of(road::raw_pipe)); }
void BM_ShmArraysToPeer_PipeDevice(benchmark::State &state) { bulk_out(state, channel_of(road::pipe_device)); }
void BM_ShmArraysFromPeer_Device(benchmark::State &state) { bulk_in(state, channel_of(road::shm)); }
void BM_ShmArraysFromPeer_RawPipe(benchmark::State &state) { bulk_in(state, channel_of(road::raw_pipe)); }
void BM_ShmArraysFromPeer_PipeDevice(benchmark::State &state) { bulk_in(state, channel_of(road::pipe_device)); }

BENCHMARK(BM_ShmRoundTrip_Device)->UseRealTime();
BENCHMARK(BM_ShmRoundTrip_RawPipe)->UseRealTime();
BENCHMARK(BM_ShmRoundTrip_PipeDevice)->UseRealTime();
BENCHMARK(BM_ShmArraysToPeer_Device)->Arg(1 << 20)->Arg(kLargestArray)->UseRealTime();
BENCHMARK(BM_ShmArraysToPeer_RawPipe)->Arg(1 << 20)->Arg(kLargestArray)->UseRealTime();
BENCHMARK(BM_ShmArraysToPeer_PipeDevice)->Arg(1 << 20)->Arg(kLargestArray)->UseRealTime();
BENCHMARK(BM_ShmArraysFromPeer_Device)->Arg(1 << 20)->Arg(kLargestArray)->UseRealTime();
BENCHMARK(BM_ShmArraysFromPeer_RawPipe)->Arg(1 << 20)->Arg(kLargestArray)->UseRealTime();
BENCHMARK(BM_ShmArraysFromPeer_PipeDevice)->Arg(1 << 20)->Arg(kLargestArray)->UseRealTime();

} // namespace
