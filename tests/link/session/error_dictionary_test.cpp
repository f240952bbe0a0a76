#include "link/session/error_dictionary.h"

#include "link/env/parameters.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Starts an environment without devices; ended by the destructor.
struct Environment {
    Environment()
    {
        QXNewParameters(&parameters, 21, 16);
        QXSetDeviceParameter(&parameters, "");
        env = QXBegin(&parameters);
    }
    ~Environment() { QXEnd(env); }
    QXParameters parameters;
    environment_record *env = nullptr;
};

TEST(ErrorDictionary, EveryCodeHasItsText)
{
    const std::pair<int64_t, const char *> texts[] = {
        {0, "No VeloTrix problem encountered."},
        {1, "VeloTrix connection was lost."},
        {2, "VeloTrix received inconsistent data."},
        {3, "QXGet out of sequence."},
        {4, "QXPutNext received a bad token."},
        {5, "QXPut out of sequence."},
        {6, "QXPutData buffer overflow."},
        {7, "VeloTrix machine number overflow."},
        {8, "VeloTrix process out of memory."},
        {9, "VeloTrix could not accept socket connection."},
        {10, "Deferred VeloTrix connection is still unconnected."},
        {11, "Connected VeloTrix program has closed the link, but there might still be data underway."},
        {21, "Unexpected or missing call of QXEndPacket."},
        {22, "QXNextPacket called while the current packet has unread data."},
        {23, "QXNextPacket read in an unknown packet head."},
        {24, "Encountered unexpected end of VeloTrix packet."},
        {25, "VeloTrix put or get was aborted before affecting the link."},
        {32, "Uninitialized VeloTrix environment."},
        {33, "Insufficient arguments to open a VeloTrix link."},
        {34, "Unavailable VeloTrix protocol specified."},
        {35, "VeloTrix connection mode unavailable."},
        {36, "VeloTrix executable launch unsupported."},
        {37, "Cannot launch VeloTrix program again from the same file"},
        {38, "Insufficient memory to launch VeloTrix program."},
        {39, "VeloTrix found no parent link to connect to."},
        {40, "VeloTrix linkname already in use."},
        {41, "Specified VeloTrix linkname was not found to be listening."},
        {42, "VeloTrix linkname missing or malformed."},
        {43, "VeloTrix location unreachable or not in the proper form."},
        {44, "VeloTrix resource missing or unavailable."},
        {45, "VeloTrix program failed to launch because a resource or library was missing."},
        {46, "Could not find VeloTrix executable"},
        {47, "VeloTrix encountered invalid character data in given character encoding."},
        {48, "Unable to convert from given character encoding to VeloTrix encoding"},
        {49, "Unable to convert from VeloTrix encoding to requested character encoding"},
        {50, "Specified file is not a VeloTrix executable."},
        {51, "Unable to create VeloTrix synchronization object."},
        {52, "Yield function terminated VeloTrix operation."},
        {-1, "Unknown VeloTrix problem encountered."},
    };
    Environment e;
    ASSERT_NE(e.env, nullptr);
    for (const auto &[code, text] : texts)
        EXPECT_STREQ(QXErrorString(e.env, code), text) << code;
    // Exactly these rows, no others.
    int64_t rows = 0;
    while (link_error_table[rows].name)
        rows++;
    EXPECT_EQ(rows, static_cast<int64_t>(std::size(texts)));
}

TEST(ErrorDictionary, CodesWithoutATextShowTheirNumber)
{
    Environment e;
    ASSERT_NE(e.env, nullptr);
    const char *first = QXErrorString(e.env, 27);
    EXPECT_STREQ(first, "Error 27");
    const char *second = QXErrorString(e.env, 999);
    EXPECT_STREQ(second, "Error 999");
    EXPECT_EQ(first, second) << "the text lives in the environment's scratch field";
    for (int64_t code : {12, 20, 26, 28, 29, 30, 31})
        EXPECT_EQ(std::string(QXErrorString(e.env, code)), "Error " + std::to_string(code));
    // Negative codes read as unsigned 64-bit numbers, all 20 digits shown.
    EXPECT_STREQ(QXErrorString(e.env, -2), "Error 18446744073709551614");
    EXPECT_STREQ(QXErrorString(e.env, INT64_MIN), "Error 9223372036854775808");
    EXPECT_EQ(QXErrorString(nullptr, 0), nullptr);
    EXPECT_EQ(QXErrorMessage(nullptr), nullptr);
}

