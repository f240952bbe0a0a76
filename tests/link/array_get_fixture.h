// What the array get and round-trip tests share: an environment whose
// allocations go through an allocator that counts (and can fail) the test
// thread's blocks, loopback links in the
// four array forms, and a builder of wire bytes for arrays written by hand.
#ifndef VELOTRIX_TESTS_LINK_ARRAY_GET_FIXTURE_H
#define VELOTRIX_TESTS_LINK_ARRAY_GET_FIXTURE_H

#include "link/values/array_engine.h"
#include "link/values/array_get.h"
#include "token_fixture.h"

#include "support/devices_off.h"
#include "support/thread_alloc.h"

#include <cstring>
#include <string>
#include <vector>

namespace arraygettest {

using tokentest::bytes;

// Feature words of the forms: compact lengths always; bit 17 packed runs,
// bit 18 the array form.
constexpr uint64_t kNested = 0x10000;
constexpr uint64_t kNestedRuns = 0x30000;
constexpr uint64_t kArrays = 0x50000;
constexpr uint64_t kArraysRuns = 0x70000;

struct Form {
    const char *name;
    uint64_t word;
    bool machine_numbers = true; // the peer accepts this machine's codes
};

inline const std::vector<Form> &all_forms()
{
    static const std::vector<Form> forms = {
        {"nested", kNested},
        {"nested with runs", kNestedRuns},
        {"array form", kArrays},
        {"array form with runs", kArraysRuns},
        {"array form, leaves as text", kArraysRuns, false},
    };
    return forms;
}

inline std::string feature_string(const Form &form)
{
    return std::string("VeloTrix 4 -tokens ") + (form.machine_numbers ? "33,98,100,102,116,118,120" : "''") +
           " -textid 'Feb 23 2011, 18:22:53' -formats 1,2,3,4,5,6,7 -decoders " + std::to_string(form.word);
}

// ---- Wire bytes ---------------------------------------------------------------

inline void append(bytes &to, const bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

// A length field: compact below 64, else decimal digits and a blank.
inline bytes len(uint64_t n)
{
    if (n < 64)
        return {static_cast<uint8_t>(0x40 | n)};
    const std::string s = std::to_string(n) + " ";
    return bytes(s.begin(), s.end());
}

inline bytes F(uint64_t n)
{
    bytes b{'F'};
    append(b, len(n));
    return b;
}

inline bytes A(uint64_t n)
{
    bytes b{'A'};
    append(b, len(n));
    return b;
}

// Header data: the heads' bytes (ending with '.' when they are whole).
inline bytes D(const bytes &heads)
{
    bytes b{'D'};
    append(b, len(heads.size()));
    append(b, heads);
    b.push_back('\n');
    return b;
}

inline bytes atom_bytes(const void *value, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(value);
    return bytes(p, p + size);
}

// One machine number of code.
inline bytes num(uint8_t code, const void *value, size_t size)
{
    bytes b{code};
    append(b, atom_bytes(value, size));
    b.push_back('\n');
    return b;
}
inline bytes dbl(double v) { return num(0xF6, &v, 8); }
inline bytes i32(int32_t v) { return num(0xE4, &v, 4); }

// A packed run of n atoms of code.
inline bytes run(uint8_t code, const void *values, size_t size, size_t n)
{
    bytes b{'P'};
    append(b, len(n));
    b.push_back(code);
    append(b, atom_bytes(values, size * n));
    b.push_back('\n');
    return b;
}
inline bytes dbl_run(const std::vector<double> &v) { return run(0xF6, v.data(), 8, v.size()); }

inline bytes dbls(const std::vector<double> &v)
{
    bytes b;
    for (double x : v)
        append(b, dbl(x));
    return b;
}

// ---- Fixture -------------------------------------------------------------------

class ArrayTest : public tokentest::TokenTest {
protected:
    void SetUp() override
    {
        testsupport::watch_this_thread();
        env = testsupport::begin_devices_off(parameters, testsupport::watched_allocate, testsupport::watched_release);
        ASSERT_NE(env, nullptr);
    }

    link_record *form_link(const Form &form) { return loopback(feature_string(form)); }

    // The bytes of the symbol token for name, as this environment's
    // links write it.
    bytes symbol(const char *name)
    {
        link_record *scratch = loopback();
        EXPECT_EQ(QXPutSymbol(scratch, name), 1);
        bytes b = unread(scratch);
        close(scratch);
        return b;
    }

    // A level's head: 'F', its dimension and the head symbol.
    bytes head(uint64_t dimension, const char *name = "List")
    {
        bytes b = F(dimension);
        append(b, symbol(name));
        return b;
    }

    // A loopback link whose reader has b to read.
    link_record *fed(const bytes &b)
    {
        link_record *link = loopback();
        feed(link, b);
        return link;
    }

    static int64_t live() { return testsupport::watched_live(); }
};

// A state prepared as a caller of the state gets prepares one: storage for
// the dimensions and odometer of up to 4 levels, inline level marks and a
// heads queue of its own.
struct PreparedState {
    array_state state;
    qxqueue heads;
    int64_t dims[4] = {};
    int64_t odometer[4] = {};

    explicit PreparedState(link_record *link, int64_t depth)
    {
        std::memset(&state, 0, sizeof state);
        state.depth = depth;
        state.dims = dims;
        state.odometer = odometer;
        state.level_marks = state.inline_marks;
        EXPECT_EQ(qxqueue_construct(qxqueue_get_memstruct(link->queues.bottom), &heads, nullptr, 0, nullptr), -3);
        state.heads_queue = &heads;
    }
    ~PreparedState()
    {
        QXReleaseArrayState0_(&state);
        qxqueue_destroy(&heads);
    }
};

} // namespace arraygettest

#endif
