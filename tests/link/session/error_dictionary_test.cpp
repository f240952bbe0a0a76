// The error and packet tables and their lookups: the tables are the lists of
// link/velotrix.h row by row, lookups walk them in order and the first
// matching row wins, and a code without a text shows as "Error " and its
// number in the environment's one reused field.
#include "link/session/error_dictionary.h"

#include "link/env/environment.h"
#include "link/env/parameters.h"
#include "support/alloc.h"
#include "support/devices_off.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

using Environment = testsupport::DevicesOff;

// One row of a list of link/velotrix.h: the enumerator, the value written in
// the list, and the text (a message or a packet head).
struct ListRow {
    int64_t name;
    int64_t value;
    const char *text;
};

// Each list macro calls this once per row, and the comma that ends every expansion turns the list
// into array elements. The expected rows therefore come from the header's own lists and follow
// them when a row is added.
#define QX_TEST_ROW(name, value, text) ListRow{name, value, text},
constexpr ListRow kErrorList[] = {QX_LINK_ERRORS(QX_TEST_ROW)};
constexpr ListRow kCodesWithoutText[] = {QX_LINK_CODES_WITHOUT_TEXT(QX_TEST_ROW)};
constexpr ListRow kPacketList[] = {QX_PACKETS(QX_TEST_ROW)};
#undef QX_TEST_ROW

// Counts up to the first row whose name is null. Code 0 cannot mark the end, because it belongs to
// a real row ("No VeloTrix problem encountered."). A table without a closing null name would be
// read past its end.
int64_t rows_of(const dict_row *table)
{
    int64_t rows = 0;
    while (table[rows].name)
        rows++;
    return rows;
}

// The index of the first row with the code, -1 when there is none.
int64_t index_of(const dict_row *table, int64_t code)
{
    // The name ends the walk here too, so a search for code 0 finds its row and never the closing
    // one.
    for (int64_t i = 0; table[i].name; ++i)
        if (table[i].code == code)
            return i;
    return -1;
}

// ---- The error table -------------------------------------------------------------------------

TEST(ErrorDictionary, TheTableIsTheListRowByRow)
{
    // This has to be an ASSERT: the loop indexes the table by the list's size, and a shorter table
    // would be read past its end.
    ASSERT_EQ(rows_of(link_error_table), static_cast<int64_t>(std::size(kErrorList)));
    for (size_t i = 0; i < std::size(kErrorList); ++i) {
        SCOPED_TRACE(i);
        // The row holds the enumerator beside the number written in the list, so a renumbered enum
        // that no longer agrees with the list shows up here.
        EXPECT_EQ(kErrorList[i].name, kErrorList[i].value);
        EXPECT_EQ(link_error_table[i].code, kErrorList[i].value);
        EXPECT_STREQ(link_error_table[i].name, kErrorList[i].text);
    }
    EXPECT_EQ(link_error_table[std::size(kErrorList)].name, nullptr) << "a NULL row ends the table";

    // Exactly these codes have a text, in this order.
    const int64_t codes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 21, 22, 23, 24, 25, 11, 32, 33, 34,
                             35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 48, 49, 47, 50, 51, 52, -1};
    // There are 39 codes. Two stand out of numeric order: 11 follows 25 at index 16, and 47
    // follows 49 at index 34. -1 closes the list at index 38.
    ASSERT_EQ(std::size(codes), std::size(kErrorList));
    for (size_t i = 0; i < std::size(codes); ++i)
        EXPECT_EQ(link_error_table[i].code, codes[i]) << i;
}

TEST(ErrorDictionary, EveryCodeOfTheListHasItsText)
{
    Environment e;
    ASSERT_NE(e.env, nullptr);
    // EXPECT_EQ on two char pointers compares addresses, so the lookup must hand out the table's
    // own string. A copy with equal characters would fail.
    for (size_t i = 0; i < std::size(kErrorList); ++i)
        EXPECT_EQ(QXErrorString(e.env, kErrorList[i].value), link_error_table[i].name)
            << kErrorList[i].value << ": the table's own text";

    // 11 stands after 25 and is found all the same.
    EXPECT_GT(index_of(link_error_table, QXERR_PEER_CLOSED), index_of(link_error_table, QXERR_ABORTED));
    EXPECT_STREQ(QXErrorString(e.env, 11),
                 "Connected VeloTrix program has closed the link, but there might still be data underway.");
    EXPECT_STREQ(QXErrorString(e.env, 0), "No VeloTrix problem encountered.");
    // -1 is the Unknown row, the last one.
    EXPECT_EQ(index_of(link_error_table, QXERR_UNKNOWN), rows_of(link_error_table) - 1);
    EXPECT_STREQ(QXErrorString(e.env, -1), "Unknown VeloTrix problem encountered.");
}

