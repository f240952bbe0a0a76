// What the array tests share: loopback links whose peers have or lack packed
// runs and arrays, and a reader of whole arrays over the engine's calls (a
// state on the stack with its own heads queue, as the list calls keep one).
#ifndef VELOTRIX_TESTS_LINK_ARRAY_FIXTURE_H
#define VELOTRIX_TESTS_LINK_ARRAY_FIXTURE_H

#include "link/values/array_engine.h"
#include "link/velotrix.h"

#include "token_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace arraytest {

using tokentest::B;
using tokentest::bytes;
using tokentest::cat;
using tokentest::hex;

// Peers that take every local machine code, with and without packed runs
// (bit 17) and arrays (bit 18); lengths compact.
inline std::string peer(bool runs, bool arrays)
{
    const uint64_t word = 0x10000 | (runs ? 0x20000 : 0) | (arrays ? 0x40000 : 0);
    return "VeloTrix 4 -numericsid boxer -tokens 33,98,100,102,116,118,120 -decoders " + std::to_string(word);
}
inline const std::string kNested = peer(false, false);
inline const std::string kNestedRuns = peer(true, false);
inline const std::string kArrays = peer(false, true);
inline const std::string kArraysRuns = peer(true, true);

// Token bytes with compact lengths.
inline bytes F(int count) { return {'F', static_cast<uint8_t>(0x40 | count)}; }
// A symbol of escaped 7-bit text: its length, the text marker and the
// character count, then the text.
inline bytes sym(const std::string &name)
{
    return cat({{'#', static_cast<uint8_t>(0x40 | (name.size() + 3)), 'A', 0x7E, static_cast<uint8_t>(0x40 | name.size())},
                B(name), {'\n'}});
}
inline const bytes kList = sym("List");
template <typename T> bytes raw(const T &value, size_t size = sizeof(T))
{
    bytes out(size);
    std::memcpy(out.data(), &value, size);
    return out;
}
template <typename T> bytes number(int code, const T &value, size_t size = sizeof(T))
{
    return cat({{static_cast<uint8_t>(code)}, raw(value, size), {'\n'}});
}
template <typename T> bytes run(int code, const std::vector<T> &values, size_t size = sizeof(T))
{
    bytes out{'P'};
    if (values.size() < 64) {
        out.push_back(static_cast<uint8_t>(0x40 | values.size()));
    } else {
        const std::string digits = std::to_string(values.size()) + " ";
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.push_back(static_cast<uint8_t>(code));
    for (const T &v : values) {
        const bytes b = raw(v, size);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back('\n');
    return out;
}

// A length field: compact below 64, else decimal and a blank.
inline bytes length_field(size_t n)
{
    if (n < 64)
        return {static_cast<uint8_t>(0x40 | n)};
    return B(std::to_string(n) + " ");
}
// The 'D' token of heads bytes.
inline bytes D(const bytes &heads) { return cat({{'D'}, length_field(heads.size()), heads, {'\n'}}); }

// An array read back through the engine.
struct ReadArray {
    int64_t code = -1;      // 0, or the first failing call's code
    int64_t type = 0;       // the type after the heads
    int64_t depth = 0;
    std::vector<int64_t> dims;
    bytes data;             // the leaves at the wanted code's size
    int64_t not_read = 0;   // leaves asked for and not read
    int64_t extra = 0;
};

// A get state as the list and 0-variant calls keep one: the fields, the
// levels' room and the level marks here, the heads in a queue of its own.
struct GetState {
    array_state state;
    std::vector<int64_t> dims, odometer;
    std::vector<qxqueue_mark *> marks;
    qxqueue *heads = nullptr;

    explicit GetState(link_record *link, int64_t depth_limit = QXARRAY_DEPTH_UNKNOWN)
    {
        std::memset(&state, 0, sizeof state);
        int error = 0;
        heads = qxqueue_new(link->core->queue_memory, nullptr, 0, nullptr, &error);
        state.depth = depth_limit;
        state.heads_queue = heads;
    }
    // Room for the levels once the depth is known.
    void arrange()
    {
        const size_t n = static_cast<size_t>(state.depth) + 1;
        dims.assign(n, -1);
        odometer.assign(n, -1);
        marks.assign(n, nullptr);
        state.dims = dims.data();
        state.odometer = odometer.data();
        state.level_marks = marks.data();
    }
    ~GetState()
    {
        QXReleaseArrayState0_(&state);
        qxqueue_destroy(heads);
    }
};

// Reads a whole array from the link as code, leaves asked for in portions
// of `portion` (0: all at once).
inline ReadArray read_array(link_record *link, int64_t code, int64_t portion = 0,
                            int64_t depth_limit = QXARRAY_DEPTH_UNKNOWN)
{
    ReadArray out;
    read_stream *stream = qxlink_read_stream(link);
    GetState get(link, depth_limit);
    out.code = QXGetRawArrayType_(nullptr, nullptr, nullptr, stream, link->device, &link->queues, &get.state,
                                  &out.type);
    if (out.code != 0)
        return out;
    out.depth = get.state.depth;
    out.extra = get.state.extra_count;
    get.arrange();
    out.code = QXGetArrayDimensions_(stream, &get.state);
    if (out.code != 0)
        return out;
    out.dims.assign(get.dims.begin(), get.dims.begin() + out.depth);
    const int64_t size = array_leaf_size(stream->dispatch, code);
    int64_t leaves = get.state.leaves_left;
    out.data.assign(static_cast<size_t>(leaves * size) + 1, 0);
    int64_t at = 0;
    do {
        int64_t n = portion > 0 ? std::min(portion, leaves - at) : leaves - at;
        const int64_t asked = n;
        out.code = QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &get.state,
                                               out.data.data() + at * size, code, &n);
        at += asked - n;
        out.not_read = leaves - at;
        if (out.code != 0)
            break;
    } while (at < leaves);
    out.data.resize(static_cast<size_t>(at * size));
    return out;
}

template <typename T> std::vector<T> values_of(const bytes &data, size_t size = sizeof(T))
{
    std::vector<T> out(data.size() / size);
    for (size_t i = 0; i < out.size(); ++i)
        std::memcpy(&out[i], data.data() + i * size, std::min(size, sizeof(T)));
    return out;
}

class ArrayTest : public tokentest::TokenTest {
protected:
    // Writes through link and answers what it put on the wire, leaving the
    // bytes for its reader.
    static bytes wire(link_record *link) { return unread(link); }
};

} // namespace arraytest

#endif
