// Text through the real drivers: QXPutCharacters_ over device windows of
// every size, QXGetCharacters_ over input windows of every size (also one
// waited-for byte at a time), the mends of both drivers, passing over a
// conversion in progress, old strings as escaped text, and the coder at
// start-up.
#include "link/token_fixture.h"

#include "support/alloc.h"
#include "tests/text/coder_driver.h"
#include "text/coder.h"
#include "text/escaped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using tokentest::B;
using tokentest::bytes;
using tokentest::cat;
using tokentest::hex;
using tokentest::ScriptedDevice;

namespace {

const int kA = QX_TE_ESCAPED, kB = QX_TE_BYTES, kC = QX_TE_UCS2, kD = QX_TE_UTF8, kE = QX_TE_UTF16,
          kF = QX_TE_UTF32, kG = QX_TE_OLDSTRING;

// The arguments of one call of the character writer. A token is put as one or more pieces in
// order, and oracle_put and real_put take the same list, which is what makes their results
// comparable.
struct Piece {
    // Characters still to come after this call. It is 0 for text pieces and for a token put in one
    // call; announce() stores the total here before any text is given.
    int64_t still = 0;
    bool has_text = true;
    std::string text;
    int64_t length = 0; // of a piece without text
    // The number of characters in the text, which can be smaller than the number of bytes; -1
    // passes no count.
    int64_t chars = 0;
};

Piece whole(const std::string &t) { return Piece{0, true, t, 0, -1}; }
Piece text_piece(const std::string &t) { return Piece{0, true, t, 0, 0}; }
Piece announce(int64_t chars, int64_t length) { return Piece{chars, false, "", length, 0}; }

// The outcome of one put: the first nonzero code, or 0, and the bytes that reached the queue or
// the device. After a failure the bytes may hold part of a token, so the tests compare wire only
// when code is 0.
struct Put {
    int64_t code = 0;
    bytes wire;
};

// The same put through the coder's stand-in writer, over one large window.
Put oracle_put(const std::vector<int> &peer, int type, const std::vector<Piece> &pieces,
               unsigned bit = QX_CALLER_ESCAPED)
{
    coderdrv::Module m;
    coderdrv::Queue q;
    Put out;
    {
        // The set is declared before the state that receives its address, so it is destroyed after
        // it. The queue lies outside the block because its contents are taken when writer and
        // state are gone.
        coderdrv::Set set;
        for (int k : peer)
            set.words[0] |= uint64_t{1} << k;
        coderdrv::State st(m.env, &set);
        coderdrv::Writer w(&st.s, q.q);
        out.code = w.begin(type);
        for (const Piece &p : pieces) {
            // The first failing call ends the put, as in real_put, so both report the code of the
            // same piece.
            if (out.code)
                break;
            // A piece without text goes in as a null pointer together with its announced length.
            // Its character count is given as 0, because the total travels in still.
            out.code = p.has_text ? w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()), p.chars, bit)
                                  : w.piece(p.still, nullptr, p.length, 0, bit);
        }
    }
    out.wire = q.contents();
    return out;
}

class TextDrivers : public tokentest::TokenTest {
protected:
    features_record peer_features(const std::vector<int> &peer) const
    {
        features_record f = env->features;
        // Both words are cleared first, so that the encodings of the test's own environment do not
        // leak into the peer. An empty list therefore describes a peer that takes none of them.
        f.encodings[0] = f.encodings[1] = 0;
        for (int k : peer)
            f.encodings[0] |= uint64_t{1} << k;
        return f;
    }

    // The put through QXPutCharacters_ on a device whose write windows have
    // the sizes given in turn (the last one repeating).
    Put real_put(const std::vector<int> &peer, int type, const std::vector<Piece> &pieces,
                 const std::vector<int64_t> &windows, unsigned bit = QX_CALLER_ESCAPED)
    {
        ScriptedDevice &d = device();
        d.windows = windows;
        const features_record f = peer_features(peer);
        link_record *link = on_device(d, &f);
        Put out;
        // QXPutType answers true on success, the opposite sense of the codes used here, so the
        // result is turned into 0 or the link's error. A refused type skips the pieces below.
        out.code = QXPutType(link, type) ? 0 : QXError(link);
        for (const Piece &p : pieces) {
            if (out.code)
                break;
            const void *start = p.has_text ? p.text.data() : nullptr;
            // With no text, start is null and the length is carried by the end pointer, which
            // CS_TEXTLESS_END makes from the number. It is not an address and must not be read
            // through.
            const void *end = p.has_text ? static_cast<const void *>(p.text.data() + p.text.size())
                                         : static_cast<const void *>(CS_TEXTLESS_END(p.length));
            out.code = QXPutCharacters_(writer(link), link->device, link->queues.bottom, p.still, start, end, p.chars,
                                        bit);
        }
        // The last bytes may still be in the queue. They must be flushed before d.fake.written is
        // copied and before the link is closed, also after a failed put.
        qxs__flush_(link->device, link->queues.bottom);
        out.wire = B(d.fake.written);
        close(link);
        return out;
    }

    // The outcome of reading one text token and the one behind it. Its starting values, such as -1
    // for byte_size, remain in place when the token's head could not be read.
    struct Got {
        int64_t code = 0;
        bytes text;
        // The mask as the last call left it. The reader writes its choice of encoding back, so for
        // a mask of one bit this should equal the mask given.
        unsigned chosen = 0;
        int64_t byte_size = -1;
        int64_t next_code = 0;
        bytes next; // the token after it, as escaped text
    };

