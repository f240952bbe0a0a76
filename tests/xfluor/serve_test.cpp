// The built xfluor program, launched over pipes as a peer launches it: its
// installation, its answers, its refusal to be a front end and its exit
// statuses. Each test runs in a forked child, which launches the program.
#include "xfluor/xfluor.h"

#include "support/child.h"
#include "tests/xfluor/xfluor_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

using xfluortest::argument;
using xfluortest::peer;

const char kDefinition[] = "DefineExternal[\"Xfluor[E_Real,z_Integer,v_Integer]\",\"{E,z,v}\",0]";
const char kUsage[] = "\"Xfluor::usage = \"Xfluor[Energy, Z, v]\"\"";

// Runs body with a launched, installed program.
void with_program(const std::function<void(peer &)> &body)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
        peer p;
        ASSERT_TRUE(p.launch(xfluortest::program())) << "open error " << p.open_error;
        std::vector<std::string> installation = p.installation();
        ASSERT_EQ(installation.size(), 3u);
        ASSERT_EQ(installation[0], kDefinition);
        body(p);
    }));
}

// Over the other roads: TCP and TCP/IP in both connections (this side
// listens and starts the program with Connect options) and shared memory
// (the device launches the program with the link options appended): it
// installs, answers, answers a bad call with $Failed and goes on, and ends
// with status 0 after a terminate message, 1 on a close alone.
TEST(XfluorProgram, ServesOverEveryRoadAndEndsAsItsPeerSays)
{
    for (const char *protocol : {"TCP", "SharedMemory", "TCPIP", "TCPIPNew"}) {
        for (const bool terminate : {true, false}) {
            SCOPED_TRACE(std::string(protocol) + (terminate ? ": terminate, then close" : ": close alone"));
            EXPECT_CHILD_OK(testsupport::run_in_child_void([protocol, terminate] {
                peer p;
                ASSERT_TRUE(p.launch(xfluortest::program(), true, protocol)) << "open error " << p.open_error;
                std::vector<std::string> installation = p.installation();
                ASSERT_EQ(installation.size(), 3u);
                EXPECT_EQ(installation[0], kDefinition);
                EXPECT_EQ(installation[2], "End");
                EXPECT_NEAR(p.call(8.0, 26, 1), 32.534, 0.0005);
                ASSERT_TRUE(p.send_call(1, {argument::of(8.0), argument::of_integer(26), argument::of_integer(1)}));
                EXPECT_EQ(p.answer(), "$Failed");
                EXPECT_NEAR(p.call(13.0, 26, 1), 8.5873, 0.0001);
                if (terminate) {
                    ASSERT_TRUE(p.terminate());
                }
                const int status = p.finish();
                ASSERT_TRUE(WIFEXITED(status)) << status;
                EXPECT_EQ(WEXITSTATUS(status), terminate ? 0 : 1);
            }));
        }
    }
}

// The installation, token by token, and right after it the answer to the
// first call: nothing else comes between them.
TEST(XfluorProgram, InstallsItsFunctionThenAnswers)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        peer p;
        ASSERT_TRUE(p.launch(xfluortest::program()));
        xfluortest::arm();
        const char *head = nullptr;
        int count = -1;
        ASSERT_TRUE(QXGetFunction(p.link, &head, &count));
        EXPECT_STREQ(head, "DefineExternal");
        EXPECT_EQ(count, 3);
        QXReleaseSymbol(p.link, head);
        for (const char *expected : {"Xfluor[E_Real,z_Integer,v_Integer]", "{E,z,v}"}) {
            const char *text = nullptr;
            ASSERT_TRUE(QXGetString(p.link, &text));
            EXPECT_STREQ(text, expected);
            QXReleaseString(p.link, text);
        }
        int flag = -1;
        ASSERT_TRUE(QXGetInteger(p.link, &flag));
        EXPECT_EQ(flag, 0);
        const char *usage = nullptr;
        ASSERT_TRUE(QXGetString(p.link, &usage));
        EXPECT_STREQ(usage, "Xfluor::usage = \"Xfluor[Energy, Z, v]\"");
        QXReleaseString(p.link, usage);
        const char *end = nullptr;
        ASSERT_TRUE(QXGetSymbol(p.link, &end));
        EXPECT_STREQ(end, "End");
        QXReleaseSymbol(p.link, end);

        // Nothing further was sent before a call.
        EXPECT_EQ(QXReady(p.link), 0);
        EXPECT_EQ(QXError(p.link), 0);
        EXPECT_EQ(p.call(8.0, 26, 1), xfluor(26, 1, 8.0));
        ASSERT_TRUE(p.terminate());
        int status = p.finish();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }));
}

