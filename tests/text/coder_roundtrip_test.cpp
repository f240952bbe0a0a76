// Escaped text put and read back: through the "A" wire, through the old
// form, several tokens in one stream.
#include "tests/text/coder_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace coderdrv;

namespace {

// Keeps the queue together with the module whose env both the writing and the reading state use,
// so one object carries a stream from put to get.
struct Stream {
    Module m;
    Queue q;
};

// The peer's set decides which wire form is written: QX_TE_ESCAPED gives the "A" wire and an empty
// set the old form.
bytes put_tokens(Stream &st, const Set &peer, const std::vector<std::string> &texts, Script windows = {})
{
    State s(st.m.env, &peer);
    Writer w(&s.s, st.q.q, std::move(windows));
    for (const std::string &t : texts)
        EXPECT_EQ(w.text(34, t), 0) << t;
    return st.q.contents();
}

// One reader takes all n tokens, so its position in the queue carries over from one token to the
// next. The buffers script is handed over afresh for each token.
std::vector<GetResult> get_tokens(Stream &st, size_t n, unsigned mask, Script windows = {}, Script buffers = {})
{
    std::vector<GetResult> out;
    State s(st.m.env, nullptr);
    Reader r(&s.s, st.q.q, std::move(windows));
    for (size_t i = 0; i < n; ++i)
        out.push_back(r.token(mask, buffers));
    return out;
}

// The 300 L's outgrow each window used below, and their escape sits at the very end.
const std::vector<std::string> kTexts = {
    "", "plain", "a\\nb\\t", "\\:00E9t\\:20ACe", "\\101\\x42 \\.43", std::string(300, 'L') + "\\:0101",
    "tab\\tand\\\"quote\\\"",
};

} // namespace

TEST(CoderRoundTrip, EscapedWireKeepsTheTextInEveryEncoding)
{
    for (unsigned bit : {QX_CALLER_ESCAPED, QX_CALLER_UCS2, QX_CALLER_UTF8, QX_CALLER_UTF16, QX_CALLER_UTF32,
                         QX_CALLER_BYTES}) {
        // Through the "A" wire and through the old form the same characters
        // arrive (escaped text itself may come back in other escapes).
        Stream a, old;
        put_tokens(a, Set{QX_TE_ESCAPED}, kTexts, Script{{7, 40}});
        put_tokens(old, Set{}, kTexts, Script{{5}});
        const auto via_a = get_tokens(a, kTexts.size(), bit, Script{{3, 17}}, Script{{16, 64}});
        const auto via_old = get_tokens(old, kTexts.size(), bit, Script{{64}}, Script{{4096}});
        for (size_t i = 0; i < kTexts.size(); ++i) {
            EXPECT_EQ(via_a[i].code, 0) << kTexts[i];
            EXPECT_EQ(via_old[i].code, 0) << kTexts[i];
            EXPECT_EQ(via_a[i].chosen, bit);
            // Escaped text is compared with the source on the "A" wire only. For the other
            // encodings the two routes check each other.
            if (bit == QX_CALLER_ESCAPED) {
                EXPECT_EQ(via_a[i].text, B(kTexts[i]));
            } else {
                EXPECT_EQ(via_a[i].text, via_old[i].text) << kTexts[i] << " bit " << bit;
            }
        }
        // An empty queue shows that the reads consumed exactly what was put.
        EXPECT_EQ(qxqueue_isempty(a.q.q), 1);
        EXPECT_EQ(qxqueue_isempty(old.q.q), 1);
    }
}

TEST(CoderRoundTrip, PairEscapesBothWays)
{
    const std::string pair = "x\\:D83D\\:DE00y";
    Stream st;
    put_tokens(st, Set{QX_TE_ESCAPED}, {pair, pair, pair, pair});
    // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. UTF-8 and UTF-32 get that one
    // code, while UCS2 keeps both halves, low byte first.
    const std::vector<std::pair<unsigned, bytes>> expected = {
        {QX_CALLER_ESCAPED, B(pair)},
        {QX_CALLER_UTF8, {'x', 0xF0, 0x9F, 0x98, 0x80, 'y'}},
        {QX_CALLER_UTF32, {'x', 0, 0, 0, 0x00, 0xF6, 0x01, 0x00, 'y', 0, 0, 0}},
        {QX_CALLER_UCS2, {'x', 0, 0x3D, 0xD8, 0x00, 0xDE, 'y', 0}},
    };
    State s(st.m.env, nullptr);
    Reader r(&s.s, st.q.q, Script{{1}});
    for (const auto &[bit, text] : expected) {
        const GetResult g = r.token(bit, Script{{16}});
        EXPECT_EQ(g.code, 0) << bit;
        EXPECT_EQ(g.text, text) << bit;
    }
}