    // Reads a whole text token through QXGetCharacters_ into caller buffers
    // of the sizes given in turn (a buffer that took nothing is followed by
    // one twice as large). Every loop is bounded.
    static int64_t read_text(link_record *link, unsigned mask, std::vector<size_t> sizes, Got &out)
    {
        read_stream *r = reader(link);
        size_t at_least = 0;
        for (size_t call = 0; call < 100000; ++call) {
            // Call n uses sizes[n] and later calls repeat the last entry, so the list must not be
            // empty. After a call that delivered nothing, the size is at least twice the old one
            // plus 1: 2 grows to 5, then 11. The plus 1 also gets a size of 0 moving.
            const size_t size = std::max(sizes[std::min(call, sizes.size() - 1)], at_least);
            std::vector<unsigned char> buffer(size);
            unsigned char *cursor = buffer.data();
            int64_t left = -1;
            // The call overwrites the mask with its choice, so each call starts again from a copy
            // of the full mask.
            unsigned m = mask;
            const int64_t code = QXGetCharacters_(r, link->device, &link->queues, &left, &cursor, buffer.data() + size,
                                                  &m, '?');
            // Text is kept before the code is looked at, so whatever was delivered ahead of a
            // failure is part of the result and can be compared.
            out.text.insert(out.text.end(), buffer.data(), cursor);
            out.chosen = m;
            out.byte_size = r->token.bytes_delivered;
            at_least = cursor == buffer.data() ? 2 * size + 1 : 0;
            if (code != 0)
                return code;
            // A code of 0 only says that this call went well. The token is finished when the state
            // is back to plain data and bytes_left is -1; until then another buffer is offered.
            if (r->token.state == QXRSTATE_DATA && r->token.bytes_left == -1)
                return 0;
        }
        // Reached after 100000 calls without an end. A reader that makes no progress thus gives a
        // failing code instead of a test that does not return.
        return coderdrv::kHang;
    }

    // A text token and an "ok" token after it on a device that hands the
    // bytes out in chunks of the size given; with hide set the device never
    // says that data is waiting, so that every byte is waited for.
    Got real_get(const bytes &wire, unsigned mask, int64_t chunk, bool hide, std::vector<size_t> buffers)
    {
        ScriptedDevice &d = device();
        // The second token is a text of 2 characters. Its size byte 0x45 means 5 bytes (0x40 + 5):
        // A, the tilde, the count 0x42 and the two letters; the newline behind it is not counted.
        // If the reader takes too much or too little of the first token, this one does not come
        // out as "ok".
        const bytes all = cat({wire, {0x22, 0x45, 'A', '~', 0x42, 'o', 'k', '\n'}});
        d.fake.input.assign(all.begin(), all.end());
        d.fake.read_chunk = chunk;
        d.hide_waiting_data = hide;
        link_record *link = on_device(d);
        Got out;
        // A result of 0 means that no token head could be read. There is then no text to fetch,
        // and the link's error becomes the code.
        if (QXGetNextRaw(link) == 0) {
            out.code = QXError(link);
        } else {
            out.code = read_text(link, mask, std::move(buffers), out);
        }
        // The error has to be cleared before the next token is asked for, since the point of the
        // second read is that a failed text does not spoil what follows it.
        if (out.code != 0)
            QXClearError(link);
        // The next token reads whatever happened to this one.
        Got next;
        if (QXGetNextRaw(link) == 0)
            out.next_code = QXError(link);
        else
            out.next_code = read_text(link, QX_CALLER_ESCAPED, {4096}, next);
        out.next = next.text;
        close(link);
        return out;
    }
};

// Five peers with one encoding each, one with two, and one with none, to which text goes in the
// old form. Some texts cannot be put to some of these peers, so the tests using this list must
// expect a nonzero code as well.
const std::vector<std::vector<int>> kPeers = {{kA}, {kC}, {kD}, {kE}, {kF}, {kB, kG}, {}};

std::vector<std::string> sweep_texts()
{
    // One round is 26 bytes of escaped text for 6 characters: a, b, an accented letter, a newline,
    // a surrogate pair and an octal A. Twelve rounds make 312 bytes, well above the largest window
    // of 80, so escapes and the pair get cut at many different places.
    std::string long_text;
    for (int i = 0; i < 12; ++i)
        long_text += "ab\\:00E9\\n\\:D83D\\:DE00\\101";
    return {"", "a\\nb", "\\:D83D\\:DE00x", "\\376\\377", long_text, std::string(70, 'z')};
}

// The coder's choices through the real writer: the same bytes as the
// stand-in gives over one window, for output windows of every size.
TEST_F(TextDrivers, PutThroughWindowsOfEverySize)
{
    for (const std::vector<int> &peer : kPeers) {
        for (const std::string &t : sweep_texts()) {
            SCOPED_TRACE(t);
            const Put expected = oracle_put(peer, 34, {whole(t)});
            for (int64_t w = 1; w <= 80; ++w) {
                const Put got = real_put(peer, 34, {whole(t)}, {w});
                EXPECT_EQ(got.code, expected.code) << "window " << w;
                // A refused text has no complete token to compare, so only the code has to match.
                if (expected.code == 0) {
                    EXPECT_EQ(hex(got.wire), hex(expected.wire)) << "window " << w;
                }
            }
        }
    }
}

