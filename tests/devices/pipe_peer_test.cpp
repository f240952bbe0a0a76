// A pipe link between two processes: payloads through a launched echo
// helper, a peer that goes away in the middle of a transfer, and the signal
// handlers under a storm of signals while links come and go.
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

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = random() % 5 == 0 ? '\\' : static_cast<char>(random());
    return bytes;
}

TEST(PipePeer, PayloadsComeBackFromALaunchedEcho)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pipelink::link link;
        ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + " echo"), 0);
        pid_t child = pipetest::child_of(link);
        ASSERT_EQ(link.connect(), 0);
        // Sizes around the 1022-byte window, and many windows.
        for (size_t size : {size_t{1}, size_t{1021}, size_t{1022}, size_t{1023}, size_t{2045}, size_t{5000},
                            size_t{300000}}) {
            SCOPED_TRACE(size);
            const std::string payload = random_bytes(size, static_cast<unsigned>(size));
            ASSERT_EQ(link.send(payload), 0);
            ASSERT_EQ(link.flush(), 0);
            std::string got;
            ASSERT_EQ(link.receive(size, got), 0);
            EXPECT_TRUE(got == payload);
        }
        link.destroy();
        int status = pipetest::wait_child(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }));
}

TEST(PipePeer, ChildGoneInTheMiddleOfATransfer)
{
    const struct {
        const char *label;
        const char *program;
        bool kill_it;
        bool handle_sigchld;
        int64_t read_error;
    } cases[] = {
        {"killed, its end not yet collected", " sink", true, false, DEVICE_LOST},
        {"killed and collected by SIGCHLD", " sink", true, true, DEVICE_LOST},
        {"ended normally", " sleep 1000", false, true, DEVICE_PEER_CLOSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&c] {
            pipelink::world world;
            ASSERT_EQ(world.start(), 0);
            qxsighandlerenv *signals = c.handle_sigchld ? world.install_signal_handlers() : nullptr;
            pipelink::link link;
            ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + c.program), 0);
            pid_t child = pipetest::child_of(link);
            // 16 MiB in 64 KiB puts; the child goes after the first MiB. The
            // child that ends by itself never reads.
            const std::string piece = random_bytes(64 * 1024, 7);
            int64_t put_result = 0;
            if (c.kill_it) {
                ASSERT_EQ(link.connect(), 0);
                for (int i = 0; i < 256 && put_result == 0; ++i) {
                    if (i == 16) {
                        ASSERT_EQ(kill(child, SIGKILL), 0);
                    }
                    put_result = link.send(piece);
                }
            }
            // Puts and the flush come back (this process lives: SIGPIPE is
            // ignored), and the next read reports how the child ended.
            EXPECT_EQ(put_result, c.kill_it ? c.read_error : 0);
            link.flush();
            EXPECT_EQ(link.read_some(), c.read_error);
            link.destroy();
            if (signals) {
                EXPECT_TRUE(pipetest::collected_soon(child));
                qxsighandlerenv_deinitialize(signals);
                qxsighandlerenv_destroy(signals);
            } else {
                pipetest::wait_child(child);
            }
        }));
    }
}

TEST(PipePeer, ParentGoneInTheMiddleOfATransfer)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // This process reaps the helper once its parent B has been killed.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::string report = pipetest::temp_path("parent_gone");
        pid_t b = fork();
        ASSERT_GE(b, 0);
        if (b == 0) {
            pipelink::world world;
            pipelink::link link;
            if (world.start() != 0 ||
                link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + " sink-report " + report) != 0 ||
                link.connect() != 0)
                _exit(3);
            const std::string piece = random_bytes(64 * 1024, 9);
            for (int i = 0; i < 4; ++i)
                if (link.send(piece) != 0)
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
    }));
}

std::atomic<int> stress_messages{0};
void count_message(void *, int32_t code, int32_t)
{
    if (code >= 1 && code <= 3)
        stress_messages.fetch_add(1, std::memory_order_relaxed);
}

// Signals arrive on any thread while links are launched, connected, given
// handlers and destroyed, and while the signaled device comes and goes.
TEST(PipePeer, SignalsWhileLinksComeAndGo)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            pipelink::world world;
            ASSERT_EQ(world.start(), 0);
            qxsighandlerenv *signals = world.install_signal_handlers();
            ASSERT_NE(signals, nullptr);
            std::atomic<bool> done{false};
            std::atomic<int> launched{0}, failures{0};

            std::thread launcher([&] {
                for (int i = 0; i < 40; ++i) {
                    pipelink::link link;
                    if (link.make(world, "Pipes", DEVICE_MODE_LAUNCH, helper() + " echo") != 0) {
                        failures++;
                        continue;
                    }
                    link.call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(count_message), nullptr);
                    std::string got;
                    if (link.connect() != 0 || link.send("ping") != 0 || link.flush() != 0 ||
                        link.receive(4, got) != 0 || got != "ping")
                        failures++;
                    if (i % 2)
                        link.call(QXDEVICE_SET_HANDLER, nullptr, nullptr);
                    launched++;
                }
                done = true;
            });
            std::thread parent_links([&] {
                while (!done) {
                    pipetest::raw_pipe data;
                    pipelink::link link;
                    const std::string protocol =
                        "Pipes:" + std::to_string(data.read) + "," + std::to_string(data.write);
                    if (link.make(world, protocol, DEVICE_MODE_PARENT_CONNECT, "") == 0) {
                        data.read = data.write = -1;
                        link.call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(count_message), nullptr);
                        link.call(QXDEVICE_SET_HANDLER, nullptr, nullptr);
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
            qxsighandlerenv_deinitialize(signals);
            qxsighandlerenv_destroy(signals);
        },
        120000));
}

} // namespace
