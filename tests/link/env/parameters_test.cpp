/*
 * Builds parameter records with QXNewParameters, hands the buffers to the setters and reads the
 * record's fields to see what changed. The calls take the buffer's address and find the record at
 * the boundary inside it, so an unaligned address works too. Refusals differ by cause: 29 when the
 * buffer holds no record, the record's own error when it has one, and 30 for a value that is not
 * accepted. Each test owns its buffer, so the tests share no state.
 */
#include "link/env/parameters.h"

#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A buffer whose address is unaligned on purpose: the record lies at the
// next 16-byte boundary inside it.
struct Unaligned {
    // With the array itself on a 16-byte boundary, bytes + 3 rounds up to bytes + 16, where
    // record() looks. The extra 16 bytes make room for that shift.
    alignas(16) unsigned char bytes[QXPARAMETERS_SIZE + 16];
    void *address() { return bytes + 3; }
    parameters_record *record() { return reinterpret_cast<parameters_record *>(bytes + 16); }
};

TEST(Parameters, NullBufferWithoutRevisionsAnswersTheVersions)
{
    EXPECT_EQ(QXNewParameters(nullptr, 0, 0), 0x100015u);
    // Any other call with a NULL buffer builds a record nobody sees.
    EXPECT_EQ(QXNewParameters(nullptr, 21, 16), 21u);
    EXPECT_EQ(QXNewParameters(nullptr, 22, 16), 0u);
}

TEST(Parameters, RevisionRule)
{
    struct Case {
        unsigned long a, b;
        unsigned long result;
        uint64_t interface_revision;
        int32_t error;
    };
    // The order of a and b does not matter, and a zero counts as absent. The smaller remaining
    // number becomes the interface revision, with 1, 3 and 5 all taken as 1: {9, 0} gives 9, {5,
    // 5} gives 1. A number above 21, or a smaller one above 16, fails with 28, as {22, 1} and {17,
    // 21} do; the record then holds 16.
    const Case cases[] = {
        {21, 16, 21, 16, 0}, {16, 21, 21, 16, 0}, {3, 21, 21, 1, 0}, {0, 9, 21, 9, 0},  {9, 0, 21, 9, 0},
        {5, 5, 21, 1, 0},    {6, 6, 21, 6, 0},    {0, 0, 21, 1, 0},  {22, 1, 0, 16, 28}, {17, 21, 0, 16, 28},
        {1, 1, 21, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
        QXParameters buffer;
        // With this fill, a field that QXNewParameters left unset fails its check instead of
        // passing as a leftover zero.
        std::memset(&buffer, 0xAB, sizeof buffer);
        EXPECT_EQ(QXNewParameters(&buffer, c.a, c.b), c.result);
        parameters_record *r = qxparameters_record(&buffer);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->interface_revision, c.interface_revision);
        EXPECT_EQ(r->error, c.error);
        EXPECT_EQ(QXErrorParameter(&buffer), c.error);
        // Defaults whatever the revisions.
        EXPECT_EQ(r->library_revision, 21u);
        EXPECT_EQ(r->allocate, qxstd_clib_allocator);
        EXPECT_EQ(r->release, qxstd_clib_deallocator);
        EXPECT_EQ(r->device_flags, 0u);
        EXPECT_EQ(r->encodings[0] | r->encodings[1], 0u);
        EXPECT_EQ(r->encoding_flag, 0);
        for (int s = 1; s <= QXSIGNAL_COUNT; ++s)
            EXPECT_EQ(qxsignaldisposition_get(&r->dispositions, s), 1) << s;
    }
}

TEST(Parameters, UnalignedBuffersAreFoundByEverySetter)
{
    Unaligned u;
    std::memset(u.bytes, 0, sizeof u.bytes);
    ASSERT_EQ(QXNewParameters(u.address(), 21, 16), 21u);
    EXPECT_EQ(u.record()->magic, QXPARAMETERS_MAGIC);
    EXPECT_EQ(u.bytes[3], 0) << "nothing is written before the boundary";

    QXSetAllocParameter(u.address(), testsupport::test_allocate, testsupport::test_release);
    qxallocate_fn a = nullptr;
    qxrelease_fn r = nullptr;
    EXPECT_EQ(QXAllocParameter(u.address(), &a, &r), 0);
    EXPECT_EQ(a, testsupport::test_allocate);
    EXPECT_EQ(r, testsupport::test_release);
    EXPECT_EQ(QXAllocParameter(u.address(), &a, nullptr), 999);
    EXPECT_EQ(QXAllocParameter(u.address(), nullptr, &r), 999);
    // A half pair changes nothing.
    QXSetAllocParameter(u.address(), qxstd_clib_allocator, nullptr);
    EXPECT_EQ(u.record()->allocate, testsupport::test_allocate);

    EXPECT_EQ(QXSetDeviceParameter(u.address(), "TCP"), 30);
    EXPECT_EQ(u.record()->device_flags, 0u);
    EXPECT_EQ(QXSetDeviceParameter(u.address(), ""), 0);
    EXPECT_EQ(u.record()->device_flags, QXPARAMETERS_DEVICES_OFF);
    EXPECT_EQ(QXSetDeviceParameter(u.address(), nullptr), 0);
    EXPECT_EQ(u.record()->device_flags, 0u);

    EXPECT_EQ(QXSetEncodingParameter(u.address(), 5), 0);
    EXPECT_EQ(QXSetEncodingParameter(u.address(), 127), 0);
    // Encoding n is bit n % 64 of word n / 64: 5 lands in word 0 at bit 5, 127 in word 1 at bit
    // 63.
    EXPECT_EQ(u.record()->encodings[0], uint64_t{1} << 5);
    EXPECT_EQ(u.record()->encodings[1], uint64_t{1} << 63);
    EXPECT_EQ(u.record()->encoding_flag, 1);

    EXPECT_EQ(QXDoNotHandleSignalParameter0(u.address(), 2), 0);
    EXPECT_EQ(QXDoNotHandleSignalParameter0(u.address(), 60), 0);
    EXPECT_EQ(qxsignaldisposition_get(&u.record()->dispositions, 2), 0);
    EXPECT_EQ(qxsignaldisposition_get(&u.record()->dispositions, 60), 0);
    EXPECT_EQ(qxsignaldisposition_get(&u.record()->dispositions, 3), 1);

    EXPECT_EQ(QXSetResourceParameter(u.address(), "anything"), 30);
    // The 30s above were only returned, not stored: the record's error stays 0, so one refused
    // value does not block later setters.
    EXPECT_EQ(QXErrorParameter(u.address()), 0);
}

