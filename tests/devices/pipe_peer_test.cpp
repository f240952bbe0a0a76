// Pipe links between two processes through the link calls: tokens both
// ways at once through a launched echo helper, a peer that goes away in the
// middle of a transfer, and the signal handlers under a storm of signals
// while links come and go.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <vector>

namespace {

using pipetest::helper;

TEST(PipePeer, ManyTokensBothWaysAtOnce)
{
    // Everything is put before anything is read back, so both sides must
    // read (and acknowledge) while they wait for a window of their own.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(helper() + " echo"))) << link.open_error;
        const pid_t child = link.child();
        qxchild_table *children = pipetest::children_of(link);
        std::mt19937 random(5);
        std::vector<std::string> sent;
        for (int i = 0; i < 200; ++i) {
            sent.push_back(pipetest::payload_of(random() % 5000, static_cast<unsigned>(i)));
            ASSERT_TRUE(link.put(sent.back())) << i << " " << link.error();
        }
        ASSERT_TRUE(link.end_packet() && link.flush()) << link.error();
        std::string got;
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(link.get(got), qxlink::kBytesToken) << i << " " << link.error();
            ASSERT_TRUE(got == sent[i]) << i;
        }
        link.close();
        EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0));
    }));
}

// Streams 16 MiB in 64 KiB tokens to a launched helper that goes away after
// the first MiB: killed, or ending by itself. The run_in_child time limit is
// the watchdog: a put, flush or get that hangs fails the test.
TEST(PipePeer, ChildGoneInTheMiddleOfATransfer)
{
    const struct {
        const char *label;
        const char *program;
        bool kill_it;
        bool block_sigchld; // in every thread: the child's end stays uncollected
        int expected_error;
    } cases[] = {
        {"killed, its end not yet collected", " sink", true, true, 1},
        {"killed and collected by SIGCHLD", " sink", true, false, 1},
        {"ended by itself without closing its link", " vanish", false, false, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&c] {
                if (c.block_sigchld) {
                    // Before start-up, so that the library's threads inherit it.
                    sigset_t child_signal;
                    sigemptyset(&child_signal);
                    sigaddset(&child_signal, SIGCHLD);
                    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &child_signal, nullptr), 0);
                }
                qxlink::environment environment;
                ASSERT_TRUE(environment.start());
                qxlink::link link;
                ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(helper() + c.program)))
                    << link.open_error;
                const pid_t child = link.child();
                const std::string piece = pipetest::payload_of(64 * 1024, 7);
                for (int i = 0; i < 256; ++i) {
                    if (i == 16 && c.kill_it) {
                        ASSERT_EQ(kill(child, SIGKILL), 0);
                    }
                    if (!link.put(piece))
                        break;
                }
                // The puts and the flush came back and this process lives
                // (SIGPIPE is ignored); the next get tells how the child went.
                link.flush();
                std::string got;
                EXPECT_EQ(link.get(got), 0);
                EXPECT_EQ(link.error(), c.expected_error);
                struct sigaction pipe_action{};
                sigaction(SIGPIPE, nullptr, &pipe_action);
                EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
                link.close();
                if (!c.block_sigchld) {
                    EXPECT_TRUE(pipetest::collected_soon(child));
                }
            },
            60000));
    }
}

TEST(PipePeer, ParentGoneInTheMiddleOfATransfer)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            // This process reaps the helper once its parent B has been killed.
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
            const std::string report = pipetest::temp_path("parent_gone");
            pid_t b = fork();
            ASSERT_GE(b, 0);
            if (b == 0) {
                qxlink::environment environment;
                qxlink::link link;
                if (!environment.start() ||
                    !link.open(environment.env, qxlink::launch_options(helper() + " sink-report " + report)))
                    _exit(3);
                const std::string piece = pipetest::payload_of(64 * 1024, 9);
                for (int i = 0; i < 4; ++i)
                    if (!link.put(piece))
                        _exit(4);
                raise(SIGKILL); // no end pair: the helper only sees its input end
                _exit(5);
            }
            int status = pipetest::wait_child(b);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            // The helper, now this process's, ends after writing its report.
            pid_t helper_pid = -1;
            int helper_status = 0;
            for (int i = 0; i < 10000 && helper_pid <= 0; ++i) {
                helper_pid = waitpid(-1, &helper_status, WNOHANG);
                if (helper_pid == 0)
                    usleep(1000);
            }
            ASSERT_GT(helper_pid, 0);
            EXPECT_TRUE(WIFEXITED(helper_status) && WEXITSTATUS(helper_status) == 0) << helper_status;
            EXPECT_EQ(pipetest::read_file(report), "11\n");
            unlink(report.c_str());
        },
        60000));
}

std::atomic<int> stress_messages{0};
void count_message(void *, int32_t code, int32_t)
{
    if (code >= 1 && code <= 3)
        stress_messages.fetch_add(1, std::memory_order_relaxed);
}

// Signals arrive on any thread while links are launched, given handlers,
// used and closed, and while a parent link (the signaled device) comes and
// goes in a second environment.
TEST(PipePeer, SignalsWhileLinksComeAndGo)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            // The program ignores both signals itself: one that comes while
            // no link takes it is dropped rather than ending the process.
            signal(SIGTERM, SIG_IGN);
            signal(SIGINT, SIG_IGN);
            qxlink::environment launching, parent;
            ASSERT_TRUE(launching.start());
            ASSERT_TRUE(parent.start());
            std::atomic<bool> done{false};
            std::atomic<int> launched{0}, failures{0};

            std::thread launcher([&] {
                for (int i = 0; i < 40; ++i) {
                    qxlink::link link;
                    if (!link.open(launching.env, qxlink::launch_options(helper() + " echo"))) {
                        failures++;
                        continue;
                    }
                    QXSetMessageHandler(link.handle, count_message);
                    std::string got;
                    if (!link.send("ping") || !link.receive(4, got) || got != "ping")
                        failures++;
                    if (i % 2)
                        QXSetMessageHandler(link.handle, nullptr);
                    link.close();
                    launched++;
                }
                done = true;
            });
            std::thread parent_links([&] {
                while (!done) {
                    pipetest::raw_pipe data;
                    qxlink::link link;
                    const std::string protocol =
                        "Pipes:" + std::to_string(data.read) + "," + std::to_string(data.write);
                    if (link.open(parent.env, qxlink::parent_options(protocol))) {
                        data.read = data.write = -1;
                        QXSetMessageHandler(link.handle, count_message);
                        QXSetMessageHandler(link.handle, nullptr);
                    }
                }
            });
            std::thread raiser([&] {
                while (!done) {
                    kill(getpid(), SIGTERM);
                    kill(getpid(), SIGINT);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            launcher.join();
            raiser.join();
            parent_links.join();
            EXPECT_EQ(failures.load(), 0);
            EXPECT_EQ(launched.load(), 40);
            EXPECT_GT(stress_messages.load(), 0);
            // Every echo helper ends after its link, and SIGCHLD collects it.
            bool zombie_left = true;
            for (int i = 0; i < 5000 && zombie_left; ++i) {
                siginfo_t info{};
                int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
                zombie_left = r == 0 && info.si_pid != 0;
                if (zombie_left)
                    usleep(1000);
            }
            EXPECT_FALSE(zombie_left);
        },
        120000));
}

} // namespace
