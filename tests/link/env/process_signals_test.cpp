/*
 * Registers, stops and restores signal handlers through an environment, then uses sigaction and
 * raise to check what the process really does with the signal. A test first installs an action of
 * its own, then begins an environment and lets the library take the signal, and after QXEnd
 * expects its own action back. The handlers report through counters at file scope, which start at
 * zero in each forked child. In a single-threaded child raise returns only after the handler has
 * run, so the counters can be read at once.
 */
#include "link/env/process_signals.h"

#include "base/signals.h"
#include "link/env/environment.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace {

// Every test here installs signal actions: each runs in a forked child.

environment_record *begin(bool devices)
{
    // One buffer serves every begin in the process. QXNewParameters has to come first: it puts the
    // defaults back, so a devices-off setting from an earlier call does not carry over.
    static QXParameters parameters;
    QXNewParameters(&parameters, 21, 16);
    if (!devices)
        QXSetDeviceParameter(&parameters, "");
    return QXBegin(&parameters);
}

volatile sig_atomic_t mine_calls = 0;
volatile sig_atomic_t previous_calls = 0;
volatile sig_atomic_t info_signal = 0;

void mine(int) { mine_calls = mine_calls + 1; }
void previous(int) { previous_calls = previous_calls + 1; }
// -1 marks a call that came without signal information, as distinct from 0, no call at all.
void with_info(int, siginfo_t *info, void *) { info_signal = info ? info->si_signo : -1; }

struct sigaction action_of(int signal)
{
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    sigaction(signal, nullptr, &now);
    return now;
}

void install(int signal, void (*handler)(int), int flags, int masked)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (masked)
        sigaddset(&action.sa_mask, masked);
    action.sa_flags = flags;
    ASSERT_EQ(sigaction(signal, &action, nullptr), 0);
}

void expect_no_environment_answers(void *owner)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = mine;
    EXPECT_EQ(QXSetSignalHandler(owner, SIGUSR1, &action), 19);
    EXPECT_EQ(QXSetSignalHandlerFromFunction(owner, SIGUSR1, mine), 19);
    EXPECT_EQ(QXSetSignalHandler0(owner, SIGUSR1, mine), 19);
    EXPECT_EQ(QXUnsetSignalHandler(owner, SIGUSR1, mine), 19);
    EXPECT_EQ(QXUnsetSignalHandler0(owner, SIGUSR1, mine), 19);
    // These two answer 1 even with no environment, so a 1 from them does not prove that anything
    // changed.
    EXPECT_EQ(QXHandleSignal0(owner, SIGUSR1), 1);
    EXPECT_EQ(QXStopHandlingSignal0(owner, SIGUSR1), 1);
    EXPECT_EQ(action_of(SIGUSR1).sa_handler, SIG_DFL) << "nothing was installed";
}

TEST(ProcessSignals, WithoutAnEnvironmentNothingIsRegistered)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        expect_no_environment_answers(nullptr);
        // Devices off: no process signal-handler environment either.
        environment_record *env = begin(false);
        ASSERT_NE(env, nullptr);
        expect_no_environment_answers(env);
        QXEnd(env);
    }));
}