// Text in every caller encoding to every peer: the choice rows of the
// coder through the real writer over windows of every size, and read back
// through the real reader into every caller encoding.
TEST_F(TextDrivers, EveryCallerEncodingThroughWindowsOfEverySize)
{
    // Copies the memory of the units, so the text has the byte order of the machine. The length
    // comes from the number of units, which keeps zero bytes: 'a' as a 16-bit unit contains one.
    auto units16 = [](std::initializer_list<uint16_t> u) {
        return std::string(reinterpret_cast<const char *>(u.begin()), u.size() * 2);
    };
    auto units32 = [](std::initializer_list<uint32_t> u) {
        return std::string(reinterpret_cast<const char *>(u.begin()), u.size() * 4);
    };
    struct Caller {
        unsigned bit;
        std::string text;
        int64_t chars;
    };
    // The counts are of characters, not of bytes or units. The bytes text has 5 + 60 = 65. The
    // UTF-8 text has 1 + 2 + 4 + 60 = 67 bytes but 63 characters, and the UTF-16 text has 5 units
    // but 4 characters, because D83D DE00 is one pair.
    const std::vector<Caller> callers = {
        {QX_CALLER_ESCAPED, "a\\:00E9\\n" + std::string(60, 'e'), -1},
        {QX_CALLER_BYTES, "caf\xE9 " + std::string(60, 'b'), 65},
        {QX_CALLER_UCS2, units16({'a', 0xE9, 0x3B1, 'z'}), 4},
        {QX_CALLER_UTF8, "a\xC3\xA9\xF0\x9F\x98\x80" + std::string(60, '8'), 63},
        {QX_CALLER_UTF16, units16({'a', 0xE9, 0xD83D, 0xDE00, 'q'}), 4},
        {QX_CALLER_UTF32, units32({'a', 0xE9, 0x1F600, 'r'}), 4},
    };
    // Each mask holds one encoding, which leaves the reader no choice, so every caller encoding
    // gets its turn.
    const std::vector<unsigned> masks = {QX_CALLER_ESCAPED, QX_CALLER_UCS2, QX_CALLER_UTF8,
                                         QX_CALLER_UTF16,   QX_CALLER_UTF32, QX_CALLER_BYTES};
    for (const Caller &c : callers) {
        for (const std::vector<int> &peer : kPeers) {
            SCOPED_TRACE("caller " + std::to_string(c.bit) + " peer of " + std::to_string(peer.size()));
            const Piece piece{0, true, c.text, 0, c.chars};
            const Put expected = oracle_put(peer, 34, {piece}, c.bit);
            for (int64_t w = 1; w <= 80; ++w) {
                const Put got = real_put(peer, 34, {piece}, {w}, c.bit);
                // An assertion, not an expectation: once a window size fails, the remaining sizes,
                // peers and callers of this test are not run.
                ASSERT_EQ(got.code, expected.code) << "window " << w;
                if (expected.code == 0) {
                    ASSERT_EQ(hex(got.wire), hex(expected.wire)) << "window " << w;
                }
            }
            // A refused put leaves no token to read back.
            if (expected.code != 0)
                continue;
            for (unsigned mask : masks) {
                coderdrv::Module m;
                coderdrv::Queue q;
                q.put(expected.wire);
                coderdrv::State st(m.env, nullptr);
                coderdrv::Reader r(&st.s, q.q);
                // The reference reading, with the whole token in the queue at once. The results
                // below must match it however the input is cut.
                const coderdrv::GetResult one = r.token(mask);
                // The size of the first buffer, small enough to fill at once. Two bytes hold one
                // UTF-16 unit but not a surrogate pair, so the reader may have to stop without
                // delivering anything and go on in the larger buffer that follows.
                const size_t unit = mask == QX_CALLER_ESCAPED ? 16 : mask == QX_CALLER_UTF16 ? 2 : 4;
                for (int64_t chunk : {int64_t{4096}, int64_t{1}, int64_t{2}, int64_t{5}, int64_t{13}, int64_t{64}}) {
                    // The sizes 1 and 13 hide the waiting data, so the path that waits for single
                    // bytes is met as well as the one that reads through windows.
                    const Got got = real_get(expected.wire, mask, chunk, chunk == 1 || chunk == 13, {unit, 4096});
                    // Compared with the reference and not with 0, so the test claims only that
                    // both readers agree. The token behind must be intact in either case.
                    EXPECT_EQ(got.code, one.code) << "mask " << mask << " chunk " << chunk;
                    EXPECT_EQ(hex(got.text), hex(one.text)) << "mask " << mask << " chunk " << chunk;
                    EXPECT_EQ(got.next, B("ok")) << "mask " << mask << " chunk " << chunk;
                }
            }
        }
    }
}