// Every answer is the computation's own value to the last bit (the real
// crosses as a machine number); E sent as an integer is taken as a real.
TEST(XfluorProgram, AnswersAreTheComputedValues)
{
    struct case_t {
        double E;
        int z, v;
        const char *what;
    } cases[] = {
        {8.0, 26, 1, "iron K alpha 1 below the near-edge threshold"},
        {13.0, 26, 1, "iron K alpha 1 on the ordinary K branch"},
        {10.0, 29, 2, "copper K alpha 2"},
        {25.0, 92, 6, "uranium L alpha 1"},
        {20.0, 92, 6, "below uranium's L2 edge: 0"},
        {50.0, 26, 1, "above 40 keV: as 40 keV"},
        {40.0, 26, 1, "40 keV"},
        {0.0, 26, 1, "E = 0: 0"},
        {-3.0, 5, 5, "negative E with an edge entry of 0: at 0.0001 keV"},
        {-3.0, 26, 1, "negative E below the edge: 0"},
        {10.0, 0, 1, "Z = 0 as element 1"},
        {10.0, -4, 1, "negative Z as element 1"},
        {30.0, 95, 1, "Z = 95 as element 94"},
        {30.0, 200, 3, "Z = 200 as element 94"},
        {10.0, 29, 0, "v = 0 as line 1"},
        {25.0, 92, 10, "v = 10 as line 9"},
        {10.0, 28, 7, "nickel line 7: an L3 edge entry of 0"},
    };
    with_program([&](peer &p) {
        for (const case_t &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(p.call(c.E, c.z, c.v), xfluor(c.z, c.v, c.E));
        }
        EXPECT_NEAR(p.call(8.0, 26, 1), 32.534, 0.001);
        EXPECT_NEAR(p.call(13.0, 26, 1), 8.5873, 0.0001);
        EXPECT_EQ(p.call(50.0, 26, 1), p.call(40.0, 26, 1));

        // E as an integer.
        EXPECT_EQ(p.call_with({argument::of_integer(13), argument::of_integer(26), argument::of_integer(1)}),
                  xfluor(26, 1, 13.0));
    });
}

// Calls that cannot be served are answered with $Failed, and the next call
// is answered as usual.
TEST(XfluorProgram, BadCallsAreAnsweredWithFailedAndServingGoesOn)
{
    const argument E = argument::of(10.0), z = argument::of_integer(29), v = argument::of_integer(1);
    struct case_t {
        int index;
        std::vector<argument> arguments;
        const char *what;
    } cases[] = {
        {1, {E, z, v}, "index 1"},
        {-1, {E, z, v}, "index -1"},
        {0, {E, z}, "two arguments"},
        {0, {E, z, v, v}, "four arguments"},
        {0, {argument::of_string("ten"), z, v}, "a string as E"},
    };
    with_program([&](peer &p) {
        for (const case_t &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(p.send_call(c.index, c.arguments));
            EXPECT_EQ(p.answer(), "$Failed");
            EXPECT_EQ(p.call(10.0, 29, 1), xfluor(29, 1, 10.0));
        }
    });
}

// A ResumePacket asks the program to act as the peer's front end: it answers
// with an evaluation that hands the link back to the peer with a message,
// passes over everything up to a SuspendPacket and serves again.
TEST(XfluorProgram, RefusesToBeAFrontEnd)
{
    with_program([](peer &p) {
        ASSERT_TRUE(QXPutFunction(p.link, "ResumePacket", 1));
        ASSERT_TRUE(QXPutFunction(p.link, "LinkObject", 3));
        ASSERT_TRUE(QXPutString(p.link, "ParentLink"));
        ASSERT_TRUE(QXPutInteger(p.link, 1));
        ASSERT_TRUE(QXPutInteger(p.link, 2));
        ASSERT_TRUE(QXEndPacket(p.link));
        EXPECT_EQ(p.answer(), "EvaluatePacket[Module[List[Set[me,$ParentLink]],"
                              "CompoundExpression[Set[$ParentLink,LinkObject[\"ParentLink\",1,2]],"
                              "Message[MessageName[$ParentLink,\"notfe\"],me],me]]]");

        // Passed over: a call and other packets before the SuspendPacket.
        ASSERT_TRUE(p.send_call(0, {argument::of(8.0), argument::of_integer(26), argument::of_integer(1)}));
        ASSERT_TRUE(p.send_packet("EvaluatePacket", {argument::of_integer(1)}));
        ASSERT_TRUE(p.send_packet("ReturnPacket", {argument::of_string("x")}));
        ASSERT_TRUE(p.send_packet("SuspendPacket", {}));
        EXPECT_EQ(p.call(13.0, 26, 1), xfluor(26, 1, 13.0));

        // A second request is refused the same way.
        ASSERT_TRUE(p.send_packet("ResumePacket", {argument::of_integer(7)}));
        EXPECT_EQ(p.answer(), "EvaluatePacket[Module[List[Set[me,$ParentLink]],"
                              "CompoundExpression[Set[$ParentLink,7],"
                              "Message[MessageName[$ParentLink,\"notfe\"],me],me]]]");
        ASSERT_TRUE(p.send_packet("SuspendPacket", {}));
        EXPECT_EQ(p.call(10.0, 29, 1), xfluor(29, 1, 10.0));
    });
}

