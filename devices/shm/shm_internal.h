// What the shared-memory device's source files share among themselves: the
// copies the signal handler reads. Not exported from the library.
#ifndef VELOTRIX_DEVICES_SHM_SHM_INTERNAL_H
#define VELOTRIX_DEVICES_SHM_SHM_INTERNAL_H

#include "devices/handler_table.h"
#include "devices/shm/shm_device.h"
#include "link/velotrix.h"

#include <atomic>
#include <cstdint>

namespace velotrix::shm {

// Copies read in signal context. Each record is made complete, published in
// a signal_safe_list, never changed while linked, and freed through the C
// library's allocator once it is retired and no handler walks its list.

// One world's child table. The world frees the table only after its record
// is retired and no handler walks the list.
struct children_record {
    children_record *next;
    shm_world *world;
    qxchild_table *children;
    children_record *retired_next;
};

// What a fatal signal does to one device: its closed flag and liveness
// socket (fields of the device, which stays alive while its record is
// linked; the handler takes the socket with an atomic exchange to -1, and
// so must every other closer), and the descriptors whose wake-ups end the
// device's waits: the event condition's write end and both data FIFOs'
// write ends (-1 when absent). Published when the device is made and again
// when its descriptors change.
struct device_record {
    device_record *next;
    shm_device *device; // identifies the record
    int32_t *closed;
    int32_t *liveness_socket;
    int32_t wake[3];
    device_record *retired_next;
};

using children_list = devices::signal_safe_list<children_record>;
using device_list = devices::signal_safe_list<device_record>;

extern children_list world_children;
extern device_list devices_signalled;

// Thread context only. The publishers answer false when no record can be
// made (the published copy is then unchanged); the removers return once no
// handler can still be reading the removed record (false when the wait gave
// up: the record then stays unfreed, and what it points at must too).
bool publish_children(shm_world *world);
bool unpublish_children(shm_world *world);
bool publish_device(shm_device *device);
bool unpublish_device(shm_device *device);

// The in-process lock of a name, made on first use and shared by every
// device of the process that asks for the name; released once per acquire.
void *local_lock_acquire(const char *name);
void local_lock_release(void *lock);

// A device lock (index 0 own ring, 1 peer ring, 2 own message, 3 peer
// message): the in-process lock, then the lock file, waited for at most
// SHM_SEGMENT_LOCK_BOUND. false when the lock file refused or the wait ran
// out (nothing is then held).
bool device_lock(shm_device *device, int index);
void device_unlock(shm_device *device, int index);

enum { LOCK_OWN_RING = 0, LOCK_PEER_RING = 1, LOCK_OWN_MESSAGE = 2, LOCK_PEER_MESSAGE = 3 };

// A one-byte wake-up into a FIFO's write end; a full FIFO is already woken.
void wake_fifo(int descriptor);
// Reads and drops what the FIFO holds, up to 256 bytes.
void drain_fifo(int descriptor);

// Hands the message in the peer's slot, if any, to the device's handler and
// clears the slot, under the peer message lock: the event-watch thread at
// each wake-up, and the transfer selectors before they report the end.
void deliver_message(shm_device *device);

// The information answers (1 answered).
int shm_device_info(shm_device *device, device_info_selector selector, void *buffer, int64_t *size);

// Atomic access to the fields several threads and the signal handler touch.
inline std::atomic_ref<int32_t> atomic_field(int32_t &field) { return std::atomic_ref<int32_t>(field); }

} // namespace velotrix::shm

#endif
