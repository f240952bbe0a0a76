// The segment layout and the ring rules, on memory laid out as a segment.
#include "devices/shm/shm_segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// A segment's bytes with a fresh header, in memory of this process.
struct segment {
    // Storage in 32-bit words gives the header and the records behind it their alignment, and the
    // zeros match what new shared memory holds. 200112 bytes make exactly 50028 words.
    std::vector<uint32_t> words = std::vector<uint32_t>(SHM_SEGMENT_SIZE / 4, 0);
    void *base() { return words.data(); }
    shm_segment_header &header() { return *static_cast<shm_segment_header *>(base()); }
    // words is initialised before the constructor body runs, so base() already points at the full
    // storage here.
    segment() { shm_segment_header_write(base()); }
};

TEST(ShmLayout, TheHeaderPlacesThePartsAtTheirOffsets)
{
    segment s;
    const shm_segment_header &h = s.header();
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.control_offset, 28u);
    EXPECT_EQ(h.control_size, 28u);
    EXPECT_EQ(h.segment_size, 200112u);
    EXPECT_EQ(h.ring_size, 100000u);
    EXPECT_EQ(h.direction_size, 28u);
    EXPECT_EQ(h.reserved, 0u);
    shm_segment_map map;
    ASSERT_EQ(shm_segment_map_read(s.base(), SHM_SEGMENT_SIZE, &map), 1);
    // The offsets follow from the sizes, each part starting where the last one ends: 28 + 28 = 56
    // for direction A, + 28 = 84 for its ring, + 100000 = 100084 for direction B, + 28 = 100112
    // for its ring, and + 100000 = 200112, the segment size.
    auto offset = [&](const void *part) { return static_cast<const unsigned char *>(part) - static_cast<unsigned char *>(s.base()); };
    EXPECT_EQ(offset(map.control), 28);
    EXPECT_EQ(offset(map.direction_a), 56);
    EXPECT_EQ(offset(map.ring_a), 84);
    EXPECT_EQ(offset(map.direction_b), 100084);
    EXPECT_EQ(offset(map.ring_b), 100112);
    EXPECT_EQ(map.ring_size, 100000u);
}

TEST(ShmLayout, PartsAreFoundThroughTheHeaderNotTheConstants)
{
    // A header of a smaller layout, as another build might write it.
    std::vector<uint32_t> words(72, 0);
    // The fields are version, control offset, control size, segment size, ring size, direction
    // size and a reserved word. The parts run 32 + 32 = 64, + 32 = 96, + 80 = 176, + 32 = 208, +
    // 80 = 288, which fills the 72 words exactly.
    shm_segment_header h = {3, 32, 32, 288, 80, 32, 0};
    std::memcpy(words.data(), &h, sizeof h);
    shm_segment_map map;
    ASSERT_EQ(shm_segment_map_read(words.data(), 288, &map), 1);
    auto *base = reinterpret_cast<unsigned char *>(words.data());
    EXPECT_EQ(reinterpret_cast<unsigned char *>(map.control) - base, 32);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(map.direction_a) - base, 64);
    EXPECT_EQ(map.ring_a - base, 96);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(map.direction_b) - base, 176);
    EXPECT_EQ(map.ring_b - base, 208);
    EXPECT_EQ(map.ring_size, 80u);
}

