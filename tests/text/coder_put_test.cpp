// Putting escaped text: the wire bytes for every wire encoding the peer may
// allow, the old form, announcements, pieces, windows and refusals.
#include "tests/text/coder_driver.h"

#include "text/escaped.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace coderdrv;

namespace {

struct Piece {
    int64_t still = 0;
    bool has_text = true;
    std::string text;    // the text, or (no text) nothing
    int64_t length = 0;  // announced byte length of a piece without text
    int64_t chars = 0;
};

Piece text_piece(std::string t, int64_t still = 0, int64_t chars = 0)
{
    Piece p;
    p.still = still;
    p.text = std::move(t);
    p.chars = chars;
    return p;
}

Piece announce(int64_t chars, int64_t length)
{
    Piece p;
    p.still = chars;
    p.has_text = false;
    p.length = length;
    return p;
}

struct Put {
    int code = 0;
    bytes wire;
};

Put put(const Set &peer, int type, const std::vector<Piece> &pieces, Script windows = {},
        bool substitute = true, unsigned bit = QX_CALLER_ESCAPED)
{
    Module m;
    Queue q;
    Put out;
    {
        State st(m.env, &peer);
        Writer w(&st.s, q.q, std::move(windows), substitute);
        out.code = w.begin(type);
        for (const Piece &p : pieces) {
            if (out.code)
                break;
            out.code = p.has_text
                           ? w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()), p.chars, bit)
                           : w.piece(p.still, nullptr, p.length, 0, bit);
        }
    }
    out.wire = q.contents();
    return out;
}

// A whole escaped text whose count the coder finds itself.
Put put_whole(const Set &peer, const std::string &t, int type = 34, Script windows = {})
{
    return put(peer, type, {text_piece(t, 0, -1)}, std::move(windows));
}

using testsupport::cat;
using testsupport::hex;

const int kA = QX_TE_ESCAPED, kB = QX_TE_BYTES, kC = QX_TE_UCS2, kD = QX_TE_UTF8, kE = QX_TE_UTF16,
          kF = QX_TE_UTF32, kG = QX_TE_OLDSTRING;

} // namespace

