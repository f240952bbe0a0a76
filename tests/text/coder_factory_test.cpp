// The factory: a duplicate taken at any resume point continues exactly as
// the original, reset and destroy release what the state holds, a failed
// copy leaves the copy owning nothing, and nothing leaks.
#include "tests/text/coder_driver.h"
#include "tests/text/step_driver.h"

#include "text/coder_internal.h"
#include "text/escaped.h"
#include "text/utfcounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace coderdrv;
using testsupport::alloc_stats;
using testsupport::reset_alloc;

namespace {

// A part of a put token: either text, or only a byte length announced ahead of the text that
// follows.
struct Piece {
    bool has_text;
    std::string text;
    int64_t length; // without text: the byte length announced
};


// A duplicate together with the place it was taken: the piece, the offset in it and the output
// bytes written by then. The pointer frees only the state itself; what the state holds has to be
// released with operation 4.
struct Snapshot {
    std::unique_ptr<cs_state> state;
    size_t piece, offset, produced;
};


// Runs the token once and takes a duplicate at each resume point, then lets every duplicate finish
// the token from its own place. Each must end with exactly the bytes of the full run.
void put_duplicates_continue(const Set &peer, const std::vector<Piece> &pieces, int64_t chars, size_t w,
                             bool assign)
{
    reset_alloc();
    {
        // The inner scope ends before the final count. The state is declared after the module and
        // so is destroyed first, which it needs because its destructor still calls the factory
        // with env.
        Module m;
        State st(m.env, &peer);
        st.s.state = 1;
        st.s.token_type = 34;
        st.s.chars_left = chars;
        st.s.marker = '~';
        st.s.caller_encoding = QX_CALLER_ESCAPED;
        std::vector<Snapshot> snaps;
        bytes full;
        const int code = drive_put(&st.s, pieces, 0, 0, w, full, [&](size_t i, size_t off) {
            snaps.push_back({std::unique_ptr<cs_state>(duplicate(&st.s, assign)), i, off, full.size()});
        });
        ASSERT_EQ(code, 0);
        // Without a snapshot the loop below would check nothing and the test would pass.
        ASSERT_FALSE(snaps.empty());
        for (Snapshot &sn : snaps) {
            // The original has moved on (and released what it held); the copy
            // still holds its own.
            bytes out(full.begin(), full.begin() + static_cast<long>(sn.produced));
            EXPECT_EQ(drive_put(sn.state.get(), pieces, sn.piece, sn.offset, w, out, nullptr), 0);
            EXPECT_EQ(out, full) << "from piece " << sn.piece << " at " << sn.offset;
            cs__factory(m.env, 4, sn.state.get(), nullptr, nullptr);
        }
    }
    EXPECT_EQ(alloc_stats().live, 0);
}



Piece text(std::string t) { return Piece{true, std::move(t), 0}; }
Piece announce(int64_t length) { return Piece{false, {}, length}; }

// Mixes a plain escape, a surrogate pair, a named and a numeric escape. The 90 letters at the end
// make the token far longer than the windows used.
const std::string kText = "ab\\:00E9\\:D83D\\:DE00cd\\[Name]ef\\101gh\\n" + std::string(90, 'z');

// Asks for an offset far beyond the text, so the walk stops at the end of it. The call returns the
// part of the offset not used up, and the difference is the number of characters.
int64_t count_of(const std::string &t)
{
    const char *q = t.data();
    return INT64_MAX - QXCharOffset(&q, t.data() + t.size(), INT64_MAX, 0);
}

} // namespace

