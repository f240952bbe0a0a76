// Launching a program with the pipe device: the protocol and name checks,
// the child's first moments, the child's descriptors, running without a
// shell, and collecting ended children.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

using pipetest::helper;

// Exchanges a payload with a launched echo helper, closes the link and
// expects the helper to end with status 0 and to be collected.
void expect_echo_and_clean_end(qxlink::link &link)
{
    const pid_t child = link.child();
    ASSERT_GT(child, 0);
    qxchild_table *children = pipetest::children_of(link);
    ASSERT_NE(children, nullptr);
    const std::string payload = "ping \\ pong";
    ASSERT_TRUE(link.send(payload)) << link.error();
    std::string got;
    ASSERT_TRUE(link.receive(payload.size(), got)) << link.error();
    EXPECT_EQ(got, payload);
    link.close();
    EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0));
    EXPECT_TRUE(pipetest::collected_soon(child));
}

enum class program { echo, missing, not_executable, exits_126, exits_3, empty };

struct launch_case {
    const char *label;
    const char *protocol;
    int64_t mode;
    program name;
    int64_t options;
    int64_t expected;
};

std::string name_for(program p)
{
    switch (p) {
    case program::echo: return helper() + " echo";
    case program::missing: return "/nonexistent/velotrix-program argument";
    case program::not_executable: {
        std::string path = pipetest::temp_path("plain");
        pipetest::write_file(path, "not a program\n", 0644);
        return path;
    }
    case program::exits_126: {
        std::string path = pipetest::temp_path("exit126");
        pipetest::write_file(path, "#!/bin/sh\nexit 126\n", 0755);
        return path;
    }
    case program::exits_3: {
        std::string path = pipetest::temp_path("exit3");
        pipetest::write_file(path, "#!/bin/sh\nexit 3\n", 0755);
        return path;
    }
    case program::empty: return "";
    }
    return "";
}

const launch_case kLaunchCases[] = {
    {"lower-case protocol", "pipes", DEVICE_MODE_LAUNCH, program::echo, 0, 0},
    {"upper-case protocol", "PIPES", DEVICE_MODE_LAUNCH, program::echo, 0, 0},
    {"protocol cut short", "Pipe", DEVICE_MODE_LAUNCH, program::echo, 0, QXERR_PROTOCOL_UNAVAILABLE},
    {"another protocol", "Bogus", DEVICE_MODE_LAUNCH, program::echo, 0, QXERR_PROTOCOL_UNAVAILABLE},
    {"the socket world knows TCP but offers no Launch", "TCP", DEVICE_MODE_LAUNCH, program::echo, 0,
     QXERR_MODE_UNAVAILABLE},
    {"a minus sign voids the list", "Pipes:0,1,-1", DEVICE_MODE_LAUNCH, program::echo, 0, 0},
    {"mode 0 with a name launches", "Pipes", 0, program::echo, 0, 0},
    {"a name alone launches", "Pipes", 0, program::echo, 0, 0},
    {"mixed-case protocol", "PiPeS", DEVICE_MODE_LAUNCH, program::echo, 0, 0},
    {"no such program", "Pipes", DEVICE_MODE_LAUNCH, program::missing, 0, QXERR_NO_EXECUTABLE},
    {"file without execute permission", "Pipes", DEVICE_MODE_LAUNCH, program::not_executable, 0,
     QXERR_NOT_EXECUTABLE},
    {"empty name", "Pipes", DEVICE_MODE_LAUNCH, program::empty, 0, QXERR_NAME_MALFORMED},
    {"neither launch nor parent", "Pipes", DEVICE_MODE_READ, program::echo, 0, QXERR_MODE_UNAVAILABLE},
    {"two entries for one descriptor", "Pipes:3,3", DEVICE_MODE_LAUNCH, program::echo, 0, QXERR_PROTOCOL_UNAVAILABLE},
    {"number beyond the descriptor limit", "Pipes:99999999999999999999999,1", DEVICE_MODE_LAUNCH, program::echo, 0,
     QXERR_PROTOCOL_UNAVAILABLE},
    {"list longer than its area", "Pipes:0,1,2,3                                                              ",
     DEVICE_MODE_LAUNCH, program::echo, 0, QXERR_PROTOCOL_UNAVAILABLE},
    {"without a shell", "Pipes", DEVICE_MODE_LAUNCH, program::echo, 3, 0},
};

