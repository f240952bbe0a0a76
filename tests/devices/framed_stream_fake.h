// An in-memory transport for the framed stream: scripted reads, captured
// writes, recorded calls. The kind world is a FakeWorld the test owns; its
// make hands out the FakeDevice the test put into it.
#ifndef VELOTRIX_TESTS_DEVICES_FRAMED_STREAM_FAKE_H
#define VELOTRIX_TESTS_DEVICES_FRAMED_STREAM_FAKE_H

#include "devices/framed_stream.h"
#include "support/alloc.h"

#include <deque>
#include <string>
#include <vector>

namespace fake {

// One scripted transport read: bytes handed out (at most the size asked
// for; the rest stays for the next read), or a result code when empty.
struct Read {
    std::string bytes;
    int64_t result = 0; // used when bytes is empty
};

struct FakeDevice {
    std::deque<Read> reads;    // when empty, a read answers -1
    int64_t read_calls = 0;
    int64_t bytes_handed = 0;  // total bytes reads handed out
    std::string wire;          // every byte written, in order
    std::vector<std::string> writes;
    // Counts the entries in writes, so it starts again at 1 after Harness::connect clears them.
    // The default 0 matches no call, since the count is at least 1 when compared.
    int64_t fail_write_at = 0; // the write call (1-based) that answers -1
    std::deque<int> connects;  // answers of connect; 1 when empty
    int connect_calls = 0;
    int has_data = 0;
    yield_function yielder = nullptr;
    void *yield_cookie = nullptr;
    message_handler handler = nullptr;
    void *handler_cookie = nullptr;
    int null_cookie_gets = 0;  // getters called with a null cookie pointer
    int write_message_answer = 1;
    int64_t message_code = 0, message_argument = 0;
    int has_message_answer = 0;
    int read_message_answer = 1;
    int info_answer = 1;
    device_info_selector last_info = 0;
    // Destroying only raises this flag; the test owns the object and can still inspect it
    // afterwards.
    bool destroyed = false;