// Headers another process or a stale segment might hold: each places a part
// outside the mapping, off its alignment, or names another size.
TEST(ShmLayout, AHeaderWhosePartsDoNotFitIsRefused)
{
    struct bad_header {
        const char *what;
        shm_segment_header header;
        // The length passed as the size of the mapping, which need not agree with the header's own
        // segment size.
        uint64_t mapped;
    };
    // Each case but the last breaks one rule. Rings of 100001 end at 200114, two bytes too far.
    // Two rings of 0x80000000 add up to 0 in 32 bits, and the control offset 0xFFFFFFF0 plus 28
    // wraps to 12, so both would seem to fit unless the sums are wider. The control block at 30
    // uses rings of 99996 so that everything ends at 200106, inside the mapping, and only the
    // alignment is wrong.
    const bad_header cases[] = {
        {"segment size is not the size mapped", {3, 28, 28, 200112, 100000, 28, 0}, 200000},
        {"ring B runs past the end", {3, 28, 28, 200112, 100001, 28, 0}, 200112},
        {"rings so large the sum wraps in 32 bits", {3, 28, 28, 200112, 0x80000000u, 28, 0}, 200112},
        {"control block inside the header", {3, 0, 28, 200112, 100000, 28, 0}, 200112},
        {"control block beyond the mapping", {3, 0xFFFFFFF0u, 28, 200112, 100000, 28, 0}, 200112},
        {"control block off its word boundary", {3, 30, 28, 200112, 99996, 28, 0}, 200112},
        {"direction record too small for its fields", {3, 28, 28, 200112, 100000, 8, 0}, 200112},
        {"control block too small for its fields", {3, 28, 4, 200112, 100000, 28, 0}, 200112},
        {"empty rings", {3, 28, 28, 200112, 0, 28, 0}, 200112},
        {"a zero header", {0, 0, 0, 0, 0, 0, 0}, 200112},
    };
    segment s;
    for (const bad_header &c : cases) {
        SCOPED_TRACE(c.what);
        std::memcpy(s.base(), &c.header, sizeof c.header);
        shm_segment_map map;
        // The map is filled with a pattern first, so a null control pointer afterwards shows that
        // the refusal cleared it and did not merely leave it alone.
        std::memset(&map, 0xAB, sizeof map);
        EXPECT_EQ(shm_segment_map_read(s.base(), c.mapped, &map), 0);
        EXPECT_EQ(map.control, nullptr);
    }
    shm_segment_map map;
    EXPECT_EQ(shm_segment_map_read(s.base(), 8, &map), 0) << "mapping smaller than a header";
    EXPECT_EQ(shm_segment_map_read(nullptr, SHM_SEGMENT_SIZE, &map), 0);
}

TEST(ShmLayout, TheCreatorsSetUpMarksTheSegmentAndEmptiesBothRings)
{
    segment s;
    shm_segment_map map;
    ASSERT_EQ(shm_segment_map_read(s.base(), SHM_SEGMENT_SIZE, &map), 1);
    // Leftover values are planted in both directions, so the checks below show that the set-up
    // resets the rings and does not rely on zeroed memory.
    map.direction_a->free_bytes = 5;
    map.direction_b->write_offset = 7;
    shm_segment_set_up_creator(&map, 4242);
    EXPECT_EQ(shm_word_get(&map.control->creator_mark), 39875u);
    EXPECT_EQ(shm_flag_get(&map.control->creator_waiting), 1);
    EXPECT_EQ(map.direction_a->pid, 4242);
    // The creator prepares both directions, including the one whose pid belongs to the connector.
    // An empty ring has equal offsets and a free count of the whole ring size.
    for (const shm_direction_record *d : {map.direction_a, map.direction_b}) {
        EXPECT_EQ(d->read_offset, 0u);
        EXPECT_EQ(d->write_offset, 0u);
        EXPECT_EQ(d->free_bytes, 100000u);
    }
    // Each side writes only its own mark, and the two values differ. The connector's mark is still
    // 0 after the creator's set-up, so it can tell whether a connector has set itself up.
    EXPECT_EQ(shm_word_get(&map.control->connector_mark), 0u);
    shm_segment_set_up_connector(&map, 4343);
    EXPECT_EQ(shm_word_get(&map.control->connector_mark), 39876u);
    EXPECT_EQ(map.direction_b->pid, 4343);
}

TEST(ShmLayout, ControlFlagsAreWholeWordsAtTheirOffsets)
{
    segment s;
    shm_segment_map map;
    ASSERT_EQ(shm_segment_map_read(s.base(), SHM_SEGMENT_SIZE, &map), 1);
    auto *bytes = reinterpret_cast<unsigned char *>(map.control);
    uint16_t *flags[] = {&map.control->creator_waiting, &map.control->creator_attached,
                         &map.control->connector_attached, &map.control->creator_connected,
                         &map.control->connector_connected};
    // The five flags are 16 bits each and lie side by side at offsets 0, 2, 4, 6 and 8 of the
    // control block, a layout that processes sharing the segment must agree on.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reinterpret_cast<unsigned char *>(flags[i]) - bytes, 2 * i);
        shm_flag_set(flags[i], 7); // any nonzero value is stored as 1
        uint16_t raw;
        // The stored bits are copied out directly, because the getter could turn any nonzero value
        // into 1 and hide what was really written.
        std::memcpy(&raw, bytes + 2 * i, 2);
        EXPECT_EQ(raw, 1);
        shm_flag_set(flags[i], 0);
        EXPECT_EQ(shm_flag_get(flags[i]), 0);
    }
    shm_word_set(&map.control->liveness_port, 40123);
    uint32_t port;
    // The port is a whole 32-bit word at offset 20, in the byte order of the machine: copied out
    // raw, it compares equal without a conversion.
    std::memcpy(&port, bytes + 20, 4);
    EXPECT_EQ(port, 40123u);
}

