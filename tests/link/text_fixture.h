// What the text get, put, head and packet tests share: texts as code points
// in each caller encoding, a put and a get for each caller encoding through
// the public calls, and the counting of atoms.
#ifndef VELOTRIX_TESTS_LINK_TEXT_FIXTURE_H
#define VELOTRIX_TESTS_LINK_TEXT_FIXTURE_H

#include "token_fixture.h"

#include "link/session/features.h"
#include "link/velotrix.h"
#include "support/alloc.h"
#include "text/encoding.h"
#include "text/escaped.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace texttest {

using cps = std::vector<uint32_t>; // code points

// ---- A text in each caller encoding ----------------------------------------------------

inline std::string utf8(const cps &t)
{
    std::string s;
    for (uint32_t c : t) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

inline std::vector<uint16_t> utf16(const cps &t)
{
    std::vector<uint16_t> u;
    for (uint32_t c : t) {
        if (c < 0x10000) {
            u.push_back(static_cast<uint16_t>(c));
        } else {
            u.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            u.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return u;
}

inline std::vector<uint16_t> ucs2(const cps &t) { return std::vector<uint16_t>(t.begin(), t.end()); }
inline std::vector<uint32_t> utf32(const cps &t) { return t; }
inline std::string bytes8(const cps &t)
{
    std::string s;
    for (uint32_t c : t)
        s += static_cast<char>(c);
    return s;
}

// The escaped form the coder writes for each character.
inline std::string escaped(const cps &t)
{
    std::string s;
    for (uint32_t c : t) {
        char buffer[16];
        char *p = buffer;
        QXConvertCharacter(c, &p);
        s.append(buffer, p);
    }
    return s;
}

inline cps from_ascii(const std::string &s) { return cps(s.begin(), s.end()); }

inline uint32_t max_code(const cps &t)
{
    uint32_t m = 0;
    for (uint32_t c : t)
        m = std::max(m, c);
    return m;
}

// The caller encodings by bit, with names for traces.
const unsigned kCallers[] = {QX_CALLER_ESCAPED, QX_CALLER_BYTES, QX_CALLER_UCS2,
                             QX_CALLER_UTF8,    QX_CALLER_UTF16, QX_CALLER_UTF32};

inline const char *caller_name(unsigned bit)
{
    switch (bit) {
    case QX_CALLER_ESCAPED: return "escaped";
    case QX_CALLER_BYTES: return "bytes";
    case QX_CALLER_UCS2: return "UCS-2";
    case QX_CALLER_UTF8: return "UTF-8";
    case QX_CALLER_UTF16: return "UTF-16";
    case QX_CALLER_UTF32: return "UTF-32";
    default: return "?";
    }
}

// True when the caller encoding can hold every character of the text.
inline bool holds(unsigned bit, const cps &t)
{
    const uint32_t m = max_code(t);
    if (bit == QX_CALLER_BYTES)
        return m <= 0xFF;
    if (bit == QX_CALLER_UCS2)
        return m <= 0xFFFF;
    return true;
}

// ---- Puts and gets by caller encoding ----------------------------------------------------

// Puts t as a string (type 34) or symbol (35) through the public put of the
// caller encoding.
inline int put_text(link_record *link, unsigned bit, const cps &t, bool symbol = false)
{
    switch (bit) {
    case QX_CALLER_ESCAPED: {
        const std::string s = escaped(t);
        return symbol ? QXPutSymbol(link, s.c_str()) : QXPutString(link, s.c_str());
    }
    case QX_CALLER_BYTES: {
        const std::string s = bytes8(t);
        const auto *b = reinterpret_cast<const unsigned char *>(s.data());
        return symbol ? QXPutByteSymbol(link, b, static_cast<int64_t>(s.size()))
                      : QXPutByteString(link, b, static_cast<int64_t>(s.size()));
    }
    case QX_CALLER_UCS2: {
        const auto u = ucs2(t);
        return symbol ? QXPutUCS2Symbol(link, u.data(), static_cast<int>(u.size()))
                      : QXPutUCS2String(link, u.data(), static_cast<int>(u.size()));
    }
    case QX_CALLER_UTF8: {
        const std::string s = utf8(t);
        const auto *b = reinterpret_cast<const unsigned char *>(s.data());
        return symbol ? QXPutUTF8Symbol(link, b, static_cast<int>(s.size()))
                      : QXPutUTF8String(link, b, static_cast<int>(s.size()));
    }
    case QX_CALLER_UTF16: {
        const auto u = utf16(t);
        return symbol ? QXPutUTF16Symbol(link, u.data(), static_cast<int>(u.size()))
                      : QXPutUTF16String(link, u.data(), static_cast<int>(u.size()));
    }
    case QX_CALLER_UTF32: {
        const auto u = utf32(t);
        return symbol ? QXPutUTF32Symbol(link, u.data(), static_cast<int>(u.size()))
                      : QXPutUTF32String(link, u.data(), static_cast<int>(u.size()));
    }
    default: return 0;
    }
}

// What a getter handed out: the text as bytes of its units, and its counts
// (-1 where the getter has none).
struct Got {
    int ok = 0;
    int64_t error = 0;
    std::string text; // the units' bytes, machine order
    int64_t first = -1;
    int64_t second = -1;
    bool two_zero_units = false;
};

template <class Unit> void take(Got &g, link_record *link, const Unit *text, int64_t units)
{
    g.error = QXError(link);
    if (!g.ok)
        return;
    EXPECT_NE(text, nullptr);
    if (!text)
        return;
    g.text.assign(reinterpret_cast<const char *>(text), static_cast<size_t>(units) * sizeof(Unit));
    g.two_zero_units = text[units] == 0 && text[units + 1] == 0;
}

// Gets the current token through the string getter (or the symbol getter)
// of the caller encoding, gives the text back and reports it. zero: the 0
// form of the string getters.
inline Got get_text(link_record *link, unsigned bit, bool symbol = false, bool zero = false,
                    int64_t replacement = '?')
{
    Got g;
    switch (bit) {
    case QX_CALLER_ESCAPED: {
        const char *t = nullptr;
        g.ok = symbol ? QXGetSymbol(link, &t) : zero ? QXGetString0(link, &t) : QXGetString(link, &t);
        take(g, link, t, t && g.ok ? static_cast<int64_t>(std::strlen(t)) : 0);
        QXReleaseString(link, t);
        break;
    }
    case QX_CALLER_BYTES: {
        const unsigned char *t = nullptr;
        if (zero) {
            int64_t n = -1;
            g.ok = QXGetByteString0(link, &t, &n, replacement);
            g.first = n;
        } else {
            int n = -1;
            g.ok = symbol ? QXGetByteSymbol(link, &t, &n, replacement) : QXGetByteString(link, &t, &n, replacement);
            g.first = n;
        }
        take(g, link, t, g.first);
        QXReleaseByteString(link, t, static_cast<int>(g.first));
        break;
    }
    case QX_CALLER_UCS2: {
        const uint16_t *t = nullptr;
        int n = -1;
        g.ok = symbol ? QXGetUCS2Symbol(link, &t, &n) : zero ? QXGetUCS2String0(link, &t, &n) : QXGetUCS2String(link, &t, &n);
        g.first = n;
        take(g, link, t, g.first);
        QXReleaseUCS2String(link, t, n);
        break;
    }
    case QX_CALLER_UTF8: {
        const unsigned char *t = nullptr;
        int n = -1;
        int c = -1;
        g.ok = symbol ? QXGetUTF8Symbol(link, &t, &n, &c)
                      : zero ? QXGetUTF8String0(link, &t, &n, &c) : QXGetUTF8String(link, &t, &n, &c);
        g.first = n;
        g.second = c;
        take(g, link, t, g.first);
        QXReleaseUTF8String(link, t, n);
        break;
    }
    case QX_CALLER_UTF16: {
        const uint16_t *t = nullptr;
        int n = -1;
        int c = -1;
        g.ok = symbol ? QXGetUTF16Symbol(link, &t, &n, &c)
                      : zero ? QXGetUTF16String0(link, &t, &n, &c) : QXGetUTF16String(link, &t, &n, &c);
        g.first = n;
        g.second = c;
        take(g, link, t, zero ? g.first / 2 : g.first);
        QXReleaseUTF16String(link, t, n);
        break;
    }
    case QX_CALLER_UTF32: {
        const uint32_t *t = nullptr;
        int n = -1;
        g.ok = symbol ? QXGetUTF32Symbol(link, &t, &n) : zero ? QXGetUTF32String0(link, &t, &n) : QXGetUTF32String(link, &t, &n);
        g.first = n;
        take(g, link, t, g.first);
        QXReleaseUTF32String(link, t, n);
        break;
    }
    default: break;
    }
    return g;
}

// The bytes of a text's units in a caller encoding, as a getter hands them out.
inline std::string units_of(unsigned bit, const cps &t)
{
    auto raw = [](const auto &v) {
        return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(v[0]));
    };
    switch (bit) {
    case QX_CALLER_ESCAPED: return escaped(t);
    case QX_CALLER_BYTES: return bytes8(t);
    case QX_CALLER_UCS2: return raw(ucs2(t));
    case QX_CALLER_UTF8: return utf8(t);
    case QX_CALLER_UTF16: return raw(utf16(t));
    case QX_CALLER_UTF32: return raw(utf32(t));
    default: return {};
    }
}

// What this library sends in its greeting at version 4 with an empty
// environment id: a scripted device that answers with it is a peer just like
// this end.
inline std::string own_greeting(const environment_record *env)
{
    auto list = [](const uint64_t *set) {
        char buffer[QXFEATURE_LIST_SIZE];
        bitset_to_list(set, buffer, sizeof buffer);
        return std::string(buffer);
    };
    return "Velo Trix 4\n-libraryid '!&*' -decoders 0\n-numericsid boxer -tokens " +
           list(env->features.machine_types) + " -textid 'Feb 23 2011, 18:22:53' -formats " +
           list(env->features.encodings) + "\n-envid ''\n";
}

// ---- The fixture ---------------------------------------------------------------------------

class TextTest : public tokentest::TokenTest {
protected:
    void TearDown() override
    {
        stop_counting();
        TokenTest::TearDown();
    }

    // From here on the link layer's allocations (atoms among them) go
    // through the counting allocator; links made before are closed only
    // after stop_counting.
    void count_atoms()
    {
        testsupport::reset_alloc();
        init_mempool(&env->core->pool, testsupport::test_allocate, testsupport::test_release);
        counting = true;
    }
    void stop_counting()
    {
        if (counting)
            init_mempool(&env->core->pool, env->allocate, env->release);
        counting = false;
    }
    static int64_t live() { return testsupport::alloc_stats().live.load(); }

    // The bytes that the puts write on a fresh loopback link (compact lengths).
    tokentest::bytes wire_of(const std::function<void(link_record *)> &puts, const std::string &features = "")
    {
        link_record *link = loopback(features);
        puts(link);
        tokentest::bytes b = unread(link);
        close(link);
        return b;
    }

    bool counting = false;
};

} // namespace texttest

#endif