TEST(ErrorDictionary, CodesWithoutATextShowTheirNumber)
{
    Environment e;
    ASSERT_NE(e.env, nullptr);
    // 27 lies in the gap between 25 and 32, where the table has no row, so the number is printed
    // into the environment's field.
    const char *first = QXErrorString(e.env, 27);
    EXPECT_STREQ(first, "Error 27");
    const char *second = QXErrorString(e.env, 999);
    EXPECT_STREQ(second, "Error 999");
    // Both pointers are the same field, so by now the first one reads "Error 999" as well. A
    // caller who needs the text after another lookup has to copy it.
    EXPECT_EQ(first, second) << "the text lives in the environment's scratch field";
    EXPECT_EQ(first, e.env->error_text);
    // The std::string takes its copy before the next turn of the loop overwrites the field.
    for (int64_t code : {12, 20, 26, 28, 29, 30, 31})
        EXPECT_EQ(std::string(QXErrorString(e.env, code)), "Error " + std::to_string(code));
    // The named codes without a text have no row.
    for (const ListRow &row : kCodesWithoutText) {
        EXPECT_EQ(row.name, row.value);
        EXPECT_EQ(index_of(link_error_table, row.value), -1) << row.value;
        // The plain lookup answers null for these codes; the "Error " text is made by
        // QXErrorString alone.
        EXPECT_EQ(code2name(e.env->error_dictionary, row.value), nullptr) << row.value;
        const char *text = QXErrorString(e.env, row.value);
        EXPECT_EQ(text, e.env->error_text) << row.value;
        EXPECT_EQ(std::string(text), "Error " + std::to_string(row.value));
    }
    // Negative codes read as unsigned 64-bit numbers, all 20 digits shown.
    EXPECT_STREQ(QXErrorString(e.env, -2), "Error 18446744073709551614");
    // This is 2 to the power 63 once the sign bit counts as a value bit. -1 does not take this
    // path, because it has a row of its own.
    EXPECT_STREQ(QXErrorString(e.env, INT64_MIN), "Error 9223372036854775808");
    // Without an environment there is no field to print into, and null comes back even for code 0,
    // which has a text in the table.
    EXPECT_EQ(QXErrorString(nullptr, 0), nullptr);
    EXPECT_EQ(QXErrorMessage(nullptr), nullptr);
}

