// A call of Xfluor through the launched xfluor program: CallPacket[0,
// List[E, z, v]] out, the real back. Compare with BM_PipeRoundTrip_RawPipe
// (a raw pipe ping-pong between two processes) of the same run:
//   velotrix_bench --benchmark_filter='XfluorCall|PipeRoundTrip_RawPipe'
//
// The program is found at $XFLUOR_PROGRAM, else at ../xfluor/xfluor beside
// this benchmark's folder in the build tree.
#include "tests/xfluor/xfluor_peer.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string program_path()
{
    if (const char *given = std::getenv("XFLUOR_PROGRAM"))
        return given;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "xfluor";
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.find_last_of('/'));   // .../bench
    path.erase(path.find_last_of('/') + 1); // .../
    return path + "xfluor/xfluor";
}

// The program of this run, launched at first use and stopped at exit.
struct served {
    xfluortest::peer peer;
    bool ready = false;
    served()
    {
        ready = access(program_path().c_str(), X_OK) == 0 && peer.launch(program_path(), false) &&
                peer.installation()[2] == "End";
    }
    ~served()
    {
        if (ready)
            peer.terminate();
    }
    static served &get()
    {
        static served s;
        return s;
    }
};

void BM_XfluorCallRoundTrip(benchmark::State &state)
{
    served &s = served::get();
    if (!s.ready) {
        state.SkipWithError("xfluor could not be launched (set XFLUOR_PROGRAM)");
        return;
    }
    for (auto _ : state) {
        double x = s.peer.call(8.0, 26, 1);
        if (std::isnan(x)) {
            state.SkipWithError("the call was not answered");
            break;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_XfluorCallRoundTrip)->UseRealTime();

} // namespace
