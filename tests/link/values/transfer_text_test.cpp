// Text copied by QXTransferExpression between wire encodings that count a
// character above 0xFFFF differently (escaped text and UCS-2 count each
// hex escape or unit, the UTF encodings and bytes each character), and a
// UTF-32 token, whose reader would take UCS-2 first.
#include "link/token_fixture.h"

#include "link/velotrix.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using tokentest::TokenTest;

class TransferText : public TokenTest {
protected:
    static std::string formats(const std::string &list)
    {
        return "VeloTrix 4 -tokens 33,98,100,102,116,118,120 -textid 'Feb 23 2011, 18:22:53' -formats " + list +
               " -decoders 983040";
    }
    // The next expression after the copied one is read whole: the copy
    // ended its token.
    static void expect_next_integer(link_record *link, int want)
    {
        int v = 0;
        ASSERT_EQ(QXGetInteger(link, &v), 1) << QXError(link);
        EXPECT_EQ(v, want);
        EXPECT_EQ(QXReady(link), 0);
    }
};

TEST_F(TransferText, AUTF32TokenAboveTheBasicPlaneCrossesWhole)
{
    const std::vector<uint32_t> text = {'a', 0x1F600, 0x10FFFF, 'z'};
    struct Case {
        const char *name;
        std::string to; // empty: the environment's own features
    };
    for (const Case &c : {Case{"every encoding", ""}, Case{"UTF-32 and UCS-2", formats("3,6")},
                          Case{"UTF-8 and UCS-2", formats("3,4")}}) {
        SCOPED_TRACE(c.name);
        link_record *source = loopback();
        link_record *destination = loopback(c.to);
        ASSERT_EQ(QXPutUTF32String(source, text.data(), 4), 1);
        ASSERT_EQ(QXPutInteger(source, 5), 1);
        ASSERT_EQ(tokentest::TokenTest::unread(source)[2], 'F') << "the source holds a UTF-32 token";
        ASSERT_EQ(QXTransferExpression(destination, source), 1)
            << QXError(source) << " " << QXError(destination);
        ASSERT_EQ(QXTransferExpression(destination, source), 1);
        const uint32_t *got = nullptr;
        int n = -1;
        ASSERT_EQ(QXGetUTF32String(destination, &got, &n), 1) << QXError(destination);
        EXPECT_EQ(std::vector<uint32_t>(got, got + n), text);
        QXReleaseUTF32String(destination, got, n);
        expect_next_integer(destination, 5);
    }
}

TEST_F(TransferText, PairsCountedOtherwiseOnEachSideEndTheToken)
{
    struct Case {
        const char *name;
        std::string from, to;
        std::function<int(link_record *)> put;
        std::vector<uint16_t> want; // read back as UTF-16
    };
    const std::vector<uint16_t> pair = {'x', 0xD83D, 0xDE00, 'y'};
    const std::vector<uint16_t> u = {'x', 0xD83D, 0xDE00, 'y'};
    const std::vector<Case> cases = {
        // A pair escape counts two on the escaped wire, one character as
        // UTF-16.
        {"escaped to UTF-16", formats("1"), formats("5"), [](link_record *l) { return QXPutString(l, "x\\:D83D\\:DE00y"); },
         pair},
        {"escaped to UTF-8", formats("1"), formats("4"), [](link_record *l) { return QXPutString(l, "x\\:D83D\\:DE00y"); },
         pair},
        // Two UCS-2 units are one UTF-16 character.
        {"UCS-2 to UTF-16", formats("3"), formats("5"),
         [u](link_record *l) { return QXPutUCS2String(l, u.data(), 4); }, pair},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *source = loopback(c.from);
        link_record *destination = loopback(c.to);
        ASSERT_EQ(c.put(source), 1) << QXError(source);
        ASSERT_EQ(QXPutInteger(source, 9), 1);
        ASSERT_EQ(QXTransferExpression(destination, source), 1) << QXError(source) << " " << QXError(destination);
        ASSERT_EQ(QXTransferExpression(destination, source), 1) << QXError(source) << " " << QXError(destination)
                                                               << ": the text's token was left open";
        const uint16_t *got = nullptr;
        int n = -1, characters = -1;
        ASSERT_EQ(QXGetUTF16String(destination, &got, &n, &characters), 1) << QXError(destination);
        EXPECT_EQ(std::vector<uint16_t>(got, got + n), c.want);
        QXReleaseUTF16String(destination, got, n);
        expect_next_integer(destination, 9);
    }

    // Escaped text to bytes: the character above 255 becomes '?', and the
    // token still ends.
    link_record *source = loopback(formats("1"));
    link_record *destination = loopback(formats("2"));
    ASSERT_EQ(QXPutString(source, "x\\:D83D\\:DE00y"), 1);
    ASSERT_EQ(QXPutInteger(source, 3), 1);
    ASSERT_EQ(QXTransferExpression(destination, source), 1);
    ASSERT_EQ(QXTransferExpression(destination, source), 1) << QXError(destination);
    const unsigned char *got = nullptr;
    int n = -1;
    ASSERT_EQ(QXGetByteString(destination, &got, &n, '#'), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got), n), "x?y");
    QXReleaseByteString(destination, got, n);
    expect_next_integer(destination, 3);
}

} // namespace