// Waits for a pipe to become readable for at most ms.
bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// The program's exit status after each way its serving can end: 0 only
// after a terminate message.
TEST(XfluorProgram, ExitStatuses)
{
    // Each scenario answers the program's wait status (or -1).
    struct case_t {
        const char *what;
        std::function<int()> scenario;
        int status;
    } cases[] = {
        {"terminate, then close",
         [] {
             peer p;
             if (!p.launch(xfluortest::program()) || p.installation()[2] != "End" || !p.terminate())
                 return -1;
             return p.finish();
         },
         0},
        {"terminate after calls, then close",
         [] {
             peer p;
             if (!p.launch(xfluortest::program()) || p.installation()[2] != "End")
                 return -1;
             p.call(8.0, 26, 1);
             if (!p.terminate())
                 return -1;
             p.call(13.0, 26, 1); // sent after the terminate: served or not, no matter
             return p.finish();
         },
         0},
        {"close alone",
         [] {
             peer p;
             if (!p.launch(xfluortest::program()) || p.installation()[2] != "End")
                 return -1;
             p.call(8.0, 26, 1);
             return p.finish();
         },
         1},
        {"an EvaluatePacket ends serving; the program leaves before the link is closed",
         [] {
             peer p;
             if (!p.launch(xfluortest::program()) || p.installation()[2] != "End")
                 return -1;
             if (!p.send_packet("EvaluatePacket", {argument::of_integer(1)}) || !QXFlush(p.link))
                 return -1;
             int status = xfluortest::wait_status(p.pid);
             p.pid = -1;
             return status;
         },
         1},
        {"the link cannot be opened: an unknown protocol",
         [] {
             pid_t pid = fork();
             if (pid == 0) {
                 int null = open("/dev/null", O_RDWR);
                 dup2(null, 0);
                 std::string path = xfluortest::program();
                 execl(path.c_str(), path.c_str(), "-linkprotocol", "NoSuchProtocol", "-linkmode", "Connect",
                       "-linkname", "x", static_cast<char *>(nullptr));
                 _exit(99);
             }
             return pid > 0 ? xfluortest::wait_status(pid) : -1;
         },
         1},
        {"the peer is killed while the program waits",
         [] {
             // The program becomes this process's child when its peer dies.
             if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
                 return -1;
             int report[2];
             if (pipe(report) != 0)
                 return -1;
             pid_t killed_peer = fork();
             if (killed_peer == 0) {
                 close(report[0]);
                 peer p;
                 if (p.launch(xfluortest::program()) && p.installation()[2] == "End" &&
                     p.call(8.0, 26, 1) == xfluor(26, 1, 8.0)) {
                     int32_t pid = p.pid;
                     if (write(report[1], &pid, sizeof pid) == sizeof pid)
                         pause();
                 }
                 _exit(3);
             }
             close(report[1]);
             int32_t program = -1;
             bool reported = readable(report[0], 30000) && read(report[0], &program, sizeof program) ==
                                                                 static_cast<ssize_t>(sizeof program);
             close(report[0]);
             kill(killed_peer, SIGKILL);
             waitpid(killed_peer, nullptr, 0);
             return reported ? xfluortest::wait_status(program) : -1;
         },
         1},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
            int status = c.scenario();
            ASSERT_NE(status, -1) << "the scenario did not run to its end";
            ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status
                                           << (WIFSIGNALED(status) && WCOREDUMP(status) ? " (core dumped)" : "");
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }, 60000));
    }
}

} // namespace
