// Leaves moved whole by an expression transfer: a transfer of many
// expressions at once must write the bytes, answer the codes and leave both
// streams exactly as the same expressions transferred one at a time, which
// copy every leaf the general way. Leaves of plain shapes and of every
// shape beside them, to destinations of every kind of features, crossing
// the reader's and the writer's windows.
#include "link/values/transfer.h"

#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/machine_numbers.h"

#include "text/coder.h"

#include "link/token_fixture.h"
#include "tests/link/values/transfer_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tokentest::bytes;
using tokentest::hex;

using namespace transfertest;

// A length or count field: compact below 64, else decimal and a blank.
std::string field(size_t n, bool compact = true)
{
    return compact && n < 64 ? std::string(1, static_cast<char>(0x40 | n)) : std::to_string(n) + " ";
}

// A text token: type, length, letter, marker, count field, payload, the
// byte after it.
std::string text(char type, char letter, const std::string &payload, size_t count, bool compact_length = true,
                 bool compact_count = true, char after = '\n')
{
    const std::string rest = std::string(1, letter) + "~" + field(count, compact_count) + payload;
    return std::string(1, type) + field(rest.size(), compact_length) + rest + after;
}
std::string ascii(char type, const std::string &s) { return text(type, 'D', s, s.size()); }

std::string raw(int type, const std::string &data, bool compact = true, char after = '\n')
{
    return std::string(1, static_cast<char>(type)) + field(data.size(), compact) + data + after;
}

std::string machine(int type, const std::string &value, char after = '\n')
{
    return std::string(1, static_cast<char>(type)) + value + after;
}

// A leaf's shape with the n-th variation of its data, so that leaves of one
// form differ.
using Leaf = std::string (*)(int n);

const Leaf kPlainLeaves[] = {
    [](int n) { return ascii('"', "leaf " + std::to_string(n)); },
    [](int n) { return ascii('#', "x" + std::to_string(n)); },
    [](int n) { return ascii('+', std::to_string(n * 7919)); },
    [](int n) { return ascii('*', std::to_string(n) + ".25"); },
    [](int n) { return text('"', 'B', "bytes " + std::to_string(n), 6 + std::to_string(n).size()); },
    [](int n) { return text('"', 'A', "esc~" + std::to_string(n), 4 + std::to_string(n).size()); },
    [](int n) { return ascii('"', std::string(static_cast<size_t>(1 + n % 60), static_cast<char>(' ' + n % 95))); },
    [](int n) { return raw(0x31, "u" + std::to_string(n)); },
    [](int n) { return raw(0x3F, std::string(static_cast<size_t>(n % 40), static_cast<char>(n))); },
    [](int n) { return machine(QXMN_DOUBLE, std::string(8, static_cast<char>(n))); },
    [](int n) { return machine(QXMN_INT32, std::string(4, static_cast<char>(n + 1))); },
    [](int n) { return machine(QXMN_INT16, std::string(2, static_cast<char>(n + 2))); },
    [](int n) { return machine(QXMN_BYTE, std::string(1, static_cast<char>(n + 3))); },
};

