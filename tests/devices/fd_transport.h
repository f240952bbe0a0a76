// A framed-stream transport over two plain descriptors, for tests and
// benchmarks that join two streams by a socketpair or a pair of pipes. The
// request's name carries the descriptors as "read,write"; the kind world
// carries the stream capacity.
#ifndef VELOTRIX_TESTS_DEVICES_FD_TRANSPORT_H
#define VELOTRIX_TESTS_DEVICES_FD_TRANSPORT_H

#include "base/alloc.h"
#include "devices/descriptor_io.h"
#include "devices/framed_stream.h"
#include "link/session/yield.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fdtransport {

struct world {
    int64_t capacity = 4096;
};

struct device {
    int read_fd = -1;
    int write_fd = -1;
    yield_function yielder = nullptr;
    void *yield_cookie = nullptr;
    yield_data yd{};
};

// The capacity the next world_init on this thread gives its world.
inline int64_t &next_capacity()
{
    thread_local int64_t capacity = 4096;
    return capacity;
}

inline void *world_init(qxallocate_fn, qxrelease_fn) { return new world{next_capacity()}; }
inline void world_release(void *w) { delete static_cast<world *>(w); }

inline int world_info(void *w, device_info_selector selector, void *buffer, int64_t *size)
{
    if (selector != QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY || *size < 8)
        return 0;
    std::memcpy(buffer, &static_cast<world *>(w)->capacity, 8);
    *size = 8;
    return 1;
}

inline void *make(void *, const char *, int64_t, const char *name, const char *, int64_t, int64_t *error)
{
    int r = -1, w = -1;
    if (std::sscanf(name, "%d,%d", &r, &w) != 2) {
        *error = QXERR_NAME_MALFORMED;
        return nullptr;
    }
    auto *d = new device;
    d->read_fd = r;
    d->write_fd = w;
    QXNewYieldData(&d->yd);
    return d;
}

inline void destroy(void *d) { delete static_cast<device *>(d); }
inline int connect(void *) { return 1; }

inline int64_t read(void *p, void *buffer, int64_t size)
{
    auto *d = static_cast<device *>(p);
    QXSetSleepYP(QXResetYieldData(&d->yd, QXYIELD_REASON_READ), 12);
    return unix_read(d->read_fd, buffer, size, d->yielder, d->yield_cookie, 0, &d->yd);
}

inline int64_t write(void *p, const void *bytes, int64_t count)
{
    auto *d = static_cast<device *>(p);
    return unix_write(d->write_fd, bytes, count, nullptr, nullptr, 0, nullptr);
}

inline int has_data(void *p) { return unix_select(static_cast<device *>(p)->read_fd, -1, -1, 0); }

inline int set_yield(void *p, yield_function f, void *cookie)
{
    auto *d = static_cast<device *>(p);
    d->yielder = f;
    d->yield_cookie = cookie;
    return 1;
}

inline int get_yield(void *p, yield_function *f, void **cookie)
{
    auto *d = static_cast<device *>(p);
    *f = d->yielder;
    if (cookie)
        *cookie = d->yield_cookie;
    return 1;
}

inline const framed_transport &table()
{
    static const framed_transport t = {
        world_init, world_release, world_info, make, destroy, connect, read, write, has_data,
        nullptr,    set_yield,     get_yield,  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, // frames go out one write per run
        0,       // an authentication in the request is ignored
        0,       // reads of 1024 bytes
        0,       // each acknowledgement leaves as its request is parsed
    };
    return t;
}

inline int64_t main(void *object, device_selector selector, void *a, void *b)
{
    return framed_stream_main(&table(), object, selector, a, b);
}

// A world and one stream over the two descriptors; mode as in a request.
struct endpoint {
    void *world = nullptr;
    void *stream = nullptr;

    endpoint(int read_fd, int write_fd, int mode, int64_t capacity = 4096)
    {
        next_capacity() = capacity;
        main(&world, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator),
             reinterpret_cast<void *>(qxstd_clib_deallocator));
        std::string name = std::to_string(read_fd) + "," + std::to_string(write_fd);
        std::string mode_text = std::to_string(mode);
        device_request_fields f{"Test", mode_text.c_str(), name.c_str(), "", "", "0"};
        char request[256];
        device_request_build(request, sizeof request, &f);
        main(world, QXDEVICE_WORLD_MAKE, &stream, request);
    }
    ~endpoint()
    {
        if (stream)
            main(stream, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
        main(world, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
    }
    endpoint(const endpoint &) = delete;
    endpoint &operator=(const endpoint &) = delete;

    int64_t call(device_selector selector, void *a = nullptr, void *b = nullptr)
    {
        return main(stream, selector, a, b);
    }
    // Destroys the stream now (sending the end pair when connected).
    void close()
    {
        if (stream)
            main(stream, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
        stream = nullptr;
    }

    // Sends `count` bytes through windows, each window filled with at most
    // `fill` bytes; answers 0 or the first failing selector's result.
    int64_t send(const unsigned char *bytes, size_t count, size_t fill)
    {
        size_t done = 0;
        void *window = nullptr;
        int64_t size = 0;
        int64_t r = call(QXDEVICE_WRITE_WINDOW, &window, &size);
        while (r == 0) {
            if (!window) {
                r = drain_control();
                if (r == 0)
                    r = call(QXDEVICE_WRITE_WINDOW, &window, &size);
                continue;
            }
            if (done == count)
                return 0;
            size_t n = count - done;
            if (n > static_cast<size_t>(size))
                n = static_cast<size_t>(size);
            if (n > fill)
                n = fill;
            std::memcpy(window, bytes + done, n);
            done += n;
            int64_t filled = static_cast<int64_t>(n);
            size = filled;
            r = call(QXDEVICE_WRITE, &window, &size);
        }
        return r;
    }

    // Pushes the last filled window out: asks for windows until the held
    // frame has left.
    int64_t flush()
    {
        void *window = nullptr;
        int64_t size = 0;
        for (;;) {
            int64_t r = call(QXDEVICE_WRITE_WINDOW, &window, &size);
            if (r != 0 || window)
                return r;
            r = drain_control();
            if (r != 0)
                return r;
        }
    }

    // Reads while only control traffic is expected (the writer's side).
    int64_t drain_control()
    {
        void *bytes = nullptr;
        int64_t n = 0;
        for (;;) {
            int64_t r = call(QXDEVICE_READ, &bytes, &n);
            if (r != 0)
                return r;
            r = call(QXDEVICE_READ_COMPLETE, bytes, &n);
            if (r != QXERR_MORE_INPUT)
                return r == QXERR_OK ? 0 : r;
        }
    }

    // Reads until `want` payload bytes arrived (or the stream ends).
    int64_t receive(std::string &out, size_t want)
    {
        void *bytes = nullptr;
        int64_t n = 0;
        while (out.size() < want) {
            int64_t r = call(QXDEVICE_READ, &bytes, &n);
            if (r != 0)
                return r;
            if (n > 0)
                out.append(static_cast<const char *>(bytes), static_cast<size_t>(n));
            r = call(QXDEVICE_READ_COMPLETE, bytes, &n);
            if (r == QXERR_PEER_CLOSED && out.size() >= want)
                return 0; // everything came, and then the end
            if (r != 0 && r != QXERR_MORE_INPUT)
                return r;
        }
        return 0;
    }
};

} // namespace fdtransport

#endif