TEST(ErrorDictionary, ErrorMessageShowsTheLinkErrorWord)
{
    Environment e;
    ASSERT_NE(e.env, nullptr);
    link_record *link = QXCreate0(e.env, nullptr, nullptr, nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(QXErrorMessage(link), "Deferred VeloTrix connection is still unconnected.");
    QXClose(link);
}

TEST(PacketDictionary, HeadNamesMapToPacketCodes)
{
    dictionary_record *packets = get_dict(QXDICT_PACKETS, qxstd_clib_allocator, qxstd_clib_deallocator);
    ASSERT_NE(packets, nullptr);
    EXPECT_EQ(packets->code, QXDICT_PACKETS);
    const std::pair<const char *, int64_t> heads[] = {
        {"CallPacket", 7},         {"EvaluatePacket", 13},         {"ReturnPacket", 3},
        {"InputNamePacket", 8},    {"Enter", 14},                  {"EnterTextPacket", 14},
        {"EnterExpressionPacket", 15}, {"OutputNamePacket", 9},    {"ReturnTextPacket", 4},
        {"ReturnExpressionPacket", 16}, {"DisplayPacket", 11},     {"DisplayEndPacket", 12},
        {"MessagePacket", 5},      {"TextPacket", 2},              {"InputPacket", 1},
        {"InputStringPacket", 21}, {"MenuPacket", 6},              {"SyntaxPacket", 10},
        {"ErrorPacket", 10},       {"SuspendPacket", 17},          {"ResumePacket", 18},
        {"BeginDialogPacket", 19}, {"EndDialogPacket", 20},
    };
    for (const auto &[name, code] : heads) {
        EXPECT_EQ(name2code(packets, name), code) << name;
        EXPECT_STREQ(name2dict(packets, name)->name, name);
    }
    // Exact names only.
    for (const char *other : {"callpacket", "CallPacket ", "Call", "", "Packet"})
        EXPECT_EQ(name2code(packets, other), 0) << other;
    EXPECT_EQ(name2dict(packets, "callpacket"), nullptr);
    // The first row of a code wins: 14 is "Enter", 10 "SyntaxPacket".
    EXPECT_STREQ(code2name(packets, 14), "Enter");
    EXPECT_STREQ(code2name(packets, 10), "SyntaxPacket");
    EXPECT_EQ(code2name(packets, 0), nullptr);
    release_dict(packets);
}

TEST(Dictionaries, RecordsAndGenericRows)
{
    testsupport::reset_alloc();
    EXPECT_EQ(get_dict(132, testsupport::test_allocate, testsupport::test_release), nullptr);
    EXPECT_EQ(get_dict(130, nullptr, testsupport::test_release), nullptr);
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
    EXPECT_EQ(_index2dict(errors, 39, sizeof(dict_row)), nullptr);
    EXPECT_NE(_index2dict(errors, 38, sizeof(dict_row)), nullptr);
    EXPECT_EQ(_index2dict(errors, -1, sizeof(dict_row)), nullptr);

    // Rows of another size that begin with a name and a code.
    struct Wide {
        const char *name;
        int64_t code;
        const char *extra;
    };
    static const Wide wide[] = {{"one", 1, "a"}, {"two", 2, "b"}, {nullptr, 0, nullptr}};
    bind_dict_table(errors, reinterpret_cast<const dict_row *>(wide));
    EXPECT_STREQ(_code2name(errors, 2, sizeof(Wide)), "two");
    EXPECT_EQ(_name2code(errors, "two", sizeof(Wide)), 2);
    EXPECT_EQ(static_cast<const Wide *>(_name2dict(errors, "one", sizeof(Wide)))->extra, std::string("a"));
    EXPECT_EQ(_code2name(errors, 2, 4), nullptr) << "rows smaller than a name and a code";
    EXPECT_EQ(code2name(nullptr, 0), nullptr);
    EXPECT_EQ(name2code(nullptr, "x"), 0);
    _release_dict(errors);
    release_dict(errors);
    release_dict(nullptr);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

} // namespace
