// The socket device's entry function: the framed stream over the socket
// transport.
#include "devices/framed_stream.h"
#include "devices/socket/socket_device.h"

namespace {

void *world_init(qxallocate_fn allocate, qxrelease_fn release) { return socket_init(allocate, release); }
void world_release(void *world) { socket_deinit(static_cast<socket_world *>(world)); }
int world_info(void *world, device_info_selector selector, void *buffer, int64_t *size)
{
    return socket_worldinfo(static_cast<socket_world *>(world), selector, buffer, size);
}
void *make(void *world, const char *protocol, int64_t mode, const char *name, const char *host, int64_t options,
           int64_t *error)
{
    return socket_make(static_cast<socket_world *>(world), protocol, mode, name, host, options, error);
}
socket_device *device_of(void *device) { return static_cast<socket_device *>(device); }
void destroy(void *device) { socket_destroy(device_of(device)); }
int connect(void *device) { return socket_connect(device_of(device)); }
int64_t read(void *device, void *buffer, int64_t size) { return socket_read(device_of(device), buffer, size); }
int64_t write(void *device, const void *bytes, int64_t count)
{
    return socket_write(device_of(device), bytes, count);
}
int has_data(void *device) { return socket_hasdata(device_of(device)); }
int device_info(void *device, device_info_selector selector, void *buffer, int64_t *size)
{
    return socket_devinfo(device_of(device), selector, buffer, size);
}
int set_yield_function(void *device, yield_function function, void *cookie)
{
    return socket_setyieldfunction(device_of(device), function, cookie);
}
int get_yield_function(void *device, yield_function *function, void **cookie)
{
    return socket_getyieldfunction(device_of(device), function, cookie);
}
int set_message_handler(void *device, message_handler handler, void *cookie)
{
    return socket_setmsghandler(device_of(device), handler, cookie);
}
int get_message_handler(void *device, message_handler *handler, void **cookie)
{
    return socket_getmsghandler(device_of(device), handler, cookie);
}
int write_message(void *device, int64_t code, int64_t argument)
{
    return socket_writemsg(device_of(device), code, argument);
}
int has_message(void *device) { return socket_hasmsg(device_of(device)); }
int read_message(void *device, int64_t *code, int64_t *argument)
{
    return socket_readmsg(device_of(device), code, argument);
}
int64_t get_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, void *a, void *b)
{
    return socket_get_signal_handlers(allocate, release, static_cast<qxlinklist **>(a), static_cast<int64_t *>(b));
}
int64_t release_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, void *a, void *)
{
    qxlinklist *list = a ? *static_cast<qxlinklist **>(a) : nullptr;
    return socket_release_signal_handlers(allocate, release, list);
}
int64_t write_gathered(void *device, const struct iovec *pieces, int count)
{
    return socket_write_gathered(device_of(device), pieces, count);
}

// The transport door of the framed stream.
constexpr framed_transport kSocketTransport = {
    world_init,              // makes the socket world and looks up this host; may wait for the resolver
    world_release,           // frees the world; never blocks
    world_info,              // world information answers; the host name may wait for the resolver
    make,                    // Listen binds and listens, Connect binds; never waits for a peer
    destroy,                 // closes the connections, frees the device; never blocks
    connect,                 // accept or connect, then the preamble; blocks, calling the yield function
    read,                    // unix_read on the data connection; blocks, calling the yield function
    write,                   // unix_write on the data connection; blocks on a full socket, calling the yield function
    has_data,                // a poll without waiting; never blocks
    device_info,             // device information answers; never blocks
    set_yield_function,      // never blocks
    get_yield_function,      // never blocks
    set_message_handler,     // registers it once connected; never blocks
    get_message_handler,     // never blocks
    write_message,           // a message word or an urgent byte; may block (one write)
    has_message,             // a poll of at most 1 ms
    read_message,            // polls first; may block for the rest of a message word
    get_signal_handlers,     // SIGIO, SIGURG, SIGBUS, SIGSEGV, SIGHUP; never blocks
    release_signal_handlers, // never blocks
    write_gathered,          // a frame's runs in few writev calls; blocks as write does
    1,                       // an authentication cannot be checked: a request with one is refused
    0,                       // reads of 1024 bytes
    0,                       // each acknowledgement leaves as its request is parsed
};

} // namespace

extern "C" int64_t socket_main(void *object, device_selector selector, void *a, void *b)
{
    return framed_stream_main(&kSocketTransport, object, selector, a, b);
}