TEST_F(TextDrivers, ExactTokensOfTheWriter)
{
    struct Case {
        const char *name;
        std::vector<int> peer;
        int type;
        std::vector<Piece> pieces;
        int64_t code;
        bytes wire;
    };
    // A size or count byte is 0x40 plus the number. For a\nb in UCS-2 the size is 0x49, 9 bytes:
    // C, the tilde, the count 0x43 and 3 characters of 2 bytes. Octal 376 is 254 or 0xFE and fits
    // one byte, whereas 0x0100 is 256 and does not, which gives code 48. The closing newline lies
    // outside the size.
    const Case cases[] = {
        {"the empty string", {kA}, 34, {whole("")}, 0, {0x22, 0x43, 'A', '~', 0x40, '\n'}},
        {"a-backslash-n-b to a UCS-2 peer", {kC}, 34, {whole("a\\nb")}, 0,
         {0x22, 0x49, 'C', '~', 0x43, 0, 'a', 0, 0x0A, 0, 'b', '\n'}},
        {"the same in three pieces", {kC}, 34, {announce(3, 4), text_piece("a\\"), text_piece("n"), text_piece("b")}, 0,
         {0x22, 0x49, 'C', '~', 0x43, 0, 'a', 0, 0x0A, 0, 'b', '\n'}},
        {"octal 254 to a bytes peer", {kB}, 34, {whole("\\376")}, 0, {0x22, 0x44, 'B', '~', 0x41, 0xFE, '\n'}},
        {"the real 1.5 in the old form", {}, 42, {whole("1.5")}, 0, cat({B("R3 1.5"), {'\n'}})},
        {"a character the peer cannot hold", {kB}, 34, {whole("\\:0100")}, 48, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Put got = real_put(c.peer, c.type, c.pieces, {4096});
        EXPECT_EQ(got.code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(hex(got.wire), hex(c.wire));
        }
        const Put expected = oracle_put(c.peer, c.type, c.pieces);
        EXPECT_EQ(got.code, expected.code);
        if (c.code == 0) {
            EXPECT_EQ(hex(got.wire), hex(expected.wire));
        }
    }
}

// A window that the output fills exactly, and a device whose next windows
// are shorter than 32 bytes: its bytes go through the writer's buffer.
TEST_F(TextDrivers, ShortWindowsAfterAFlush)
{
    const std::string t(100, 'w');
    const Put expected = oracle_put({kA}, 34, {whole(t)});
    ASSERT_EQ(expected.code, 0);
    // Header "105 A~" + "100 " is 10 bytes: the first window takes it whole.
    for (const std::vector<int64_t> &windows :
         {std::vector<int64_t>{10, 20}, std::vector<int64_t>{40, 20}, std::vector<int64_t>{110, 1}, std::vector<int64_t>{3, 31, 5}}) {
        // The lists change the window size within one token: with {3, 31, 5} the first window has
        // 3 bytes, the second 31 and each later one 5.
        const Put got = real_put({kA}, 34, {whole(t)}, windows);
        EXPECT_EQ(got.code, 0);
        EXPECT_EQ(hex(got.wire), hex(expected.wire));
    }
    // The same device windows again, this time with the link held open, so that the separate
    // writes can be looked at and not just their sum.
    ScriptedDevice &d = device();
    d.windows = {10, 20};
    link_record *link = on_device(d);
    ASSERT_TRUE(QXPutType(link, 34));
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, t.data(), t.data() + t.size(), -1,
                               QX_CALLER_ESCAPED),
              0);
    ASSERT_TRUE(QXFlush(link));
    // 100 letters cannot pass through a window of 10 bytes in one write. The assertion also guards
    // the access to writes[0] below.
    ASSERT_GE(d.fake.writes.size(), 2u);
    EXPECT_EQ(d.fake.writes[0].size(), 10u) << "the first window filled exactly";
    for (size_t i = 1; i < d.fake.writes.size(); ++i)
        EXPECT_LE(d.fake.writes[i].size(), 20u);
}

TEST_F(TextDrivers, AFailedConversionEndsTheToken)
{
    link_record *link = loopback(tokentest::with_formats("2"));
    ASSERT_TRUE(QXPutType(link, 34));
    // The letters a and b can be converted, but 0x0100 is above 255 and does not fit the one-byte
    // encoding this peer accepts. The failure thus comes in the middle of the text, after some of
    // it was taken.
    const std::string bad = "ab\\:0100";
    EXPECT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, bad.data(), bad.data() + bad.size(),
                               -1, QX_CALLER_ESCAPED),
              48);
    EXPECT_EQ(writer(link)->token.state, TOKEN_STATE) << "the token is ended";
    // The coder keeps its state in the same memory as the stream's token field, so the field is
    // viewed here as a cs_state to check that it was reset.
    const cs_state *cs = reinterpret_cast<const cs_state *>(&writer(link)->token);
    EXPECT_EQ(cs->step, &put_start) << "the next token starts afresh";
    EXPECT_EQ(cs->error_flag, 0);
    // What the failed token left in the queue is only measured. The comparison below starts behind
    // it, at before.size(), and so sees the new token alone. No error is cleared in between: the
    // next type must be accepted as things stand.
    const bytes before = unread(link);
    ASSERT_TRUE(QXPutType(link, 34));
    const std::string ok = "ok";
    EXPECT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, ok.data(), ok.data() + 2, -1,
                               QX_CALLER_ESCAPED),
              0);
    const bytes after = unread(link);
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(hex(bytes(after.begin() + static_cast<long>(before.size()), after.end())),
              hex({0x22, 0x45, 'B', '~', 0x42, 'o', 'k', '\n'}));
}

TEST_F(TextDrivers, ATypeWhileATextTokenIsOpen)
{
    link_record *link = loopback();
    ASSERT_TRUE(QXPutType(link, 34));
    const std::string first = "abc", second = "de";
    // Five characters in five bytes announced, three in the first piece:
    // the token stays open.
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 5, nullptr, CS_TEXTLESS_END(5), 0,
                               QX_CALLER_ESCAPED),
              0);
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, first.data(), first.data() + 3, 3,
                               QX_CALLER_ESCAPED),
              0);
    // While text is due, the token's state lies in the range kept for the coder. This is how the
    // other put functions can tell that they must refuse.
    EXPECT_GE(writer(link)->token.state, QXSTATE_CODER_FIRST);
    EXPECT_FALSE(QXPutType(link, 0x2B));
    EXPECT_EQ(QXError(link), 5);
    EXPECT_FALSE(QXPutRawSize(link, 1)) << "refused by the word";
    // Clearing the error does not drop the open token. The piece that follows still belongs to it:
    // 3 + 2 characters make up the 5 announced, and only then is a new type accepted.
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, second.data(), second.data() + 2,
                               2, QX_CALLER_ESCAPED),
              0);
    EXPECT_TRUE(QXPutType(link, 0x2B)) << "the token is complete now";

    // Characters without a type, and after a complete raw token.
    link_record *other = loopback();
    EXPECT_EQ(QXPutCharacters_(writer(other), other->device, other->queues.bottom, 0, first.data(), first.data() + 3,
                               3, QX_CALLER_ESCAPED),
              5);
    // A raw size of 0 leaves no data due, so the token is complete at once and the characters
    // after it are taken. With a size of 2, further down, two bytes are owed and the same call is
    // refused with 5.
    ASSERT_TRUE(QXPutType(other, 0x31) && QXPutRawSize(other, 0));
    EXPECT_EQ(QXPutCharacters_(writer(other), other->device, other->queues.bottom, 0, first.data(), first.data() + 3,
                               3, QX_CALLER_ESCAPED),
              0);
    ASSERT_TRUE(QXPutType(other, 0x31) && QXPutRawSize(other, 2));
    EXPECT_EQ(QXPutCharacters_(writer(other), other->device, other->queues.bottom, 0, first.data(), first.data() + 3,
                               3, QX_CALLER_ESCAPED),
              5) << "raw data pending";
}

