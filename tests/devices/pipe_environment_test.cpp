// The pipe world as environments start and end it: registered by every
// devices-on start-up with its signal handlers installed, making devices
// through the registry, and gone with its environment.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include "link/env/environment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// Launches the echo helper through the environment's opening road (its
// registry makes the device) and exchanges a payload; answers the child's
// process id.
pid_t echo_through_registry(environment_record *env)
{
    qxlink::link link;
    EXPECT_TRUE(link.open(env, qxlink::launch_options(pipetest::helper() + " echo"))) << link.open_error;
    if (!link.handle)
        return -1;
    EXPECT_NE(pipetest::transport_of(link.handle), nullptr) << "made by the pipe world";
    const pid_t child = link.child();
    std::string got;
    EXPECT_TRUE(link.send("over the registry")) << link.error();
    EXPECT_TRUE(link.receive(17, got)) << link.error();
    EXPECT_EQ(got, "over the registry");
    return child;
}

TEST(PipeEnvironment, DevicesOnEnvironmentsStartAndEndTheirPipeWorlds)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        signal(SIGTERM, SIG_IGN);
        environment_record *first = QXBegin(nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->worlds, nullptr);
        EXPECT_EQ(pipe_active_device_environments, 1);
        for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGABRT, SIGIO})
            EXPECT_EQ(qxsighandlerenv_install_count(signal), 1) << signal;

        environment_record *second = QXBegin(nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(pipe_active_device_environments, 2);

        // Each world launches; the installed SIGCHLD handler collects the
        // children once their links are gone.
        pid_t a = echo_through_registry(first);
        pid_t b = echo_through_registry(second);
        EXPECT_TRUE(pipetest::collected_soon(a));
        EXPECT_TRUE(pipetest::collected_soon(b));
        // A signal message with no device to take it goes where the program
        // had it go: here it ignores it.
        EXPECT_EQ(raise(SIGTERM), 0);

        QXEnd(first);
        EXPECT_EQ(pipe_active_device_environments, 1);
        pid_t c = echo_through_registry(second);
        EXPECT_TRUE(pipetest::collected_soon(c));
        QXEnd(second);
        EXPECT_EQ(pipe_active_device_environments, 0);
        EXPECT_EQ(pipe_device_table, nullptr);
        EXPECT_EQ(pipe_device_table_mutex, nullptr);
        struct sigaction now{};
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "the previous action is back";
        sigaction(SIGIO, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        sigaction(SIGTERM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
    }));
}

} // namespace