// One table: an escaped text, the set the peer accepts, and the exact token
// or the link error.
TEST(CoderPut, EscapedTextInEveryWireEncoding)
{
    struct Case {
        const char *name;
        std::string text;
        Set peer;
        int code;
        bytes wire;
    };
    const std::string e_acute = "a\\:00E9";
    const std::string pair = "\\:D83D\\:DE00";
    const std::string named = "\\[Alpha]";
    const Case cases[] = {
        {"empty string", "", {kA}, 0, {0x22, 0x43, 'A', '~', 0x40, '\n'}},
        {"a-backslash-n-b to UCS-2", "a\\nb", {kC}, 0,
         {0x22, 0x49, 'C', '~', 0x43, 0, 'a', 0, 0x0A, 0, 'b', '\n'}},
        {"octal 254 to bytes", "\\376", {kB}, 0, {0x22, 0x44, 'B', '~', 0x41, 0xFE, '\n'}},
        {"octal 255 to bytes", "\\377", {kB}, 48, {}},
        {"as it stands", e_acute, {kA, kC}, 0, cat({{0x22, 0x4A, 'A', '~', 0x42}, B(e_acute), {'\n'}})},
        {"UCS-2 first after escaped", e_acute, {kC, kD, kE}, 0,
         {0x22, 0x47, 'C', '~', 0x42, 0, 'a', 0, 0xE9, '\n'}},
        {"UTF-8", e_acute, {kD, kE, kF, kB}, 0, {0x22, 0x46, 'D', '~', 0x42, 'a', 0xC3, 0xA9, '\n'}},
        {"UTF-16", e_acute, {kE, kF}, 0, {0x22, 0x47, 'E', '~', 0x42, 'a', 0, 0xE9, 0, '\n'}},
        {"UTF-32", e_acute, {kF, kB}, 0,
         {0x22, 0x4B, 'F', '~', 0x42, 'a', 0, 0, 0, 0xE9, 0, 0, 0, '\n'}},
        {"bytes", e_acute, {kB, kG}, 0, {0x22, 0x45, 'B', '~', 0x42, 'a', 0xE9, '\n'}},
        {"old form when nothing new is allowed", e_acute, {}, 0, {'S', '2', ' ', 'a', 0xE9, '\n'}},
        {"old form needs no bit", "hello", {kG}, 0, cat({B("S5 hello"), {'\n'}})},
        {"named to UCS-2", named, {kC}, 0, {0x22, 0x45, 'C', '~', 0x41, 0xFF, 0xFD, '\n'}},
        {"named to UTF-8", named, {kD}, 0, {0x22, 0x46, 'D', '~', 0x41, 0xEF, 0xBF, 0xBD, '\n'}},
        {"named to UTF-16", named, {kE}, 0, {0x22, 0x45, 'E', '~', 0x41, 0xFD, 0xFF, '\n'}},
        {"named to UTF-32", named, {kF}, 0, {0x22, 0x47, 'F', '~', 0x41, 0xFD, 0xFF, 0, 0, '\n'}},
        {"named to bytes", named, {kB}, 48, {}},
        {"named to old form", named, {}, 0, {'S', '3', ' ', 0xFB, 0xFF, 0xFD, '\n'}},
        {"named as it stands", named, {kA}, 0, cat({{0x22, 0x4B, 'A', '~', 0x41}, B(named), {'\n'}})},
        {"pair as it stands counts two", pair, {kA}, 0, cat({{0x22, 0x4F, 'A', '~', 0x42}, B(pair), {'\n'}})},
        {"pair to UCS-2: two units", pair, {kC}, 0, {0x22, 0x47, 'C', '~', 0x42, 0xD8, 0x3D, 0xDE, 0x00, '\n'}},
        {"pair to UTF-8: one code point", pair, {kD}, 0,
         {0x22, 0x47, 'D', '~', 0x41, 0xF0, 0x9F, 0x98, 0x80, '\n'}},
        {"pair to UTF-16: one code point", pair, {kE}, 0,
         {0x22, 0x47, 'E', '~', 0x41, 0x3D, 0xD8, 0x00, 0xDE, '\n'}},
        {"pair to UTF-32: one code point", pair, {kF}, 0,
         {0x22, 0x47, 'F', '~', 0x41, 0x00, 0xF6, 0x01, 0x00, '\n'}},
        {"pair to bytes", pair, {kB}, 48, {}},
        {"pair to old form", pair, {}, 48, {}},
        {"lone lead to UTF-8", "\\:D800", {kD}, -1, {}},
        {"lone lead to UTF-16", "\\:D800x", {kE}, -1, {}},
        {"lone lead to UCS-2", "\\:D800", {kC}, 0, {0x22, 0x45, 'C', '~', 0x41, 0xD8, 0x00, '\n'}},
        {"code above 0xFFFF in one escape to UCS-2", "\\x1F600 ", {kC}, 48, {}},
        {"code above 0x10FFFF to UTF-32 passes", "\\x110000 ", {kF}, 0,
         {0x22, 0x4B, 'F', '~', 0x42, 0x00, 0x00, 0x11, 0x00, ' ', 0, 0, 0, '\n'}},
        {"code above 0x10FFFF to UTF-8", "\\x110000 ", {kD}, -1, {}},
        {"hex escape cut by the end", "\\x41", {kD}, 48, {}},
        {"invalid escape", "ab\\qc", {kA}, 48, {}},
        {"escape cut at the end", "ab\\:00", {kC}, 48, {}},
        {"backslash at the end", "ab\\", {kA}, 48, {}},
        {"line continuation is no character", "a\\\nb", {kC}, 0,
         {0x22, 0x47, 'C', '~', 0x42, 0, 'a', 0, 'b', '\n'}},
    };
    for (const Case &c : cases) {
        const Put p = put_whole(c.peer, c.text);
        EXPECT_EQ(p.code, c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(hex(p.wire), hex(c.wire)) << c.name;
        }
    }
}

