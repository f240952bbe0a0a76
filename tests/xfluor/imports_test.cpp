// The program reaches the link library through exactly these 27 functions.
#include "tests/xfluor/xfluor_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

TEST(XfluorImports, ExactlyTheTwentySevenLinkFunctions)
{
    const std::set<std::string> expected = {
        "QXInitialize",     "QXOpenArgcArgv", "QXOpenString",        "QXErrorString", "QXAlert",
        "QXSetYieldFunction", "QXSetMessageHandler", "QXConnect",    "QXPutFunction", "QXPutString",
        "QXPutInteger",     "QXPutNext",      "QXPut8BitCharacters", "QXPutSymbol",   "QXPutReal",
        "QXFlush",          "QXError",        "QXClearError",        "QXNextPacket",  "QXNewPacket",
        "QXEndPacket",      "QXGetInteger",   "QXGetReal",           "QXCheckFunction",
        "QXTransferExpression", "QXClose",    "QXDeinitialize",
    };
    // A set drops duplicates, so a name listed twice above would show up here as a smaller size.
    ASSERT_EQ(expected.size(), 27u);

    std::string command = "nm -D --undefined-only '" + xfluortest::program() + "' 2>/dev/null";
    FILE *nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> imported;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        // "                 U name" or "                 U name@VERSION"
        std::string text(line);
        // The name follows the last space: "U QXPutReal@V" and its newline give "QXPutReal@V",
        // which the cut at '@' or the newline turns into "QXPutReal".
        size_t start = text.find_last_of(' ');
        std::string name = text.substr(start == std::string::npos ? 0 : start + 1);
        name = name.substr(0, name.find_first_of("@\n"));
        // rfind from position 0 matches only a prefix, so imports from other libraries are
        // skipped.
        if (name.rfind("QX", 0) == 0)
            imported.insert(name);
    }
    // pclose returns the command's exit status; checking it first keeps a failed nm from looking
    // like missing imports. The comparison then catches both missing and extra functions.
    ASSERT_EQ(pclose(nm), 0) << "nm failed on " << xfluortest::program();
    EXPECT_EQ(imported, expected);
}

} // namespace