TEST(ShmNames, TheSuffixTableIsAsEveryProcessHasIt)
{
    const struct {
        const char *suffix;
        int32_t length;
    } expected[] = {{"wrlck", 6},   {"rdlck", 6},     {"wrmsglck", 9},  {"rdmsglck", 9}, {"ffrdcon", 7},
                    {"ffwrcon", 7}, {"ffrmcon", 7},   {"ffwmcon", 7},   {"fffsrdcon", 9}, {"fffswrcon", 9},
                    {"qewtch", 6},  {"", 0}};
    // Entries are compared by index, so a change of order fails as surely as a changed suffix.
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(qxshmnames[i].suffix, nullptr);
        EXPECT_STREQ(qxshmnames[i].suffix, expected[i].suffix);
        // The length can't be worked out from the text: "wrlck" has five letters and length 6,
        // while "ffrdcon" has seven and length 7. The table's own values must be kept.
        EXPECT_EQ(qxshmnames[i].length, expected[i].length);
    }
    // A null suffix with length 0 follows the last entry and ends the table.
    EXPECT_EQ(qxshmnames[12].suffix, nullptr);
    EXPECT_EQ(qxshmnames[12].length, 0);
}

// A name becomes a file name and the first field of a record line, so a slash would lead to
// another path and a colon would split the line wrongly. 15 characters pass and 16 do not; "." and
// ".." name directories.
TEST(ShmNames, ASegmentNameIsOneShortPathComponentWithoutColon)
{
    const struct {
        const char *name;
        int ok;
    } cases[] = {
        {"a", 1},          {"abc_shm", 1}, {"fifteen_chars15", 1}, {"sixteen_chars_16", 0}, {"", 0},
        {".", 0},          {"..", 0},      {"a/b", 0},             {"/abc", 0},             {"a:b", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shm_segment_name_ok(c.name), c.ok) << c.name;
    EXPECT_EQ(shm_segment_name_ok(nullptr), 0);
}

// One direction of a small segment and the byte queue it should hold.
struct RingModel : ::testing::Test {
    // A small ring makes the wrap come up often, and 97 is no power of two, so offsets wrapped by
    // masking bits would go wrong.
    static constexpr uint32_t kSize = 97;
    shm_direction_record record{};
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kSize, 0);
    // The ring only points at record and bytes, so tests can change the record directly and the
    // ring functions see it. Both must be declared before it.
    shm_ring ring{&record, bytes.data(), kSize};
    // The bytes written and not yet read, oldest first. Its size plus the record's free count must
    // be kSize.
    std::deque<unsigned char> model;
    // Counts up and wraps after 255. Since 256 is more than the ring holds, no two bytes in it at
    // one time are equal, and one out of place is noticed.
    unsigned char next_byte = 0;

    // Equal offsets mean either empty or full, and only the free count decides. The zeroed record
    // would therefore describe a full ring, so the count is set before each test.
    void SetUp() override { record.free_bytes = kSize; }

    // Writes up to n bytes into the window; answers the count written.
    uint32_t write_some(uint32_t n, int &wake)
    {
        unsigned char *start = nullptr;
        // A count larger than the ring, so that a call which fails to set it shows up.
        uint32_t count = 99999;
        EXPECT_EQ(shm_ring_write_window(&ring, &start, &count), 0);
        // The window is one unbroken run, so it can be shorter than the free space when that
        // continues at the start of the ring. The caller needs a second round for the rest.
        const uint32_t take = std::min(n, count);
        for (uint32_t i = 0; i < take; ++i) {
            start[i] = next_byte;
            model.push_back(next_byte++);
        }
        // The bytes are in place before the commit, which moves the write offset and lowers the
        // free count. In the other order a reader could take bytes not yet written.
        EXPECT_EQ(shm_ring_commit(&ring, take, &wake), 0);
        return take;
    }

    uint32_t read_some(uint32_t n, int &wake)
    {
        unsigned char *start = nullptr;
        uint32_t count = 99999;
        EXPECT_EQ(shm_ring_read_window(&ring, &start, &count), 0);
        const uint32_t take = std::min(n, count);
        for (uint32_t i = 0; i < take; ++i) {
            EXPECT_EQ(start[i], model.front());
            model.pop_front();
        }
        // Consuming comes after the bytes are compared, because it gives their space back to the
        // writer, who may overwrite them.
        EXPECT_EQ(shm_ring_consume(&ring, take, &wake), 0);
        return take;
    }
};