    // An empty string here acts like push_result(0), because a read tells the two kinds apart by
    // empty bytes alone.
    void push(const std::string &bytes) { reads.push_back(Read{bytes, 0}); }
    void push_result(int64_t result) { reads.push_back(Read{"", result}); }
};

struct FakeWorld {
    bool init_fails = false;
    bool answer_capacity = true;
    int64_t capacity = 4096;
    int64_t make_error = 0; // nonzero: make fails with it
    FakeDevice *device = nullptr;
    std::string protocol, name, host;
    int64_t mode = -1, options = -1;
    int inits = 0, releases = 0;
    device_info_selector last_info = 0;
    int64_t signal_calls = 0;
    qxallocate_fn signal_allocate = nullptr;
    qxrelease_fn signal_release = nullptr;
    void *signal_a = nullptr, *signal_b = nullptr;
};

// The world the next world_init hands out.
inline FakeWorld *&next_world()
{
    // World creation and the two signal entries receive no world argument, so they find theirs
    // through this pointer. It is not owned and has to be set before a world is initialised.
    static FakeWorld *w = nullptr;
    return w;
}

inline FakeDevice *dev(void *d) { return static_cast<FakeDevice *>(d); }

inline const framed_transport &table()
{
    // Filled by position: the lambdas must stay in the order of framed_transport's fields. They
    // capture nothing, which lets them convert to plain function pointers.
    static const framed_transport t = {
        [](qxallocate_fn, qxrelease_fn) -> void * {
            FakeWorld *w = next_world();
            ++w->inits;
            return w->init_fails ? nullptr : w;
        },
        [](void *w) { ++static_cast<FakeWorld *>(w)->releases; },
        [](void *w, device_info_selector selector, void *buffer, int64_t *size) -> int {
            auto *world = static_cast<FakeWorld *>(w);
            world->last_info = selector;
            if (selector == QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY) {
                // On entry size is the room in the buffer, on return the bytes stored: 7 is
                // refused, 16 comes back as 8.
                if (!world->answer_capacity || *size < 8)
                    return 0;
                *static_cast<int64_t *>(buffer) = world->capacity;
                *size = 8;
                return 1;
            }
            // A modes query is answered with 1 but leaves buffer and size untouched; other
            // selectors get 0.
            return selector == QXDEVICE_INFO_WORLD_GET_MODES ? 1 : 0;
        },
        [](void *w, const char *protocol, int64_t mode, const char *name, const char *host, int64_t options,
           int64_t *error) -> void * {
            auto *world = static_cast<FakeWorld *>(w);
            world->protocol = protocol;
            world->mode = mode;
            world->name = name;
            world->host = host;
            world->options = options;
            // The request has been recorded by now, so a test can examine it even when make is
            // told to fail.
            if (world->make_error) {
                *error = world->make_error;
                return nullptr;
            }
            return world->device;
        },
        [](void *d) { dev(d)->destroyed = true; },
        [](void *d) -> int {
            FakeDevice *f = dev(d);
            ++f->connect_calls;
            if (f->connects.empty())
                return 1;
            int r = f->connects.front();
            f->connects.pop_front();
            return r;
        },
        [](void *d, void *buffer, int64_t size) -> int64_t {
            FakeDevice *f = dev(d);
            ++f->read_calls;
            if (f->reads.empty())
                return -1;
            Read &r = f->reads.front();
            if (r.bytes.empty()) {
                // Copied out first, because r refers to the queue's front and dies with pop_front.
                int64_t result = r.result;
                f->reads.pop_front();
                return result;
            }
            // Hands out the smaller of what is left and what was asked. Ten scripted bytes read
            // four at a time come as 4, 4 and 2, and the entry leaves the queue with the last
            // piece.
            auto n = static_cast<int64_t>(r.bytes.size()) < size ? static_cast<int64_t>(r.bytes.size()) : size;
            r.bytes.copy(static_cast<char *>(buffer), static_cast<size_t>(n));
            r.bytes.erase(0, static_cast<size_t>(n));
            if (r.bytes.empty())
                f->reads.pop_front();
            f->bytes_handed += n;
            return n;
        },
        [](void *d, const void *bytes, int64_t count) -> int64_t {
            FakeDevice *f = dev(d);
            // Recorded ahead of the failure check: a write made to fail appears in writes but adds
            // nothing to wire.
            f->writes.emplace_back(static_cast<const char *>(bytes), static_cast<size_t>(count));
            if (static_cast<int64_t>(f->writes.size()) == f->fail_write_at)
                return -1;
            f->wire.append(static_cast<const char *>(bytes), static_cast<size_t>(count));
            return count;
        },
        [](void *d) -> int { return dev(d)->has_data; },
        [](void *d, device_info_selector selector, void *, int64_t *) -> int {
            dev(d)->last_info = selector;
            return dev(d)->info_answer;
        },
        [](void *d, yield_function f, void *cookie) -> int {
            dev(d)->yielder = f;
            dev(d)->yield_cookie = cookie;
            return 1;
        },
        [](void *d, yield_function *f, void **cookie) -> int {
            *f = dev(d)->yielder;
            if (cookie)
                *cookie = dev(d)->yield_cookie;
            else
                ++dev(d)->null_cookie_gets;
            return 1;
        },
        [](void *d, message_handler h, void *cookie) -> int {
            dev(d)->handler = h;
            dev(d)->handler_cookie = cookie;
            return 1;
        },
        [](void *d, message_handler *h, void **cookie) -> int {
            *h = dev(d)->handler;
            if (cookie)
                *cookie = dev(d)->handler_cookie;
            else
                ++dev(d)->null_cookie_gets;
            return 1;
        },
        [](void *d, int64_t code, int64_t argument) -> int {
            // Stored whatever the scripted answer is; the read entry below hands the same pair
            // back, so a written message can be read again.
            dev(d)->message_code = code;
            dev(d)->message_argument = argument;
            return dev(d)->write_message_answer;
        },
        [](void *d) -> int { return dev(d)->has_message_answer; },
        [](void *d, int64_t *code, int64_t *argument) -> int {
            *code = dev(d)->message_code;
            *argument = dev(d)->message_argument;
            return dev(d)->read_message_answer;
        },
        [](qxallocate_fn allocate, qxrelease_fn release, void *a, void *b) -> int64_t {
            FakeWorld *w = next_world();
            // Both signal entries share this counter. This one also keeps its arguments and
            // answers 0, while the next answers 19, so the result shows which was reached.
            ++w->signal_calls;
            w->signal_allocate = allocate;
            w->signal_release = release;
            w->signal_a = a;
            w->signal_b = b;
            return 0;
        },
        [](qxallocate_fn, qxrelease_fn, void *, void *) -> int64_t {
            ++next_world()->signal_calls;
            return 19;
        },
        nullptr, // frames go out one write per run
        0,       // an authentication in the request is ignored
        0,       // reads of 1024 bytes
        0,       // each acknowledgement leaves as its request is parsed
    };
    return t;
}

inline int64_t main(void *object, device_selector selector, void *a = nullptr, void *b = nullptr)
{
    return framed_stream_main(&table(), object, selector, a, b);
}

inline std::string request(int64_t mode, const char *protocol = "Fake", const char *name = "n",
                           const char *host = "h", const char *options = "0")
{
    // Has to be a named string: f keeps only the pointer from c_str, and both builds below read
    // through it.
    std::string mode_text = std::to_string(mode);
    device_request_fields f{protocol, mode_text.c_str(), name, host, "", options};
    // The first build has no buffer and is used for its size alone, the second fills a string of
    // exactly that length. The length has to travel with the string, as the block holds
    // terminators between fields.
    std::string block(static_cast<size_t>(device_request_build(nullptr, 0, &f)), '\0');
    device_request_build(block.data(), static_cast<int64_t>(block.size()), &f);
    return block;
}

// A world and a stream over a fake device, allocated through the counting
// test allocator; the fake's table unless another is given.
struct Harness {
    FakeWorld world;
    FakeDevice device;
    void *slot = nullptr;
    void *stream = nullptr;
    int64_t make_result = -99;
    const framed_transport *transport;

