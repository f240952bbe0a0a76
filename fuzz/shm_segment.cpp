// The shared-memory segment as a hostile peer may leave it: its header, read
// to find the parts, and the rings of both directions, worked by a writer
// and a reader while the peer rewrites their records.
//
// Input: a flags byte (bit 0: the mapping is as large as the header's
// segment size says, up to 256 KiB, else as large as the image; bit 1: the
// rings set up as a creator sets them up, else as the image left them), two
// bytes of the image's length, the image (the start of the segment; the
// rest of the mapping is zero), then steps of two to six bytes each. The mapping is a
// heap block of exactly its size, so that the sanitizer sees any byte
// touched outside it. Properties:
//   - a header is taken only when every part it places lies inside the
//     mapping, each record on a 4-byte boundary;
//   - every window lies inside its ring; a commit or a consume within the
//     window is taken, and one beyond it is refused with the record left as
//     it was;
//   - a ring that was taken stays sound after every step of our own, and
//     matches a model of its queue: the bytes come out in the order they
//     went in, a ring with room offers a window, a ring with bytes offers
//     them (no wait for ever);
//   - after the peer rewrites a record, each call answers 0 or QXERR_LOST
//     and touches nothing outside the ring;
//   - no allocation beyond the bound (the mapping aside).
#include "peer.h"

#include "devices/shm/shm_segment.h"

#include <cstring>
#include <deque>
#include <memory>

namespace {

constexpr uint64_t kLargestMapping = uint64_t{1} << 18; // above the 200112 bytes of the real layout

// What one direction holds, as far as our own steps know; unknown once the
// peer has rewritten its record, until it is empty again.
struct RingModel {
    std::deque<unsigned char> queued;
    bool known = true;
};

struct Steps {
    const uint8_t *at;
    const uint8_t *end;
    bool more() const { return at < end; }
    uint8_t byte() { return at < end ? *at++ : 0; }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w |= uint32_t{byte()} << (8 * i);
        return w;
    }
};

void check_inside(const shm_ring &ring, const unsigned char *start, uint32_t count)
{
    if (start < ring.bytes || count > ring.size || start + count > ring.bytes + ring.size)
        fuzzpeer::violated("a window outside its ring");
}

// The ring is sound: a window can be had (our own steps never break it).
void check_sound(const shm_ring &ring)
{
    unsigned char *start = nullptr;
    uint32_t count = 0;
    if (shm_ring_write_window(&ring, &start, &count) != QXERR_OK ||
        shm_ring_read_window(&ring, &start, &count) != QXERR_OK)
        fuzzpeer::violated("a step of our own left the ring broken");
}

void check_unchanged(const shm_direction_record &before, const shm_direction_record *after)
{
    if (std::memcmp(&before, after, sizeof before) != 0)
        fuzzpeer::violated("a refused step changed the record");
}

void write_step(const shm_ring &ring, RingModel &m, uint8_t how, uint8_t fill)
{
    unsigned char *start = nullptr;
    uint32_t count = 0;
    const int r = shm_ring_write_window(&ring, &start, &count);
    if (r != QXERR_OK) {
        if (m.known)
            fuzzpeer::violated("a sound ring refused its write window");
        return;
    }
    check_inside(ring, start, count);
    const uint64_t room = ring.size - m.queued.size();
    if (m.known && (count == 0) != (room == 0))
        fuzzpeer::violated("the write window against the room the model has");
    // Mostly a part of the window; now and then one byte beyond it.
    const bool beyond = (how & 7) == 7;
    const uint32_t n = beyond ? count + 1 : (count == 0 ? 0 : static_cast<uint32_t>(1 + how % count));
    if (!beyond)
        for (uint32_t i = 0; i < n; ++i)
            start[i] = static_cast<unsigned char>(fill + i);
    const shm_direction_record before = *ring.record;
    int wake = -1;
    const int c = shm_ring_commit(&ring, n, &wake);
    if (beyond) {
        if (c != QXERR_LOST)
            fuzzpeer::violated("a commit beyond the window was taken");
        check_unchanged(before, ring.record);
        return;
    }
    if (c != QXERR_OK)
        fuzzpeer::violated("a commit within the window was refused");
    if (m.known) {
        if (wake != (m.queued.empty() && n > 0))
            fuzzpeer::violated("a data wake-up against the model");
        for (uint32_t i = 0; i < n; ++i)
            m.queued.push_back(static_cast<unsigned char>(fill + i));
    }
    check_sound(ring);
}

