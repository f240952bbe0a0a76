// The pipe device's entry function: the framed stream over the pipe
// transport.
#include "devices/framed_stream.h"
#include "devices/pipe/pipe_internal.h"

namespace {

using namespace velotrix::pipe;

void *world_init(qxallocate_fn allocate, qxrelease_fn release) { return pipe_init(allocate, release); }
void world_release(void *world) { pipe_deinit(static_cast<pipe_world *>(world)); }
int world_info(void *world, device_info_selector selector, void *buffer, int64_t *size)
{
    return pipe_worldinfo(static_cast<pipe_world *>(world), selector, buffer, size);
}
void *make(void *world, const char *protocol, int64_t mode, const char *name, const char *host, int64_t options,
           int64_t *error)
{
    return pipe_make(static_cast<pipe_world *>(world), protocol, mode, name, host, options, error);
}
pipe_device *device_of(void *device) { return static_cast<pipe_device *>(device); }
void destroy(void *device) { pipe_destroy(device_of(device)); }
int connect(void *device) { return pipe_connect(device_of(device)); }
int64_t read(void *device, void *buffer, int64_t size) { return pipe_read(device_of(device), buffer, size); }
int64_t write(void *device, const void *bytes, int64_t count) { return pipe_write(device_of(device), bytes, count); }
int has_data(void *device) { return pipe_hasdata(device_of(device)); }
int device_info(void *device, device_info_selector selector, void *buffer, int64_t *size)
{
    return pipe_devinfo(device_of(device), selector, buffer, size);
}
int set_yield_function(void *device, yield_function function, void *cookie)
{
    return pipe_setyieldfunction(device_of(device), function, cookie);
}
int get_yield_function(void *device, yield_function *function, void **cookie)
{
    return pipe_getyieldfunction(device_of(device), function, cookie);
}
int set_message_handler(void *device, message_handler handler, void *cookie)
{
    return pipe_setmsghandler(device_of(device), handler, cookie);
}
int get_message_handler(void *device, message_handler *handler, void **cookie)
{
    return pipe_getmsghandler(device_of(device), handler, cookie);
}
int write_message(void *device, int64_t code, int64_t argument)
{
    return pipe_writemsg(device_of(device), code, argument);
}
int has_message(void *device) { return pipe_hasmsg(device_of(device)); }
int read_message(void *device, int64_t *code, int64_t *argument)
{
    return pipe_readmsg(device_of(device), code, argument);
}
int64_t get_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, void *a, void *b)
{
    return pipe_get_signal_handlers(allocate, release, static_cast<qxlinklist **>(a), static_cast<int64_t *>(b));
}
int64_t release_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, void *a, void *)
{
    qxlinklist *list = a ? *static_cast<qxlinklist **>(a) : nullptr;
    return pipe_release_signal_handlers(allocate, release, list);
}
int64_t write_gathered(void *device, const struct iovec *pieces, int count)
{
    return pipe_write_gathered(device_of(device), pieces, count);
}

// The transport door of the framed stream.
constexpr framed_transport kPipeTransport = {
    world_init,              // makes the pipe world; never blocks
    world_release,           // ends it; waits briefly for signal handlers to leave its copies
    world_info,              // world information answers; never blocks
    make,                    // Launch or ParentConnect; blocks about 10 ms watching a launched child
    destroy,                 // closes the pipes, frees the device; never waits for the child
    connect,                 // the "Y" exchange; blocks, calling the yield function
    read,                    // one blocking read without a yield function; else unix_read_guessing, calling it
    write,                   // tried at once; blocks on a full pipe, calling the yield function
    has_data,                // a poll without waiting; never blocks
    device_info,             // device information answers; never blocks
    set_yield_function,      // never blocks
    get_yield_function,      // never blocks
    set_message_handler,     // also the copy signal handlers read; never blocks
    get_message_handler,     // never blocks
    write_message,           // a message word or a signal; may block (one write)
    has_message,             // pending signal message or a poll; never blocks
    read_message,            // the pending message or one message word; may block for a word's rest
    get_signal_handlers,     // SIGCHLD, SIGTERM, SIGINT, SIGABRT, SIGIO; never blocks
    release_signal_handlers, // never blocks
    write_gathered,          // a frame's runs in few writes, tried at once; blocks on a full pipe, yielding
    0,                       // an authentication in the request is ignored
    kPipeReadCapacity,       // frames and acknowledgements waiting together come in one read
    1,                       // the acknowledgements one parse asks for leave in one write
};

} // namespace

extern "C" int64_t pipe_main(void *object, device_selector selector, void *a, void *b)
{
    return framed_stream_main(&kPipeTransport, object, selector, a, b);
}
