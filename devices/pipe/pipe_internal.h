// What the pipe device's source files share among themselves: the copies
// the signal handlers read, the descriptor list, and the make steps of the
// two modes. Not exported from the library.
#ifndef VELOTRIX_DEVICES_PIPE_PIPE_INTERNAL_H
#define VELOTRIX_DEVICES_PIPE_PIPE_INTERNAL_H

#include "devices/handler_table.h"
#include "devices/pipe/pipe_device.h"

#include <atomic>
#include <cstdint>
#include <sys/uio.h>

namespace velotrix::pipe {

// Copies read in signal context. Each record is made complete, published in
// a signal_safe_list, never changed while linked, and freed (through the C
// library's allocator, so that it does not depend on any world's pair) once
// it is retired and no handler walks its list.

// One launched device's message handler and cookie. Published when the
// device is launched (with no handler) and replaced whenever its handler
// changes, so the list keeps the launch order, newest first.
struct launched_record {
    launched_record *next;
    pipe_device *device; // identifies the record; never followed in signal context
    message_handler handler;
    void *cookie;
    launched_record *retired_next;
};

// One world's child table. The table itself is freed by pipe_deinit only
// after its record is retired and no handler walks the list.
struct children_record {
    children_record *next;
    pipe_world *world;
    qxchild_table *children;
    children_record *retired_next;
};

// The signaled device's handler and cookie (at most one record).
struct signaled_record {
    signaled_record *next;
    message_handler handler;
    void *cookie;
    signaled_record *retired_next;
};

using launched_list = devices::signal_safe_list<launched_record>;
using children_list = devices::signal_safe_list<children_record>;
using signaled_list = devices::signal_safe_list<signaled_record>;

extern launched_list launched_handlers;
extern children_list world_children;
extern signaled_list signaled_handler;

// Thread context only. The publishers answer false when no record can be
// made (the published copy is then unchanged); the removers return once no
// handler can still be reading the removed record.
bool publish_launched(pipe_device *device, message_handler handler, void *cookie);
void unpublish_launched(pipe_device *device);
bool publish_children(pipe_world *world);
void unpublish_children(pipe_world *world);
bool publish_signaled(message_handler handler, void *cookie);
void unpublish_signaled();

// Atomic access to the exported variables that signal handlers touch.
inline std::atomic_ref<pipe_device *> signaled_device() { return std::atomic_ref<pipe_device *>(only_signaled_device); }
inline std::atomic_ref<int32_t> pending_code() { return std::atomic_ref<int32_t>(signaled_device_message.code); }
inline std::atomic_ref<int32_t> pending_argument()
{
    return std::atomic_ref<int32_t>(signaled_device_message.argument);
}

// The descriptor list of a protocol text. fd: a, b, c, d (-1 absent);
// given: a valid list of at least one number was present.
struct descriptor_list {
    int32_t fd[4] = {0, 1, -1, -1};
    bool given = false;
};

// 0 with the list (defaults when the protocol has none or an invalid one),
// or 34 for a list text of 64 bytes or more or a number at or above the
// descriptor limit.
int64_t read_descriptor_list(const char *protocol, descriptor_list *list);

// A device with every field cleared and descriptors -1, the given name
// copied (NULL and 8 when memory runs out).
pipe_device *new_device(pipe_world *world, const char *name, int32_t launched, int64_t *error);
// Frees the name and the device; closes nothing.
void free_device(pipe_device *device);
// Closes each distinct descriptor of the device that is not -1 and sets
// them to -1.
void close_descriptors(pipe_device *device);

// The two roads of pipe_make after the protocol and mode were checked.
pipe_device *launch(pipe_world *world, const char *name, const descriptor_list &list, int64_t options,
                    int64_t *error);
pipe_device *parent_connect(pipe_world *world, const char *name, const descriptor_list &list, int64_t *error);

// Adds a launched device to its world's device list under the table mutex
// and publishes its handler record; false when either fails (nothing is
// left added then). Removal undoes both.
bool add_launched_device(pipe_device *device);
void remove_launched_device(pipe_device *device);

// Makes only_signaled_device the given device, unless another holds the
// place (false). Thread context.
bool claim_signaled_device(pipe_device *device);
// Gives the place up and clears its handler and pending message.
void release_signaled_device(pipe_device *device);

// The transport's gathered write over the write descriptor: the total, 0
// when the yield function stopped the wait before any byte went out, or -1.
// Waits as unix_write does.
int64_t pipe_write_gathered(pipe_device *device, const struct iovec *pieces, int count);

// The most bytes the framed stream reads from a pipe at once: the two frames
// that may wait for their acknowledgement, escapes and all, with the pairs
// around them.
constexpr int64_t kPipeReadCapacity = 8192;

} // namespace velotrix::pipe

#endif
