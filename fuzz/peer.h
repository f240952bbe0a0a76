// What the fuzz targets share: one environment with devices off, a device
// that hands a peer's bytes out in reads of scripted sizes, the allocation
// bound, and a failure that libFuzzer records as a crash.
//
// Every target defines LLVMFuzzerTestOneInput; the fuzzers link it with
// libFuzzer, the replay programs with replay.cpp.
#ifndef VELOTRIX_FUZZ_PEER_H
#define VELOTRIX_FUZZ_PEER_H

#include "link/env/environment.h"
#include "link/session/greeting.h"
#include "link/session/link_record.h"
#include "link/velotrix.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzpeer {

// A property does not hold: the input is kept as a crash.
[[noreturn]] inline void violated(const char *what, const std::string &detail = "")
{
    std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// The process's environment, devices off; made once.
environment_record *environment();

// Read sizes in turn (cycling); one size 0 stands for "everything at once".
struct Reads {
    std::vector<int64_t> sizes{0};
    size_t next = 0;
    int64_t take()
    {
        const int64_t n = sizes[next % sizes.size()];
        ++next;
        return n;
    }
};

// Read sizes from a byte of the input: 0 whole reads, else a cycle of
// sizes 1 to 8 drawn from its bits.
Reads reads_from(uint8_t pattern);

// A device whose input is the peer's bytes; writes are kept. A read past
// the end answers 25 (nothing read), as a closed pipe's device does.
struct PeerDevice {
    std::string input;
    size_t at = 0;
    Reads reads;
    std::string written;
    std::vector<uint8_t> window = std::vector<uint8_t>(1024);
    static int64_t main(void *object, device_selector selector, void *a, void *b);
};

// A link on the device, activated with the environment's features (no
// greeting); NULL when it cannot be made.
link_record *device_link(PeerDevice &device);
// A loopback link.
link_record *loopback_link();

// The largest allocation a run may make: a bound that grows with the input.
constexpr uint64_t kAllocationSlack = uint64_t{8} << 20;
constexpr uint64_t kAllocationPerByte = 64;

// Watches every allocation of the current run (where the sanitizers give
// a hook; elsewhere it checks nothing) and ends the run as a crash when one
// exceeds the bound for an input of `size` bytes.
class AllocationBound {
public:
    explicit AllocationBound(size_t size);
    ~AllocationBound();
};

// A 64-bit seed from the input's bytes, and a small generator over it, so
// that every run of one input makes the same choices.
struct Choices {
    uint64_t state;
    explicit Choices(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next(uint32_t bound)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return bound ? static_cast<uint32_t>(state % bound) : 0;
    }
};

// Escaped text without its line continuations (a backslash and a line feed
// or carriage return), which stand for no character: a reader passes one
// over with the character after it or with the bytes before it, as its
// bytes happen to arrive.
std::string without_continuations(const std::string &text);

} // namespace fuzzpeer

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