// The options of a case: each field given only when it is set.
std::string options_for(const launch_case &c, const std::string &name)
{
    std::string options;
    if (*c.protocol)
        options += " -linkprotocol '" + std::string(c.protocol) + "'";
    if (c.mode == DEVICE_MODE_LAUNCH)
        options += " -linkmode Launch";
    else if (c.mode == DEVICE_MODE_READ)
        options += " -linkmode Read";
    if (!name.empty())
        options += " -linkname '" + name + "'";
    if (c.options != 0)
        options += " -linkoptions " + std::to_string(c.options);
    return options;
}

TEST(PipeLaunch, ProtocolNameAndModeCases)
{
    for (const launch_case &c : kLaunchCases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&c] {
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            qxlink::link link;
            const std::string name = name_for(c.name);
            EXPECT_EQ(link.open(environment.env, options_for(c, name)), c.expected == 0);
            EXPECT_EQ(link.open_error, c.expected);
            if (c.expected == 0)
                expect_echo_and_clean_end(link);
            if (c.name != program::echo && !name.empty())
                unlink(name.c_str());
        }));
    }
}

// A child that ends within the first moments gives 46 for the shell's
// "cannot run" status 126 and 19 for any other end. The watch is short, so
// a child slowed down by a loaded machine may still run when it is over;
// such a launch is tried again.
TEST(PipeLaunch, ChildEndingAtOnce)
{
    const struct {
        program name;
        int64_t options;
        int64_t expected;
    } cases[] = {
        {program::exits_126, 0, QXERR_NO_EXECUTABLE},
        {program::exits_3, 0, QXERR_NOT_SET},
        {program::exits_3, 3, QXERR_NOT_SET},
    };
    for (const auto &c : cases) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&c] {
            pipelink::world world;
            ASSERT_EQ(world.start(), 0);
            // With SIGCHLD handled, as in a devices-on environment: the
            // child's end belongs to the watch, not to the handler.
            qxsighandlerenv *signals = world.install_signal_handlers();
            ASSERT_NE(signals, nullptr);
            const std::string name = name_for(c.name);
            int64_t result = 0;
            for (int attempt = 0; attempt < 20 && result == 0; ++attempt) {
                pipelink::link link;
                result = link.make(world, "Pipes", DEVICE_MODE_LAUNCH, name, c.options);
            }
            EXPECT_EQ(result, c.expected);
            unlink(name.c_str());
            qxsighandlerenv_deinitialize(signals);
            qxsighandlerenv_destroy(signals);
        }));
    }
}

TEST(PipeLaunch, WithoutAShellWordsAreNotExpanded)
{
    // The child writes "Y", "ang " and the word $$, which a shell turns into
    // its process id; what follows the greeting arrives as payload.
    for (int64_t options : {int64_t{0}, int64_t{3}}) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([options] {
            const std::string record = pipetest::temp_path("noshell");
            pipelink::world world;
            ASSERT_EQ(world.start(), 0);
            pipelink::link link;
            ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + " record " + record + " \"Yang $$\"",
                                options),
                      0);
            pid_t child = pipetest::child_of(link);
            ASSERT_EQ(link.connect(), 0);
            while (link.inbox.size() < 2)
                ASSERT_EQ(link.read_some(), 0);
            if (options == 3)
                EXPECT_EQ(link.inbox, "$$");
            else
                EXPECT_EQ(link.inbox.find_first_not_of("0123456789"), std::string::npos) << link.inbox;
            link.destroy();
            pipetest::wait_child(child);
            unlink(record.c_str());
        }));
    }
}