    explicit Harness(int64_t mode = DEVICE_MODE_LISTEN, int64_t capacity = 4096,
                     const framed_transport *t = &table())
        : transport(t)
    {
        testsupport::reset_alloc();
        world.capacity = capacity;
        world.device = &device;
        // Must come before the init selector, whose table entry reads this pointer. The device is
        // put in place before make for the same reason.
        next_world() = &world;
        allocator_pair pair = testsupport::test_allocator();
        run(&slot, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(pair.allocate),
            reinterpret_cast<void *>(pair.release));
        std::string r = request(mode);
        make_result = run(slot, QXDEVICE_WORLD_MAKE, &stream, r.data());
    }
    ~Harness()
    {
        // The stream goes before the world that made it. A test that called destroy has left
        // stream null, so it isn't destroyed twice.
        if (stream)
            run(stream, QXDEVICE_DEVICE_DESTROY);
        if (slot)
            run(slot, QXDEVICE_WORLD_DESTROY);
    }
    // world.device and next_world point into this object, and a copy would destroy the same stream
    // again.
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    int64_t run(void *object, device_selector selector, void *a = nullptr, void *b = nullptr)
    {
        return framed_stream_main(transport, object, selector, a, b);
    }
    int64_t call(device_selector selector, void *a = nullptr, void *b = nullptr) { return run(stream, selector, a, b); }

    // Connects with the peer's greeting; the wire then starts afresh.
    int64_t connect(const std::string &peer_greeting)
    {
        device.push(peer_greeting);
        int64_t r = call(QXDEVICE_CONNECT);
        // Drops whatever connecting wrote, and with it the numbering that fail_write_at goes by.
        device.wire.clear();
        device.writes.clear();
        return r;
    }

    void destroy()
    {
        run(stream, QXDEVICE_DEVICE_DESTROY);
        stream = nullptr;
    }

    struct Window {
        int64_t result;
        unsigned char *data;
        int64_t size;
    };
    Window window()
    {
        Window w{0, nullptr, 0};
        w.result = call(QXDEVICE_WRITE_WINDOW, &w.data, &w.size);
        return w;
    }
    // Fills the window it was given and hands it back with selector 1.
    Window write(const Window &given, const std::string &payload)
    {
        if (given.data)
            payload.copy(reinterpret_cast<char *>(given.data), payload.size());
        // Both fields go in and out: on entry the filled window and its byte count, on return
        // whatever the selector stored. The payload must fit in given.size, as the copy above is
        // bounded by the payload's length alone.
        Window w{0, given.data, static_cast<int64_t>(payload.size())};
        w.result = call(QXDEVICE_WRITE, &w.data, &w.size);
        return w;
    }

    struct Chunk {
        int64_t result;
        std::string bytes;
        bool null_pointer;
    };
    Chunk read()
    {
        // A made-up pointer and a count of -1 show whether the selector stored anything:
        // null_pointer is true only when null was really written. The pointer 1 is not
        // dereferenced while n stays -1.
        void *p = reinterpret_cast<void *>(1);
        int64_t n = -1;
        int64_t r = call(QXDEVICE_READ, &p, &n);
        return Chunk{r, p && n > 0 ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string(),
                     p == nullptr};
    }
    int64_t read_complete() { return call(QXDEVICE_READ_COMPLETE); }
};

} // namespace fake

#endif