TEST(ProcessSignals, CallerHandlersRunBesideTheActionFoundInPlace)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // SA_RESTART and the masked SIGUSR2 are marks: finding them again after the stop shows
        // that the whole action came back, not just its handler.
        install(SIGUSR1, previous, SA_RESTART, SIGUSR2);
        environment_record *env = begin(true);
        ASSERT_NE(env, nullptr);

        EXPECT_EQ(QXSetSignalHandlerFromFunction(env, SIGUSR1, mine), 0);
        raise(SIGUSR1);
        EXPECT_EQ(mine_calls, 1);
        EXPECT_EQ(previous_calls, 1) << "the action in place before is chained";

        struct sigaction three;
        std::memset(&three, 0, sizeof three);
        three.sa_sigaction = with_info;
        three.sa_flags = SA_SIGINFO;
        sigemptyset(&three.sa_mask);
        // A null owner reaches the live environment, so mine, registered through env, can be
        // removed without naming it. The next raise then leaves mine_calls at 1, sets info_signal
        // and brings previous_calls to 2, since the chained action still runs.
        EXPECT_EQ(QXSetSignalHandler(nullptr, SIGUSR1, &three), 0);
        EXPECT_EQ(QXUnsetSignalHandler0(nullptr, SIGUSR1, mine), 0);
        raise(SIGUSR1);
        EXPECT_EQ(mine_calls, 1) << "removed";
        EXPECT_EQ(info_signal, SIGUSR1);
        EXPECT_EQ(previous_calls, 2);

        EXPECT_EQ(QXSetSignalHandler0(env, 0, mine), 19);
        EXPECT_EQ(QXSetSignalHandler0(env, 61, mine), 19);
        EXPECT_EQ(QXSetSignalHandler(env, SIGUSR1, nullptr), 19);
        EXPECT_EQ(QXUnsetSignalHandler(env, SIGUSR1, nullptr), 19);
        EXPECT_EQ(QXUnsetSignalHandler(env, 61, mine), 19);
        EXPECT_EQ(QXUnsetSignalHandler0(env, 0, mine), 19);

        // Stopping puts the displaced action back whole.
        EXPECT_EQ(QXStopHandlingSignal0(env, SIGUSR1), 1);
        struct sigaction now = action_of(SIGUSR1);
        EXPECT_EQ(now.sa_handler, previous);
        EXPECT_TRUE(now.sa_flags & SA_RESTART);
        EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
        // Cleared because the earlier raise left SIGUSR1 here, which would look like another call
        // of with_info.
        info_signal = 0;
        raise(SIGUSR1);
        EXPECT_EQ(previous_calls, 3);
        EXPECT_EQ(info_signal, 0);
        EXPECT_EQ(QXSetSignalHandlerFromFunction(env, SIGUSR1, mine), 0) << "a signal left alone accepts and ignores";
        EXPECT_EQ(action_of(SIGUSR1).sa_handler, previous);

        // Handling it again brings the dispatcher back.
        EXPECT_EQ(QXHandleSignal0(env, SIGUSR1), 1);
        EXPECT_NE(action_of(SIGUSR1).sa_handler, previous);
        QXEnd(env);
        EXPECT_EQ(action_of(SIGUSR1).sa_handler, previous);
        EXPECT_EQ(QXSetSignalHandlerFromFunction(nullptr, SIGUSR1, mine), 19) << "no live environment";
    }));
}

TEST(ProcessSignals, TheLastEnvironmentGivesBackEverySignalTheLibraryTook)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The test covers three kinds of displaced action: SIGUSR2 ignored, SIGWINCH with a
        // handler, flags and mask, and SIGUSR1 at its default. SIGUSR1 is not raised here.
        install(SIGUSR2, SIG_IGN, 0, 0);
        install(SIGWINCH, previous, SA_RESTART, SIGUSR1);
        environment_record *first = begin(true);
        environment_record *second = begin(true);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);

        EXPECT_EQ(QXHandleSignal0(first, SIGUSR2), 1);
        EXPECT_EQ(QXHandleSignal0(first, SIGWINCH), 1);
        EXPECT_EQ(QXSetSignalHandlerFromFunction(first, SIGUSR1, mine), 0);
        EXPECT_EQ(QXHandleSignal0(first, 0), 1) << "signal 0 changes nothing";
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR2), 1);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGWINCH), 1);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR1), 1);
        raise(SIGUSR2);
        raise(SIGWINCH);
        EXPECT_EQ(previous_calls, 1);

        // All three signals were taken through first, yet ending it releases none of them: they
        // stay installed until the last environment ends, whichever one asked for them.
        QXEnd(first);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR2), 1) << "another environment still lives";
        QXEnd(second);
        // Going through every signal also catches one that the library took without being asked by
        // this test.
        for (int n = 1; n <= QXSIGNAL_COUNT; ++n)
            EXPECT_EQ(qxsighandlerenv_install_count(n), 0) << "signal " << n;
        EXPECT_EQ(action_of(SIGUSR2).sa_handler, SIG_IGN);
        struct sigaction winch = action_of(SIGWINCH);
        EXPECT_EQ(winch.sa_handler, previous);
        EXPECT_TRUE(winch.sa_flags & SA_RESTART);
        EXPECT_EQ(sigismember(&winch.sa_mask, SIGUSR1), 1);
        EXPECT_EQ(action_of(SIGUSR1).sa_handler, SIG_DFL);
    }));
}

} // namespace