TEST_F(RingModel, RandomWritesAndReadsKeepTheBytesInOrderAcrossTheWrap)
{
    // The fixed seed gives the same steps in each run, so a failing step number can be reached
    // again.
    std::mt19937 random(35);
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        const size_t before = model.size();
        int wake = -1;
        if (random() % 2) {
            // Requests run from 0 to 106, beyond the 97 bytes of the ring, so full and empty rings
            // and writes of nothing all come up.
            const uint32_t written = write_some(random() % (kSize + 10), wake);
            EXPECT_EQ(wake, before == 0 && written > 0 ? 1 : 0) << "a data wake-up only when the ring was empty";
        } else {
            const uint32_t read = read_some(random() % (kSize + 10), wake);
            EXPECT_EQ(wake, before == kSize && read > 0 ? 1 : 0) << "a space wake-up only when the ring was full";
        }
        ASSERT_EQ(record.free_bytes, kSize - model.size());
        // An offset that reaches the end goes back to 0, so neither may ever equal kSize.
        ASSERT_LT(record.read_offset, kSize);
        ASSERT_LT(record.write_offset, kSize);
    }
}

TEST_F(RingModel, AFullRingGivesNoWindowUntilTheReaderConsumes)
{
    // Fill it completely, in two windows since the first write ends at the
    // ring's end.
    record.read_offset = record.write_offset = 40;
    int wake = 0;
    // From offset 40 the first window runs to the end, 97 - 40 = 57 bytes. The second covers the
    // 40 bytes at the start and brings the write offset back to 40, with nothing free. Only the
    // first write finds the ring empty and asks for a wake-up.
    EXPECT_EQ(write_some(kSize, wake), kSize - 40);
    EXPECT_EQ(wake, 1);
    EXPECT_EQ(write_some(kSize, wake), 40u);
    EXPECT_EQ(wake, 0);
    EXPECT_EQ(record.free_bytes, 0u);
    EXPECT_EQ(record.read_offset, record.write_offset);
    unsigned char *start = nullptr;
    uint32_t count = 1;
    ASSERT_EQ(shm_ring_write_window(&ring, &start, &count), 0);
    EXPECT_EQ(count, 0u) << "full: offsets equal, yet nothing may be written";
    EXPECT_EQ(shm_ring_commit(&ring, 1, &wake), QXERR_LOST) << "nor committed";
    EXPECT_EQ(record.free_bytes, 0u);
    // A read of nothing is no transition; one of a byte is.
    EXPECT_EQ(read_some(0, wake), 0u);
    EXPECT_EQ(wake, 0);
    EXPECT_EQ(read_some(1, wake), 1u);
    EXPECT_EQ(wake, 1);
    ASSERT_EQ(shm_ring_write_window(&ring, &start, &count), 0);
    // One byte was consumed, so the read offset is 41 and the write offset 40, which leaves room
    // for exactly that byte.
    EXPECT_EQ(count, 1u);
}

TEST_F(RingModel, AnEmptyRingGivesNoReadWindow)
{
    unsigned char *start = nullptr;
    uint32_t count = 5;
    ASSERT_EQ(shm_ring_read_window(&ring, &start, &count), 0);
    EXPECT_EQ(count, 0u);
    int wake = 1;
    // There is nothing to consume, so the call fails and also sets wake to 0; it held 1 before.
    // Consuming 0 bytes is allowed on an empty ring.
    EXPECT_EQ(shm_ring_consume(&ring, 1, &wake), QXERR_LOST);
    EXPECT_EQ(wake, 0);
    EXPECT_EQ(shm_ring_consume(&ring, 0, &wake), 0);
    EXPECT_EQ(record.free_bytes, kSize);
}

