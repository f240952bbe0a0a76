// Making and destroying shared-memory devices: the segment (created, taken
// over or opened), its FIFOs, the liveness socket, the locks and the event
// condition, the record, and Launch.
#include "devices/shm/shm_internal.h"

#include "base/shared_dir.h"
#include "devices/device.h"
#include "devices/launch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velotrix::shm;
using namespace velotrix::devices;

namespace {

// Texts made in this file, and the FIFO paths built by qxshared_dir_object_path, all come from
// this allocator, so release_device can hand each of them to kRelease.
constexpr qxallocate_fn kAllocate = qxstd_clib_allocator;
constexpr qxrelease_fn kRelease = qxstd_clib_deallocator;

// The closing NUL counts in sizeof and is taken off here. This holds only while SHM_PROTOCOL_NAME
// is a literal or an array, not a pointer.
constexpr size_t kProtocolLength = sizeof SHM_PROTOCOL_NAME - 1;
constexpr int kMadeUpRandom = 3;
constexpr int kNameAttempts = 64;
constexpr uint32_t kHeaderProbe = 32;                 // what a connector maps to read the header
constexpr uint32_t kLargestSegment = 64 * 1024 * 1024; // a header asking more is unusable
constexpr unsigned kFifoMode = 0644;
constexpr int kListenBacklog = 5;
constexpr int kWatchRounds = 2;
constexpr uint64_t kWatchSleepUs = 1;
const char kVelotrixOption[] = "-velotrix";

// The FIFO and lock suffixes by role: own data, peer data, own message,
// peer message, own free space, peer free space; locks in device order.
struct role_names {
    // Own and peer entries alternate, own ones at the even places. make_fifos finds the own ones
    // at 2 * k and release_device by i % 2, so a new entry must keep the pairing.
    int fifos[6];
    // In the order of the LOCK_ values: own ring, peer ring, own message, peer message.
    int locks[4];
};
constexpr role_names kCreatorNames = {
    {SHM_NAME_CREATOR_DATA, SHM_NAME_CONNECTOR_DATA, SHM_NAME_CREATOR_MESSAGE, SHM_NAME_CONNECTOR_MESSAGE,
     SHM_NAME_CREATOR_SPACE, SHM_NAME_CONNECTOR_SPACE},
    {SHM_NAME_RING_LOCK_A, SHM_NAME_RING_LOCK_B, SHM_NAME_MESSAGE_LOCK_A, SHM_NAME_MESSAGE_LOCK_B}};
// Each pair is the creator's pair swapped. The creator's lock 0 and the connector's lock 1 both
// name SHM_NAME_RING_LOCK_A, so the two processes meet at one lock file for the same ring although
// each calls it by its own index.
constexpr role_names kConnectorNames = {
    {SHM_NAME_CONNECTOR_DATA, SHM_NAME_CREATOR_DATA, SHM_NAME_CONNECTOR_MESSAGE, SHM_NAME_CREATOR_MESSAGE,
     SHM_NAME_CONNECTOR_SPACE, SHM_NAME_CREATOR_SPACE},
    {SHM_NAME_RING_LOCK_B, SHM_NAME_RING_LOCK_A, SHM_NAME_MESSAGE_LOCK_B, SHM_NAME_MESSAGE_LOCK_A}};

const role_names &names_of(const shm_device *device)
{
    return device->role == SHM_ROLE_CREATOR ? kCreatorNames : kConnectorNames;
}

// A new text: the segment name and the suffix.
char *suffixed(const shm_device *device, int entry)
{
    // device->name and name_length must be set by now. With a name of 6 bytes and a suffix of 4,
    // 11 bytes are allocated; the second copy takes 5, which brings the suffix's NUL along.
    const char *suffix = qxshmnames[entry].suffix;
    const size_t a = static_cast<size_t>(device->name_length), b = std::strlen(suffix);
    auto *text = static_cast<char *>(kAllocate(a + b + 1));
    if (!text)
        return nullptr;
    std::memcpy(text, device->name, a);
    std::memcpy(text + a, suffix, b + 1);
    return text;
}

char *copy_text(const char *text, size_t length)
{
    auto *copy = static_cast<char *>(kAllocate(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// Takes the descriptor by reference and leaves -1 behind, so closing the same field twice does
// nothing the second time.
void close_fd(int32_t &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Treats own_data_read and the six int32_t fields after it as one array. new_device fills all
// seven with -1 and release_device closes all seven, so these fields must stay adjacent and of one
// type.
int32_t *fifo_fds(shm_device *device) { return &device->own_data_read; }

void table_remove(shm_device *device)
{
    if (QXMutexLock(shm_device_table_mutex) != 1)
        return;
    uint64_t number = device->world->number;
    if (auto *devices = static_cast<qxhashtable *>(qxhashtable_get(shm_device_table, &number, QX_TV_ULONGLONG, 0))) {
        int err = 0;
        // The lookup comes first so that the world's count drops only for a device that is really
        // in the table. A device whose table_add failed was never counted.
        if (qxhashtable_get(devices, device, QX_TV_POINTER, 0)) {
            qxhashtable_delete(devices, device, QX_TV_POINTER, 0, &err);
            --device->world->devices;
        }
    }
    QXMutexUnlock(shm_device_table_mutex);
}

// Registers the device under its world's number and counts it in world->devices, both under the
// table mutex. A world without an entry in the outer table gives false, and nothing is counted.
bool table_add(shm_device *device)
{
    if (QXMutexLock(shm_device_table_mutex) != 1)
        return false;
    uint64_t number = device->world->number;
    bool added = false;
    if (auto *devices = static_cast<qxhashtable *>(qxhashtable_get(shm_device_table, &number, QX_TV_ULONGLONG, 0))) {
        // Starts as a failure, so the device counts as added only when the insert itself reports
        // 0.
        int err = -1;
        qxhashtable_set(devices, device, QX_TV_POINTER, 0, device, QX_TV_POINTER, 0, &err);
        added = err == 0;
        if (added)
            ++device->world->devices;
    }
    QXMutexUnlock(shm_device_table_mutex);
    return added;
}

// Frees everything the device owns, in the reverse order of making it; the
// attached flags are the caller's. Used by a failed make and by destroy.
void release_device(shm_device *device)
{
    unpublish_device(device);
    table_remove(device);
    const int32_t socket = atomic_field(device->liveness_socket).exchange(-1);
    if (socket >= 0)
        close(socket);
    // When the directory cannot be opened, dir is negative: no FIFO is removed by name, but the
    // path texts below are still freed.
    int dir = qxshared_dir_open(0);
    for (int i = 0; i < 7; ++i)
        close_fd(fifo_fds(device)[i]);
    for (int i = 0; i < 6; ++i) {
        // Only the own FIFOs are ours to remove: the peer removes its own.
        if (device->fifo_paths[i] && i % 2 == 0 && dir >= 0)
            qxshared_dir_remove(dir, qxshared_dir_object_name(device->fifo_paths[i]), nullptr);
        kRelease(device->fifo_paths[i]);
        device->fifo_paths[i] = nullptr;
    }
    if (dir >= 0)
        close(dir);
    kRelease(device->command);
    if (device->segment)
        qxshmobject_destroy(device->segment);
    device->segment = nullptr;
    // The four named mutexes are reached as an array from own_ring_lock, as in make_sync_objects.
    // A make that failed early comes through here with entries still zero from new_device.
    for (int i = 0; i < 4; ++i) {
        QXMutexDestroy((&device->own_ring_lock)[i]);
        local_lock_release(device->local_locks[i]);
        kRelease(device->lock_names[i]);
    }
    QXConditionDestroy(device->event);
    kRelease(device->event_name);
    kRelease(device->name);
    kRelease(device);
}

// -------- the segment --------

bool map_segment(shm_device *device, qxshmobject *segment)
{
    // On success the device owns the segment, and a caller that destroys it afterwards must also
    // clear device->segment, or release_device would destroy it again. On failure ownership stays
    // with the caller.
    void *base = qxshmobject_get_address(segment);
    if (!shm_segment_map_read(base, segment->size, &device->map))
        return false;
    device->segment = segment;
    device->address = base;
    device->segment_size = device->map.segment_size;
    return true;
}

// The size an existing segment's header asks for, or 0 when it is unusable.
uint32_t header_size(qxshmobject *segment)
{
    if (!segment || segment->size < sizeof(shm_segment_header))
        return 0;
    // The header lies in memory other processes can write, so it is copied once and the value that
    // is checked is the value returned. A size of 67108864 passes; 67108865 gives 0, as does
    // anything smaller than the header itself.
    shm_segment_header h;
    std::memcpy(&h, qxshmobject_get_address(segment), sizeof h);
    if (h.segment_size < sizeof(shm_segment_header) || h.segment_size > kLargestSegment)
        return 0;
    return h.segment_size;
}

// One living process of the two recorded is enough to keep the segment from being treated as
// stale.
bool peer_alive(const shm_segment_map &map)
{
    return QXProcessIsAlive(map.direction_a->pid) || QXProcessIsAlive(map.direction_b->pid);
}

// What creator_path does next: ok keeps the name, again repeats the attempt, in_use ends a given
// name but lets a made-up one try another, and unusable and failed end the make.
enum class take { ok, again, in_use, unusable, failed };

// Creator: one attempt at the named segment; *fresh when it made it.
take create_segment(shm_device *device, const char *name, bool *fresh)
{
    // Runs under the segments lock that shm_make holds. It either makes the segment, takes over
    // one that a connector made first, or clears away a stale one and asks for another attempt.
    qxshmenv *env = device->world->segments;
    int32_t status = QXSHM_ERROR;
    qxshmobject *segment = qxshmobject_new(env, name, SHM_SEGMENT_SIZE, &status);
    if (status == QXSHM_CREATED) {
        // The header must be written before map_segment, which works out the map and the segment
        // size from it.
        shm_segment_header_write(qxshmobject_get_address(segment));
        if (!map_segment(device, segment)) {
            qxshmobject_destroy(segment);
            return take::failed;
        }
        shm_segment_set_up_creator(&device->map, getpid());
        *fresh = true;
        return take::ok;
    }
    if (status == QXSHM_DENIED)
        return take::in_use;
    if (status != QXSHM_ATTACHED)
        return take::unusable;
    // An existing segment may be larger or smaller than SHM_SEGMENT_SIZE. Its header tells the
    // real size, so this mapping is dropped and the segment opened again at that size.
    const uint32_t size = header_size(segment);
    qxshmobject_destroy(segment);
    if (size == 0)
        return take::unusable;
    segment = qxshmobject_open(env, name, size, &status);
    if (status == QXSHM_CREATED) { // it vanished meanwhile
        qxshmobject_completely_destroy(segment);
        return take::again;
    }
    if (status != QXSHM_ATTACHED)
        return take::in_use;
    if (!map_segment(device, segment)) {
        qxshmobject_destroy(segment);
        return take::unusable;
    }
    shm_control_block *control = device->map.control;
    if (shm_word_get(&control->creator_mark) == SHM_CREATOR_MARK) {
        if (peer_alive(device->map)) {
            qxshmobject_destroy(segment);
            device->segment = nullptr;
            return take::in_use;
        }
        qxshmobject_completely_destroy(segment); // stale: its processes are gone
        device->segment = nullptr;
        return take::again;
    }
    // *fresh stays false here, so shm_make leaves the lock files alone: the connector that came
    // first may already have them open.
    if (shm_word_get(&control->connector_mark) == SHM_CONNECTOR_MARK) {
        shm_segment_set_up_creator(&device->map, getpid()); // a connector came first
        return take::ok;
    }
    // Neither mark is set, so nothing shows whose segment this is. It is left as it was and the
    // name counts as in use.
    qxshmobject_destroy(segment);
    device->segment = nullptr;
    return take::in_use;
}

// Settles the device's name and segment together: device->name is set only when create_segment
// succeeds, and on each failure the attempt's text is freed here. A given name goes round the loop
// again only for take::again, while a made-up one gets a new random text each time, up to 64
// attempts.
int64_t creator_path(shm_device *device, const char *given, bool *fresh)
{
    const bool made_up = !given || !*given;
    if (!made_up && !shm_segment_name_ok(given))
        return QXERR_NAME_MALFORMED;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char *name = nullptr;
        if (made_up) {
            char *random = qxrandom_ascii_string(device->world->random, kMadeUpRandom);
            if (!random)
                return QXERR_UNKNOWN;
            // The size of the suffix includes its NUL, so the three random characters and the
            // suffix fill the buffer exactly and the second copy ends the text.
            name = static_cast<char *>(kAllocate(kMadeUpRandom + sizeof SHM_MADE_UP_SUFFIX));
            if (name) {
                std::memcpy(name, random, kMadeUpRandom);
                std::memcpy(name + kMadeUpRandom, SHM_MADE_UP_SUFFIX, sizeof SHM_MADE_UP_SUFFIX);
            }
            qxrandom_destroy_ascii_string(device->world->random, random);
            if (!name)
                return QXERR_NO_MEMORY;
            // 0 means the name is free, a negative answer ends the make, and a positive one costs
            // this attempt and draws another name.
            const int collision = QXIPCCheckNameCollision(device->world->threads, name, std::strlen(name));
            if (collision != 0) {
                kRelease(name);
                if (collision < 0)
                    return QXERR_UNKNOWN;
                continue;
            }
        } else {
            name = copy_text(given, std::strlen(given));
            if (!name)
                return QXERR_NO_MEMORY;
        }
        const take t = create_segment(device, name, fresh);
        if (t == take::ok) {
            device->name = name;
            device->name_length = static_cast<int64_t>(std::strlen(name));
            return QXERR_OK;
        }
        kRelease(name);
        switch (t) {
        case take::again: break;
        case take::in_use:
            if (!made_up)
                return QXERR_NAME_IN_USE;
            break;
        case take::unusable: return QXERR_NAME_MALFORMED;
        default: return QXERR_UNKNOWN;
        }
    }
    return made_up ? QXERR_UNKNOWN : QXERR_NAME_IN_USE;
}

// Opens the creator's segment, or makes one when the connector comes first and reports that
// through *created. Unlike in creator_path, device->name is set before the segment is tried, so on
// failure release_device frees it.
int64_t connector_path(shm_device *device, const char *name, bool *created)
{
    if (!name || !*name)
        return QXERR_NAME_MALFORMED;
    if (!shm_segment_name_ok(name))
        return QXERR_NAME_MALFORMED;
    device->name = copy_text(name, std::strlen(name));
    if (!device->name)
        return QXERR_NO_MEMORY;
    device->name_length = static_cast<int64_t>(std::strlen(name));
    qxshmenv *env = device->world->segments;
    int32_t status = QXSHM_ERROR;
    // The real size is not known yet, so only enough is mapped to read the header; header_size
    // then gives the size for the second open.
    qxshmobject *segment = qxshmobject_open(env, name, kHeaderProbe, &status);
    if (status == QXSHM_ATTACHED) {
        const uint32_t size = header_size(segment);
        qxshmobject_destroy(segment);
        if (size == 0)
            return QXERR_NAME_MALFORMED;
        segment = qxshmobject_open(env, name, size, &status);
        // The segment was there for the probe but is gone or refused now. If this open made a new
        // one by itself, it is removed again so that no empty segment stays under the name.
        if (status != QXSHM_ATTACHED) {
            if (status == QXSHM_CREATED)
                qxshmobject_completely_destroy(segment);
            return QXERR_NOT_LISTENING;
        }
        if (!map_segment(device, segment)) {
            qxshmobject_destroy(segment);
            return QXERR_NAME_MALFORMED;
        }
    } else if (status == QXSHM_CREATED) {
        qxshmobject_completely_destroy(segment); // only a probe: make it at its full size
        segment = qxshmobject_open(env, name, SHM_SEGMENT_SIZE, &status);
        if (status == QXSHM_CREATED) {
            shm_segment_header_write(qxshmobject_get_address(segment));
            if (!map_segment(device, segment)) {
                qxshmobject_completely_destroy(segment);
                return QXERR_UNKNOWN;
            }
            shm_segment_set_up_connector(&device->map, getpid());
            *created = true;
        } else {
            // Another process made the segment between the two opens. It is read through a local
            // map, so device->map stays untouched, and the connector mark decides between a name
            // in use and an unusable segment.
            shm_segment_map probe{};
            const bool marked = status == QXSHM_ATTACHED &&
                                shm_segment_map_read(qxshmobject_get_address(segment), segment->size, &probe) &&
                                shm_word_get(&probe.control->connector_mark) == SHM_CONNECTOR_MARK;
            qxshmobject_destroy(segment);
            return marked ? QXERR_NAME_IN_USE : QXERR_NAME_MALFORMED;
        }
    } else {
        if (segment)
            qxshmobject_destroy(segment);
        return status == QXSHM_DENIED ? QXERR_NAME_IN_USE : QXERR_NAME_MALFORMED;
    }
    shm_control_block *control = device->map.control;
    if (!*created) {
        // Testing and setting the mark are two steps. The segments lock held by shm_make keeps two
        // connectors from both finding it clear.
        if (shm_word_get(&control->connector_mark) == SHM_CONNECTOR_MARK)
            return QXERR_NAME_IN_USE;
        shm_word_set(&control->connector_mark, SHM_CONNECTOR_MARK);
    }
    return QXERR_OK;
}

// -------- FIFOs, socket, locks --------

// A segment made anew has no live user: lock files under its name are a
// dead process's leftovers. They go before anyone opens them, so that both
// sides lock files this link made, which no clean-up after the dead process
// removes while the link uses them. Under the segment locks.
void remove_leftover_locks(shm_device *device)
{
    const int dir = qxshared_dir_open(0);
    if (dir < 0)
        return;
    // The creator's list names all four lock files, and the connector's holds the same four in
    // another order, so one list serves for both sides.
    for (int entry : kCreatorNames.locks) {
        char *object = suffixed(device, entry);
        if (object)
            qxshared_dir_remove(dir, object, nullptr);
        kRelease(object);
    }
    close(dir);
}

int open_fifo(int dir, const char *path, int flags)
{
    // O_NONBLOCK keeps the open from waiting for the other end: a read end opens at once, while a
    // write end is refused when nobody has the FIFO open for reading.
    return qxshared_dir_open_object(dir, qxshared_dir_object_name(path), flags | O_NONBLOCK, 0, S_IFIFO,
                                    QXSHARED_OWNED, nullptr);
}

// Builds all six paths, but makes and opens only this side's three FIFOs. The peer descriptors
// keep the -1 from new_device.
int64_t make_fifos(shm_device *device)
{
    const role_names &names = names_of(device);
    for (int i = 0; i < 6; ++i) {
        char *object = suffixed(device, names.fifos[i]);
        device->fifo_paths[i] = object ? qxshared_dir_object_path(object, std::strlen(object), kAllocate) : nullptr;
        kRelease(object);
        if (!device->fifo_paths[i])
            return QXERR_NO_MEMORY;
    }
    const int dir = qxshared_dir_open(1);
    if (dir < 0)
        return QXERR_UNKNOWN;
    int32_t *own_read[3] = {&device->own_data_read, &device->own_message_read, &device->own_space_read};
    int64_t result = QXERR_OK;
    for (int k = 0; k < 3 && result == QXERR_OK; ++k) {
        // k counts own FIFOs and 2 * k finds them among the six paths: 0 is data, 2 message, 4
        // free space.
        const char *path = device->fifo_paths[2 * k];
        const char *object = qxshared_dir_object_name(path);
        if (qxshared_dir_make_fifo(dir, object, kFifoMode) != 0 && errno == EEXIST) {
            // Left by an earlier process of ours under this name.
            qxshared_dir_remove(dir, object, nullptr);
            if (qxshared_dir_make_fifo(dir, object, kFifoMode) != 0) {
                result = QXERR_UNKNOWN;
                break;
            }
        }
        *own_read[k] = open_fifo(dir, path, O_RDONLY);
        if (*own_read[k] < 0) {
            qxshared_dir_remove(dir, object, nullptr);
            result = QXERR_UNKNOWN;
            break;
        }
        QXRecordSyncObjectName(object);
        if (k == 0) {
            // The read end was opened just above, which is what lets this non-blocking write open
            // succeed. While the device holds a write end itself, its data FIFO does not read as
            // ended when the peer closes.
            device->own_data_write = open_fifo(dir, path, O_WRONLY);
            if (device->own_data_write < 0)
                result = QXERR_UNKNOWN;
        }
    }
    close(dir);
    return result;
}

// Both roles get a socket, but only the creator listens. The connector's is left unconnected here.
// The descriptor is stored in the device at once, so release_device closes it if a later step
// fails.
int64_t make_socket(shm_device *device)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return QXERR_UNKNOWN;
    device->liveness_socket = s;
    if (device->role != SHM_ROLE_CREATOR)
        return QXERR_OK;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads the choice back so that it
    // can be put in the control block, in host byte order, for the connector.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s, kListenBacklog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QXERR_UNKNOWN;
    shm_word_set(&device->map.control->liveness_port, ntohs(address.sin_port));
    return QXERR_OK;
}

int64_t make_sync_objects(shm_device *device)
{
    const role_names &names = names_of(device);
    thread_env *threads = device->world->threads;
    for (int i = 0; i < 4; ++i) {
        device->lock_names[i] = suffixed(device, names.locks[i]);
        if (!device->lock_names[i])
            return QXERR_NO_MEMORY;
        // The in-process lock and the lock file go by the same name, so devices of one process
        // that use the same file also share the in-process lock.
        device->local_locks[i] = local_lock_acquire(device->lock_names[i]);
        if (!device->local_locks[i])
            return QXERR_NO_MEMORY;
        (&device->own_ring_lock)[i] =
            QXMutexCreate(threads, device->lock_names[i], std::strlen(device->lock_names[i]), nullptr, 2, 0);
        if (!(&device->own_ring_lock)[i])
            return QXERR_SYNC_OBJECT;
    }
    device->event_name = suffixed(device, SHM_NAME_EVENT);
    if (!device->event_name)
        return QXERR_NO_MEMORY;
    const int64_t length = static_cast<int64_t>(std::strlen(device->event_name));
    // Both sides use one event name. The creator makes the condition, and the connector takes the
    // existing one or makes it when it is first.
    device->event = device->role == SHM_ROLE_CREATOR
                        ? QXConditionCreate(threads, device->event_name, length, nullptr, 2, 1, 22)
                        : QXConditionCreateIfNotExist(threads, device->event_name, length, nullptr, 2, 1, 22);
    return device->event ? QXERR_OK : QXERR_SYNC_OBJECT;
}

// -------- Launch --------

// The child's command: the command, the link options ("-velotrix" only
// when the command lacks it) and the segment name.
char *child_command(const char *command, const char *name)
{
    const char *options = std::strstr(command, kVelotrixOption) ? " -linkmode connect -linkprotocol "
                                                                  : " -velotrix -linkmode connect -linkprotocol ";
    const char *parts[] = {command, options, SHM_PROTOCOL_NAME, " -linkname ", name};
    size_t length = 0;
    for (const char *p : parts)
        length += std::strlen(p);
    // The sum of the five parts plus the NUL is exactly what the strcat calls below need; a part
    // added to the array is counted by the same loop.
    auto *text = static_cast<char *>(kAllocate(length + 1));
    if (!text)
        return nullptr;
    text[0] = '\0';
    for (const char *p : parts)
        std::strcat(text, p);
    return text;
}

// Called last in shm_make, when the segment and the FIFOs the child will look for are in place.
// Whatever is allocated here in the device is freed by release_device when this fails.
int64_t launch(shm_device *device, const char *command, int64_t options)
{
    if (int64_t r = find_program(kAllocate, kRelease, command); r != QXERR_OK)
        return r;
    device->command = child_command(command, device->name);
    if (!device->command)
        return QXERR_NO_MEMORY;
    launch_command run(kAllocate, kRelease);
    // The shell is left out only when every bit of the visibility mask is set; some of them are
    // not enough.
    const bool without_shell = (options & DEVICE_OPTION_VISIBILITY_MASK) == DEVICE_OPTION_VISIBILITY_MASK;
    if (int64_t r = run.build(device->command, without_shell); r != QXERR_OK)
        return r;
    struct sigaction ignore, previous;
    std::memset(&ignore, 0, sizeof ignore);
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    // The disposition belongs to the whole process, so the earlier one is saved and put back right
    // after start_child, whether or not it succeeded.
    if (sigaction(SIGPIPE, &ignore, &previous) != 0)
        return QXERR_NOT_SET;
    child_plan plan;
    plan.path = run.path();
    plan.argv = run.argv();
    const pid_t child = start_child(plan);
    sigaction(SIGPIPE, &previous, nullptr);
    if (child < 0)
        return QXERR_UNKNOWN;
    int status = 0;
    const int ended = watch_child(child, kWatchRounds, kWatchSleepUs, &status);
    // A child that ended within the short watch counts as a failed launch: killed by a signal
    // gives QXERR_NOT_SET, any other end QXERR_NO_EXECUTABLE.
    if (ended != 0) {
        restore_mask(plan);
        return ended == 1 && WIFSIGNALED(status) ? QXERR_NOT_SET : QXERR_NO_EXECUTABLE;
    }
    qxchild_remove_dead_pids(device->world->children);
    // The pid goes into the child table before restore_mask, and the table is collected only after
    // that. 2 is the one answer that counts as recorded.
    const bool recorded = qxchild_insert_pid(device->world->children, child) == 2;
    restore_mask(plan);
    if (!recorded)
        return QXERR_NOT_SET;
    collect_children(device->world->children);
    device->launched = 1;
    device->child = child;
    return QXERR_OK;
}

// -------- make --------

bool protocol_taken(const char *protocol)
{
    // No protocol, or an empty one, is accepted. Otherwise letter case does not matter and only
    // the leading kProtocolLength characters are compared.
    if (!protocol || !*protocol)
        return true;
    return std::strlen(protocol) >= kProtocolLength && strncasecmp(protocol, SHM_PROTOCOL_NAME, kProtocolLength) == 0;
}

shm_device *new_device(shm_world *world)
{
    auto *device = static_cast<shm_device *>(kAllocate(sizeof(shm_device)));
    if (!device)
        return nullptr;
    std::memset(device, 0, sizeof *device);
    device->world = world;
    // Zero is a valid descriptor, so after the memset the socket and the seven FIFO fields need -1
    // to mean absent. Without it a failed make would close descriptor 0.
    device->liveness_socket = -1;
    for (int i = 0; i < 7; ++i)
        fifo_fds(device)[i] = -1;
    return device;
}

} // namespace

extern "C" {

// The function-level try keeps exceptions from crossing the C interface.
int64_t shm_make(shm_world *world, void **out, const char *request)
try {
    if (!world || !out || !request)
        return QXERR_UNKNOWN;
    device_request_fields fields;
    device_request_split(request, &fields);
    if (!protocol_taken(fields.protocol))
        return QXERR_PROTOCOL_UNAVAILABLE;
    int64_t mode = device_request_number(fields.mode);
    const int64_t options = device_request_number(fields.options);
    const bool named = fields.name && *fields.name;
    // Without a mode the name decides: a request with a name connects, one without listens under a
    // made-up name.
    if (mode == 0)
        mode = named ? DEVICE_MODE_CONNECT : DEVICE_MODE_LISTEN;
    // Listen and launch win over connect when several bits are set. In launch mode the name field
    // holds the command, so the segment name is made up.
    const bool creator = (mode & (DEVICE_MODE_LISTEN | DEVICE_MODE_LAUNCH)) != 0;
    if (!creator && !(mode & DEVICE_MODE_CONNECT))
        return QXERR_MODE_UNAVAILABLE;
    const bool launching = (mode & DEVICE_MODE_LAUNCH) != 0;
    if (launching && !named)
        return QXERR_NAME_MALFORMED;

    shm_device *device = new_device(world);
    if (!device)
        return QXERR_NO_MEMORY;
    *out = nullptr;
    if (!table_add(device)) {
        // Nothing but the bare memory exists yet, so it is freed directly; every later failure
        // goes through fail.
        kRelease(device);
        return QXERR_UNKNOWN;
    }
    device->role = creator ? SHM_ROLE_CREATOR : SHM_ROLE_CONNECTOR;
    bool registered = false;
    // Must be called without the segments lock, which it takes itself. The record is withdrawn
    // first because release_device frees the name it is filed under.
    auto fail = [&](int64_t code) {
        if (registered && shm_segments_lock()) {
            UpdateSharedMemoryRecord(device->name, getpid(), 0);
            shm_segments_unlock();
        }
        release_device(device);
        return code;
    };

    // The shared directory holds the FIFOs and the names made-up names must
    // not collide with.
    if (int dir = qxshared_dir_open(1); dir >= 0)
        close(dir);
    if (!shm_segments_lock())
        return fail(QXERR_UNKNOWN);
    bool created = false;
    int64_t r = creator ? creator_path(device, launching ? nullptr : fields.name, &created)
                        : connector_path(device, fields.name, &created);
    if (r == QXERR_OK && creator && created)
        remove_leftover_locks(device);
    // A segment this side made or took over is recorded before the locks
    // are let go, so that a purge never meets it unrecorded and a crash
    // from here on leaves it to the purge.
    if (r == QXERR_OK && (creator || created)) {
        registered = UpdateSharedMemoryRecord(device->name, getpid(), getpid()) != 0;
        if (!registered)
            r = QXERR_RESOURCE_MISSING;
    }
    shm_segments_unlock();
    if (r != QXERR_OK)
        return fail(r);
    const shm_ring a = shm_segment_ring_a(&device->map), b = shm_segment_ring_b(&device->map);
    // The creator writes to ring A and reads ring B, the connector the reverse, so the rest of the
    // device can speak of own and peer without asking the role.
    device->own = creator ? a : b;
    device->peer = creator ? b : a;

    if ((r = make_fifos(device)) != QXERR_OK || (r = make_socket(device)) != QXERR_OK ||
        (r = make_sync_objects(device)) != QXERR_OK)
        return fail(r);
    atomic_field(device->own.record->pid).store(getpid());
    if (!shm_segments_lock())
        return fail(QXERR_UNKNOWN);
    // For a connector that opened an existing segment this is the first record; the block above
    // skipped it because creator and created were both false.
    const int recorded = UpdateSharedMemoryRecord(device->name, getpid(), getpid());
    shm_segments_unlock();
    if (recorded == 0)
        return fail(QXERR_RESOURCE_MISSING);
    registered = true;
    // Comes after the descriptors and the event exist, because the published record carries copies
    // of them.
    if (!publish_device(device))
        return fail(QXERR_NO_MEMORY);
    if (launching && (r = launch(device, fields.name, options)) != QXERR_OK)
        return fail(r);
    shm_control_block *control = device->map.control;
    // Set last, when nothing can fail any more, so no failed make has to take the flag back.
    shm_flag_set(creator ? &control->creator_attached : &control->connector_attached, 1);
    *out = device;
    return QXERR_OK;
} catch (...) {
    return QXERR_UNKNOWN;
}

void shm_destroy(shm_device *device)
try {
    if (!device)
        return;
    // The watch thread uses the device, so it is woken through the event and joined before
    // anything is freed. 0 means there is no thread to wait for.
    if (device->event_watch != 0) {
        QXConditionSignal(device->event);
        void *result = nullptr;
        QXThreadJoin(device->event_watch, &result);
        device->event_watch = 0;
    }
    // The flags lie in the shared segment, so they must be cleared before release_device lets go
    // of the mapping.
    if (shm_control_block *control = device->map.control) {
        if (device->role == SHM_ROLE_CREATOR) {
            shm_flag_set(&control->creator_attached, 0);
            shm_flag_set(&control->creator_waiting, 0);
        } else {
            shm_flag_set(&control->connector_attached, 0);
        }
    }
    // Taking the text out of the device keeps release_device from freeing it, since the record
    // still has to be withdrawn under this name after the device is gone.
    char *name = device->name;
    device->name = nullptr; // unregistered below, after the segment is let go
    release_device(device);
    if (name && shm_segments_lock()) {
        UpdateSharedMemoryRecord(name, getpid(), 0);
        shm_segments_unlock();
    }
    kRelease(name);
} catch (...) {
}

} // extern "C"
