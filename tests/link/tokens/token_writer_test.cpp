// The token writer: the bytes of every raw token form in both length forms,
// the order puts must come in, the refusals, and writing through device
// windows.
#include "link/token_fixture.h"

#include "link/tokens/token_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tokentest;

namespace {

// Puts tokens through the link writer and compares the bytes it leaves, as hex, with what the
// format requires. Most tests use public calls on loopback links; others take the link's write
// stream and call the underscore functions, which return a code instead of a bool. A token goes
// type first, then a size or count, then data until the size is used up, and the writer adds the
// closing newline. A refused put leaves its code in the link's error word, so the tests clear it
// before they put more on that link.
class TokenWriter : public TokenTest {};

// A token written by raw puts: the type, a size, pieces of data.
struct RawToken {
    int type;
    int size;
    std::vector<std::string> pieces;
};

// Stops at the first refused call and leaves its code in the link for QXError. The pieces must add
// up to `size`, or the token stays unfinished; with size 0 and no pieces the size call alone
// completes it.
bool put_raw(link_record *link, const RawToken &t)
{
    if (!QXPutType(link, t.type) || !QXPutRawSize(link, t.size))
        return false;
    for (const std::string &p : t.pieces)
        if (!QXPutRawData(link, reinterpret_cast<const unsigned char *>(p.data()), static_cast<int>(p.size())))
            return false;
    return true;
}

TEST_F(TokenWriter, RawTokensInBothLengthForms)
{
    struct Case {
        const char *name;
        RawToken token;
        bytes compact;
        bytes decimal;
    };
    // 63 is the largest length that fits the one-byte form, 0x40 + 63 = 0x7F. From 64 on a compact
    // link writes decimal digits and a blank too, so both expected values for "length 64" are the
    // same.
    const std::string s63(63, 'x'), s64(64, 'y');
    const Case cases[] = {
        {"empty user token", {0x31, 0, {}}, {0x31, 0x40, '\n'}, {0x31, '0', ' ', '\n'}},
        {"five bytes in pieces of 2, 2 and 1", {0x3F, 5, {"ab", "cd", "e"}},
         cat({{0x3F, 0x45}, B("abcde\n")}), cat({{0x3F}, B("5 abcde\n")})},
        {"length 63", {0x30, 63, {s63}}, cat({{0x30, 0x7F}, B(s63 + "\n")}), cat({{0x30}, B("63 " + s63 + "\n")})},
        {"length 64", {0x30, 64, {s64}}, cat({{0x30}, B("64 " + s64 + "\n")}), cat({{0x30}, B("64 " + s64 + "\n")})},
        {"machine number: no length field", {0xE4, 4, {std::string("\x01\x02\x03\x04", 4)}},
         {0xE4, 1, 2, 3, 4, '\n'}, {0xE4, 1, 2, 3, 4, '\n'}},
        {"raw text token", {0x22, 3, {"a", "", "bc"}}, cat({{0x22, 0x43}, B("abc\n")}), cat({{0x22}, B("3 abc\n")})},
        {"header data", {0x44, 1, {"z"}}, {0x44, 0x41, 'z', '\n'}, {0x44, '1', ' ', 'z', '\n'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh links for every case, so that the unread bytes belong to this one token.
        link_record *compact = loopback();
        link_record *decimal = loopback(kDecimal);
        ASSERT_TRUE(put_raw(compact, c.token)) << QXError(compact);
        ASSERT_TRUE(put_raw(decimal, c.token)) << QXError(decimal);
        EXPECT_EQ(hex(unread(compact)), hex(c.compact));
        EXPECT_EQ(hex(unread(decimal)), hex(c.decimal));
    }
}

TEST_F(TokenWriter, CountHeadersAndPacketEnds)
{
    link_record *compact = loopback();
    link_record *decimal = loopback(kDecimal);
    for (link_record *link : {compact, decimal}) {
        // A composite writes the function type and its count, here 0x46 0x42, and leaves the head
        // to be put as a token of its own.
        ASSERT_TRUE(QXPutComposite(link, 2));
        ASSERT_TRUE(QXPutType(link, 0x23) && QXPutRawSize(link, 1) && QXPutRawData(link, (const unsigned char *)"f", 1));
        // 70 is above 63, so the count is decimal on both links. A count is not followed by a
        // newline, unlike data.
        ASSERT_TRUE(QXPutType(link, 0x46) && QXPutArgCount(link, 70));
        // The packet end is taken although the arguments of both functions were never put: the
        // writer checks the steps of a token, not whether an expression is complete.
        ASSERT_TRUE(QXEndPacket(link));
    }
    EXPECT_EQ(hex(unread(compact)), hex(cat({{0x46, 0x42, 0x23, 0x41, 'f', '\n', 0x46}, B("70 "), {0x5D}})));
    EXPECT_EQ(hex(unread(decimal)), hex(cat({{0x46}, B("2 "), {0x23}, B("1 f\n"), {0x46}, B("70 "), {0x5D}})));

    // The engine announces the internal types callers may not: a packed run
    // of three 4-byte integers.
    link_record *link = loopback();
    write_stream *w = writer(link);
    // The underscore functions answer 0 for success. They work on the stream and are handed the
    // device and queue to write to, so no link error word is involved.
    ASSERT_EQ(QXPutType_(w, QXTK_PACKED), 0);
    ASSERT_EQ(QXPutArgCount_(w, link->device, link->queues.bottom, 3), 0);
    EXPECT_EQ(hex(unread(link)), hex({0x50, 0x43}));
}

TEST_F(TokenWriter, PutsOutOfSequence)
{
    link_record *link = loopback();
    // A text type stays announced when a string follows; another type is 5.
    EXPECT_TRUE(QXPutType(link, 0x23));
    EXPECT_TRUE(QXPutType(link, 0x22));
    // The second type was accepted but did not replace the first, which is why the finished token
    // below starts with 0x23 and not 0x22.
    EXPECT_EQ(writer(link)->token.type, 0x23);
    EXPECT_FALSE(QXPutType(link, 0x2B));
    EXPECT_EQ(QXError(link), 5);
    ASSERT_TRUE(QXClearError(link));

    // A packet end right after a type writes nothing.
    EXPECT_FALSE(QXEndPacket(link));
    // The refusal has its own code, 21, and the announced type survives it, so a size can still
    // follow further down.
    EXPECT_EQ(QXError(link), 21);
    EXPECT_TRUE(unread(link).empty());
    ASSERT_TRUE(QXClearError(link));

    // The bytes to put before a size are 0 and error 5.
    int count = -1;
    EXPECT_FALSE(QXBytesToPut(link, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(QXError(link), 5);
    ASSERT_TRUE(QXClearError(link));

    // Sizes and data: a fourth piece beyond the size is 6.
    ASSERT_TRUE(QXPutRawSize(link, 5));
    EXPECT_TRUE(QXBytesToPut(link, &count));
    EXPECT_EQ(count, 5);
    EXPECT_TRUE(QXPutRawData(link, (const unsigned char *)"ab", 2));
    EXPECT_TRUE(QXPutRawData(link, nullptr, 0)) << "an empty piece is always taken";
    EXPECT_TRUE(QXPutRawData(link, (const unsigned char *)"xx", -3)) << "and so is one below 0";
    EXPECT_TRUE(QXBytesToPut(link, &count));
    // 5 announced less the 2 bytes of "ab" leaves 3; the empty piece and the negative one did not
    // change the count.
    EXPECT_EQ(count, 3);
    // An oversized piece is refused whole. None of "cdef" is kept, so "cde" can still complete the
    // token after the error is cleared.
    EXPECT_FALSE(QXPutRawData(link, (const unsigned char *)"cdef", 4));
    EXPECT_EQ(QXError(link), 6);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_TRUE(QXPutRawData(link, (const unsigned char *)"cde", 3));
    // With no bytes left even a single one is too many, and the code is 6 as before, not the
    // sequence error 5.
    EXPECT_FALSE(QXPutRawData(link, (const unsigned char *)"f", 1));
    EXPECT_EQ(QXError(link), 6);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(hex(unread(link)), hex(cat({{0x23, 0x45}, B("abcde\n")})));

    // Sizes and counts below 0 and data for a function are refused.
    struct Refusal {
        const char *name;
        bool (*put)(link_record *);
        int code;
    };
    // Each entry runs its calls up to the first refusal, and the expected code tells which rule
    // refused. 0x15D has the low byte 0x5D, the packet end, so a type has to be checked before it
    // is cut down to a byte.
    const Refusal refusals[] = {
        {"negative size", [](link_record *l) { return QXPutType(l, 0x31) && QXPutRawSize(l, -1); }, 5},
        {"negative argument count", [](link_record *l) { return QXPutType(l, 0x46) && QXPutArgCount(l, -2); }, 5},
        {"negative composite", [](link_record *l) { return bool(QXPutComposite(l, -1)); }, 5},
        {"size of a function", [](link_record *l) { return QXPutType(l, 0x46) && QXPutRawSize(l, 1); }, 5},
        {"argument count of an atom", [](link_record *l) { return QXPutType(l, 0x2B) && QXPutArgCount(l, 1); }, 5},
        {"data before a size", [](link_record *l) { return QXPutType(l, 0x31) && QXPutRawData(l, (const unsigned char *)"a", 1); }, 5},
        {"data from nowhere", [](link_record *l) { return QXPutType(l, 0x31) && QXPutRawSize(l, 2) && QXPutRawData(l, nullptr, 2); }, 999},
        {"newline as a type", [](link_record *l) { return bool(QXPutType(l, '\n')); }, 4},
        {"packet end as a type", [](link_record *l) { return bool(QXPutNext(l, 0x5D)); }, 4},
        {"continuation as a type", [](link_record *l) { return bool(QXPutType(l, 0x5C)); }, 4},
        {"a type above a byte", [](link_record *l) { return bool(QXPutType(l, 0x15D)); }, 4},
        {"a negative type", [](link_record *l) { return bool(QXPutType(l, -1)); }, 4},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        link_record *fresh = loopback();
        EXPECT_FALSE(r.put(fresh));
        EXPECT_EQ(QXError(fresh), r.code);
        // This holds even where a type and a size were accepted first, as in "data from nowhere":
        // the start of a token is not visible while its data is still owed.
        EXPECT_TRUE(unread(fresh).empty()) << "nothing is written";
    }
}

// A head whose count is refused announces nothing: once the error is
// cleared the next token starts afresh, as on a link where nothing was
// refused.
TEST_F(TokenWriter, ARefusedHeadCountLeavesNoHeadBehind)
{
    struct Case {
        const char *what;
        int (*put)(link_record *);
    } cases[] = {
        {"QXPutComposite(-3)", [](link_record *l) { return QXPutComposite(l, -3); }},
        {"QXPutComposite(INT_MIN)", [](link_record *l) { return QXPutComposite(l, INT32_MIN); }},
        {"QXPutFunction(\"f\", -1)", [](link_record *l) { return QXPutFunction(l, "f", -1); }},
        {"QXPutFunction(NULL, -2)", [](link_record *l) { return QXPutFunction(l, nullptr, -2); }},
    };
    // Both calls need a writer that stands between tokens: a head still waiting for its count
    // would refuse them.
    auto next_token = [](link_record *l) { return QXPutInteger(l, 7) && QXEndPacket(l); };
    link_record *untouched = loopback();
    ASSERT_TRUE(next_token(untouched));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link_record *link = loopback();
        EXPECT_FALSE(c.put(link));
        EXPECT_EQ(QXError(link), 5);
        EXPECT_EQ(writer(link)->token.state, TOKEN_STATE) << "no head is left waiting for its count";
        ASSERT_TRUE(QXClearError(link));
        EXPECT_TRUE(next_token(link)) << QXError(link);
        // The reference link is compared again for every case, so unread must leave the bytes
        // where they are.
        EXPECT_EQ(hex(unread(link)), hex(unread(untouched)));
    }
}

TEST_F(TokenWriter, ErrorWordGatesThePuts)
{
    // An unconnected link: a type connects it, a size does not.
    int64_t error = -7;
    link_record *link = QXCreate0(env, nullptr, nullptr, &error);
    ASSERT_NE(link, nullptr);
    links.push_back(link);
    ASSERT_EQ(QXError(link), 10);
    EXPECT_FALSE(QXPutRawSize(link, 1));
    EXPECT_FALSE(QXFlush(link));
    EXPECT_EQ(QXError(link), 10) << "refused without touching the word";
    EXPECT_TRUE(QXPutType(link, 0x31));
    EXPECT_EQ(QXError(link), 0);
    // The same call that was refused above passes now, because the word is 0 and a type has been
    // announced.
    EXPECT_TRUE(QXPutRawSize(link, 1));

    // Any other word refuses every put, a type included, and stays.
    link_record *other = loopback();
    // Unlike 10, the word 25 is not lifted by a type; it has to be cleared first.
    QXSetError(other, 25);
    EXPECT_FALSE(QXPutType(other, 0x31));
    EXPECT_FALSE(QXPutComposite(other, 1));
    EXPECT_FALSE(QXEndPacket(other));
    EXPECT_EQ(QXError(other), 25);
    EXPECT_TRUE(unread(other).empty());
    EXPECT_FALSE(QXPutType(nullptr, 0x31));
    EXPECT_FALSE(QXFlush(nullptr));
    int count = 7;
    // A null link is answered with false, and the count is still set to 0.
    EXPECT_FALSE(QXBytesToPut(nullptr, &count));
    EXPECT_EQ(count, 0);
}

TEST_F(TokenWriter, InternalStatesAndTheWriterError)
{
    link_record *link = loopback();
    write_stream *w = writer(link);
    EXPECT_EQ(change_wstate_to_TOKEN_STATE(w), 0);
    ASSERT_EQ(QXPutType_(w, 0x31), 0);
    // Character counts belong between the type and the size; the same call after the size answers
    // 5 below.
    EXPECT_EQ(QXPutCharCount_(w, 12, 7), 0);
    EXPECT_EQ(w->token.characters_left, 12);
    EXPECT_EQ(w->token.character_word, 7);
    // A type is still waiting for its size, so the writer cannot go back between tokens. The code
    // is also recorded in the stream, yet the next underscore call goes through: these steps do
    // not look at an earlier error.
    EXPECT_EQ(change_wstate_to_TOKEN_STATE(w), 5);
    EXPECT_EQ(ws__last_error(w), 5);
    ASSERT_EQ(QXPutRawSize_(w, 0), 0);
    EXPECT_EQ(QXPutCharCount_(w, 1, 1), 5);
    ASSERT_EQ(QXPutRawData_(w, link->device, link->queues.bottom, nullptr, 0), 0);
    // -1 means that no size is outstanding, as opposed to 0 bytes left of an announced size.
    EXPECT_EQ(w->token.bytes_left, -1);
    EXPECT_EQ(change_wstate_to_TOKEN_STATE(w), 0);
    EXPECT_EQ(w->token.state, 0);
    EXPECT_EQ(w->token.count, -1);
    // A state number the writer does not know gives 999 here and 21 from the packet end. It is put
    // back to 0 afterwards because the same stream writes the next token.
    w->token.state = 7;
    EXPECT_EQ(change_wstate_to_TOKEN_STATE(w), 999);
    EXPECT_EQ(QXEndPacket_(w, link->device, link->queues.bottom), 21);
    w->token.state = 0;

    // Without a device record the bytes go straight into the queue given.
    qxqueue *queue = qxqueue_new_with_allocators(qxstd_clib_allocator, qxstd_clib_deallocator, nullptr, 0,
                                                 nullptr, nullptr);
    ASSERT_EQ(QXPutType_(w, 0x33), 0);
    ASSERT_EQ(QXPutRawSize_(w, 2), 0);
    ASSERT_EQ(QXPutRawData_(w, nullptr, queue, "hi", 2), 0);
    ASSERT_EQ(QXEndPacket_(w, nullptr, queue), 0);
    EXPECT_EQ(QXFlush_(w, nullptr, queue), 0);
    uint8_t got[16];
    // The buffer has room for 16, so an answer of 6 shows that nothing else was queued. The length
    // is the compact 0x42 because the form comes from the stream, not from the target.
    ASSERT_EQ(qxqueue_getn(queue, got, sizeof got), 6);
    EXPECT_EQ(hex(bytes(got, got + 6)), hex({0x33, 0x42, 'h', 'i', '\n', 0x5D}));
    qxqueue_destroy(queue);
}

TEST_F(TokenWriter, LengthEncoders)
{
    uint8_t field[QXTK_LENGTH_FIELD_MAX];
    uint8_t *end = field + sizeof field;
    // The encoder gets the end of the field and returns where the length starts. The result has no
    // terminating zero, so the strings are built with an explicit size.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(encode_len_(63, 1, end)), 1), "\x7F");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(encode_len_(63, 0, end)), 3), "63 ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(encode_len_(64, 1, end)), 3), "64 ");

    // Straight into the window, through the stream, and into a bare queue.
    link_record *link = loopback();
    int64_t error = -1;
    EXPECT_EQ(encode_len(link->device, link->queues.bottom, 5, 1, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(encode_len(link->device, link->queues.bottom, 1234567, 1, &error), 1);
    EXPECT_EQ(hex(unread(link)), hex(cat({{0x45}, B("1234567 ")})));
    qxqueue *queue = qxqueue_new_with_allocators(qxstd_clib_allocator, qxstd_clib_deallocator, nullptr, 0,
                                                 nullptr, nullptr);
    EXPECT_EQ(encode_len(nullptr, queue, 0, 1, &error), 1);
    EXPECT_EQ(encode_len(nullptr, queue, 99, 0, &error), 1);
    uint8_t got[8];
    // One byte 0x40 for the compact 0 and three for "99 ".
    ASSERT_EQ(qxqueue_getn(queue, got, sizeof got), 4);
    EXPECT_EQ(hex(bytes(got, got + 4)), hex(cat({{0x40}, B("99 ")})));
    qxqueue_destroy(queue);
}

TEST_F(TokenWriter, WritesThroughSmallDeviceWindows)
{
    // `this->` is needed because the local name hides the fixture's method in its own initializer.
    ScriptedDevice &device = this->device();
    device.fake.window_size = 7;
    link_record *link = on_device(device);
    ASSERT_NE(link, nullptr);
    const std::string data(40, 'q');
    ASSERT_TRUE(QXPutType(link, 0x32));
    ASSERT_TRUE(QXPutRawSize(link, 40));
    ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(data.data()), 40));
    ASSERT_TRUE(QXEndPacket(link));
    ASSERT_TRUE(QXFlush(link));
    // 0x68 is 0x40 + 40. The whole output is 44 bytes, so with windows of 7 it takes at least
    // seven writes.
    EXPECT_EQ(device.fake.written, std::string("\x32\x68") + data + "\n]");
    for (const std::string &w : device.fake.writes)
        EXPECT_LE(w.size(), 7u);

    // A device that fails its write: the put reports the device's code.
    device.fake.always(QXDEVICE_WRITE, 1);
    ASSERT_TRUE(QXPutType(link, 0x32));
    ASSERT_TRUE(QXPutRawSize(link, 40));
    // Type and size are still accepted with the failing device; the error shows once 40 bytes of
    // data have to pass through a window of 7.
    EXPECT_FALSE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(data.data()), 40));
    EXPECT_EQ(QXError(link), 1);
    EXPECT_EQ(ws__last_error(writer(link)), 1);
}

} // namespace