TEST_F(RingModel, AWriteThatWouldPassTheReadOffsetIsRefused)
{
    record.read_offset = 10;
    record.write_offset = 5;
    // The 92 unread bytes run from 10 to the end and on to 5, so 97 - 92 = 5 are free, and the
    // window has to stop at the read offset.
    record.free_bytes = 5;
    unsigned char *start = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(shm_ring_write_window(&ring, &start, &count), 0);
    EXPECT_EQ(start, bytes.data() + 5);
    EXPECT_EQ(count, 5u);
    // The wake pointer may be null when the caller has no use for the answer. A refused commit
    // leaves the write offset where it was.
    EXPECT_EQ(shm_ring_commit(&ring, 6, nullptr), QXERR_LOST);
    EXPECT_EQ(record.write_offset, 5u);
    EXPECT_EQ(shm_ring_commit(&ring, 5, nullptr), 0);
    EXPECT_EQ(record.write_offset, 10u);
    // The write offset has met the read offset at 10, and the free count of 0 marks the ring as
    // full, not empty.
    EXPECT_EQ(record.free_bytes, 0u);
}

// Direction records that a peer or a stale segment may hold: every rule
// refuses them and leaves the record as it was.
TEST_F(RingModel, BrokenOffsetsAndFreeCountsAreRefused)
{
    // The free count must follow from the offsets. Read 10 and write 20 mean 10 bytes used and 87
    // free, so 50 is refused. With equal offsets only 0 or 97 can be right, so 12 is refused.
    const struct {
        const char *what;
        uint32_t read, write, free;
    } cases[] = {
        {"read offset at the ring size", kSize, 0, kSize},
        {"write offset beyond the ring", 0, kSize + 1000, kSize},
        {"free count above the ring size", 0, 0, kSize + 1},
        {"free count disagrees with the offsets", 10, 20, 50},
        {"equal offsets with a part-full free count", 30, 30, 12},
        {"huge offsets", 0xFFFFFFFFu, 0xFFFFFFF0u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        record.read_offset = c.read;
        record.write_offset = c.write;
        record.free_bytes = c.free;
        // The whole record is kept for comparison, so a call that changes any field before it
        // refuses is caught.
        const shm_direction_record before = record;
        unsigned char *start = nullptr;
        uint32_t count = 0;
        int wake = 0;
        EXPECT_EQ(shm_ring_write_window(&ring, &start, &count), QXERR_LOST);
        EXPECT_EQ(shm_ring_read_window(&ring, &start, &count), QXERR_LOST);
        EXPECT_EQ(shm_ring_commit(&ring, 1, &wake), QXERR_LOST);
        EXPECT_EQ(shm_ring_consume(&ring, 1, &wake), QXERR_LOST);
        EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0);
    }
}

TEST_F(RingModel, TheRealRingsOfASegmentWork)
{
    segment s;
    shm_segment_map map;
    ASSERT_EQ(shm_segment_map_read(s.base(), SHM_SEGMENT_SIZE, &map), 1);
    shm_segment_set_up_creator(&map, 1);
    // The loop copies the ring handles, but they point into the segment, so the work is done on
    // its memory. The creator's set-up made both rings empty with offsets at 0, which is why one
    // window covers all 100000 bytes.
    for (shm_ring r : {shm_segment_ring_a(&map), shm_segment_ring_b(&map)}) {
        unsigned char *start = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(shm_ring_write_window(&r, &start, &count), 0);
        EXPECT_EQ(count, 100000u);
        std::memset(start, 'x', count);
        int wake = 0;
        ASSERT_EQ(shm_ring_commit(&r, count, &wake), 0);
        EXPECT_EQ(wake, 1);
        // The full commit wrapped the write offset to 0, equal to the read offset. The window
        // still holds all 100000 bytes, because the free count says full.
        ASSERT_EQ(shm_ring_read_window(&r, &start, &count), 0);
        EXPECT_EQ(count, 100000u);
        ASSERT_EQ(shm_ring_consume(&r, count, &wake), 0);
        EXPECT_EQ(wake, 1);
    }
    // Ring A ends at 84 + 100000 = 100084, exactly where direction B begins, so a single byte
    // written too far would change the other direction's record.
    EXPECT_EQ(map.ring_a + 100000, reinterpret_cast<unsigned char *>(map.direction_b));
}

} // namespace