TEST(CoderFactory, PutDuplicatesContinueIdentically)
{
    const std::vector<Set> peers = {Set{QX_TE_ESCAPED}, Set{QX_TE_UCS2},  Set{QX_TE_UTF8}, Set{QX_TE_UTF16},
                                    Set{QX_TE_UTF32},   Set{}};
    for (bool assign : {false, true}) {
        // The empty set leaves only the old string form. For it the first 20 bytes of kText, which
        // end with the pair, are replaced; the count and length below are therefore taken from t
        // and not from kText.
        for (const Set &peer : peers) {
            // Old strings hold no pair: that text has a plain escape instead.
            const std::string t = peer.words[0] ? kText : "ab\\:00E9\\:0101cd" + kText.substr(20);
            const int64_t n = count_of(t);
            const int64_t len = static_cast<int64_t>(t.size());
            // Pieces that cut escapes, so the area holds a partial character.
            const std::vector<Piece> cut = {announce(len), text(t.substr(0, 4)), text(t.substr(4, 9)),
                                            text(t.substr(13))};
            // In kText the pieces above break at bytes 4 and 13, after the "\:" of the first
            // escape and before the last digit of D83D. Here the one break is at byte 5, leaving
            // "ab\:0" and "0E9".
            const std::vector<Piece> unknown = {announce(len), text(t.substr(0, 5)), text(t.substr(5))};
            for (size_t w : {3u, 11u}) {
                put_duplicates_continue(peer, cut, n, w, assign);
                put_duplicates_continue(peer, unknown, -1, w, assign); // the gathering record and nested state
            }
        }
    }
}