// Shapes beside the plain ones: each is copied the general way, some in
// another form than they came.
const Leaf kOtherLeaves[] = {
    [](int n) { return text('"', 'A', "a\\\\b" + std::to_string(n), 3 + std::to_string(n).size()); }, // an escape
    [](int) { return text('"', 'D', "\xc3\xa9t\xc3\xa9", 3); },                                   // not ASCII
    [](int n) { return ascii('"', "tab\there" + std::to_string(n)); },                              // a control byte
    [](int) { return ascii('"', "del\x7f"); },
    [](int n) { return text('"', 'D', "decimal" + std::to_string(n), 7 + std::to_string(n).size(), false); },
    [](int) { return text('#', 'D', "count", 5, true, false); }, // a decimal count
    [](int) { return text('"', 'D', "cr", 2, true, true, '\r'); },
    [](int) { return text('"', 'D', "comma", 5, true, true, ','); },
    [](int n) { return ascii('"', std::string(static_cast<size_t>(61 + n % 20), 'L')); }, // a decimal length
    [](int) { return text('"', 'D', "", 0); },
    [](int n) { return text('"', 'D', "marked" + std::to_string(n), 6 + std::to_string(n).size()).replace(3, 1, "!"); },
    [](int) { return text('"', 'F', std::string("a\0\0\0b\0\0\0", 8), 2); },
    [](int) { return text('"', 'E', std::string("a\0b\0", 4), 2); },
    [](int n) { return raw(0x32, "decimal" + std::to_string(n), false); },
    [](int) { return raw(0x33, "cr", true, '\r'); },
    [](int) { return raw(0x34, ""); },
    [](int) { return machine(QXMN_INT32, "abcd", ','); },
    [](int n) { return machine(QXMN_LONGDOUBLE, std::string(16, static_cast<char>(n | 1))); }, // padding set
    // The last two fail: more bytes than the count says, and a code the
    // writer's peer does not take.
    [](int) { return text('"', 'D', "miscounted", 4); },
    [](int n) { return machine(QXMN_INT32_BE, std::string(4, static_cast<char>(n))); },
};
constexpr size_t kGoingOn = std::size(kOtherLeaves) - 2; // the others that do not fail

// Both streams' state, the coder's words included, without the pointers
// that differ between links.
struct StreamState {
    std::vector<int64_t> words;
    bytes coder;
    bool operator==(const StreamState &) const = default;
};

std::ostream &operator<<(std::ostream &out, const StreamState &s)
{
    for (int64_t w : s.words)
        out << w << " ";
    return out << "| " << hex(s.coder);
}

StreamState state_of(const token_state &t, std::vector<int64_t> more)
{
    StreamState s{{t.state, t.type, t.bytes_left, t.count, t.characters_left, t.bytes_delivered, t.character_word}, {}};
    s.words.insert(s.words.end(), more.begin(), more.end());
    const auto *cs = reinterpret_cast<const cs_state *>(&t);
    const uint8_t scalars[] = {cs->caller_encoding, cs->marker,       cs->replacement,  cs->error_flag,
                               cs->mask,            cs->caller_order, cs->header_left,  cs->count_digits,
                               cs->partial_count,   cs->pending_kind};
    s.coder.assign(scalars, scalars + sizeof scalars);
    s.coder.insert(s.coder.end(), cs->partial, cs->partial + CS_AREA_SIZE);
    s.words.push_back(cs->aux);
    s.words.push_back(cs->aux2);
    return s;
}

struct Copied {
    std::string wire;
    std::vector<int64_t> codes; // of each call
    StreamState reader, writer;
};

class TransferLeaves : public tokentest::TokenTest {
protected:
    // The expressions fed to a fresh source, copied to a fresh destination
    // of these features per_call at a time until a call fails.
    Copied copy(const std::string &expressions, int64_t count, int64_t per_call, const std::string &features)
    {
        link_record *source = loopback();
        link_record *destination = loopback(features);
        Copied c;
        if (!source || !destination)
            return c;
        feed(source, bytes(expressions.begin(), expressions.end()));
        read_stream *r = reader(source);
        write_stream *w = writer(destination);
        for (int64_t done = 0; done < count; done += per_call) {
            c.codes.push_back(QXTransferExpression_(w, destination->device, destination->queues.bottom, r,
                                                    source->device, &source->queues, per_call));
            if (c.codes.back() != 0)
                break;
        }
        c.reader = state_of(r->token, {r->packed_count, r->expressions_left, r->error});
        c.writer = state_of(w->token, {w->error});
        const bytes sent = unread(destination);
        c.wire.assign(sent.begin(), sent.end());
        close(source);
        close(destination);
        return c;
    }

