// Drives one framed-stream device (a pipe device unless another entry
// function is given) through its entry function the way the link core
// does: a world (selector 16), a device (18), connect (20), windows filled
// and handed back (0, 1), reads handed out and completed (3, 4), destroy
// (21). Used by the pipe and socket tests that play a raw peer or look at a
// device's own fields; links between two library processes go through the
// public calls (tests/devices/link_calls.h).
#ifndef VELOTRIX_TESTS_DEVICES_PIPE_LINK_H
#define VELOTRIX_TESTS_DEVICES_PIPE_LINK_H

#include "base/alloc.h"
#include "base/linklist.h"
#include "base/signals.h"
#include "devices/device.h"
#include "devices/pipe/pipe_device.h"
#include "devices/socket/socket_device.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace pipelink {

// A device_request block for the fields.
inline std::string request(const std::string &protocol, int64_t mode, const std::string &name,
                           int64_t options = 0, const std::string &host = "", const std::string &authentication = "")
{
    std::string r;
    for (const std::string &field :
         {protocol, std::to_string(mode), name, host, authentication, std::to_string(options)}) {
        r += field;
        r.push_back('\0');
    }
    return r;
}

// One world of the kind: made by start(), ended by the destructor.
template <device_main Main>
struct basic_world {
    void *object = nullptr;

    int64_t start(qxallocate_fn allocate = qxstd_clib_allocator, qxrelease_fn release = qxstd_clib_deallocator)
    {
        return Main(&object, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(allocate),
                         reinterpret_cast<void *>(release));
    }

    // Hands the world's signal handlers to a signal-handler environment and
    // installs them, as start-up does. The environment is returned to be
    // freed by the caller (qxsighandlerenv_deinitialize, _destroy), or null.
    qxsighandlerenv *install_signal_handlers()
    {
        qxsighandlerenv *env = qxsighandlerenv_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        if (!env)
            return nullptr;
        qxlinklist *list = nullptr;
        int64_t count = 0;
        if (Main(&object, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count) != 0) {
            qxsighandlerenv_destroy(env);
            return nullptr;
        }
        qxsighandlerenv_sethandlers(env, list);
        Main(&object, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count);
        qxsighandlerenv_initialize(env);
        return env;
    }

    ~basic_world()
    {
        if (object)
            Main(object, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
    }
};

// One stream device of a world; Transport is the kind's transport device.
template <device_main Main, class Transport>
struct basic_link {
    void *device = nullptr;
    std::string inbox;               // payload read and not yet taken
    unsigned char *window = nullptr; // the window being filled, or null
    int64_t window_size = 0;
    int64_t filled = 0;
    bool first_window = true;

    int64_t make(basic_world<Main> &w, const std::string &protocol, int64_t mode, const std::string &name,
                 int64_t options = 0, const std::string &host = "", const std::string &authentication = "")
    {
        std::string r = request(protocol, mode, name, options, host, authentication);
        return Main(w.object, QXDEVICE_WORLD_MAKE, &device, r.data());
    }

    int64_t call(device_selector selector, void *a = nullptr, void *b = nullptr)
    {
        return Main(device, selector, a, b);
    }

    int64_t connect() { return call(QXDEVICE_CONNECT); }

    // The transport device behind the stream.
    Transport *transport() const { return *static_cast<Transport **>(device); }

    template <class T>
    int64_t info(device_info_selector selector, T &value)
    {
        int64_t size = sizeof value;
        return call(selector, &value, &size);
    }

    std::string text_info(device_info_selector selector)
    {
        char buffer[256] = {};
        int64_t size = sizeof buffer - 1;
        if (call(selector, buffer, &size) != 0)
            return "<none>";
        return std::string(buffer, static_cast<size_t>(size));
    }

    // One read and its completion; payload goes to the inbox. 0, or the
    // read's error, or 11 when the peer ended and nothing is left.
    int64_t read_some()
    {
        for (;;) {
            unsigned char *bytes = nullptr;
            int64_t count = 0;
            int64_t r = call(QXDEVICE_READ, &bytes, &count);
            if (r != 0)
                return r;
            if (bytes && count > 0)
                inbox.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count));
            r = call(QXDEVICE_READ_COMPLETE, bytes, &count);
            if (r == QXERR_MORE_INPUT)
                continue;
            return r == QXERR_PEER_CLOSED ? r : 0;
        }
    }

    // Waits for a window: asks again after each read while none is given.
    int64_t await_window()
    {
        for (;;) {
            int64_t r = call(QXDEVICE_WRITE_WINDOW, &window, &window_size);
            if (r != 0)
                return r;
            if (window)
                break;
            if ((r = read_some()) != 0)
                return r;
        }
        filled = 0;
        first_window = false;
        return 0;
    }

    // Hands back the filled window, which sends it.
    int64_t push()
    {
        int64_t count = filled;
        int64_t r = call(QXDEVICE_WRITE, &window, &count);
        filled = 0;
        if (r != 0) {
            window = nullptr;
            return r;
        }
        if (window) {
            window_size = count;
            return 0;
        }
        return await_window();
    }

    int64_t send(const void *bytes, size_t n)
    {
        auto *p = static_cast<const unsigned char *>(bytes);
        while (n > 0) {
            if (!window) {
                if (int64_t r = await_window(); r != 0)
                    return r;
            }
            auto take = std::min(n, static_cast<size_t>(window_size - filled));
            std::memcpy(window + filled, p, take);
            filled += static_cast<int64_t>(take);
            p += take;
            n -= take;
            if (filled == window_size) {
                if (int64_t r = push(); r != 0)
                    return r;
            }
        }
        return 0;
    }

    int64_t send(const std::string &bytes) { return send(bytes.data(), bytes.size()); }

    // Sends what the current window holds.
    int64_t flush() { return filled > 0 ? push() : 0; }

    // Reads until the inbox holds n bytes, then takes them.
    int64_t receive(size_t n, std::string &out)
    {
        while (inbox.size() < n) {
            int64_t r = read_some();
            if (r != 0 && inbox.size() < n)
                return r;
        }
        out = inbox.substr(0, n);
        inbox.erase(0, n);
        return 0;
    }

    void destroy()
    {
        if (device)
            call(QXDEVICE_DEVICE_DESTROY);
        device = nullptr;
        window = nullptr;
    }

    ~basic_link() { destroy(); }
};

using world = basic_world<pipe_main>;
using link = basic_link<pipe_main, pipe_device>;

} // namespace pipelink

#endif