TEST(CoderFactory, GetDuplicatesContinueIdentically)
{
    bytes a = {'A', '~'};
    // The character count goes in as decimal digits closed by a blank, ahead of the text it
    // counts.
    const std::string count = std::to_string(count_of(kText)) + " ";
    a.insert(a.end(), count.begin(), count.end());
    a.insert(a.end(), kText.begin(), kText.end());
    const bytes old = {0xF8, 0xF9, 'a', 'b', 0xFB, 0x01, 0x2C, 'c', 0xFA, 0x20, 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    for (bool assign : {false, true}) {
        for (unsigned bit : {QX_CALLER_ESCAPED, QX_CALLER_BYTES, QX_CALLER_UCS2, QX_CALLER_UTF8, QX_CALLER_UTF16,
                             QX_CALLER_UTF32}) {
            // An escape such as "\:00E9" takes 6 bytes and a pair of them 12, so escaped output
            // needs the larger size. Four bytes hold one UTF-32 unit or one UTF-16 pair.
            const size_t b = bit == QX_CALLER_ESCAPED ? 16 : 4;
            for (size_t w : {1u, 5u}) {
                get_duplicates_continue(0x22, a, bit, w, b, assign);
                get_duplicates_continue('S', old, bit, w, b, assign); // the gathering record
            }
        }
    }
}

TEST(CoderFactory, ResetAndDestroyReleaseEverything)
{
    reset_alloc();
    {
        Module m;
        // The module record is already live, so the checks compare with this figure and not with
        // zero.
        const int64_t base = alloc_stats().live;
        for (const Set &peer : {Set{QX_TE_UTF8}, Set{}}) {
            for (int op : {1, 4}) {
                State st(m.env, &peer);
                st.s.state = 1;
                st.s.token_type = 34;
                st.s.chars_left = -1;
                st.s.caller_encoding = QX_CALLER_ESCAPED;
                unsigned char *none = nullptr;
                unsigned char window[8];
                unsigned char *w = window;
                // Unannounced count: the gathering record is held.
                EXPECT_EQ(st.s.step(&st.s, &none, CS_TEXTLESS_END(10), &w, window + 8), 3);
                EXPECT_GT(alloc_stats().live, base);
                EXPECT_EQ(cs__factory(m.env, op, &st.s, nullptr, nullptr), 0);
                EXPECT_EQ(alloc_stats().live, base);
                // The pointer must be cleared as well as freed: the destructor of State runs
                // operation 4 again and would otherwise free the record twice.
                EXPECT_EQ(st.s.pending.record, nullptr);
                // A reset state can start a new token, while a destroyed one is left at bang.
                EXPECT_EQ(st.s.step, op == 1 ? &put_start : &bang);
            }
        }
        // A reset after the reader rewrote the state number still frees the
        // staging counter.
        State g(m.env, nullptr);
        // 0x42 is the compact count 2, for the two letters after it. The step below is offered
        // only 4 of the 5 bytes, so it stops after 'a' and asks for more with 2 while it holds the
        // counter.
        bytes payload = {'A', '~', 0x42, 'a', 'b'};
        g.s.state = 2;
        g.s.token_type = 0x22;
        g.s.bytes_left = 5;
        g.s.caller_encoding = QX_CALLER_UTF8;
        unsigned char *w = payload.data();
        unsigned char *none = nullptr;
        EXPECT_EQ(g.s.step(&g.s, &none, nullptr, &w, payload.data() + 4), 2);
        EXPECT_NE(g.s.counter, nullptr);
        // With the state number back at 0, the reset has to go by the counter pointer to know that
        // there is something to free.
        g.s.state = 0;
        cs__factory(m.env, 1, &g.s, nullptr, nullptr);
        EXPECT_EQ(g.s.counter, nullptr);
        EXPECT_EQ(g.s.step, &get_start);
        EXPECT_EQ(alloc_stats().live, base);
    }
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(CoderFactory, AFailedCopyOwnsNothing)
{
    reset_alloc();
    {
        Module m;
        Set peer{};
        State st(m.env, &peer);
        st.s.state = 1;
        st.s.token_type = 34;
        st.s.chars_left = 3;
        st.s.marker = '~';
        st.s.caller_encoding = QX_CALLER_ESCAPED;
        unsigned char *none = nullptr;
        unsigned char window[8];
        unsigned char *w = window;
        EXPECT_EQ(st.s.step(&st.s, &none, CS_TEXTLESS_END(3), &w, window + 8), 3); // a block list
        const int64_t live = alloc_stats().live;
        const int64_t calls = alloc_stats().calls;
        // fail_at names an allocation by its running number, so this makes the very next one fail.
        alloc_stats().fail_at = calls + 1;
        cs_state copy;
        // The copy starts with the source's own pointers. When duplication fails they have to be
        // cleared, or destroying the copy would free blocks that the source still uses.
        std::memcpy(&copy, &st.s, sizeof copy);
        EXPECT_EQ(cs__factory(m.env, 2, &copy, &st.s, nullptr), -1);
        EXPECT_EQ(copy.error_flag, CS_FLAG_MEMORY);
        EXPECT_EQ(copy.pending.record, nullptr);
        EXPECT_EQ(copy.counter, nullptr);
        EXPECT_EQ(alloc_stats().live, live);
        alloc_stats().fail_at = 0;
        // The source goes on as if nothing happened.
        unsigned char *t = reinterpret_cast<unsigned char *>(const_cast<char *>("xyz"));
        unsigned char out[16];
        w = out;
        // The announced 3 bytes arrive and finish the token, hence the answer 1. The output is the
        // type byte 'S', the length as decimal digits with a blank, and the text.
        EXPECT_EQ(st.s.step(&st.s, &t, t + 3, &w, out + 16), 1);
        EXPECT_EQ(std::string(out, w), "S3 xyz");
        cs__factory(m.env, 4, &copy, nullptr, nullptr);
    }
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(CoderFactory, AssignToItselfAndFromARawCopy)
{
    reset_alloc();
    {
        Module m;
        Set peer{QX_TE_UTF8};
        State st(m.env, &peer);
        st.s.state = 1;
        st.s.token_type = 34;
        st.s.chars_left = 4;
        st.s.marker = '~';
        st.s.caller_encoding = QX_CALLER_ESCAPED;
        unsigned char *t = reinterpret_cast<unsigned char *>(const_cast<char *>("ab"));
        unsigned char window[8];
        unsigned char *w = window;
        EXPECT_EQ(st.s.step(&st.s, &t, t + 2, &w, window + 8), 3); // staged in the counter
        // Source and target are the same state, so releasing the target's counter first would
        // destroy the data about to be copied.
        EXPECT_EQ(cs__factory(m.env, 3, &st.s, &st.s, nullptr), 0);
        EXPECT_NE(st.s.counter, nullptr);
        // A target that already holds a raw copy does not free the source's.
        cs_state copy;
        std::memcpy(&copy, &st.s, sizeof copy);
        EXPECT_EQ(cs__factory(m.env, 3, &copy, &st.s, nullptr), 0);
        EXPECT_NE(copy.counter, st.s.counter);
        // The two staged bytes "ab" came along in the copy's own counter. Separate counters let
        // the copy be destroyed here and the original at the end of the scope without a double
        // free.
        EXPECT_EQ(copy.counter->counters[0], 2);
        cs__factory(m.env, 4, &copy, nullptr, nullptr);
    }
    EXPECT_EQ(alloc_stats().live, 0);
}
