// The framed stream over a pair of pipes (a writer thread and a reader
// thread), moving 16 MiB through windows, against a raw pipe moving the same
// bytes in the same sized writes.
#include "tests/devices/fd_transport.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kVolume = size_t{16} << 20;
// Splits the 16777216 bytes into 16416 full windows and a last one of 64 bytes.
constexpr size_t kWindow = 1022;

// Both buffers are built on the first call and kept, so the benchmarks fetch them before their
// loops and filling is not timed. A fill other than 0x5C gives the plain buffer.
const std::vector<unsigned char> &payload(unsigned char fill)
{
    static std::vector<unsigned char> plain(kVolume, 'x');
    static std::vector<unsigned char> backslashes(kVolume, 0x5C);
    return fill == 0x5C ? backslashes : plain;
}

void BM_FramedStreamBaselineUnframed(benchmark::State &state)
{
    const std::vector<unsigned char> &bytes = payload('x');
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // The reader has to run before the writes start: a pipe holds far less than 16 MiB, so the
        // writer would block with nobody draining it. The write end is still open while it reads,
        // so the loop ends on the byte count and not on end of file.
        std::thread reader([&] {
            std::vector<unsigned char> buffer(1024);
            size_t got = 0;
            while (got < kVolume) {
                ssize_t n = read(fds[0], buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            benchmark::DoNotOptimize(got);
        });
        for (size_t at = 0; at < kVolume; at += kWindow) {
            size_t n = kVolume - at < kWindow ? kVolume - at : kWindow;
            if (write(fds[1], bytes.data() + at, n) != static_cast<ssize_t>(n))
                break;
        }
        reader.join();
        close(fds[0]);
        close(fds[1]);
    }
    // Counts payload bytes only, so the framed and the unframed rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}

void framed(benchmark::State &state, unsigned char fill)
{
    // With the signal ignored, for the whole process, a write to a pipe without a reader fails
    // with an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<unsigned char> &bytes = payload(fill);
    for (auto _ : state) {
        // Two one-way pipes make the link: data runs from writer to reader, acks runs back. Each
        // endpoint therefore takes the read end of one and the write end of the other.
        int data[2], acks[2];
        if (pipe(data) != 0 || pipe(acks) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // A plain integer is enough, since only the reader thread changes it and it is read here
        // after the join.
        int64_t received = 0;
        std::thread reader([&] {
            fdtransport::endpoint r(data[0], acks[1], DEVICE_MODE_PARENT_CONNECT);
            if (r.call(QXDEVICE_CONNECT) != 0)
                return;
            void *chunk = nullptr;
            int64_t n = 0;
            for (;;) {
                if (r.call(QXDEVICE_READ, &chunk, &n) != 0)
                    break;
                received += n;
                // Each chunk is handed back before the next read. QXERR_MORE_INPUT keeps the loop
                // going just as 0 does; other results end it.
                int64_t done = r.call(QXDEVICE_READ_COMPLETE, chunk, &n);
                if (done != 0 && done != QXERR_MORE_INPUT)
                    break;
            }
        });
        {
            fdtransport::endpoint w(acks[0], data[1], DEVICE_MODE_LAUNCH);
            if (w.call(QXDEVICE_CONNECT) != 0 || w.send(bytes.data(), kVolume, kWindow) != 0)
                state.SkipWithError("send failed");
        } // the end pair ends the reader's loop
        reader.join();
        if (received != static_cast<int64_t>(kVolume))
            state.SkipWithError("bytes lost");
        // The descriptors are closed only after the join and after the writer's scope has ended,
        // so neither endpoint loses one while in use.
        for (int fd : {data[0], data[1], acks[0], acks[1]})
            close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}

void BM_FramedStreamPlain(benchmark::State &state) { framed(state, 'x'); }
void BM_FramedStreamAllBackslashes(benchmark::State &state) { framed(state, 0x5C); }

} // namespace

// Wall time is the measure because the work is shared with a second thread, whose share the main
// thread's CPU time would leave out.
BENCHMARK(BM_FramedStreamBaselineUnframed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FramedStreamPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
// The iteration count is fixed at one, so this result rests on a single 16 MiB transfer.
BENCHMARK(BM_FramedStreamAllBackslashes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
