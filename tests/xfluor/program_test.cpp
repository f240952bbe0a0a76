// The install-and-serve loop's functions called directly, on links inside
// this process: a loopback link (what is put is got back) and links on a
// fake device that records the bytes written.
#include "xfluor/serve.h"
#include "xfluor/xfluor.h"

#include "support/child.h"
#include "support/fake_device.h"
#include "tests/xfluor/xfluor_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using xfluortest::argument;
using xfluortest::read_expression;

// A feature string that activates a link without a greeting.
const char kFeatures[] = "VeloTrix 4 -decoders 0";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QXAbort.store(0);
        QXDone.store(0);
        ASSERT_EQ(QXNewParameters(&parameters, 21, 16), 21u);
        QXSetDeviceParameter(&parameters, "");
        env = QXInitialize(&parameters);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override
    {
        for (link_record *link : links)
            QXClose(link);
        QXDeinitialize(env);
        QXAbort.store(0);
        QXDone.store(0);
        stdlink = nullptr;
    }

    link_record *loopback()
    {
        int64_t error = -1;
        link_record *link = QXLoopbackOpen(env, &error);
        EXPECT_NE(link, nullptr);
        if (link)
            links.push_back(link);
        return link;
    }

    // A fake device that lives until the links are closed.
    testsupport::FakeDevice &device()
    {
        devices.emplace_back();
        return devices.back();
    }

    // A link whose writes land in device.written.
    link_record *on_device(testsupport::FakeDevice &device)
    {
        int64_t error = -1;
        link_record *link = QXCreate0(env, device.context(), device.function(), &error);
        EXPECT_NE(link, nullptr);
        if (!link)
            return nullptr;
        links.push_back(link);
        EXPECT_EQ(QXEstablishString(link, kFeatures), 1);
        return link;
    }

    static void put_call(link_record *link, int index, const std::vector<argument> &arguments)
    {
        ASSERT_TRUE(QXPutFunction(link, "CallPacket", 2));
        ASSERT_TRUE(QXPutInteger(link, index));
        ASSERT_TRUE(QXPutFunction(link, "List", static_cast<int>(arguments.size())));
        for (const argument &a : arguments)
            ASSERT_TRUE(xfluortest::put_argument(link, a));
        ASSERT_TRUE(QXEndPacket(link));
    }

    // What the loop answered on a loopback link: the answer packet's
    // expression, the packet passed over.
    static std::string answered(link_record *link)
    {
        std::string text = read_expression(link);
        EXPECT_TRUE(QXNewPacket(link));
        return text;
    }

    QXParameters parameters;
    environment_record *env = nullptr;
    std::deque<testsupport::FakeDevice> devices; // before links: they outlive them
    std::vector<link_record *> links;
};

// The installation's bytes are those of the definition, the usage text as one
// whole string and the symbol End, with no packet end after it: the peer
// reads the three as bare expressions.
TEST_F(ProgramTest, InstallationGoesOutAsThreeBareExpressions)
{
    testsupport::FakeDevice &installed = device();
    testsupport::FakeDevice &reference = device();
    link_record *link = on_device(installed);
    link_record *expected = on_device(reference);
    ASSERT_NE(link, nullptr);
    ASSERT_NE(expected, nullptr);

    ASSERT_EQ(QXInstall(link), 1);

    QXPutFunction(expected, "DefineExternal", 3);
    QXPutString(expected, "Xfluor[E_Real,z_Integer,v_Integer]");
    QXPutString(expected, "{E,z,v}");
    QXPutInteger(expected, 0);
    const char usage[] = "Xfluor::usage = \"Xfluor[Energy, Z, v]\"";
    QXPutByteString(expected, reinterpret_cast<const unsigned char *>(usage), sizeof usage - 1);
    QXPutSymbol(expected, "End");
    QXFlush(expected);
    ASSERT_FALSE(reference.written.empty());
    EXPECT_EQ(installed.written, reference.written);
    EXPECT_NE(installed.written.back(), '\x5D') << "a packet end after the installation";
}

