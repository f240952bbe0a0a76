// The segment layout, its names and the ring rules. See shm_segment.h.
#include "devices/shm/shm_segment.h"

#include "base/shared_dir.h"

#include <cstring>
#include <initializer_list>

extern "C" {

const shm_name_entry qxshmnames[SHM_NAME_COUNT] = {
    {"wrlck", 6},     {"rdlck", 6},   {"wrmsglck", 9}, {"rdmsglck", 9},  {"ffrdcon", 7},
    {"ffwrcon", 7},   {"ffrmcon", 7}, {"ffwmcon", 7},  {"fffsrdcon", 9}, {"fffswrcon", 9},
    {"qewtch", 6},    {"", 0},        {nullptr, 0},
};

} // extern "C"

namespace {

static_assert(sizeof(shm_segment_header) == SHM_HEADER_SIZE);
static_assert(sizeof(shm_control_block) == SHM_CONTROL_SIZE);
static_assert(sizeof(shm_direction_record) == SHM_DIRECTION_SIZE);
static_assert(offsetof(shm_control_block, creator_mark) == 12 && offsetof(shm_control_block, liveness_port) == 20);
static_assert(offsetof(shm_direction_record, free_bytes) == 16 && offsetof(shm_direction_record, pid) == 20);
static_assert(SHM_HEADER_SIZE + SHM_CONTROL_SIZE + 2 * (SHM_DIRECTION_SIZE + SHM_RING_SIZE) == SHM_SEGMENT_SIZE);

// The ring's state as read under its lock, or false when it is broken: both
// offsets inside the ring, the free count at most the ring size, and the
// bytes in use (size - free) those between the offsets. Equal offsets mean
// empty (free == size) or full (free == 0), nothing else.
struct ring_state {
    uint32_t read, write, free;
};

bool load(const shm_ring *ring, ring_state &s)
{
    if (!ring || !ring->record || !ring->bytes || ring->size == 0)
        return false;
    s = {ring->record->read_offset, ring->record->write_offset, ring->record->free_bytes};
    if (s.read >= ring->size || s.write >= ring->size || s.free > ring->size)
        return false;
    const uint32_t used = ring->size - s.free;
    if (s.read == s.write)
        return used == 0 || used == ring->size;
    const uint32_t between = s.write > s.read ? s.write - s.read : ring->size - s.read + s.write;
    return used == between;
}

// The windows of a sound state: writable from the write offset to the read
// offset when that is greater, else to the ring's end (none while full);
// readable from the read offset to the write offset when that is greater,
// else to the ring's end (none while empty).
uint32_t writable(const ring_state &s, uint32_t size)
{
    return s.free == 0 ? 0 : (s.read > s.write ? s.read : size) - s.write;
}

uint32_t readable(const ring_state &s, uint32_t size)
{
    return s.free == size ? 0 : (s.write > s.read ? s.write : size) - s.read;
}

uint32_t advance(uint32_t offset, uint32_t n, uint32_t size)
{
    const uint32_t next = offset + n; // n never exceeds size - offset
    return next == size ? 0 : next;
}

} // namespace