// The same tokens read through input windows of every size, and byte by
// waited-for byte: the same text, the same result, the next token intact.
TEST_F(TextDrivers, GetThroughWindowsOfEverySize)
{
    const std::vector<unsigned> masks = {QX_CALLER_ESCAPED, QX_CALLER_UCS2, QX_CALLER_UTF8,
                                         QX_CALLER_UTF16,   QX_CALLER_UTF32, QX_CALLER_BYTES};
    const std::vector<std::string> texts = {"", "a\\nb", "\\:00E9t\\:20ACe\\:D83D\\:DE00", std::string(90, 'L') + "\\101"};
    // The first peer gets the form with an encoding letter, the second the old form, so the reader
    // is tried on both.
    for (const std::vector<int> &peer : {std::vector<int>{kA}, std::vector<int>{}}) {
        for (const std::string &t : texts) {
            const Put token = oracle_put(peer, 34, {whole(t)});
            if (token.code != 0)
                continue; // a pair in the old form: refused on put
            const bytes &wire = token.wire;
            for (unsigned mask : masks) {
                SCOPED_TRACE(t + " mask " + std::to_string(mask) + (peer.empty() ? " old form" : ""));
                const size_t unit = mask == QX_CALLER_ESCAPED ? 16 : mask == QX_CALLER_UTF16 ? 2 : 4;
                const Got one = real_get(wire, mask, 4096, false, {4096});
                EXPECT_EQ(one.code, 0);
                EXPECT_EQ(one.chosen, mask);
                EXPECT_EQ(one.next, B("ok"));
                // The stand-in reader agrees.
                coderdrv::Module m;
                coderdrv::Queue q;
                q.put(wire);
                coderdrv::State st(m.env, nullptr);
                coderdrv::Reader r(&st.s, q.q);
                const coderdrv::GetResult expected = r.token(mask);
                EXPECT_EQ(hex(one.text), hex(expected.text));
                EXPECT_EQ(one.byte_size, expected.byte_size);
                for (int64_t chunk = 1; chunk <= 80; ++chunk) {
                    // Odd sizes, 1 among them, hide the waiting data and even sizes show it, so
                    // both ways of taking input are swept.
                    const bool hide = chunk % 2 == 1;
                    // The second buffer is not a multiple of the unit. For UTF-16 it has 5 bytes,
                    // room for two units and one byte over, so the reader must stop short of the
                    // end without splitting a unit.
                    const Got got = real_get(wire, mask, chunk, hide, {unit, unit + 3, 4096});
                    EXPECT_EQ(got.code, 0) << "chunk " << chunk;
                    EXPECT_EQ(got.text, one.text) << "chunk " << chunk;
                    EXPECT_EQ(got.next, B("ok")) << "chunk " << chunk;
                }
            }
        }
    }
}

TEST_F(TextDrivers, EveryByteWaitedFor)
{
    // A device that never says data is waiting and gives one byte per read:
    // the reader waits for each byte and offers it alone, putting it back
    // when the caller's buffer is full.
    const Put token = oracle_put({kA}, 34, {whole("\\:00E9\\:00E8xyz")});
    ASSERT_EQ(token.code, 0);
    ScriptedDevice &d = device();
    const bytes &wire = token.wire;
    d.fake.input.assign(wire.begin(), wire.end());
    d.fake.read_chunk = 1;
    d.hide_waiting_data = true;
    link_record *link = on_device(d);
    ASSERT_EQ(QXGetNextRaw(link), 0x22);
    Got got;
    // Four bytes hold one UTF-32 character, so the buffer is full after each one and the reader
    // has to stop between characters. Five characters give the 20 bytes expected below.
    EXPECT_EQ(read_text(link, QX_CALLER_UTF32, {4}, got), 0);
    EXPECT_EQ(hex(got.text), hex({0xE9, 0, 0, 0, 0xE8, 0, 0, 0, 'x', 0, 0, 0, 'y', 0, 0, 0, 'z', 0, 0, 0}));
    // The count includes the read for the type byte. It would be higher if a byte put back were
    // fetched from the device again, or if the reader went on past the closing newline.
    EXPECT_EQ(d.fake.count(QXDEVICE_READ), static_cast<int64_t>(wire.size())) << "one read per byte";
}

TEST_F(TextDrivers, AQueueThatLendsNoWindow)
{
    // Every byte then comes through the slow path, one at a time.
    link_record *link = loopback();
    const std::string t = "lend\\:00E9";
    ASSERT_TRUE(QXPutType(link, 34));
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, t.data(), t.data() + t.size(), -1,
                               QX_CALLER_ESCAPED),
              0);
    // The token must be in the queue before borrowing is switched off, because the reader below
    // takes it from there.
    qxs__flush_(link->device, link->queues.bottom);
    qxqk__top(&link->queues);
    qxqueue_disable_borrow(link->queues.bottom);
    ASSERT_EQ(QXGetNextRaw(link), 0x22);
    Got got;
    // After a first buffer of one byte the size stays at 2, just enough for the accented letter,
    // which is the two bytes C3 A9 in UTF-8.
    EXPECT_EQ(read_text(link, QX_CALLER_UTF8, {1, 2}, got), 0);
    EXPECT_EQ(hex(got.text), hex(cat({B("lend"), {0xC3, 0xA9}})));
    // Borrowing is switched on again before the test ends, so the queue is closed in the state it
    // was opened in.
    qxqueue_enable_borrow(link->queues.bottom);
}