TEST(PipeLaunch, ListedDescriptorsLeaveStandardOnesInherited)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The child reads the parent's data on 3 and writes on 4; its 0 and 1
        // are this process's, here two files.
        const std::string in = pipetest::temp_path("stdin"), out = pipetest::temp_path("stdout");
        pipetest::write_file(in, "from-stdin\n", 0600);
        int in_fd = open(in.c_str(), O_RDONLY);
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(in_fd >= 0 && out_fd >= 0);
        ASSERT_EQ(dup2(in_fd, 0), 0);
        ASSERT_EQ(dup2(out_fd, 1), 1);
        close(in_fd);
        close(out_fd);

        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(helper() + " inherit Pipes:3,4", "Pipes:3,4")))
            << link.open_error;
        const pid_t child = link.child();
        qxchild_table *children = pipetest::children_of(link);
        std::string line;
        ASSERT_EQ(link.get(line), qxlink::kBytesToken) << link.error();
        EXPECT_EQ(line, "from-stdin\n");
        link.close();
        EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0));
        EXPECT_EQ(pipetest::read_file(out), "helper-stdout\n");
        unlink(in.c_str());
        unlink(out.c_str());
    }));
}

// The lowest descriptors that are free now, in order.
std::vector<int> lowest_free_descriptors(int count)
{
    std::vector<int> fds, free;
    for (int i = 0; i < count; ++i)
        fds.push_back(open("/dev/null", O_RDONLY));
    for (int fd : fds) {
        free.push_back(fd);
        close(fd);
    }
    return free;
}

TEST(PipeLaunch, DescriptorsThatMustTradePlaces)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        // The first pipe takes the two lowest free numbers, the second the
        // next two: the child's read end of pipe one is free[0], its write
        // end of pipe two free[3]. Asking for them the other way round makes
        // every target held by the other descriptor.
        std::vector<int> free = lowest_free_descriptors(4);
        ASSERT_EQ(free.size(), 4u);
        const std::string protocol = "Pipes:" + std::to_string(free[3]) + "," + std::to_string(free[0]);
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(helper() + " echo " + protocol, protocol)))
            << link.open_error;
        expect_echo_and_clean_end(link);
    }));
}

TEST(PipeLaunch, EndedChildrenAreCollected)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        qxsighandlerenv *signals = world.install_signal_handlers();
        ASSERT_NE(signals, nullptr);
        // Several children ending while SIGCHLD is blocked raise it once.
        // These end when their links go (their connect meets the end of
        // their input).
        sigset_t child_signal, saved;
        sigemptyset(&child_signal);
        sigaddset(&child_signal, SIGCHLD);
        std::vector<pid_t> children;
        {
            pipelink::link links[3];
            for (pipelink::link &link : links) {
                ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + " echo"), 0);
                children.push_back(pipetest::child_of(link));
            }
            ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &child_signal, &saved), 0);
        }
        for (pid_t child : children) {
            siginfo_t info{};
            for (int i = 0; i < 5000 && info.si_pid != child; ++i) {
                waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
                usleep(1000);
            }
            EXPECT_EQ(info.si_pid, child) << "ended";
        }
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
        for (pid_t child : children)
            EXPECT_TRUE(pipetest::collected_soon(child)) << child;
        struct sigaction pipe_action{};
        sigaction(SIGPIPE, nullptr, &pipe_action);
        EXPECT_EQ(pipe_action.sa_handler, SIG_IGN) << "SIGPIPE stays ignored";
        qxsighandlerenv_deinitialize(signals);
        qxsighandlerenv_destroy(signals);
    }));
}

TEST(PipeLaunch, ChildOutlivesItsLinkIgnoresInterruptsInItsOwnGroup)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pipelink::link link;
        ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + " sleep 5000"), 0);
        pid_t child = pipetest::child_of(link);
        EXPECT_EQ(getpgid(child), child);
        // Destroying the link neither waits for the child nor kills it.
        link.destroy();
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
        // SIGINT is ignored in the child; SIGTERM ends it.
        ASSERT_EQ(kill(child, SIGINT), 0);
        usleep(20000);
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
        ASSERT_EQ(kill(child, SIGTERM), 0);
        int status = pipetest::wait_child(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }));
}

} // namespace