// A link made without a connect call starts with error word 10, and the message is the text of
// that row. No failure is needed to get it.
TEST(ErrorDictionary, ErrorMessageShowsTheLinkErrorWord)
{
    Environment e;
    ASSERT_NE(e.env, nullptr);
    link_record *link = QXCreate0(e.env, nullptr, nullptr, nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(QXErrorMessage(link), "Deferred VeloTrix connection is still unconnected.");
    QXClose(link);
}

// ---- The packet table ------------------------------------------------------------------------

TEST(PacketDictionary, TheTableIsTheListRowByRow)
{
    // As with the error table, the sizes must agree before the loop may index by the list.
    ASSERT_EQ(rows_of(packet_table), static_cast<int64_t>(std::size(kPacketList)));
    for (size_t i = 0; i < std::size(kPacketList); ++i) {
        SCOPED_TRACE(kPacketList[i].text);
        EXPECT_EQ(kPacketList[i].name, kPacketList[i].value);
        EXPECT_EQ(packet_table[i].code, kPacketList[i].value);
        EXPECT_STREQ(packet_table[i].name, kPacketList[i].text);
    }
    EXPECT_EQ(packet_table[std::size(kPacketList)].name, nullptr) << "a NULL row ends the table";
}

TEST(PacketDictionary, HeadNamesMapToPacketCodes)
{
    dictionary_record *packets = get_dict(QXDICT_PACKETS, qxstd_clib_allocator, qxstd_clib_deallocator);
    ASSERT_NE(packets, nullptr);
    EXPECT_EQ(packets->code, QXDICT_PACKETS);
    EXPECT_EQ(packets->table, packet_table);
    for (const ListRow &row : kPacketList) {
        // The loop goes from name to code because that direction is unique. The way back would
        // fail for rows that share a code, such as "EnterTextPacket", whose code 14 gives "Enter".
        EXPECT_EQ(name2code(packets, row.text), row.value) << row.text;
        // Must stop the test on null, since the next line reads through the pointer.
        ASSERT_NE(name2dict(packets, row.text), nullptr) << row.text;
        EXPECT_STREQ(name2dict(packets, row.text)->name, row.text);
    }
    // Heads that share a code.
    EXPECT_EQ(name2code(packets, "Enter"), 14);
    EXPECT_EQ(name2code(packets, "EnterTextPacket"), 14);
    EXPECT_EQ(name2code(packets, "SyntaxPacket"), 10);
    EXPECT_EQ(name2code(packets, "ErrorPacket"), 10);
    EXPECT_EQ(name2code(packets, "CallPacket"), 7);
    // Exact names only, case counts.
    for (const char *other : {"callpacket", "CallPacket ", "Call", "", "Packet"})
        EXPECT_EQ(name2code(packets, other), 0) << other;
    // name2code reports a miss as 0, name2dict as null.
    EXPECT_EQ(name2dict(packets, "callpacket"), nullptr);
    // The first row of a code wins: 14 is "Enter", 10 "SyntaxPacket".
    EXPECT_STREQ(code2name(packets, 14), "Enter");
    EXPECT_STREQ(code2name(packets, 10), "SyntaxPacket");
    // 0 is no packet's code, so it can serve as the "no match" answer of name2code.
    EXPECT_EQ(code2name(packets, 0), nullptr);
    // The record came from the allocator pair given to get_dict and belongs to the caller, who has
    // to release it.
    release_dict(packets);
}

TEST(PacketDictionary, NextPacketMatchesTheHeadExactly)
{
    Environment e;
    ASSERT_NE(e.env, nullptr);
    int64_t error = -1;
    link_record *link = QXLoopbackOpen(e.env, &error);
    ASSERT_NE(link, nullptr) << error;
    // What is put on a loopback link is read back from the same link, so the test plays both
    // writer and reader.
    ASSERT_TRUE(QXPutFunction(link, "CallPacket", 0));
    ASSERT_TRUE(QXEndPacket(link));
    EXPECT_EQ(QXNextPacket(link), 7);
    EXPECT_EQ(QXError(link), 0);
    // Leaves the first packet behind, so that the next QXNextPacket starts at the head of the
    // second.
    ASSERT_TRUE(QXNewPacket(link));
    ASSERT_TRUE(QXPutFunction(link, "callpacket", 0));
    ASSERT_TRUE(QXEndPacket(link));
    EXPECT_EQ(QXNextPacket(link), 0);
    // The lower-case head matches no row, so the call returns 0 and the link keeps error 23.
    EXPECT_EQ(QXError(link), 23);
    QXClose(link);
}

// ---- Dictionary records and rows of any size -------------------------------------------------

TEST(Dictionaries, TheFirstMatchingRowWins)
{
    dictionary_record *dictionary = get_dict(QXDICT_ERRORS, qxstd_clib_allocator, qxstd_clib_deallocator);
    ASSERT_NE(dictionary, nullptr);
    // The rows are built so that code 5 and the name "first" each occur twice. They are static
    // because the dictionary points at them and does not copy: name2dict below returns the address
    // of twice[0].
    static const dict_row twice[] = {{"first", 5}, {"second", 5}, {"first", 6}, {nullptr, 0}};
    bind_dict_table(dictionary, twice);
    EXPECT_STREQ(code2name(dictionary, 5), "first");
    EXPECT_EQ(name2dict(dictionary, "first"), &twice[0]);
    EXPECT_EQ(name2code(dictionary, "first"), 5);
    release_dict(dictionary);
}

TEST(Dictionaries, RecordsAndGenericRows)
{
    testsupport::reset_alloc();
    EXPECT_EQ(get_dict(132, testsupport::test_allocate, testsupport::test_release), nullptr);
    EXPECT_EQ(get_dict(130, nullptr, testsupport::test_release), nullptr);
    // With the argument 1 the first request fails: the same call succeeds after the plain reset
    // below.
    testsupport::reset_alloc(1);
    EXPECT_EQ(get_dict(130, testsupport::test_allocate, testsupport::test_release), nullptr);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
    testsupport::reset_alloc();
    dictionary_record *errors = get_dict(130, testsupport::test_allocate, testsupport::test_release);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors->table, link_error_table);

    // Row index: the 17th row is code 11, placed after 25.
    const auto *row = static_cast<const dict_row *>(_index2dict(errors, 16, sizeof(dict_row)));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->code, 11);
    const auto *before = static_cast<const dict_row *>(_index2dict(errors, 15, sizeof(dict_row)));
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->code, 25);
    // The table has 39 rows, so 38 is the last valid index. Index 39 is the closing row and counts
    // as outside.
    EXPECT_EQ(_index2dict(errors, 39, sizeof(dict_row)), nullptr);
    EXPECT_NE(_index2dict(errors, 38, sizeof(dict_row)), nullptr);
    EXPECT_EQ(_index2dict(errors, -1, sizeof(dict_row)), nullptr);

    // Rows of another size that begin with a name and a code.
    struct Wide {
        // The name and the code must come first and in this order, because the generic lookups
        // read them there whatever follows.
        const char *name;
        int64_t code;
        const char *extra;
    };
    static const Wide wide[] = {{"one", 1, "a"}, {"two", 2, "b"}, {nullptr, 0, nullptr}};
    // The cast holds only as long as the lookups are given sizeof(Wide) as the step from row to
    // row.
    bind_dict_table(errors, reinterpret_cast<const dict_row *>(wide));
    EXPECT_STREQ(_code2name(errors, 2, sizeof(Wide)), "two");
    EXPECT_EQ(_name2code(errors, "two", sizeof(Wide)), 2);
    EXPECT_EQ(static_cast<const Wide *>(_name2dict(errors, "one", sizeof(Wide)))->extra, std::string("a"));
    EXPECT_EQ(_code2name(errors, 2, 4), nullptr) << "rows smaller than a name and a code";
    EXPECT_EQ(code2name(nullptr, 0), nullptr);
    EXPECT_EQ(name2code(nullptr, "x"), 0);
    // The record must still exist after this call, since release_dict gets the same pointer next.
    // The live count is checked after both.
    _release_dict(errors);
    release_dict(errors);
    release_dict(nullptr);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

} // namespace