    // Copied at once and one at a time: the same in every respect. Each
    // expression is copied, or those before the one that fails (failing:
    // its number).
    void expect_same(const std::string &expressions, int64_t count, const std::string &features, int64_t failing = -1)
    {
        const Copied whole = copy(expressions, count, count, features);
        const Copied general = copy(expressions, count, 1, features);
        ASSERT_FALSE(general.codes.empty());
        if (failing < 0) {
            EXPECT_EQ(general.codes.size(), static_cast<size_t>(count));
            EXPECT_EQ(general.codes.back(), 0);
        } else {
            EXPECT_EQ(general.codes.size(), static_cast<size_t>(failing + 1));
            EXPECT_NE(general.codes.back(), 0);
        }
        EXPECT_EQ(whole.codes.back(), general.codes.back()) << "the code of the last call";
        EXPECT_EQ(hex(bytes(whole.wire.begin(), whole.wire.end())),
                  hex(bytes(general.wire.begin(), general.wire.end())));
        EXPECT_EQ(whole.reader, general.reader) << "the reader's state";
        EXPECT_EQ(whole.writer, general.writer) << "the writer's state";
    }
};

const std::string kDestinations[] = {"", kAll, kAllDecimal, kEscapedOnly, kUtf16Only, kBytesAndEscaped, kOldOnly};

TEST_F(TransferLeaves, EveryShapeArrivesAsTheGeneralCopyWritesIt)
{
    // Each shape alone, several leaves of it in a row, and among the plain
    // shapes, so that a form is learnt before and after it.
    std::vector<Leaf> shapes(std::begin(kPlainLeaves), std::end(kPlainLeaves));
    shapes.insert(shapes.end(), std::begin(kOtherLeaves), std::end(kOtherLeaves));
    for (const std::string &features : kDestinations) {
        for (size_t s = 0; s < shapes.size(); ++s) {
            SCOPED_TRACE("shape " + std::to_string(s) + " to '" + features + "'");
            std::string expressions;
            int64_t count = 0;
            for (int n = 0; n < 4; ++n, ++count)
                expressions += shapes[s](n);
            for (int n = 0; n < 3; ++n)
                for (const Leaf leaf : kPlainLeaves) {
                    expressions += leaf(n) + shapes[s](n + 10);
                    count += 2;
                }
            expect_same(expressions, count, features, s >= std::size(kPlainLeaves) + kGoingOn ? 0 : -1);
        }
    }
}

TEST_F(TransferLeaves, LeavesInsideFunctionsAndAMalformedLeafAfterThem)
{
    std::string expressions;
    int64_t count = 0;
    for (int n = 0; n < 40; ++n, ++count) {
        expressions += std::string("\x46") + field(3) + ascii('#', "f") + kPlainLeaves[n % std::size(kPlainLeaves)](n) +
                       kPlainLeaves[(n + 5) % std::size(kPlainLeaves)](n) + kOtherLeaves[n % kGoingOn](n);
    }
    struct Case {
        const char *name;
        std::string last;
    };
    const Case cases[] = {
        {"a text token's byte after its data", ascii('"', "bad").substr(0, 8) + "X"},
        {"a raw token's byte after its data", raw(0x31, "ab", true, 'X')},
        {"a machine number's byte after its data", machine(QXMN_INT32, "abcd", 'X')},
        {"a text token's letter", text('"', 'Z', "abc", 3)},
    };
    for (const std::string &features : kDestinations) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " to '" + features + "'");
            expect_same(expressions + c.last + kPlainLeaves[0](0), count + 2, features, count);
        }
    }
}

// Thousands of leaves: the writer's window fills and is flushed, and the
// reader's window ends inside leaves, at every place of one.
TEST_F(TransferLeaves, ManyLeavesCrossTheWindowsOfBothSides)
{
    for (const std::string &features : {std::string(), kAllDecimal, kEscapedOnly, kUtf16Only}) {
        for (int shift = 0; shift < 3; ++shift) {
            SCOPED_TRACE("shift " + std::to_string(shift) + " to '" + features + "'");
            std::string expressions = raw(0x31, std::string(static_cast<size_t>(shift * 7), 's'));
            int64_t count = 1;
            for (int n = 0; n < 3000; ++n, ++count)
                expressions +=
                    n % 17 == 0 ? kOtherLeaves[n % kGoingOn](n) : kPlainLeaves[n % std::size(kPlainLeaves)](n);
            expect_same(expressions, count, features);
        }
    }
}

} // namespace