// The usage group is the only one; a group past the end of the list puts
// nothing and fails.
TEST_F(ProgramTest, EvaluationStringsHoldOneGroup)
{
    link_record *link = loopback();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(_doevalstr(link, 1), 0);
    EXPECT_EQ(_doevalstr(link, 5), 0);
    ASSERT_EQ(_doevalstr(link, 0), 1);
    EXPECT_EQ(read_expression(link), "\"Xfluor::usage = \"Xfluor[Energy, Z, v]\"\"");
}

// An abort that came in while the value was computed turns the answer into
// Abort[]; the next call, through QXAnswer, starts with the flag clear and
// is answered with the value.
TEST_F(ProgramTest, AbortTurnsTheAnswerIntoAbortAndTheNextCallStartsClear)
{
    link_record *link = loopback();
    ASSERT_NE(link, nullptr);

    QXPutReal(link, 8.0);
    QXPutInteger(link, 26);
    QXPutInteger(link, 1);
    QXEndPacket(link);
    QXAbort.store(1);
    ASSERT_EQ(_tr0(link), 1);
    QXEndPacket(link);
    EXPECT_EQ(answered(link), "Abort[]");
    EXPECT_EQ(QXAbort.load(), 1) << "_tr0 itself leaves the flag alone";

    // A call, then a packet that ends the answering; the answer lands on
    // the loopback after that packet.
    put_call(link, 0, {argument::of(8.0), argument::of_integer(26), argument::of_integer(1)});
    ASSERT_TRUE(QXPutFunction(link, "EvaluatePacket", 1));
    ASSERT_TRUE(QXPutSymbol(link, "x"));
    ASSERT_TRUE(QXEndPacket(link));
    EXPECT_EQ(QXAnswer(link), 13);
    EXPECT_EQ(QXAbort.load(), 0);
    EXPECT_EQ(stdlink, link);
    ASSERT_TRUE(QXNewPacket(link)); // the rest of the EvaluatePacket
    double x = 0;
    ASSERT_EQ(QXGetType(link), xfluortest::kReal);
    ASSERT_TRUE(QXGetReal(link, &x));
    EXPECT_EQ(x, xfluor(26, 1, 8.0));
}

// A terminate seen before the first pass makes QXAnswer return 0 without
// reading, with QXAbort cleared and QXDone kept.
TEST_F(ProgramTest, AnswerStopsAtTheNextPassOnceDone)
{
    link_record *link = loopback();
    ASSERT_NE(link, nullptr);
    QXDone.store(1);
    QXAbort.store(1);
    EXPECT_EQ(QXAnswer(link), 0);
    EXPECT_EQ(QXAbort.load(), 0);
    EXPECT_EQ(QXDone.load(), 1);
}

// The dispatch by index and by the argument List, on a table of its own.
int calls_of_spy = 0;
int spy(link_record *link)
{
    ++calls_of_spy;
    QXNewPacket(link);
    return QXPutSymbol(link, "ok");
}

TEST_F(ProgramTest, DispatchChecksTheIndexAndTheArgumentList)
{
    const tramp_entry exactly_two[] = {{2, 0, spy, "spy"}};
    const tramp_entry at_least_two[] = {{2, 1, spy, "spy"}};
    const tramp_entry any_arguments[] = {{-1, 0, spy, "spy"}};
    struct case_t {
        const tramp_entry *table;
        int index;
        int arguments;
        const char *answer;
    } cases[] = {
        {exactly_two, 0, 2, "ok"},        {exactly_two, 0, 1, "$Failed"},   {exactly_two, 0, 3, "$Failed"},
        {exactly_two, 1, 2, "$Failed"},   {exactly_two, -1, 2, "$Failed"},  {at_least_two, 0, 2, "ok"},
        {at_least_two, 0, 5, "ok"},       {at_least_two, 0, 1, "$Failed"},  {any_arguments, 0, 0, "ok"},
        {any_arguments, 0, 7, "ok"},
    };
    link_record *link = loopback();
    ASSERT_NE(link, nullptr);
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " with " + std::to_string(c.arguments) + " arguments");
        put_call(link, c.index, std::vector<argument>(static_cast<size_t>(c.arguments), argument::of_integer(1)));
        ASSERT_EQ(QXNextPacket(link), 7);
        int before = calls_of_spy;
        EXPECT_EQ(_QXDoCallPacket(link, c.table, 1), 1);
        EXPECT_EQ(calls_of_spy - before, std::string(c.answer) == "ok" ? 1 : 0);
        EXPECT_EQ(answered(link), c.answer);
        EXPECT_EQ(QXError(link), 0);
    }
}