extern "C" {

int shm_segment_name_ok(const char *name)
{
    if (!name)
        return 0;
    const size_t length = std::strlen(name);
    return length >= 1 && length <= SHM_SEGMENT_NAME_MAX && !std::strchr(name, ':') && qxshared_dir_name_ok(name);
}

void shm_segment_header_write(void *base)
{
    const shm_segment_header header = {SHM_LAYOUT_VERSION, SHM_HEADER_SIZE, SHM_CONTROL_SIZE, SHM_SEGMENT_SIZE,
                                       SHM_RING_SIZE,      SHM_DIRECTION_SIZE, 0};
    std::memcpy(base, &header, sizeof header);
}

int shm_segment_map_read(void *base, uint64_t mapped, shm_segment_map *map)
{
    if (!map)
        return 0;
    *map = shm_segment_map{};
    if (!base || mapped < sizeof(shm_segment_header))
        return 0;
    shm_segment_header h;
    std::memcpy(&h, base, sizeof h); // once: the peer may write it meanwhile
    if (h.segment_size != mapped || h.ring_size == 0 || h.control_size < sizeof(shm_control_block) ||
        h.direction_size < sizeof(shm_direction_record))
        return 0;
    // Every part in 64-bit arithmetic, so that no sum of 32-bit fields wraps.
    const uint64_t control = h.control_offset;
    const uint64_t direction_a = control + h.control_size;
    const uint64_t ring_a = direction_a + h.direction_size;
    const uint64_t direction_b = ring_a + h.ring_size;
    const uint64_t ring_b = direction_b + h.direction_size;
    const uint64_t end = ring_b + h.ring_size;
    if (control < sizeof(shm_segment_header) || end > mapped)
        return 0;
    if (control % 4 != 0 || direction_a % 4 != 0 || direction_b % 4 != 0)
        return 0;
    auto *bytes = static_cast<unsigned char *>(base);
    map->header = static_cast<shm_segment_header *>(base);
    map->control = reinterpret_cast<shm_control_block *>(bytes + control);
    map->direction_a = reinterpret_cast<shm_direction_record *>(bytes + direction_a);
    map->ring_a = bytes + ring_a;
    map->direction_b = reinterpret_cast<shm_direction_record *>(bytes + direction_b);
    map->ring_b = bytes + ring_b;
    map->ring_size = h.ring_size;
    map->segment_size = h.segment_size;
    return 1;
}

void shm_segment_set_up_creator(const shm_segment_map *map, int32_t pid)
{
    shm_word_set(&map->control->creator_mark, SHM_CREATOR_MARK);
    map->direction_a->pid = pid;
    for (shm_direction_record *d : {map->direction_a, map->direction_b}) {
        d->read_offset = 0;
        d->write_offset = 0;
        d->free_bytes = map->ring_size;
    }
    shm_flag_set(&map->control->creator_waiting, 1);
}

void shm_segment_set_up_connector(const shm_segment_map *map, int32_t pid)
{
    map->direction_b->pid = pid;
    shm_word_set(&map->control->connector_mark, SHM_CONNECTOR_MARK);
}

shm_ring shm_segment_ring_a(const shm_segment_map *map)
{
    return shm_ring{map->direction_a, map->ring_a, map->ring_size};
}

shm_ring shm_segment_ring_b(const shm_segment_map *map)
{
    return shm_ring{map->direction_b, map->ring_b, map->ring_size};
}

int shm_ring_write_window(const shm_ring *ring, unsigned char **start, uint32_t *count)
{
    ring_state s;
    if (!start || !count || !load(ring, s))
        return QXERR_LOST;
    *start = ring->bytes + s.write;
    *count = writable(s, ring->size);
    return QXERR_OK;
}

int shm_ring_commit(const shm_ring *ring, uint32_t n, int *wake)
{
    ring_state s;
    if (wake)
        *wake = 0;
    if (!load(ring, s))
        return QXERR_LOST;
    if (n > writable(s, ring->size))
        return QXERR_LOST;
    ring->record->free_bytes = s.free - n;
    ring->record->write_offset = advance(s.write, n, ring->size);
    if (wake)
        *wake = s.free == ring->size && n > 0;
    return QXERR_OK;
}

int shm_ring_read_window(const shm_ring *ring, unsigned char **start, uint32_t *count)
{
    ring_state s;
    if (!start || !count || !load(ring, s))
        return QXERR_LOST;
    *start = ring->bytes + s.read;
    *count = readable(s, ring->size);
    return QXERR_OK;
}

int shm_ring_consume(const shm_ring *ring, uint32_t n, int *wake)
{
    ring_state s;
    if (wake)
        *wake = 0;
    if (!load(ring, s))
        return QXERR_LOST;
    if (n > readable(s, ring->size))
        return QXERR_LOST;
    ring->record->free_bytes = s.free + n;
    ring->record->read_offset = advance(s.read, n, ring->size);
    if (wake)
        *wake = s.free == 0 && n > 0;
    return QXERR_OK;
}

} // extern "C"
