// UTF text put and read back: every UTF caller (with and without a mark)
// through every wire encoding a peer may allow, read into every caller
// encoding; and damaged "D", "E" and "F" streams.
#include "tests/text/bit_flips.h"
#include "tests/text/utf_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace coderdrv;
using namespace utffix;
using testsupport::alloc_stats;
using testsupport::reset_alloc;

namespace {

const std::vector<cps> kTexts = {
    {},
    {'h', 'e', 'l', 'l', 'o', ' ', '\\', '\n', 0x7F},
    {0xE9, 0xFF, 0xA0, 'x'},
    {0x20AC, 0x4E2D, 0xFFFD, 0x100},
    {0x1F600, 0x10000, 'a', 0x10FFFF},
    [] {
        cps t;
        for (uint32_t i = 0; i < 100; ++i)
            t.push_back(i % 5 == 0 ? 0x1F000 + i : i % 3 == 0 ? 0x400 + i : 'a' + i % 26);
        return t;
    }(),
};

// The text as a caller hands it in, with or without a byte-order mark.
struct Form {
    unsigned bit;
    bool mark;
    bool big;
};

bytes caller_bytes(const cps &t, const Form &f)
{
    switch (f.bit) {
    case QX_CALLER_UTF8: return cat({f.mark ? bytes{0xEF, 0xBB, 0xBF} : bytes{}, utf8(t)});
    case QX_CALLER_UTF16: return cat({f.mark ? units16({0xFEFF}, f.big) : bytes{}, utf16(t, f.big)});
    default: return cat({f.mark ? units32({0xFEFF}, f.big) : bytes{}, utf32(t, f.big)});
    }
}

const std::vector<Form> kForms = {
    {QX_CALLER_UTF8, false, false},  {QX_CALLER_UTF8, true, false},   {QX_CALLER_UTF16, false, false},
    {QX_CALLER_UTF16, true, false},  {QX_CALLER_UTF16, true, true},   {QX_CALLER_UTF32, false, false},
    {QX_CALLER_UTF32, true, false},  {QX_CALLER_UTF32, true, true},
};

struct Peer {
    const char *name;
    Set set;
    int wire; // the wire encoding every token takes
};

const std::vector<Peer> kPeers = {
    {"default", Set{kA, kB, kC, kD, kE, kF, kG}, 0}, {"A", Set{kA}, kA}, {"C", Set{kC}, kC},
    {"D", Set{kD}, kD}, {"E", Set{kE}, kE}, {"F", Set{kF}, kF}, {"old", Set{}, kG},
};

} // namespace

TEST(UtfRoundTrip, EveryCallerThroughEveryWireIntoEveryCaller)
{
    for (const Form &form : kForms) {
        for (const Peer &peer : kPeers) {
            // All texts as tokens of one stream.
            Module m;
            Queue q;
            std::vector<bool> sent;
            {
                State st(m.env, &peer.set);
                Writer w(&st.s, q.q, Script{{4096, 7}});
                for (const cps &t : kTexts) {
                    const bytes text = caller_bytes(t, form);
                    const int64_t count = static_cast<int64_t>(t.size()) + (form.mark ? 1 : 0);
                    ASSERT_EQ(w.begin(34), 0);
                    const int code = w.piece(0, text.data(), static_cast<int64_t>(text.size()), count, form.bit);
                    const bool holdable = bmp(t) || (peer.wire != kC && peer.wire != kG);
                    EXPECT_EQ(code, holdable ? 0 : 48) << peer.name << " caller " << form.bit;
                    sent.push_back(code == 0);
                }
            }
            const bytes wire = q.contents();
            for (unsigned get : {QX_CALLER_UTF8, QX_CALLER_UTF16, QX_CALLER_UTF32, QX_CALLER_UCS2,
                                 QX_CALLER_ESCAPED, QX_CALLER_BYTES}) {
                Queue in;
                in.put(wire);
                State st(m.env, nullptr);
                Reader r(&st.s, in.q, Script{{4096, 3}});
                for (size_t i = 0; i < kTexts.size(); ++i) {
                    if (!sent[i])
                        continue;
                    const cps &t = kTexts[i];
                    const GetResult g = r.token(get, Script{{64, 5}});
                    const std::string what = std::string(peer.name) + " caller " + std::to_string(form.bit) +
                                             (form.mark ? " marked" : "") + " text " + std::to_string(i) +
                                             " into " + std::to_string(get);
                    // UCS-2 holds no pair: from "A" a pair escape comes as its
                    // two units, from "D", "E" and "F" it fails.
                    const int wire_k = peer.wire ? peer.wire : kD + (form.bit == QX_CALLER_UTF16) +
                                                                   2 * (form.bit == QX_CALLER_UTF32);
                    if (get == QX_CALLER_UCS2 && !bmp(t) && wire_k != kA) {
                        EXPECT_EQ(g.code, 49) << what;
                        EXPECT_EQ(r.skip(), 0) << what;
                        continue;
                    }
                    ASSERT_EQ(g.code, 0) << what;
                    EXPECT_EQ(g.chosen, get) << what;
                    EXPECT_EQ(hex(g.text), hex(caller_form(t, get))) << what;
                }
                int type = 0;
                EXPECT_EQ(r.next_type(&type), kNothingRead); // every token read, nothing left
            }
        }
    }
}

TEST(UtfRoundTrip, EveryFlippedBitReadsOrFails)
{
    // A stream of "D", "E" and "F" tokens, one bit flipped at a time, read
    // into every caller encoding: each token reads or fails with a code,
    // nothing crashes, hangs or leaks.
    bytes clean;
    {
        Module m;
        Queue q;
        const cps texts[] = {{'a', 0xE9, 0x20AC, 0x1F600}, {0xD7FF, 0xE000, 'z'}, cps(66, 0x101)};
        for (const Set &peer : {Set{kD}, Set{kE}, Set{kF}}) {
            State st(m.env, &peer);
            Writer w(&st.s, q.q);
            for (const cps &t : texts) {
                const bytes b = utf8(t);
                EXPECT_EQ(w.text(34, std::string(b.begin(), b.end()), static_cast<int64_t>(t.size()), QX_CALLER_UTF8),
                          0);
            }
        }
        clean = q.contents();
        // Counts in decimal and in one blank byte.
        const bytes extra = cat({token('D', B("2 "), utf8({0x20AC, 'q'})), token('E', B("1 "), utf16({0x10400})),
                                 token('F', B(" "), utf32({0x10FFFF, 0}))});
        clean.insert(clean.end(), extra.begin(), extra.end());
    }
    ASSERT_GT(clean.size(), 300u);
    reset_alloc();
    int64_t tokens_read = 0;
    const FlipReading how{kEveryCallerMask, 11, 50, Script{{16, 3}}};
    read_every_flipped_bit(clean, how, &tokens_read);
    EXPECT_GT(tokens_read, 0);
    EXPECT_EQ(alloc_stats().live, 0);
}