// Messages: terminate sets both flags, interrupt and abort only QXAbort;
// anything else is ignored.
TEST_F(ProgramTest, DefaultHandlerSetsTheFlagsPerMessage)
{
    struct case_t {
        int32_t message;
        int done;
        int abort;
    } cases[] = {{1, 1, 1}, {2, 0, 1}, {3, 0, 1}, {0, 0, 0}, {4, 0, 0}, {8, 0, 0}, {-1, 0, 0}, {1000, 0, 0}};
    for (const case_t &c : cases) {
        SCOPED_TRACE("message " + std::to_string(c.message));
        QXDone.store(0);
        QXAbort.store(0);
        QXDefaultHandler(nullptr, c.message, 0);
        EXPECT_EQ(QXDone.load(), c.done);
        EXPECT_EQ(QXAbort.load(), c.abort);
    }
}

// QXEvaluate puts EvaluatePacket[ToExpression[text]], and nothing while an
// abort is pending.
TEST_F(ProgramTest, EvaluateAsksThePeerToEvaluateAText)
{
    link_record *link = loopback();
    ASSERT_NE(link, nullptr);
    QXAbort.store(1);
    EXPECT_EQ(QXEvaluate(link, "1+1"), 0);
    EXPECT_EQ(QXEvaluateString(link, "1+1"), 0);
    QXAbort.store(0);
    ASSERT_EQ(QXEvaluate(link, "1+1"), 1);
    EXPECT_EQ(answered(link), "EvaluatePacket[ToExpression[\"1+1\"]]");
}

// Runs an entry point in a forked program process whose link is a parent
// link over two pipes of the test, given by the protocol text
// "Pipes:read,write"; this process opens the other end, reads the
// definition the program installs and closes the link. The program then
// ends with status 1 (no terminate came).
void serve_over_pipes(const std::function<int(const std::string &protocol)> &entry)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
        int to_program[2], from_program[2];
        ASSERT_EQ(pipe2(to_program, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(from_program, O_CLOEXEC), 0);
        pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            close(to_program[1]);
            close(from_program[0]);
            _exit(entry("Pipes:" + std::to_string(to_program[0]) + "," + std::to_string(from_program[1])));
        }
        close(to_program[0]);
        close(from_program[1]);
        std::string protocol = "Pipes:" + std::to_string(from_program[0]) + "," + std::to_string(to_program[1]);
        environment_record *env = QXInitialize(nullptr);
        ASSERT_NE(env, nullptr);
        std::string options = "-linkprotocol " + protocol + " -linkmode ParentConnect";
        int64_t error = -1;
        link_record *link = QXOpenString(env, options.c_str(), &error);
        ASSERT_NE(link, nullptr) << error;
        QXSetYieldFunction(link, xfluortest::give_up_late);
        xfluortest::arm();
        ASSERT_EQ(QXConnect(link), 1);
        EXPECT_EQ(read_expression(link), "DefineExternal[\"Xfluor[E_Real,z_Integer,v_Integer]\",\"{E,z,v}\",0]");
        QXClose(link);
        QXDeinitialize(env);
        int status = xfluortest::wait_status(program);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }));
}

// QXMainArgv with 200 arguments, the link options among the last ones: the
// options past the first 128 are read.
TEST(ProgramEntry, MainArgvReadsAllOfTwoHundredArguments)
{
    serve_over_pipes([](const std::string &protocol) {
        std::vector<std::string> words(196, "filler");
        words.insert(words.end(), {"-linkprotocol", protocol, "-linkmode", "ParentConnect"});
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        return QXMainArgv(argv.data(), argv.data() + argv.size());
    });
}

// The link options in one text.
TEST(ProgramEntry, MainStringOpensFromACommandLineText)
{
    serve_over_pipes([](const std::string &protocol) {
        std::string text = "-linkmode ParentConnect -linkprotocol '" + protocol + "'";
        return QXMainString(text.c_str());
    });
}

} // namespace
