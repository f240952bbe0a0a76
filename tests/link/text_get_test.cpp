// Text gets through the public calls: every caller encoding over every wire
// encoding, the counts of each getter, growth of the atoms, number text,
// symbols and replacement, the entry check, the Characters getters, and
// every atom given back.
#include "text_fixture.h"

#include "link/text_get.h"
#include "link/token_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using texttest::cps;
using texttest::Got;
using tokentest::B;
using tokentest::bytes;
using tokentest::cat;

namespace {

class TextGet : public texttest::TextTest {};

// The wire encodings a loopback link's peer may allow ("-formats"), and
// what each can carry from a caller.
struct Wire {
    std::string formats;
    uint32_t max_code; // the largest character it carries
    bool takes_utf_callers;
};

const Wire kWires[] = {
    {"1", 0x10FFFF, true},  {"2", 0xFF, false},     {"3", 0xFFFF, true},  {"4", 0x10FFFF, true},
    {"5", 0x10FFFF, true},  {"6", 0x10FFFF, true},  {"''", 0xFFFF, true},
};

bool utf_caller(unsigned bit) { return bit == QX_CALLER_UTF8 || bit == QX_CALLER_UTF16 || bit == QX_CALLER_UTF32; }

const std::vector<cps> kTexts = {
    {},
    texttest::from_ascii("Plot"),
    {'a', 0x09, 0xE9, 0x7F, '\\', 'z'},
    {0x20AC, 'x', 0x3A9},
    {'k', 0x1F600, 0x10348},
};

TEST_F(TextGet, EveryCallerThroughEveryWire)
{
    for (const Wire &w : kWires) {
        SCOPED_TRACE("wire " + w.formats);
        link_record *link = loopback(tokentest::with_formats(w.formats));
        for (const cps &t : kTexts) {
            for (unsigned put : texttest::kCallers) {
                if (!texttest::holds(put, t) || texttest::max_code(t) > w.max_code ||
                    (!w.takes_utf_callers && utf_caller(put)))
                    continue;
                for (unsigned get : texttest::kCallers) {
                    if (!texttest::holds(get, t))
                        continue;
                    SCOPED_TRACE(std::string(texttest::caller_name(put)) + " to " + texttest::caller_name(get) +
                                 ", " + std::to_string(t.size()) + " characters");
                    ASSERT_TRUE(texttest::put_text(link, put, t)) << QXError(link);
                    const Got g = texttest::get_text(link, get);
                    ASSERT_TRUE(g.ok) << g.error;
                    EXPECT_EQ(g.text, texttest::units_of(get, t));
                    EXPECT_TRUE(g.two_zero_units);
                    switch (get) {
                    case QX_CALLER_UTF8:
                        EXPECT_EQ(g.first, static_cast<int64_t>(texttest::utf8(t).size()));
                        EXPECT_EQ(g.second, static_cast<int64_t>(t.size()));
                        break;
                    case QX_CALLER_UTF16:
                        EXPECT_EQ(g.first, static_cast<int64_t>(texttest::utf16(t).size()));
                        EXPECT_EQ(g.second, static_cast<int64_t>(t.size()));
                        break;
                    case QX_CALLER_ESCAPED: break;
                    default: EXPECT_EQ(g.first, static_cast<int64_t>(t.size()));
                    }
                }
            }
        }
        EXPECT_TRUE(unread(link).empty());
    }
}

} // namespace