TEST(Parameters, ValuesOutsideTheRecordAreRefused)
{
    // Encoding numbers and signals index fields of the record: anything
    // outside them is refused without touching the bytes around the record.
    Unaligned u;
    std::memset(u.bytes, 0x5A, sizeof u.bytes);
    ASSERT_EQ(QXNewParameters(u.address(), 21, 16), 21u);
    unsigned char before[sizeof(parameters_record)];
    std::memcpy(before, u.record(), sizeof before);
    // -1 and 128 lie just outside 0 to 127. The low 32 bits of 1 << 40 and INT64_MIN are zero, so
    // a range check made after narrowing would take both for encoding 0.
    for (int64_t e : {int64_t{-1}, int64_t{128}, int64_t{1} << 40, INT64_MIN})
        EXPECT_EQ(QXSetEncodingParameter(u.address(), e), 30) << e;
    for (int64_t s : {int64_t{0}, int64_t{-1}, int64_t{61}, int64_t{1000}})
        EXPECT_EQ(QXDoNotHandleSignalParameter0(u.address(), s), 30) << s;
    EXPECT_EQ(std::memcmp(before, u.record(), sizeof before), 0);
    for (size_t i = 16 + sizeof(parameters_record); i < sizeof u.bytes; ++i)
        ASSERT_EQ(u.bytes[i], 0x5A) << i;
    EXPECT_EQ(u.record()->encoding_flag, 0);
}

TEST(Parameters, ARecordWithAnErrorRefusesEverySetter)
{
    QXParameters buffer;
    // The failed call still builds a record; it holds 28, which the calls below must hand back.
    ASSERT_EQ(QXNewParameters(&buffer, 22, 1), 0u);
    parameters_record *r = qxparameters_record(&buffer);
    unsigned char before[sizeof(parameters_record)];
    std::memcpy(before, r, sizeof before);
    qxallocate_fn a = nullptr;
    qxrelease_fn rel = nullptr;
    EXPECT_EQ(QXAllocParameter(&buffer, &a, &rel), 28);
    EXPECT_EQ(QXSetDeviceParameter(&buffer, ""), 28);
    EXPECT_EQ(QXSetEncodingParameter(&buffer, 1), 28);
    EXPECT_EQ(QXDoNotHandleSignalParameter0(&buffer, 2), 28);
    EXPECT_EQ(QXSetResourceParameter(&buffer, nullptr), 28);
    // No result is checked here, so the byte comparison that follows is what shows the refusal.
    QXSetAllocParameter(&buffer, testsupport::test_allocate, testsupport::test_release);
    EXPECT_EQ(std::memcmp(before, r, sizeof before), 0);
    EXPECT_EQ(a, nullptr);
}

TEST(Parameters, BuffersWithoutARecord)
{
    QXParameters zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(QXErrorParameter(&zero), -1);
    EXPECT_EQ(QXErrorParameter(nullptr), -1);
    qxallocate_fn a = nullptr;
    qxrelease_fn r = nullptr;
    EXPECT_EQ(QXAllocParameter(&zero, &a, &r), 29);
    EXPECT_EQ(QXSetDeviceParameter(&zero, nullptr), 29);
    EXPECT_EQ(QXSetEncodingParameter(&zero, 1), 29);
    EXPECT_EQ(QXDoNotHandleSignalParameter0(&zero, 2), 29);
    EXPECT_EQ(QXSetResourceParameter(&zero, nullptr), 29);
    EXPECT_EQ(QXAllocParameter(nullptr, &a, &r), 29);
    // Setting the allocators must not start a record in a buffer that has none, so every byte has
    // to stay zero.
    QXSetAllocParameter(&zero, testsupport::test_allocate, testsupport::test_release);
    for (unsigned char byte : zero.bytes)
        ASSERT_EQ(byte, 0);
}

} // namespace