void read_step(const shm_ring &ring, RingModel &m, uint8_t how)
{
    unsigned char *start = nullptr;
    uint32_t count = 0;
    const int r = shm_ring_read_window(&ring, &start, &count);
    if (r != QXERR_OK) {
        if (m.known)
            fuzzpeer::violated("a sound ring refused its read window");
        return;
    }
    check_inside(ring, start, count);
    if (m.known && (count == 0) != m.queued.empty())
        fuzzpeer::violated("the read window against the bytes the model holds");
    const bool beyond = (how & 7) == 7;
    const uint32_t n = beyond ? count + 1 : (count == 0 ? 0 : static_cast<uint32_t>(1 + how % count));
    // Both ends of the window are touched, so that the sanitizer sees one
    // outside the mapping.
    if (count > 0) {
        volatile unsigned char ends = start[0];
        ends = start[count - 1];
        (void)ends;
    }
    if (m.known && !beyond)
        for (uint32_t i = 0; i < n; ++i)
            if (m.queued[i] != start[i])
                fuzzpeer::violated("bytes read back out of the order they went in");
    const bool was_full = m.known && m.queued.size() == ring.size;
    const shm_direction_record before = *ring.record;
    int wake = -1;
    const int c = shm_ring_consume(&ring, n, &wake);
    if (beyond) {
        if (c != QXERR_LOST)
            fuzzpeer::violated("a consume beyond the window was taken");
        check_unchanged(before, ring.record);
        return;
    }
    if (c != QXERR_OK)
        fuzzpeer::violated("a consume within the window was refused");
    if (m.known) {
        if (wake != (was_full && n > 0))
            fuzzpeer::violated("a free-space wake-up against the model");
        m.queued.erase(m.queued.begin(), m.queued.begin() + n);
    }
    check_sound(ring);
    // Emptied, the ring is known again, whatever the peer wrote before.
    if (!m.known && ring.record->free_bytes == ring.size) {
        m.known = true;
        m.queued.clear();
    }
}

// The peer rewrites one field of a direction record.
void peer_step(const shm_ring &ring, RingModel &m, uint8_t field, uint32_t value)
{
    shm_direction_record *d = ring.record;
    switch (field % 4) {
    case 0: d->read_offset = value; break;
    case 1: d->write_offset = value; break;
    case 2: d->free_bytes = value; break;
    default: d->read_offset = d->write_offset = value % ring.size; break;
    }
    m.known = false;
    m.queued.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    size_t image = data[1] | size_t{data[2]} << 8;
    if (image > size - 3)
        image = size - 3;
    uint64_t mapped = image;
    if (flags & 1) {
        uint32_t said = 0;
        if (image >= 16)
            std::memcpy(&said, data + 3 + 12, 4);
        mapped = said > kLargestMapping ? kLargestMapping : said;
    }
    if (mapped < image)
        image = static_cast<size_t>(mapped);
    // The mapping: exactly its size, so that a byte outside it is seen.
    std::unique_ptr<unsigned char[]> segment(new unsigned char[mapped ? mapped : 1]());
    std::memcpy(segment.get(), data + 3, image);
    fuzzpeer::AllocationBound bound(size);

    shm_segment_map map;
    if (!shm_segment_map_read(segment.get(), mapped, &map))
        return 0;
    // Every part the header placed lies inside the mapping, aligned.
    const unsigned char *base = segment.get();
    auto at = [](const void *p) { return static_cast<const unsigned char *>(p); };
    auto inside = [&](const void *p, uint64_t n) {
        return at(p) >= base && static_cast<uint64_t>(at(p) - base) + n <= mapped;
    };
    auto aligned = [&](const void *p) { return (at(p) - base) % 4 == 0; };
    if (!inside(map.control, sizeof(shm_control_block)) || !inside(map.direction_a, sizeof(shm_direction_record)) ||
        !inside(map.direction_b, sizeof(shm_direction_record)) || !inside(map.ring_a, map.ring_size) ||
        !inside(map.ring_b, map.ring_size) || !aligned(map.control) || !aligned(map.direction_a) ||
        !aligned(map.direction_b) || map.segment_size != mapped || map.ring_size == 0)
        fuzzpeer::violated("a header taken that places a part outside the mapping");
    // Overlapping parts would let one direction's bytes rewrite the other's
    // record.
    if (at(map.direction_a) + sizeof(shm_direction_record) > map.ring_a ||
        map.ring_a + map.ring_size > at(map.direction_b) ||
        at(map.direction_b) + sizeof(shm_direction_record) > map.ring_b)
        fuzzpeer::violated("parts of the segment that overlap");

    const shm_ring rings[2] = {shm_segment_ring_a(&map), shm_segment_ring_b(&map)};
    RingModel models[2];
    // A taken-over segment's rings as the creator sets them up, or as the
    // image left them.
    if (flags & 2) {
        shm_segment_set_up_creator(&map, 1);
    } else {
        for (RingModel &m : models)
            m.known = false;
    }
    Steps steps{data + 3 + image, data + size};
    for (int step = 0; steps.more() && step < 4096; ++step) {
        const uint8_t op = steps.byte();
        const shm_ring &ring = rings[op & 1];
        RingModel &m = models[op & 1];
        switch ((op >> 1) % 5) {
        case 0:
        case 1: {
            const uint8_t how = steps.byte();
            write_step(ring, m, how, steps.byte());
            break;
        }
        case 2:
        case 3:
            read_step(ring, m, steps.byte());
            break;
        default: {
            const uint8_t field = steps.byte();
            peer_step(ring, m, field, steps.word());
            break;
        }
        }
    }
    return 0;
}
