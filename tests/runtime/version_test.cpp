/*
 * Checks that a QXVersion prints as three numbers joined by dots in whatever base the stream is
 * set to, and that the numbers survive construction, assignment and copying.
 */
#include "runtime/QXTypes/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using QXTypes::QXVersion;

TEST(Version, PrintsTheThreeNumbersWithTheStreamsFormatting)
{
    struct Case {
        QXVersion version;
        std::ios_base &(*base)(std::ios_base &);
        const char *text;
    } cases[] = {
        {QXVersion(3, 0, 0), std::dec, "3.0.0"},
        {QXVersion(10, 21, 7), std::dec, "10.21.7"},
        {QXVersion(-1, 2, 3), std::dec, "-1.2.3"},
        {QXVersion(255, 16, 1), std::hex, "ff.10.1"},
        {QXVersion(-1, 2, 3), std::hex, "ffffffff.2.3"}, // hexadecimal is unsigned
        {QXVersion(8, 9, 0), std::oct, "10.11.0"},
    };
    for (const Case &c : cases) {
        std::ostringstream out;
        // The base is inserted first and stays in force for the whole version: 255, 16 and 1 under
        // std::hex print as ff.10.1, with no 0x prefix.
        out << c.base << c.version;
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(Version, BuiltAndCopiedMemberByMember)
{
    const QXVersion v(3, 21, 4);
    EXPECT_EQ(v.major_version, 3);
    EXPECT_EQ(v.minor_version, 21);
    EXPECT_EQ(v.revision, 4);
    QXVersion w;
    EXPECT_EQ(w.major_version, 0);
    w = v;
    const QXVersion copy(w);
    EXPECT_EQ(copy.major_version, 3);
    EXPECT_EQ(copy.minor_version, 21);
    EXPECT_EQ(copy.revision, 4);
}

} // namespace