TEST(CoderPut, TokenTypesAndLengths)
{
    // The real "1.5" with a blank behind it: the old form stops at the blank.
    EXPECT_EQ(hex(put_whole({}, "1.5 ", 42).wire), hex(cat({B("R3 1.5"), {'\n'}})));
    EXPECT_EQ(hex(put_whole({}, "x", 35).wire), hex(cat({B("Y1 x"), {'\n'}})));
    EXPECT_EQ(hex(put_whole({}, "12", 43).wire), hex(cat({B("I2 12"), {'\n'}})));
    // A real cut at a control byte; the old form's length is always decimal.
    EXPECT_EQ(hex(put_whole({}, "2.5\\001x", 42).wire), hex(cat({B("R3 2.5"), {'\n'}})));
    EXPECT_EQ(hex(put_whole({kA}, "1.5 ", 42).wire), hex(cat({{0x2A, 0x47, 'A', '~', 0x44}, B("1.5 "), {'\n'}})));

    // 64 characters to UCS-2: the count byte is a blank and L = 131.
    const std::string t64(64, 'q');
    const Put ucs2 = put_whole({kC}, t64);
    ASSERT_EQ(ucs2.code, 0);
    EXPECT_EQ(hex(bytes(ucs2.wire.begin(), ucs2.wire.begin() + 8)), hex(cat({{0x22}, B("131 C~ ")})));
    EXPECT_EQ(ucs2.wire.size(), 1 + 4 + 131 + 1u);
    // 64 characters as escaped text: decimal count and length.
    const Put ascii = put_whole({kA}, t64);
    EXPECT_EQ(hex(ascii.wire), hex(cat({{0x22}, B("69 A~64 "), B(t64), {'\n'}})));
    // UTF-32: L = 4n + 3.
    const Put utf32 = put_whole({kF}, t64);
    EXPECT_EQ(hex(bytes(utf32.wire.begin(), utf32.wire.begin() + 8)), hex(cat({{0x22}, B("259 F~ ")})));
    EXPECT_EQ(utf32.wire.size(), 1 + 4 + 259 + 1u);
}

