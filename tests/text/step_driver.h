// A coder state driven step by step, without the driver's writer or
// reader: a put over a list of pieces and output windows of a given size, a
// get over one token's payload in windows and caller buffers of given
// sizes, duplicates made by the factory at every answer 2 or 3, and the
// check that a get's duplicates continue as the original does. Every loop
// is bounded (kHang).
#ifndef VELOTRIX_TESTS_TEXT_STEP_DRIVER_H
#define VELOTRIX_TESTS_TEXT_STEP_DRIVER_H

#include "tests/text/coder_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace coderdrv {

// Runs a put from piece i, byte `offset` of it, through windows of w bytes,
// appending what is written (and the newline after a complete token) to
// out: 0 once the token is complete, the link error of a failure, 3 when
// the pieces are used up with the token still open. `snap` sees every
// answer 2 or 3 with the piece and byte the next step starts at. A piece
// has has_text, text (bytes of the caller's text) and, without text, the
// announced byte length; the writer's first-piece work (count, marker,
// caller encoding) is done by the caller.
template <class Piece>
int drive_put(cs_state *s, const std::vector<Piece> &pieces, size_t i, size_t offset, size_t w, bytes &out,
              const std::function<void(size_t, size_t)> &snap)
{
    for (; i < pieces.size(); ++i, offset = 0) {
        const Piece &p = pieces[i];
        unsigned char *base = reinterpret_cast<unsigned char *>(const_cast<char *>(
            reinterpret_cast<const char *>(p.text.data())));
        unsigned char *cursor = p.has_text ? base + offset : nullptr;
        unsigned char *end = p.has_text ? base + p.text.size() : CS_TEXTLESS_END(p.length);
        for (int round = 0; round < 100000; ++round) {
            std::vector<unsigned char> window(w);
            unsigned char *wc = window.data();
            int64_t r;
            do {
                r = s->step(s, &cursor, end, &wc, window.data() + w);
            } while (r == 0);
            out.insert(out.end(), window.data(), wc);
            if (r == 1) {
                out.push_back('\n');
                return 0;
            }
            if (r == -1)
                return static_cast<int>(cs__error_code(s->error_flag, 1));
            if (r == 2) {
                if (snap)
                    snap(i, p.has_text ? static_cast<size_t>(cursor - base) : 0);
                continue;
            }
            if (r == 3) {
                if (snap)
                    snap(i + 1, 0);
                break;
            }
            return 998;
        }
    }
    return 3;
}

// A get state at the start of a token of the given type whose bytes after
// L are `payload`, read into caller encodings `mask` with '?' for a code a
// byte cannot hold.
inline void begin_get(cs_state *s, const bytes &payload, unsigned mask, int type = 0x22)
{
    s->state = 2;
    s->token_type = type;
    s->bytes_left = static_cast<int64_t>(payload.size());
    s->chars_left = -1;
    s->caller_encoding = static_cast<uint8_t>(mask);
    s->replacement = '?';
}

// The bytes of a token after its length field, without its newline.
inline bytes after_length(const bytes &t)
{
    size_t i = 1;
    if (!(t[1] & 0x40)) {
        while (t[i] != ' ')
            ++i;
    }
    return bytes(t.begin() + static_cast<long>(i) + 1, t.end() - 1);
}

// Runs a get over payload[pos...) in windows of w bytes into buffers of b
// bytes, appending what is delivered to out: 0 once the token is complete,
// the link error of a failure, kNothingRead when the payload ends first.
// `snap` sees every answer 2 or 3 with the place the next step reads at.
inline int drive_get(cs_state *s, const bytes &payload, size_t pos, size_t w, size_t b, bytes &out,
                     const std::function<void(size_t)> &snap = nullptr)
{
    for (int round = 0; round < 100000; ++round) {
        const size_t n = std::min(w, payload.size() - pos);
        unsigned char *wc = const_cast<unsigned char *>(payload.data()) + pos;
        std::vector<unsigned char> buffer(b);
        unsigned char *bc = buffer.data();
        int64_t r;
        do {
            r = s->step(s, &bc, buffer.data() + b, &wc, wc + n);
        } while (r == 0);
        pos = static_cast<size_t>(wc - payload.data());
        out.insert(out.end(), buffer.data(), bc);
        if (r == 1)
            return 0;
        if (r == -1)
            return static_cast<int>(cs__error_code(s->error_flag, 0));
        if (r == 2 && pos >= payload.size())
            return kNothingRead;
        if (snap)
            snap(pos);
    }
    return kHang;
}

// A duplicate made by the factory: a copy after a raw copy, or an
// assignment onto a fresh state of the same side.
inline cs_state *duplicate(cs_state *s, bool assign)
{
    auto *d = new cs_state{};
    if (assign) {
        const uint64_t set[2] = {s->mask, 0};
        cs__factory(s->env, 0, d, nullptr, is_put_state(s) ? set : nullptr);
        EXPECT_EQ(cs__factory(s->env, 3, d, s, nullptr), 0);
    } else {
        std::memcpy(d, s, sizeof *d);
        EXPECT_EQ(cs__factory(s->env, 2, d, s, nullptr), 0);
    }
    return d;
}

// Reads a token of the given type (payload: its bytes after L) in windows
// of w bytes into buffers of b bytes, duplicating the state at every answer
// 2 or 3: each duplicate, run on from there, delivers the same text, and
// nothing is left allocated at the end.
inline void get_duplicates_continue(int type, const bytes &payload, unsigned mask, size_t w, size_t b, bool assign)
{
    testsupport::reset_alloc();
    {
        Module m;
        State st(m.env, nullptr);
        begin_get(&st.s, payload, mask, type);
        struct Snap {
            std::unique_ptr<cs_state> state;
            size_t pos, delivered;
        };
        std::vector<Snap> snaps;
        bytes full;
        ASSERT_EQ(drive_get(&st.s, payload, 0, w, b, full, [&](size_t pos) {
                      snaps.push_back({std::unique_ptr<cs_state>(duplicate(&st.s, assign)), pos, full.size()});
                  }),
                  0);
        ASSERT_FALSE(snaps.empty());
        for (Snap &sn : snaps) {
            bytes out(full.begin(), full.begin() + static_cast<long>(sn.delivered));
            EXPECT_EQ(drive_get(sn.state.get(), payload, sn.pos, w, b, out), 0);
            EXPECT_EQ(out, full) << "from " << sn.pos;
            cs__factory(m.env, 4, sn.state.get(), nullptr, nullptr);
        }
    }
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

// A get state at the start of a token whose bytes after L are `payload`,
// stepped by hand.
struct GetStep {
    Module m;
    State st{m.env, nullptr};
    bytes payload;
    size_t pos = 0;
    GetStep(bytes p, unsigned mask) : payload(std::move(p)) { begin_get(&st.s, payload, mask); }
    // Runs the state's step (over its 0 answers) with the window
    // payload[pos, pos + w) and a caller buffer of `room` bytes, which
    // holds what was delivered afterwards; answers the result.
    int64_t step(size_t w, bytes &buffer, size_t room)
    {
        buffer.assign(room, 0);
        unsigned char *c = buffer.data();
        unsigned char *wc = payload.data() + pos;
        unsigned char *wend = wc + std::min(w, payload.size() - pos);
        int64_t r;
        do {
            r = st.s.step(&st.s, &c, buffer.data() + room, &wc, wend);
        } while (r == 0);
        pos = static_cast<size_t>(wc - payload.data());
        buffer.resize(static_cast<size_t>(c - buffer.data()));
        return r;
    }
};

} // namespace coderdrv

#endif