TEST_F(TextDrivers, DamagedTokensFailAndTheNextOneReads)
{
    struct Case {
        const char *name;
        bytes wire;
        unsigned mask;
        int64_t code;
    };
    // In the first case the count 0x7F promises 63 characters but the size 0x46 leaves 3 bytes for
    // them. In the second the count is 4, and the 7 bytes hold only L, i and a line continuation.
    // The long escape is 3 + 42 = 45 bytes for a single character. The size 0x40 is an empty
    // payload without even an encoding letter.
    const Case cases[] = {
        // A payload that ends while characters are due is malformed text,
        // also when its last bytes are a line continuation that a read cuts;
        // a header that cannot be read is inconsistent data (2).
        {"a count above the payload", {0x22, 0x46, 'A', '~', 0x7F, 'a', 'b', 'c', '\n'}, QX_CALLER_UTF8, 49},
        {"a count above a payload ending in a line continuation",
         {0x23, 0x47, 'A', '~', 0x44, 'L', 'i', '\\', '\n', '\n'}, QX_CALLER_ESCAPED, 49},
        {"a bad letter", {0x22, 0x45, 'H', '~', 0x42, 'a', 'b', '\n'}, QX_CALLER_ESCAPED, 2},
        {"letter 0x40", {0x22, 0x45, 0x40, '~', 0x42, 'a', 'b', '\n'}, QX_CALLER_ESCAPED, 2},
        {"a lone blank as the count", {0x22, 0x45, 'A', '~', ' ', 'a', 'b', '\n'}, QX_CALLER_ESCAPED, 2},
        {"no acceptable caller encoding", {0x22, 0x45, 'A', '~', 0x42, 'a', 'b', '\n'}, 0x80, -1},
        {"a partial escape longer than the area",
         cat({{0x22}, B("45 A~"), {0x41}, B("\\[" + std::string(40, 'N')), {'\n'}}), QX_CALLER_UTF16, 49},
        {"an empty payload", {0x22, 0x40, '\n'}, QX_CALLER_ESCAPED, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A damaged token must give the same code whether it arrives whole, in threes or one
        // waited-for byte at a time, and the reader must still find its end.
        for (int64_t chunk : {int64_t{4096}, int64_t{1}, int64_t{3}}) {
            const Got got = real_get(c.wire, c.mask, chunk, chunk == 1, {64});
            EXPECT_EQ(got.code, c.code) << "chunk " << chunk;
            EXPECT_EQ(got.next_code, 0) << "chunk " << chunk;
            EXPECT_EQ(got.next, B("ok")) << "chunk " << chunk;
        }
    }
}

TEST_F(TextDrivers, PassingOverAConversionInProgress)
{
    link_record *link = loopback();
    // 301 characters, far more than the 20-byte buffers below can take, so each conversion is
    // surely still under way when the test moves on.
    const std::string t = std::string(300, 'p') + "\\:00E9";
    ASSERT_TRUE(QXPutType(link, 34));
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, t.data(), t.data() + t.size(), -1,
                               QX_CALLER_ESCAPED),
              0);
    // Types with a raw size of 0 act as markers: 0x31 follows the first text, 0x32 is the
    // function's argument and 0x33 comes after the whole function.
    ASSERT_TRUE(QXPutType(link, 0x31) && QXPutRawSize(link, 0));
    ASSERT_TRUE(QXPutComposite(link, 1));
    ASSERT_TRUE(QXPutType(link, 34));
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, t.data(), t.data() + t.size(), -1,
                               QX_CALLER_ESCAPED),
              0);
    ASSERT_TRUE(QXPutType(link, 0x32) && QXPutRawSize(link, 0));
    ASSERT_TRUE(QXPutType(link, 0x33) && QXPutRawSize(link, 0));

    // Ten characters of the first, as UTF-16 (staged), then the next type.
    ASSERT_EQ(QXGetNextRaw(link), 0x22);
    unsigned char buffer[20];
    unsigned char *cursor = buffer;
    int64_t left = 0;
    unsigned mask = QX_CALLER_UTF16;
    ASSERT_EQ(QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor, buffer + 20, &mask, '?'), 0);
    EXPECT_GT(left, 0);
    // Asking for the next type drops the rest of the text, both what is staged and what is still
    // in the queue. A byte left over would be taken for a type here.
    EXPECT_EQ(QXGetNextRaw(link), 0x31);

    // The head of a function being converted: the packet is passed over.
    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    ASSERT_EQ(QXGetNextRaw(link), 0x22);
    cursor = buffer;
    mask = QX_CALLER_ESCAPED;
    ASSERT_EQ(QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor, buffer + 20, &mask, '?'), 0);
    EXPECT_GE(reader(link)->token.state, QXRSTATE_CONVERTING);
    // The packet is the whole function, so skipping the rest of its head is not enough: 0x32 has
    // to go too, and the next type must be 0x33.
    EXPECT_TRUE(QXNewPacket(link));
    EXPECT_EQ(QXGetNextRaw(link), 0x33) << "the head and its one argument passed over";
}