TEST(CoderPut, AnnouncementsAndPieces)
{
    // The a-backslash-n-b text to a UCS-2 peer in three pieces.
    const bytes whole = put_whole({kC}, "a\\nb").wire;
    const Put three = put({kC}, 34, {text_piece("a", 2, 1), text_piece("\\", 0, 0), text_piece("nb", 0, 0)});
    EXPECT_EQ(three.code, 0);
    EXPECT_EQ(hex(three.wire), hex(whole));

    // A count announcement to a UCS-2 peer writes the header at once.
    {
        Module m;
        Queue q;
        Set peer{kC};
        State st(m.env, &peer);
        Writer w(&st.s, q.q);
        ASSERT_EQ(w.begin(34), 0);
        ASSERT_EQ(w.piece(3, nullptr, 4, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_EQ(hex(q.contents()), hex({0x22, 0x49, 'C', '~', 0x43}));
        // Another put type while the token is open is refused.
        EXPECT_EQ(w.begin(34), 5);
        ASSERT_EQ(w.piece(0, "a\\", 2, 0, QX_CALLER_ESCAPED), 0);
        ASSERT_EQ(w.piece(0, "nb", 2, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_EQ(hex(q.contents()), hex(whole));
        // Further pieces after the end do nothing.
        EXPECT_EQ(w.piece(0, "zz", 2, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_EQ(hex(q.contents()), hex(whole));
    }

    // Escaped text in pieces announces its total first.
    const Put counted = put({kA}, 34, {announce(3, 4), text_piece("a\\"), text_piece("nb")});
    EXPECT_EQ(counted.code, 0);
    EXPECT_EQ(hex(counted.wire), hex({0x22, 0x47, 'A', '~', 0x43, 'a', '\\', 'n', 'b', '\n'}));
    // The empty announcement ends the token at once.
    EXPECT_EQ(hex(put({kA}, 34, {announce(0, 0)}).wire), hex({0x22, 0x43, 'A', '~', 0x40, '\n'}));
    EXPECT_EQ(hex(put({kD}, 34, {announce(0, 0)}).wire), hex({0x22, 0x43, 'D', '~', 0x40, '\n'}));
    // Without an announcement the first piece fixes the payload: a second
    // piece would go past it.
    EXPECT_EQ(put({kA}, 34, {text_piece("ab", 2, 2), text_piece("cd")}).code, 6);
    EXPECT_EQ(put({kA}, 34, {announce(3, 4), text_piece("a\\nbc")}).code, 6);
    EXPECT_EQ(put({kA}, 34, {announce(3, 4), text_piece("a\\n"), text_piece("bc")}).code, 6);
}

TEST(CoderPut, TextOfUnannouncedCount)
{
    std::string text(94, 'x');
    text += "\\:00E9"; // 100 bytes, 95 characters
    ASSERT_EQ(text.size(), 100u);
    const std::vector<Piece> pieces = {announce(-1, 100), text_piece(text.substr(0, 30)),
                                       text_piece(text.substr(30, 30)), text_piece(text.substr(60))};
    const Put ascii = put({kA}, 34, pieces);
    EXPECT_EQ(ascii.code, 0);
    EXPECT_EQ(hex(ascii.wire), hex(cat({{0x22}, B("105 A~95 "), B(text), {'\n'}})));

    // Nothing is written before the last piece.
    {
        Module m;
        Queue q;
        Set peer{kA};
        State st(m.env, &peer);
        Writer w(&st.s, q.q);
        w.begin(34);
        EXPECT_EQ(w.piece(-1, nullptr, 100, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_EQ(w.piece(0, text.data(), 30, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_EQ(w.piece(0, text.data() + 30, 30, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_TRUE(q.contents().empty());
        EXPECT_EQ(w.piece(0, text.data() + 60, 40, 0, QX_CALLER_ESCAPED), 0);
        EXPECT_EQ(hex(q.contents()), hex(ascii.wire));
    }

    // The nested put chooses among the peer's encodings like any other.
    const Put ucs2 = put({kC}, 34, pieces);
    EXPECT_EQ(ucs2.code, 0);
    ASSERT_EQ(ucs2.wire.size(), 1 + 4 + 193 + 1u);
    EXPECT_EQ(hex(bytes(ucs2.wire.begin(), ucs2.wire.begin() + 8)), hex(cat({{0x22}, B("193 C~ ")})));
    EXPECT_EQ(hex(bytes(ucs2.wire.end() - 5, ucs2.wire.end())), hex({0, 'x', 0, 0xE9, '\n'}));
    EXPECT_EQ(hex(put({}, 34, {announce(-1, 3), text_piece("abc")}).wire), hex(cat({B("S3 abc"), {'\n'}})));

    // Refusals: more than announced, an invalid escape, a character the
    // wire cannot hold, an empty text.
    EXPECT_EQ(put({kA}, 34, {announce(-1, 4), text_piece("abc"), text_piece("de")}).code, 6);
    EXPECT_EQ(put({kA}, 34, {announce(-1, 3), text_piece("a\\q")}).code, 48);
    EXPECT_EQ(put({kA}, 34, {announce(-1, 3), text_piece("a\\:")}).code, 48);
    EXPECT_EQ(put({kB}, 34, {announce(-1, 4), text_piece("\\377")}).code, 48);
    EXPECT_EQ(hex(put({kA}, 34, {announce(-1, 0)}).wire), hex({0x22, 0x43, 'A', '~', 0x40, '\n'}));
}

TEST(CoderPut, RefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char *name;
        std::vector<Piece> pieces;
        unsigned bit;
        int code;
    };
    const int64_t big = 10000000000000000LL;
    const Case cases[] = {
        {"count of 10^16", {announce(big, 5)}, QX_CALLER_ESCAPED, 5},
        {"length of 10^16", {announce(3, big)}, QX_CALLER_ESCAPED, 5},
        {"negative length", {announce(3, -1)}, QX_CALLER_ESCAPED, 5},
        {"unannounced count of 10^16 bytes", {announce(-1, big)}, QX_CALLER_ESCAPED, 5},
        {"no caller encoding", {text_piece("a", 0, 1)}, 0x80, -1},
        {"two caller bits", {text_piece("a", 0, 1)}, 0x06, -1},
        {"UTF-8 to a bytes peer", {text_piece("a", 0, 1)}, QX_CALLER_UTF8, 48},
    };
    for (const Case &c : cases) {
        const Put p = put({kA, kB}, 34, c.pieces, {}, true, c.bit);
        EXPECT_EQ(p.code, c.code) << c.name;
        EXPECT_TRUE(p.wire.empty()) << c.name;
    }
    // The same count just below the bound is taken.
    EXPECT_EQ(put({kC}, 34, {announce(9999999999999999LL, 0)}).code, 0);
}

TEST(CoderPut, AFailedPutResetsForTheNextToken)
{
    Module m;
    Queue q;
    Set peer{kB};
    State st(m.env, &peer);
    Writer w(&st.s, q.q);
    EXPECT_EQ(w.text(34, "ok\\377"), 48);
    EXPECT_EQ(st.s.state, 0);
    EXPECT_EQ(st.s.step, &put_start);
    EXPECT_EQ(w.text(34, "ok"), 0);
    EXPECT_EQ(hex(q.contents()), hex({0x22, 0x45, 'B', '~', 0x42, 'o', 'k', '\n'}));
}

// The same tokens through output windows of every size, with and without
// the writer's 32-byte buffer, and with pieces cut at every byte.
TEST(CoderPut, WindowsAndPiecesDoNotChangeTheBytes)
{
    std::string long_text;
    for (int i = 0; i < 30; ++i)
        long_text += "ab\\:00E9\\n\\:D83D\\:DE00\\[Alpha]\\101";
    const std::vector<std::string> texts = {"", "a\\nb", "\\:D83D\\:DE00x", "x\\[Name]y", long_text,
                                            std::string(70, 'z')};
    const std::vector<Set> peers = {{kA}, {kC}, {kD}, {kE}, {kF}, {}};
    for (const Set &peer : peers) {
        for (const std::string &t : texts) {
            // A text the peer's encoding cannot hold fails alike in every case.
            const Put one = put_whole(peer, t);
            for (size_t w = 1; w <= 80; ++w) {
                const Put sub = put_whole(peer, t, 34, Script{{w}});
                EXPECT_EQ(sub.code, one.code);
                EXPECT_EQ(sub.wire, one.wire) << "window " << w << " " << t;
                if (w >= 2) {
                    const Put raw = put(peer, 34, {text_piece(t, 0, -1)}, Script{{w}}, false);
                    EXPECT_EQ(raw.wire, one.wire) << "raw window " << w << " " << t;
                }
            }
            if (t.size() > 80)
                continue;
            // The character count as QXCharOffset gives it.
            const char *q = t.data();
            const int64_t n = INT64_MAX - QXCharOffset(&q, t.data() + t.size(), INT64_MAX, 0);
            for (size_t i = 0; i <= t.size(); ++i) {
                const Put two = put(peer, 34, {announce(n, static_cast<int64_t>(t.size())),
                                                text_piece(t.substr(0, i)), text_piece(t.substr(i))});
                EXPECT_EQ(two.code, one.code);
                EXPECT_EQ(two.wire, one.wire) << "cut at " << i << " " << t;
                const Put unknown = put(peer, 34, {announce(-1, static_cast<int64_t>(t.size())),
                                                    text_piece(t.substr(0, i)), text_piece(t.substr(i))},
                                        Script{{1 + i % 7}});
                EXPECT_EQ(unknown.code, one.code);
                EXPECT_EQ(unknown.wire, one.wire) << "unknown count, cut at " << i << " " << t;
                for (size_t j = i; j <= t.size() && t.size() <= 20; ++j) {
                    const Put three = put(peer, 34,
                                          {announce(n, static_cast<int64_t>(t.size())), text_piece(t.substr(0, i)),
                                           text_piece(t.substr(i, j - i)), text_piece(t.substr(j))},
                                          Script{{3, 1, 40}});
                    EXPECT_EQ(three.wire, one.wire) << "cut at " << i << " and " << j << " " << t;
                }
            }
        }
    }
}

TEST(CoderPut, ACharacterCutLongerThanTheAreaGivesTheWireOfTheWholeText)
{
    // A long name, an x escape of many digits and a run of line
    // continuations cut by a piece end are held squeezed to what decides
    // their code: the wire is that of the text in one piece.
    std::string continuations;
    for (int i = 0; i < 20; ++i)
        continuations += "\\\n";
    const std::string texts[] = {
        "a\\[" + std::string(40, 'N') + "]b",
        "a\\x" + std::string(40, '0') + "41q",
        "a" + continuations + "cb",
    };
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        const Put whole = put_whole({kC}, t);
        ASSERT_EQ(whole.code, 0);
        for (size_t at : {size_t{5}, size_t{30}, t.size() - 2}) {
            const Put cut = put({kC}, 34, {announce(3, static_cast<int64_t>(t.size())), text_piece(t.substr(0, at)),
                                           text_piece(t.substr(at))});
            EXPECT_EQ(cut.code, 0) << "cut at " << at;
            EXPECT_EQ(cut.wire, whole.wire) << "cut at " << at;
        }
    }
}

// The "A" header in front of escaped text gathered in a block list (the
// piecewise converters of bytes and UCS-2 text build such lists).
TEST(CoderPut, FullAsciiHeaderInFrontOfABlockList)
{
    struct Case {
        std::vector<std::pair<std::string, int64_t>> blocks; // text, characters
        bytes wire;
    } cases[] = {
        {{{"ab", 2}, {"\\:00E9", 1}}, cat({{0x22, 0x4B, 'A', '~', 0x43}, B("ab\\:00E9")})},
        {{}, {0x22, 0x43, 'A', '~', 0x40}},
        {{{std::string(40, 'x'), 40}, {std::string(30, 'y'), 30}},
         cat({{0x22}, B("75 A~70 "), B(std::string(40, 'x') + std::string(30, 'y'))})},
    };
    for (const Case &c : cases) {
        for (size_t w : {1u, 4u, 100u}) {
            Module m;
            Set peer{kA};
            State st(m.env, &peer);
            st.s.token_type = 34;
            st.s.marker = '~';
            st.s.state = 1;
            ASSERT_NE(put_block(m.env, &st.s.pending.blocks, &st.s.tail, 56, 0), nullptr);
            st.s.pending_kind = CS_PENDING_BLOCKS;
            for (const auto &[text, chars] : c.blocks) {
                auto *data = static_cast<unsigned char *>(
                    put_block(m.env, &st.s.pending.blocks, &st.s.tail, static_cast<int64_t>(text.size()), chars));
                std::memcpy(data, text.data(), text.size());
            }
            bytes out;
            int64_t r = 2;
            for (int round = 0; r == 2 && round < 1000; ++round) {
                std::vector<unsigned char> window(w);
                unsigned char *p = window.data();
                r = full_ascii_header(&st.s, nullptr, nullptr, &p, window.data() + w);
                out.insert(out.end(), window.data(), p);
            }
            EXPECT_EQ(r, 1);
            EXPECT_EQ(hex(out), hex(c.wire)) << "window " << w;
            EXPECT_EQ(st.s.bytes_left, 0);
            EXPECT_EQ(st.s.pending.blocks, nullptr);
            EXPECT_EQ(st.s.step, &put_start);
        }
    }
}
