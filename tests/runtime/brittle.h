// An element whose copy assignment fails once its countdown runs out, for
// the tests of what a container keeps when an element copy throws.
#ifndef VELOTRIX_TESTS_RUNTIME_BRITTLE_H
#define VELOTRIX_TESTS_RUNTIME_BRITTLE_H

#include <stdexcept>

namespace runtimetest {

struct Brittle {
    static inline int countdown = 0; // the n-th assignment from now fails; 0 none
    int v = 0;
    Brittle() = default;
    explicit Brittle(int x) : v(x) {}
    Brittle(const Brittle &other) : v(other.v) {}
    Brittle &operator=(const Brittle &other)
    {
        if (countdown > 0 && --countdown == 0)
            throw std::runtime_error("copy failed");
        v = other.v;
        return *this;
    }
    bool operator==(const Brittle &other) const { return v == other.v; }
    bool operator<(const Brittle &other) const { return v < other.v; }
};

} // namespace runtimetest

#endif