TEST_F(TextDrivers, CharactersOutOfSequence)
{
    link_record *link = loopback();
    // A function without arguments (0x40) whose head is the text "ab", followed by a type 0xF6
    // with eight data bytes. The calls below try to read characters at each stage where no text is
    // due.
    tokentest::TokenTest::feed(link, {0x46, 0x40, 0x22, 0x45, 'A', '~', 0x42, 'a', 'b', '\n', 0xF6, 1, 2, 3, 4, 5, 6,
                                      7, 8, '\n'});
    read_stream *r = reader(link);
    unsigned char buffer[8];
    unsigned char *cursor = buffer;
    int64_t left = -1;
    unsigned mask = QX_CALLER_ESCAPED;
    EXPECT_EQ(QXGetCharacters_(r, link->device, &link->queues, &left, &cursor, buffer + 8, &mask, '?'), 3)
        << "between tokens";
    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    EXPECT_EQ(QXGetCharacters_(r, link->device, &link->queues, &left, &cursor, buffer + 8, &mask, '?'), 3)
        << "a function";
    // left began as -1. A refused call sets it to 0, so a caller does not see an old number as
    // text still to come.
    EXPECT_EQ(left, 0);
    ASSERT_EQ(QXGetNextRaw(link), 0x22);
    int n = 0;
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    unsigned char raw[8];
    // The size is 5 bytes (A, the tilde, the count and two letters), so a buffer of 8 takes the
    // payload in one call and nothing is left for the coder.
    ASSERT_TRUE(QXGetRawData(link, raw, 8, &n));
    EXPECT_EQ(QXGetCharacters_(r, link->device, &link->queues, &left, &cursor, buffer + 8, &mask, '?'), 3)
        << "its data already read raw";
    EXPECT_EQ(QXGetNextRaw(link), 0xF6) << "and nothing of the next token was taken";
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    EXPECT_EQ(QXGetCharacters_(r, link->device, &link->queues, &left, &cursor, buffer + 8, &mask, '?'), 3)
        << "a machine number whose size is read";
    EXPECT_EQ(QXGetCharacters_(nullptr, link->device, &link->queues, &left, &cursor, buffer + 8, &mask, '?'), 999);

    // A complete text token answers 0 with nothing left.
    link_record *other = loopback();
    tokentest::TokenTest::feed(other, {0x22, 0x45, 'A', '~', 0x42, 'a', 'b', '\n'});
    ASSERT_EQ(QXGetNextRaw(other), 0x22);
    Got got;
    ASSERT_EQ(read_text(other, QX_CALLER_BYTES, {64}, got), 0);
    EXPECT_EQ(got.text, B("ab"));
    // The buffer is offered once more after the token has ended. The call is no error, and the
    // cursor must not move.
    cursor = buffer;
    EXPECT_EQ(QXGetCharacters_(reader(other), other->device, &other->queues, &left, &cursor, buffer + 8, &mask, '?'), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(cursor, buffer);
}

TEST_F(TextDrivers, OldStringsAsEscapedText)
{
    // "a", the code 0x3B1, the code 0 and "b".
    const unsigned char old[] = {'a', 0xFB, 0x03, 0xB1, 0xFF, 'b', 0};
    char forms[32];
    char *at = forms;
    // Builds the expected text from the codes the old string stands for: FB 03 B1 is the 16-bit
    // code 0x3B1, and FF stands for the code 0, since a plain zero byte ends the string.
    for (uint64_t code : {uint64_t{'a'}, uint64_t{0x3B1}, uint64_t{0}, uint64_t{'b'}})
        QXConvertCharacter(code, &at);
    const bytes text(forms, at);
    // The compact form gives the length in one byte, 0x40 plus the size, which the short text here
    // fits. Otherwise it is written in decimal digits with a blank after it.
    for (int compact : {1, 0}) {
        // The old type 0x53 must come out as 0x22 and 0x59 as 0x23.
        for (int64_t type : {int64_t{0x53}, int64_t{0x59}}) {
            link_record *link = loopback();
            ASSERT_EQ(put_old_data_new_way(link->device, link->queues.bottom, type, old, compact), 0);
            const bytes length = compact ? bytes{static_cast<uint8_t>(0x40 + text.size())}
                                         : B(std::to_string(text.size()) + " ");
            EXPECT_EQ(hex(unread(link)), hex(cat({{static_cast<uint8_t>(type == 0x53 ? 0x22 : 0x23)}, length, text})));
        }
    }
    // Long enough to go out in several batches.
    std::vector<unsigned char> many;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        many.insert(many.end(), {0xFB, 0x20, 0xAC, 'x'});
        char one[16];
        char *p = one;
        QXConvertCharacter(0x20AC, &p);
        expected += std::string(one, p) + "x";
    }
    many.push_back(0);
    link_record *link = loopback();
    // The device is null here, so even the long text has to go out by way of the queue alone.
    ASSERT_EQ(put_old_data_new_way(nullptr, link->queues.bottom, 0x53, many.data(), 0), 0);
    EXPECT_EQ(unread(link), cat({{0x22}, B(std::to_string(expected.size()) + " " + expected)}));
    EXPECT_EQ(put_old_data_new_way(nullptr, link->queues.bottom, 0x53, nullptr, 0), 999);
}

// ---- The coder at start-up ----------------------------------------------------------

std::string formats_of(link_record *link)
{
    char buffer[512];
    // An expectation and not an assertion, because ASSERT macros return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_EQ(QXFeatureString(link, buffer, sizeof buffer), 0);
    const std::string s = buffer;
    const size_t at = s.find("-formats ");
    const size_t end = s.find(" -decoders");
    // The list lies between the two option names; 9 is the length of "-formats " with its blank.
    // If either name is missing, the whole string is returned, and the failed comparison then
    // shows what was there.
    return at == std::string::npos || end == std::string::npos ? s : s.substr(at + 9, end - at - 9);
}

TEST(CoderStartUp, RequestedSetsAppearInTheFeatureString)
{
    struct Case {
        std::vector<int64_t> request; // public numbers; empty: no request
        std::string formats;
    };
    // The public numbers are not the format numbers: 5 appears as 4 and 4 as 7, while 7 adds
    // nothing, so {4, 7} gives just "7" and {7} alone an empty list, shown as two quotes. No
    // request at all gives the full list.
    const Case cases[] = {
        {{}, "1,2,3,4,5,6,7"},
        {{1}, "1"},
        {{1, 5}, "1,4"},
        {{4, 7}, "7"},
        {{2, 3, 6, 8}, "2,3,5,6"},
        {{7}, "''"}, // an empty list
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.formats);
        QXParameters p;
        ASSERT_EQ(QXNewParameters(&p, 21, 16), 21u);
        QXSetDeviceParameter(&p, "");
        for (int64_t n : c.request)
            ASSERT_EQ(QXSetEncodingParameter(&p, n), 0);
        environment_record *env = QXBegin(&p);
        ASSERT_NE(env, nullptr);
        EXPECT_STREQ(env->text_id, "Feb 23 2011, 18:22:53");
        EXPECT_NE(env->features.char_env, nullptr);
        EXPECT_EQ(env->features.char_state, &cs__factory);
        int64_t error = -1;
        link_record *link = QXLoopbackOpen(env, &error);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(formats_of(link), c.formats);
        if (c.formats == "''") {
            // Every text goes in the old form.
            ASSERT_TRUE(QXPutType(link, 34));
            const std::string t = "ab";
            ASSERT_EQ(QXPutCharacters_(link->write_stream, link->device, link->queues.bottom, 0, t.data(), t.data() + 2,
                                       -1, QX_CALLER_ESCAPED),
                      0);
            // The loopback link reads its own output. The letter S, and not 0x22, shows that the
            // text went out in the old form.
            ASSERT_EQ(QXGetNextRaw(link), 'S');
        }
        QXClose(link);
        QXEnd(env);
        // The caller's record keeps its request as it gave it.
        if (!c.request.empty()) {
            // The record marks public numbers as bits: for {4, 7} bit 4 is still set, although the
            // feature string says 7. It is looked at after QXEnd, as it belongs to the caller and
            // outlives the environment.
            EXPECT_NE(qxparameters_record(&p)->encodings[0] & (uint64_t{1} << c.request[0]), 0u);
        }
    }
}

// An allocator that records what it hands out and fails at one call. The
// environment's watch thread allocates through it too.
struct Recorder {
    // The allocator is passed as two plain functions with no argument for state, so the state is
    // static and shared by the tests. The lock covers the list and the call count; live is atomic
    // because release does not take the lock.
    static inline std::mutex lock;
    // One entry for each call in order, null for one that failed, so the size of the list is also
    // the number of calls.
    static inline std::vector<void *> handed;
    // Counted from 1; 0 lets every call through.
    static inline int64_t fail_at = 0;
    static inline std::atomic<int64_t> live{0};
    static void *allocate(uint64_t size)
    {
        std::lock_guard<std::mutex> guard(lock);
        // The entry is added before the test for failure, so that the refused call is counted too
        // and the comparison sees its own number.
        handed.push_back(nullptr);
        if (fail_at != 0 && static_cast<int64_t>(handed.size()) == fail_at)
            return nullptr;
        // malloc may answer null for a size of 0. Asking for at least 1 byte means that null
        // always stands for a failure.
        void *p = std::malloc(size ? size : 1);
        handed.back() = p;
        if (p)
            ++live;
        return p;
    }
    static void release(void *p)
    {
        if (p)
            --live;
        std::free(p);
    }
};

TEST(CoderStartUp, NoMemoryForTheCoderUnwinds)
{
    // Find the allocation that gives the coder its module record.
    QXParameters p;
    ASSERT_EQ(QXNewParameters(&p, 21, 16), 21u);
    QXSetDeviceParameter(&p, "");
    QXSetAllocParameter(&p, Recorder::allocate, Recorder::release);
    Recorder::handed.clear();
    Recorder::live = 0;
    environment_record *env = QXBegin(&p);
    ASSERT_NE(env, nullptr);
    const auto at = std::find(Recorder::handed.begin(), Recorder::handed.end(), static_cast<void *>(env->features.char_env));
    ASSERT_NE(at, Recorder::handed.end());
    // Turns the position, counted from 0, into a call number counted from 1, as fail_at needs it:
    // the entry at position 4 came from call 5.
    const int64_t index = at - Recorder::handed.begin() + 1;
    QXEnd(env);
    EXPECT_EQ(Recorder::live, 0);

    QXParameters again;
    ASSERT_EQ(QXNewParameters(&again, 21, 16), 21u);
    QXSetDeviceParameter(&again, "");
    QXSetAllocParameter(&again, Recorder::allocate, Recorder::release);
    // The call number found above holds only for a start with the same parameters and a list that
    // is empty again, so both are set up afresh before the second QXBegin.
    Recorder::handed.clear();
    Recorder::fail_at = index;
    EXPECT_EQ(QXBegin(&again), nullptr);
    // Reset as soon as the start has failed; being static, the value would otherwise reach later
    // allocations as well.
    Recorder::fail_at = 0;
    EXPECT_EQ(QXErrorParameter(&again), 8);
    EXPECT_EQ(Recorder::live, 0) << "everything made before the coder is undone";
    EXPECT_EQ(qxenv_live_count(), 0);
}

} // namespace
