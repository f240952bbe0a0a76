/*
 * Exercises the signal library against the real signal actions of a process: handlers are
 * registered, signals raised, and counters or pipe bytes tell which handlers ran. All tests but
 * the first do their work in a child process, so that installed actions, counts and deaths by
 * signal stay out of the test runner, and each child can expect its counters to start at zero. The
 * usual path is to make an environment, register handlers, initialize it so that the dispatcher is
 * installed, raise, then deinitialize before destroying and compare the action that came back with
 * the one first installed. Handlers keep to atomics and async-signal-safe calls, because they may
 * interrupt the very code under test.
 */
#include "base/signals.h"
#include "support/alloc.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;
using testsupport::run_in_child;
using testsupport::run_in_child_void;

// Every handler counts its calls; the order of calls is written to a log.
std::atomic<int> world_calls{0};
std::atomic<int> other_world_calls{0};
std::atomic<int> caller_calls{0};
std::atomic<int> foreign_calls{0};
std::atomic<int> siginfo_calls{0};
// Written by siginfo_handler alone. Zero is not a valid signal number, so a test that reads zero
// knows the handler never ran.
std::atomic<int> last_siginfo_signal{0};
// Only children that expect to die or exit inside a signal set this, to the write end of a pipe. A
// byte in a pipe outlives the child, while the counters are lost with its memory.
int report_fd = -1; // where the world handler reports, when set

// May run at any point of the interrupted code, so it uses write, which is async-signal-safe,
// rather than stdio. With report_fd left at -1 it merely counts.
void world_handler(int)
{
    world_calls.fetch_add(1);
    if (report_fd >= 0) {
        char byte = 'w';
        // The result is stored and then voided to keep warnings about an unused result quiet. A
        // failed write still shows, because the parent then reads fewer bytes than it expects.
        ssize_t ignored = write(report_fd, &byte, 1);
        (void)ignored;
    }
}
void other_world_handler(int) { other_world_calls.fetch_add(1); }
void caller_handler(int) { caller_calls.fetch_add(1); }
void foreign_handler(int) { foreign_calls.fetch_add(1); }
void siginfo_handler(int signal, siginfo_t *information, void *)
{
    siginfo_calls.fetch_add(1);
    // A missing siginfo is recorded as the negated signal number, so a test comparing with SIGUSR2
    // sees -SIGUSR2 and fails instead of crashing on a null pointer.
    last_siginfo_signal.store(information ? information->si_signo : -signal);
}

// Builds an action for a one-argument handler; SIG_DFL and SIG_IGN have the same type and fit too.
// The mask starts empty, so tests add marker signals afterwards and look for them in the action
// that comes back.
struct sigaction plain_action(void (*function)(int), int flags = 0)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = function;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return action;
}

// sa_sigaction and SA_SIGINFO have to be set together: without the flag the handler would be
// called as a one-argument function and its information pointer would be meaningless.
struct sigaction siginfo_action(void (*function)(int, siginfo_t *, void *))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = function;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    return action;
}

// Passing a null new action makes sigaction a pure query, so looking at the installed action does
// not disturb it.
struct sigaction current_action(int signal)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigaction(signal, nullptr, &action);
    return action;
}

// Reads sa_handler whatever the flags say. This also works for SA_SIGINFO actions where both
// handler fields share storage, as on Linux, so the dispatcher is recognised in either calling
// form.
void *handler_word(const struct sigaction &action) { return reinterpret_cast<void *>(action.sa_handler); }
void *dispatcher_word() { return reinterpret_cast<void *>(qxsignal_handler); }

// Goes through the test allocator, so what the environment allocates shows up in
// alloc_stats().live and reset_alloc(n) can make the n-th allocation fail.
qxsighandlerenv *new_env() { return qxsighandlerenv_new(testsupport::test_allocate, testsupport::test_release); }

// A device world's hand-over: a list of records made with its own
// short-lived environment.
struct WorldList {
    // Separate from the environment under test. Destroying it after the hand-over shows whether
    // the receiving environment kept copies or pointers into this one.
    qxsighandlerenv *world = new_env();
    qxlinklist *list = qxlinklist_new(testsupport::test_allocate, testsupport::test_release);
    std::vector<qxsighandler *> records;
    // The two zero marks make this a world record, unlike those qxsetsignalhandler stores with
    // chain_mark 1. An ASSERT here returns from add alone; the calling test carries on with the
    // failure recorded.
    void add(int signal, const struct sigaction &action)
    {
        qxsighandler *record = qxsighandler_new(world, signal, &action, 0, 0);
        ASSERT_NE(record, nullptr);
        // Recorded before the insertion, so the destructor still frees the record when the
        // insertion check below fails.
        records.push_back(record);
        int err = -1;
        qxlinklist_insert(list, QX_TV_POINTER, record, 0, &err);
        ASSERT_EQ(err, 0);
    }
    // The order matters: records hold a pointer to the environment they were made with, so they go
    // before it. They are freed from the vector, since the list merely carries pointers to them.
    ~WorldList()
    {
        for (qxsighandler *record : records)
            qxsighandler_destroy(record);
        qxlinklist_destroy(list);
        qxsighandlerenv_destroy(world);
    }
};

// Tables are stored per signal from index 0, so signal 1 is at [0]. A slot may be null while
// nothing was registered, which counts as zero. The signal must be in range and env not null, as
// neither is checked here.
int64_t records_for(qxsighandlerenv *env, int signal)
{
    qxhashtable *table = qxsighandlerenv_get_sighandler_table(env)[signal - 1];
    return table ? qxhashtable_size(table) : 0;
}

// Records are keyed by handler address, which is why one signal holds at most one record per
// function. The record returned may be inactive: a cleared one stays findable until it is purged.
qxsighandler *record_for(qxsighandlerenv *env, int signal, void *handler)
{
    qxhashtable *table = qxsighandlerenv_get_sighandler_table(env)[signal - 1];
    return table ? static_cast<qxsighandler *>(qxhashtable_get(table, handler, QX_TV_POINTER, 0)) : nullptr;
}

TEST(SignalDispositions, AllHandledAtFirstAndOutOfRangeRefused)
{
    signal_dispositions d;
    // Filling with 7 first proves that initialize writes each entry; on fresh zeroed or leftover
    // memory a skipped entry could go unnoticed.
    std::memset(&d, 7, sizeof d);
    qxsignaldisposition_initialize(&d);
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n)
        EXPECT_EQ(qxsignaldisposition_get(&d, n), 1) << n;
    qxsignaldisposition_set(&d, 5, 0);
    EXPECT_EQ(qxsignaldisposition_get(&d, 5), 0);
    // The array is indexed by signal minus one, so signal 5 is entry 4.
    EXPECT_EQ(d.handled[4], 0);
    EXPECT_EQ(qxsignaldisposition_get(nullptr, 5), -1);
    // Covers both sides of the range: zero and a negative number below it, 61 and beyond above it.
    // A refused set has no result to check, so get must answer -1 here and the loop below checks
    // the memory.
    for (int n : {0, -1, 61, 64, 1000}) {
        qxsignaldisposition_set(&d, n, 0);
        EXPECT_EQ(qxsignaldisposition_get(&d, n), -1) << n;
    }
    // The refused sets above must not have touched a neighbouring entry: signal 5 alone may be 0,
    // where an unchecked n of 0 would have written before the array.
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n)
        EXPECT_EQ(d.handled[n - 1], n == 5 ? 0 : 1) << n;
    qxsignaldisposition_initialize(nullptr);
    qxsignaldisposition_set(nullptr, 5, 0);

    // A null environment answers 0, whereas a null disposition set answers -1 above. Callers
    // cannot treat the two families of functions alike.
    EXPECT_EQ(qxsighandlerenv_get_disposition(nullptr, 2), 0);
    EXPECT_EQ(qxsighandlerenv_set_disposition(nullptr, 2, 0), 0);
}

TEST(SignalHandlerRecords, MadeCopiedAndFreedByTheirOwner)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        reset_alloc();
        qxsighandlerenv *env = new_env();
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(qxsighandlerenv_get_disposition(env, 2), 1);
        // The result says whether the change was accepted, not the old or new value: 1 for signal
        // 2 although it is set to 0, and 0 for signal 61, which has no entry.
        EXPECT_EQ(qxsighandlerenv_set_disposition(env, 2, 0), 1);
        EXPECT_EQ(qxsighandlerenv_get_disposition(env, 2), 0);
        EXPECT_EQ(qxsighandlerenv_set_disposition(env, 61, 0), 0);

        struct sigaction action = plain_action(caller_handler, SA_RESTART);
        sigaddset(&action.sa_mask, SIGUSR2);
        // The last two arguments become chain_mark and previous_mark, in that order; 1 and 0 are
        // used so that a swap would show in the checks below.
        qxsighandler *record = qxsighandler_new(env, SIGUSR1, &action, 1, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->environment, env);
        EXPECT_EQ(record->signal, SIGUSR1);
        // qxsighandler_new clears caller_owned, so destroy releases the memory. The initialize
        // functions set it to 1, and destroy then has to leave the storage alone.
        EXPECT_EQ(record->caller_owned, 0);
        EXPECT_EQ(record->chain_mark, 1);
        EXPECT_EQ(record->previous_mark, 0);
        EXPECT_EQ(record->active, 1);
        EXPECT_EQ(record->action.sa_flags, SA_RESTART);
        EXPECT_TRUE(sigismember(&record->action.sa_mask, SIGUSR2));
        EXPECT_EQ(qxsighandler_get_handler(record), reinterpret_cast<void *>(caller_handler));
        EXPECT_EQ(qxsighandler_get_senv(record), env);
        qxsighandler *slot = nullptr;
        // Writes the record's address into the slot it is given. Here 0 means success and 1 that
        // either pointer was null, the reverse of qxsighandlerenv_set_disposition.
        EXPECT_EQ(qxsighandler_set_senv(record, &slot), 0);
        EXPECT_EQ(slot, record);
        EXPECT_EQ(qxsighandler_set_senv(record, nullptr), 1);
        EXPECT_EQ(qxsighandler_set_senv(nullptr, &slot), 1);
        qxsighandler_destroy(record);

        // Lives on the stack, so a destroy that released it would hand the allocator memory it
        // never gave out. Initializing it again right after destroy shows that the storage is
        // still the caller's.
        qxsighandler own;
        EXPECT_EQ(qxsighandler_initialize(env, &own, SIGUSR1, &action, 0, 1), &own);
        EXPECT_EQ(own.caller_owned, 1);
        EXPECT_EQ(own.previous_mark, 1);
        qxsighandler_destroy(&own); // caller-owned: not released
        EXPECT_EQ(qxsighandler_initialize_without_senv(&own, SIGUSR1, &action, 0, 0), &own);
        // Without an environment the record still carries signal and action, and asking for its
        // environment answers null.
        EXPECT_EQ(qxsighandler_get_senv(&own), nullptr);

        // Refusals.
        EXPECT_EQ(qxsighandler_new(nullptr, SIGUSR1, &action, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_new(env, SIGUSR1, nullptr, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_new(env, 61, &action, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_new(env, 0, &action, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_initialize(nullptr, &own, SIGUSR1, &action, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_initialize(env, nullptr, SIGUSR1, &action, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_initialize_without_senv(&own, 61, &action, 0, 0), nullptr);
        EXPECT_EQ(qxsighandler_get_handler(nullptr), nullptr);
        EXPECT_EQ(qxsighandler_get_senv(nullptr), nullptr);
        qxsighandler_destroy(nullptr);

        qxsighandlerenv_destroy(env);
        // Balances what this part allocated: the environment and the one record from
        // qxsighandler_new. The refused calls must not have left anything behind either.
        EXPECT_EQ(alloc_stats().live, 0);
        // The second allocation (the record's) fails.
        reset_alloc(2);
        env = new_env();
        ASSERT_NE(env, nullptr);
        // Allocation one is the environment, which succeeds; allocation two is the record, which
        // fails. The environment has to stay usable enough to be destroyed without a leak.
        EXPECT_EQ(qxsighandler_new(env, SIGUSR1, &action, 0, 0), nullptr);
        qxsighandlerenv_destroy(env);
        EXPECT_EQ(alloc_stats().live, 0);
        EXPECT_EQ(qxsighandlerenv_new(nullptr, testsupport::test_release), nullptr);
        EXPECT_EQ(qxsighandlerenv_new(testsupport::test_allocate, nullptr), nullptr);
        EXPECT_EQ(qxsighandlerenv_get_sighandler_table(nullptr), nullptr);
        qxsighandlerenv_destroy(nullptr);
    }));
}

TEST(SignalWatch, InstallsAndAnswersThePreviousActionWhole)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        struct sigaction first = plain_action(foreign_handler, SA_RESTART);
        // SIGTERM in the mask and SA_RESTART serve as markers: they show that the answered record
        // holds the whole former action and not just its handler.
        sigaddset(&first.sa_mask, SIGTERM);
        ASSERT_EQ(sigaction(SIGUSR1, &first, nullptr), 0);

        qxsighandler record;
        struct sigaction mine = plain_action(caller_handler);
        qxsighandler_initialize(env, &record, SIGUSR1, &mine, 0, 0);
        // With a null second argument the former action comes back in a newly allocated record,
        // which the caller must destroy. Null and QXWATCHSIGNAL_FAILED are separate results, so
        // both are checked before it is used.
        qxsighandler *before = qxwatchsignal(&record, nullptr);
        ASSERT_NE(before, nullptr);
        ASSERT_NE(before, QXWATCHSIGNAL_FAILED);
        EXPECT_EQ(handler_word(current_action(SIGUSR1)), reinterpret_cast<void *>(caller_handler));
        EXPECT_EQ(qxsighandler_get_handler(before), reinterpret_cast<void *>(foreign_handler));
        // Both marks at 1 identify a record of a previously installed action, in contrast to a
        // registered handler, whose previous_mark is 0.
        EXPECT_EQ(before->chain_mark, 1);
        EXPECT_EQ(before->previous_mark, 1);
        EXPECT_EQ(before->caller_owned, 0);
        EXPECT_EQ(before->signal, SIGUSR1);
        EXPECT_TRUE(before->action.sa_flags & SA_RESTART);
        EXPECT_TRUE(sigismember(&before->action.sa_mask, SIGTERM));

        // Into the caller's record: its own flags stay.
        qxsighandler out;
        // caller_owned and active get values that a freshly made record would not have, so the
        // checks below can tell whether qxwatchsignal overwrote them.
        std::memset(&out, 0, sizeof out);
        out.caller_owned = 1;
        out.active = 0;
        // Watching the answered record undoes the first call: foreign_handler is installed again
        // and out receives caller_handler, the action just displaced.
        EXPECT_EQ(qxwatchsignal(before, &out), &out);
        EXPECT_EQ(handler_word(current_action(SIGUSR1)), reinterpret_cast<void *>(foreign_handler));
        EXPECT_EQ(qxsighandler_get_handler(&out), reinterpret_cast<void *>(caller_handler));
        EXPECT_EQ(out.environment, env);
        EXPECT_EQ(out.caller_owned, 1);
        EXPECT_EQ(out.active, 0);
        EXPECT_EQ(out.chain_mark, 1);
        EXPECT_EQ(out.previous_mark, 1);
        // Only before was allocated by the library. record and out are on the stack and need no
        // release.
        qxsighandler_destroy(before);

        // Actions that cannot be installed, and signals without a table slot.
        qxsighandler_initialize(env, &record, SIGKILL, &mine, 0, 0);
        // The system refuses to change the action of SIGKILL, so this takes the path where the
        // record is valid but sigaction fails.
        EXPECT_EQ(qxwatchsignal(&record, nullptr), QXWATCHSIGNAL_FAILED);
        // The number is written straight into the record because the initialize functions refuse
        // 61; this way qxwatchsignal's own range check is reached.
        record.signal = 61;
        EXPECT_EQ(qxwatchsignal(&record, nullptr), QXWATCHSIGNAL_FAILED);
        EXPECT_EQ(qxwatchsignal(nullptr, &out), QXWATCHSIGNAL_FAILED);
        qxsighandlerenv_destroy(env);
    }));
}

TEST(SignalRegistration, SetSignalHandlerChecksItsArguments)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        struct sigaction action = plain_action(caller_handler);
        // 19 is the answer to each refused argument in this test, for signals outside the range as
        // well as for null environments, actions and functions.
        EXPECT_EQ(qxsetsignalhandler(env, 61, &action), 19);
        EXPECT_EQ(qxsetsignalhandler(env, 0, &action), 19);
        EXPECT_EQ(qxsetsignalhandler(env, -3, &action), 19);
        EXPECT_EQ(qxsetsignalhandler(nullptr, SIGUSR1, &action), 19);
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR1, nullptr), 19);
        EXPECT_EQ(qxsetsignalhandler_from_function(env, SIGUSR1, nullptr), 19);
        EXPECT_EQ(qxsetsignalhandler_from_function(env, 61, caller_handler), 19);
        EXPECT_EQ(qxunsetsignalhandler(nullptr, SIGUSR1, caller_handler), 19);
        EXPECT_EQ(qxunsetsignalhandler(env, SIGUSR1, nullptr), 19);
        EXPECT_EQ(qxunsetsignalhandler(env, 61, caller_handler), 19);
        EXPECT_EQ(qxunsetsignalhandler(env, 0, caller_handler), 19);
        EXPECT_EQ(qxunsetsignalhandler(env, -3, caller_handler), 19);
        // SIG_DFL has no handler address to be kept under.
        struct sigaction fallback = plain_action(SIG_DFL);
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR1, &fallback), 19);

        // A signal the environment leaves alone: success without effect.
        qxsighandlerenv_set_disposition(env, SIGUSR1, 0);
        // With disposition 0 the call answers 0 and stores nothing, so a zero result does not
        // prove that a record exists. The same call stores one once the disposition is 1 again.
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR1, &action), 0);
        EXPECT_EQ(records_for(env, SIGUSR1), 0);
        qxsighandlerenv_set_disposition(env, SIGUSR1, 1);
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR1, &action), 0);
        EXPECT_EQ(records_for(env, SIGUSR1), 1);
        qxsighandler *stored = record_for(env, SIGUSR1, reinterpret_cast<void *>(caller_handler));
        ASSERT_NE(stored, nullptr);
        // A directly registered handler has chain_mark 1 and previous_mark 0. The first mark is
        // what later lets it claim a fatal signal alone.
        EXPECT_EQ(stored->chain_mark, 1);
        EXPECT_EQ(stored->previous_mark, 0);
        EXPECT_EQ(stored->environment, env);
        qxaddsignal_toset(env, SIGUSR1);
        qxremovesignal_fromset(env, SIGUSR1);
        qxsighandlerenv_destroy(env);
    }));
}

TEST(SignalRegistration, TheSameHandlerTwiceKeepsOneRecordTheNewer)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        reset_alloc();
        qxsighandlerenv *env = new_env();
        struct sigaction first = plain_action(caller_handler);
        struct sigaction second = plain_action(caller_handler, SA_RESTART);
        sigaddset(&second.sa_mask, SIGTERM);
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR1, &first), 0);
        // The function address is the key, so the second call replaces the first record instead of
        // adding one. Flags and mask differ from the first call to show which of the two was kept.
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR1, &second), 0);
        EXPECT_EQ(records_for(env, SIGUSR1), 1);
        qxsighandler *stored = record_for(env, SIGUSR1, reinterpret_cast<void *>(caller_handler));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->action.sa_flags, SA_RESTART);
        EXPECT_TRUE(sigismember(&stored->action.sa_mask, SIGTERM));
        // The same function for another signal is a record of its own.
        EXPECT_EQ(qxsetsignalhandler(env, SIGUSR2, &first), 0);
        EXPECT_EQ(records_for(env, SIGUSR2), 1);
        qxsighandlerenv_destroy(env);
        // The replaced record must have been freed at some point, or it would still be counted
        // here.
        EXPECT_EQ(alloc_stats().live, 0);
    }));
}

TEST(SignalRegistration, WorldListsAreCopiedForHandledSignalsOnly)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        reset_alloc();
        {
            // The inner block makes the WorldList destructor run before the live count is read;
            // otherwise its records, list and environment would count as leaks.
            qxsighandlerenv *env = new_env();
            WorldList world;
            world.add(SIGUSR1, plain_action(world_handler));
            world.add(SIGPIPE, plain_action(world_handler));
            world.add(SIGCHLD, plain_action(other_world_handler));
            // Has to come before the hand-over, because the disposition is consulted while the
            // list is copied: SIGPIPE is then skipped, and the other two signals get one record
            // each.
            qxsighandlerenv_set_disposition(env, SIGPIPE, 0);
            EXPECT_EQ(qxsighandlerenv_sethandlers(env, world.list), 0);
            EXPECT_EQ(records_for(env, SIGUSR1), 1);
            EXPECT_EQ(records_for(env, SIGPIPE), 0);
            EXPECT_EQ(records_for(env, SIGCHLD), 1);
            // Copies: the world's records stay the world's.
            qxsighandler *copy = record_for(env, SIGUSR1, reinterpret_cast<void *>(world_handler));
            ASSERT_NE(copy, nullptr);
            // Both sides free their own records, so a shared pointer would be released twice: once
            // with env and once by the WorldList destructor.
            EXPECT_NE(copy, world.records[0]);
            EXPECT_EQ(copy->environment, env);
            EXPECT_EQ(qxsighandlerenv_sethandlers(env, nullptr), -1);
            EXPECT_EQ(qxsighandlerenv_sethandlers(nullptr, world.list), -1);
            qxsighandlerenv_destroy(env);
        }
        EXPECT_EQ(alloc_stats().live, 0);
    }));
}

TEST(SignalRegistration, FailedAllocationsLeaveNothingBehind)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        struct sigaction action = plain_action(caller_handler);
        // Each round lets a later allocation fail, so the failure moves from the environment
        // itself through the work of the three registrations. Rounds whose number exceeds the
        // allocations made run without a failure.
        for (int64_t fail_at = 1; fail_at <= 12; ++fail_at) {
            reset_alloc(fail_at);
            qxsighandlerenv *env = new_env();
            if (!env) {
                EXPECT_EQ(alloc_stats().live, 0) << fail_at;
                continue;
            }
            // Initializing before anything is registered makes each registration below install the
            // dispatcher at once, so failures during installation are covered too.
            ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
            int ok = 0;
            for (int signal : {SIGUSR1, SIGUSR2, SIGALRM})
                ok += qxsetsignalhandler(env, signal, &action) == 0;
            // One failed allocation may cost one of the three registrations but not the others, so
            // at least two have to answer 0.
            EXPECT_GE(ok, 2) << fail_at;
            qxsighandlerenv_deinitialize(env);
            qxsighandlerenv_destroy(env);
            EXPECT_EQ(alloc_stats().live, 0) << fail_at;
        }
        // Nothing was installed before the loop, so the default action must be back after all
        // twelve rounds, failed registrations included.
        for (int signal : {SIGUSR1, SIGUSR2, SIGALRM})
            EXPECT_EQ(handler_word(current_action(signal)), handler_word(plain_action(SIG_DFL))) << signal;
    }));
}

// The case the library is built for: a program's own handler installed
// before start-up, a device world's handler for the same signal.
TEST(SignalChaining, ForeignHandlerRunsWithTheWorldsAndComesBackWhole)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        struct sigaction foreign = plain_action(foreign_handler, SA_RESTART | SA_NOCLDSTOP);
        sigaddset(&foreign.sa_mask, SIGUSR2);
        sigaddset(&foreign.sa_mask, SIGTERM);
        ASSERT_EQ(sigaction(SIGINT, &foreign, nullptr), 0);

        qxsighandlerenv *env = new_env();
        {
            // The world's list, records and environment are gone at the end of this block, before
            // the dispatcher is installed. The raises further down therefore work only if the
            // records were copied.
            WorldList world;
            world.add(SIGINT, plain_action(world_handler));
            ASSERT_EQ(qxsighandlerenv_sethandlers(env, world.list), 0);
        }
        // Registering on an environment that is not initialized stores records but leaves the
        // process's action alone; initialize then raises the count to 1.
        EXPECT_EQ(qxsighandlerenv_install_count(SIGINT), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        EXPECT_EQ(handler_word(current_action(SIGINT)), dispatcher_word());
        EXPECT_EQ(qxsighandlerenv_install_count(SIGINT), 1);
        // The foreign action is chained as a previous-action record.
        qxsighandler *previous = record_for(env, SIGINT, reinterpret_cast<void *>(foreign_handler));
        ASSERT_NE(previous, nullptr);
        EXPECT_EQ(previous->previous_mark, 1);
        EXPECT_EQ(previous->chain_mark, 1);

        // raise does not return before a handler in the calling thread has finished, so the
        // counters can be read without waiting. One signal runs the world's handler and the
        // earlier one.
        raise(SIGINT);
        EXPECT_EQ(world_calls.load(), 1);
        EXPECT_EQ(foreign_calls.load(), 1);
        // Still in place after a dispatch.
        EXPECT_EQ(handler_word(current_action(SIGINT)), dispatcher_word());
        raise(SIGINT);
        EXPECT_EQ(world_calls.load(), 2);
        EXPECT_EQ(foreign_calls.load(), 2);

        // Gives the signal back before the environment, which holds the record of the former
        // action, is destroyed.
        qxsighandlerenv_deinitialize(env);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGINT), 0);
        qxsighandlerenv_destroy(env);
        struct sigaction back = current_action(SIGINT);
        EXPECT_EQ(handler_word(back), reinterpret_cast<void *>(foreign_handler));
        // Compares the flags of interest and ignores others the system may add. SA_SIGINFO is
        // among them so that a flag left over from the dispatcher's own action would fail the
        // check.
        EXPECT_EQ(back.sa_flags & (SA_RESTART | SA_NOCLDSTOP | SA_SIGINFO), SA_RESTART | SA_NOCLDSTOP);
        EXPECT_TRUE(sigismember(&back.sa_mask, SIGUSR2));
        EXPECT_TRUE(sigismember(&back.sa_mask, SIGTERM));
        // SIGHUP was never put into the mask, so a restored mask that simply blocks everything
        // would be caught.
        EXPECT_FALSE(sigismember(&back.sa_mask, SIGHUP));
        // The library is out of the way now: the foreign count goes from 2 to 3 while the world
        // count stays at 2.
        raise(SIGINT);
        EXPECT_EQ(foreign_calls.load(), 3);
        EXPECT_EQ(world_calls.load(), 2);
    }));
}

TEST(SignalChaining, AnIgnoredSignalIsNeverCalledAndStaysIgnoredAfterwards)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        struct sigaction ignore = plain_action(SIG_IGN, SA_RESTART);
        sigaddset(&ignore.sa_mask, SIGTERM);
        ASSERT_EQ(sigaction(SIGUSR1, &ignore, nullptr), 0);
        qxsighandlerenv *env = new_env();
        struct sigaction mine = plain_action(caller_handler);
        // A record of the caller's own is needed so that initialize takes the signal over; the
        // ignored action adds none, and the count below stays at 1.
        ASSERT_EQ(qxsetsignalhandler(env, SIGUSR1, &mine), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        // SIG_IGN is not chained.
        EXPECT_EQ(records_for(env, SIGUSR1), 1);
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 1);
        qxsighandlerenv_deinitialize(env);
        qxsighandlerenv_destroy(env);
        struct sigaction back = current_action(SIGUSR1);
        // The former action is restored with its flags and mask even though it was never chained,
        // so it has to be remembered apart from the table's records.
        EXPECT_EQ(back.sa_handler, SIG_IGN);
        EXPECT_TRUE(back.sa_flags & SA_RESTART);
        EXPECT_TRUE(sigismember(&back.sa_mask, SIGTERM));
        raise(SIGUSR1); // still ignored: the child lives on
        EXPECT_EQ(caller_calls.load(), 1);
    }));
}

TEST(SignalChaining, SiginfoHandlersGetTheInformation)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        struct sigaction action = siginfo_action(siginfo_handler);
        ASSERT_EQ(qxsetsignalhandler(env, SIGUSR2, &action), 0);
        // Two handlers with different signatures share one signal, so the calling form has to be
        // chosen for each record and not for the signal as a whole.
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR2, caller_handler), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        raise(SIGUSR2);
        EXPECT_EQ(siginfo_calls.load(), 1);
        EXPECT_EQ(last_siginfo_signal.load(), SIGUSR2);
        EXPECT_EQ(caller_calls.load(), 1);
        qxsighandlerenv_deinitialize(env);
        qxsighandlerenv_destroy(env);
        EXPECT_EQ(current_action(SIGUSR2).sa_handler, SIG_DFL);
    }));
}

TEST(SignalChaining, ClearedHandlersStopAtOnceAndArePurgedLater)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR1, caller_handler), 0);
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR1, world_handler), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 1);
        EXPECT_EQ(world_calls.load(), 1);
        // Clearing marks the record inactive and leaves it in the table. The next raise adds to
        // world_calls, 1 to 2, and leaves caller_calls at 1.
        EXPECT_EQ(qxunsetsignalhandler(env, SIGUSR1, caller_handler), 0);
        // A function registered for another signal is not touched.
        EXPECT_EQ(qxunsetsignalhandler(env, SIGUSR2, world_handler), 0);
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 1);
        EXPECT_EQ(world_calls.load(), 2);
        qxsighandler *cleared = record_for(env, SIGUSR1, reinterpret_cast<void *>(caller_handler));
        ASSERT_NE(cleared, nullptr);
        EXPECT_EQ(cleared->active, 0);
        // The next registration purges it.
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR2, other_world_handler), 0);
        EXPECT_EQ(record_for(env, SIGUSR1, reinterpret_cast<void *>(caller_handler)), nullptr);
        EXPECT_EQ(records_for(env, SIGUSR1), 1);
        // Registering a cleared function again makes it active again.
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR1, caller_handler), 0);
        // Both handlers run again: caller_calls becomes 2 and world_calls 3, the values that must
        // stay unchanged after the clearing below.
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 2);
        // Clearing every record: the dispatcher calls nothing.
        qxsighandlerenv_clearhandlers(env);
        EXPECT_EQ(records_for(env, SIGUSR1), 0);
        // SIGUSR1 ends a process by default, so surviving this raise shows that the dispatcher
        // stays installed even with no record left.
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 2);
        EXPECT_EQ(world_calls.load(), 3);
        qxsighandlerenv_deinitialize(env);
        qxsighandlerenv_destroy(env);
    }));
}

// Registering on an initialized environment installs the dispatcher at once
// and chains what it finds; the signal is given back at the end like any
// other.
TEST(SignalChaining, RegisteringAfterInitializeInstallsAndIsUndoneAtTheEnd)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        struct sigaction foreign = plain_action(foreign_handler, SA_RESTART);
        // Installed behind the back of an already initialized environment. The registration must
        // look at the action in force at that moment, not at what was there during initialize.
        ASSERT_EQ(sigaction(SIGUSR2, &foreign, nullptr), 0);
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR2, caller_handler), 0);
        EXPECT_EQ(handler_word(current_action(SIGUSR2)), dispatcher_word());
        raise(SIGUSR2);
        EXPECT_EQ(caller_calls.load(), 1);
        EXPECT_EQ(foreign_calls.load(), 1);
        qxsighandlerenv_deinitialize(env);
        qxsighandlerenv_destroy(env);
        struct sigaction back = current_action(SIGUSR2);
        EXPECT_EQ(handler_word(back), reinterpret_cast<void *>(foreign_handler));
        EXPECT_TRUE(back.sa_flags & SA_RESTART);
    }));
}

TEST(SignalChaining, FailedInstallationLeavesTheCopyInactive)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        // The copy goes into the table before the installation is tried. When that fails, the
        // caller gets 19 and the record stays behind with active at 0 so that it is not
        // dispatched.
        EXPECT_EQ(qxsetsignalhandler_from_function(env, SIGKILL, caller_handler), 19);
        qxsighandler *copy = record_for(env, SIGKILL, reinterpret_cast<void *>(caller_handler));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->active, 0);
        qxsighandlerenv_destroy(env);
        // Uninitialized, a table holding SIGKILL makes initialize fail.
        env = new_env();
        // Succeeds because nothing is installed yet; the refusal by the system surfaces later, as
        // -1 from initialize, with initialized left at 0.
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGKILL, caller_handler), 0);
        EXPECT_EQ(qxsighandlerenv_initialize(env), -1);
        EXPECT_EQ(env->initialized, 0);
        EXPECT_EQ(qxsighandlerenv_initialize(nullptr), -1);
        qxsighandlerenv_destroy(env);
    }));
}

TEST(SignalChaining, EveryRegisteredEnvironmentIsDispatchedUntilDestroyed)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        // Counts are compared with this starting value, so the test does not depend on how many
        // environments the library registers on its own.
        uint64_t before = qxsighandlerenv_registered_count();
        qxsighandlerenv *first = new_env();
        qxsighandlerenv *second = new_env();
        EXPECT_EQ(qxsighandlerenv_registered_count(), before + 2);
        EXPECT_NE(first->number, second->number);
        ASSERT_EQ(qxsetsignalhandler_from_function(first, SIGUSR1, caller_handler), 0);
        ASSERT_EQ(qxsetsignalhandler_from_function(second, SIGUSR1, world_handler), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(first), 0);
        // Already in place for SIGUSR1: the second initialize installs nothing
        // more, yet its records are dispatched too.
        ASSERT_EQ(qxsighandlerenv_initialize(second), 0);
        // The count is kept per signal for the whole process: two environments share one installed
        // dispatcher.
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR1), 1);
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 1);
        EXPECT_EQ(world_calls.load(), 1);
        // Destroyed without deinitialize, to show that it leaves the list of dispatched
        // environments while the dispatcher stays for the first. The next raise takes caller_calls
        // to 2 and leaves world_calls at 1.
        qxsighandlerenv_destroy(second);
        EXPECT_EQ(qxsighandlerenv_registered_count(), before + 1);
        raise(SIGUSR1);
        EXPECT_EQ(caller_calls.load(), 2);
        EXPECT_EQ(world_calls.load(), 1);
        qxsighandlerenv_deinitialize(first);
        qxsighandlerenv_destroy(first);
        EXPECT_EQ(qxsighandlerenv_registered_count(), before);
        EXPECT_EQ(current_action(SIGUSR1).sa_handler, SIG_DFL);
    }));
}

TEST(SignalHandling, StartAndStopHandlingASignal)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        struct sigaction foreign = plain_action(foreign_handler, SA_RESTART);
        ASSERT_EQ(sigaction(SIGUSR1, &foreign, nullptr), 0);
        ASSERT_EQ(sigaction(SIGUSR2, &foreign, nullptr), 0);
        qxsighandlerenv *env = new_env();

        // Nothing installed and nothing registered: only the disposition.
        qxsighandlerenv_stop_handling_signal(env, SIGUSR2);
        EXPECT_EQ(qxsighandlerenv_get_disposition(env, SIGUSR2), 0);
        EXPECT_EQ(handler_word(current_action(SIGUSR2)), reinterpret_cast<void *>(foreign_handler));

        // Needs neither initialize nor a registered handler: the dispatcher is installed at once
        // and the foreign action becomes a record, so that the program's own handler keeps being
        // called.
        qxsighandlerenv_start_handling_signal(env, SIGUSR1);
        EXPECT_EQ(qxsighandlerenv_get_disposition(env, SIGUSR1), 1);
        EXPECT_EQ(handler_word(current_action(SIGUSR1)), dispatcher_word());
        EXPECT_NE(record_for(env, SIGUSR1, reinterpret_cast<void *>(foreign_handler)), nullptr);
        raise(SIGUSR1);
        EXPECT_EQ(foreign_calls.load(), 1);
        // Starting again finds the dispatcher itself: nothing more is chained.
        qxsighandlerenv_start_handling_signal(env, SIGUSR1);
        // Chaining the dispatcher to itself would make it call itself without end, so a second
        // start must leave the one record alone.
        EXPECT_EQ(records_for(env, SIGUSR1), 1);

        // Undoes the start completely: disposition 0, the foreign action back with its flags, and
        // an install count of 0.
        qxsighandlerenv_stop_handling_signal(env, SIGUSR1);
        EXPECT_EQ(qxsighandlerenv_get_disposition(env, SIGUSR1), 0);
        struct sigaction back = current_action(SIGUSR1);
        EXPECT_EQ(handler_word(back), reinterpret_cast<void *>(foreign_handler));
        EXPECT_TRUE(back.sa_flags & SA_RESTART);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR1), 0);

        // Out of range: nothing happens.
        qxsighandlerenv_start_handling_signal(env, 61);
        qxsighandlerenv_stop_handling_signal(env, 0);
        qxsighandlerenv_start_handling_signal(nullptr, SIGUSR1);
        qxsighandlerenv_destroy(env);
    }));
}

TEST(SignalHandling, DispositionSetsStartStopOrLeave)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR1, caller_handler), 0);
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR2, caller_handler), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        signal_dispositions d;
        qxsignaldisposition_initialize(&d);
        qxsignaldisposition_set(&d, SIGUSR2, 0);
        // This form stops the signals marked 0 and leaves those marked 1 as they are. SIGUSR2 gets
        // its default action back, and SIGALRM is not installed although it is marked 1.
        qxsighandlerenv_set_handling_dispositions_or_leave_default(env, &d);
        EXPECT_EQ(handler_word(current_action(SIGUSR1)), dispatcher_word());
        EXPECT_EQ(current_action(SIGUSR2).sa_handler, SIG_DFL);
        EXPECT_EQ(qxsighandlerenv_get_disposition(env, SIGUSR2), 0);
        // Signals marked 1 are left as they were, not started.
        EXPECT_EQ(current_action(SIGALRM).sa_handler, SIG_DFL);

        // The full form starts every signal marked 1 (those that can be
        // caught) and stops the others.
        signal_dispositions some;
        // All zero means every signal is marked to be stopped until it is set to 1. SIGUSR1 thus
        // loses the dispatcher below although nothing names it.
        std::memset(&some, 0, sizeof some);
        qxsignaldisposition_set(&some, SIGUSR2, 1);
        qxsignaldisposition_set(&some, SIGALRM, 1);
        qxsighandlerenv_set_handling_dispositions(env, &some);
        EXPECT_EQ(current_action(SIGUSR1).sa_handler, SIG_DFL);
        EXPECT_EQ(handler_word(current_action(SIGUSR2)), dispatcher_word());
        EXPECT_EQ(handler_word(current_action(SIGALRM)), dispatcher_word());
        qxsighandlerenv_set_handling_dispositions(env, nullptr);
        qxsighandlerenv_set_handling_dispositions_or_leave_default(nullptr, &some);
        qxsighandlerenv_deinitialize(env);
        EXPECT_EQ(current_action(SIGUSR2).sa_handler, SIG_DFL);
        qxsighandlerenv_destroy(env);
    }));
}

// SIGHUP, SIGBUS and SIGSEGV: a marked record claims the signal alone.
TEST(SignalDispatch, AClaimedFatalSignalCallsOnlyTheClaimingHandler)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        {
            WorldList world;
            // Made with chain_mark 0, so it does not claim the signal. The handler registered
            // directly below gets chain_mark 1 and does.
            world.add(SIGSEGV, plain_action(world_handler));
            ASSERT_EQ(qxsighandlerenv_sethandlers(env, world.list), 0);
        }
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGSEGV, caller_handler), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        // raise returns here: a claimed SIGSEGV counts as handled, the process goes on and the
        // dispatcher stays in place.
        raise(SIGSEGV);
        EXPECT_EQ(caller_calls.load(), 1);
        EXPECT_EQ(world_calls.load(), 0);
        EXPECT_EQ(handler_word(current_action(SIGSEGV)), dispatcher_word());
        qxsighandlerenv_deinitialize(env);
        qxsighandlerenv_destroy(env);
    }));
}

// Without a claiming record the world handlers run and then a crash stays a
// crash, while a hang-up still ends the process normally.
TEST(SignalDispatch, UnclaimedFatalSignalsRunTheWorldHandlersThenEndTheProcess)
{
    struct Case {
        const char *what;
        int signal;
        bool fault; // a real invalid access rather than raise
        // False means an orderly exit with status 0, as expected for SIGHUP.
        bool dies_by_signal;
    } cases[] = {
        {"raised SIGSEGV", SIGSEGV, false, true},
        {"invalid access", SIGSEGV, true, true},
        {"raised SIGBUS", SIGBUS, false, true},
        {"SIGHUP", SIGHUP, false, false},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        testsupport::ChildResult result = run_in_child([&]() -> int {
            close(fds[0]);
            report_fd = fds[1];
            qxsighandlerenv *env = new_env();
            WorldList world;
            world.add(c.signal, plain_action(world_handler));
            // The statuses 20 to 22 tell which step went wrong. None of them can pass, since the
            // parent expects either a signal or status 0.
            if (qxsighandlerenv_sethandlers(env, world.list) != 0 || qxsighandlerenv_initialize(env) != 0)
                return 20;
            if (c.fault) {
                // A page that may not be touched.
                void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (page == MAP_FAILED)
                    return 22;
                *static_cast<volatile int *>(page) = 1;
            } else {
                raise(c.signal);
            }
            return 21; // not reached
        });
        // The parent must close its own write end before reading; otherwise read would wait for
        // ever when the child wrote nothing, instead of returning 0 at end of file.
        close(fds[1]);
        char buffer[8];
        // The buffer has room for more than one byte on purpose: a handler that ran twice gives 2
        // here and fails the check.
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        close(fds[0]);
        EXPECT_EQ(got, 1) << c.what << ": the world handler ran once";
        if (c.dies_by_signal) {
            EXPECT_TRUE(result.signaled()) << c.what << ": " << result.describe();
            EXPECT_EQ(result.signal(), c.signal) << c.what;
        } else {
            EXPECT_TRUE(result.exited()) << c.what << ": " << result.describe();
            EXPECT_EQ(result.exit_code(), 0) << c.what;
        }
    }
}

// A crash reporter the program had in place before the library took its
// signal. It reports each call with one byte on report_fd and then, as its
// kind says, returns, puts the default action back, puts it back and raises
// the signal again, or was installed with SA_RESETHAND. Called over and over
// it gives up with status 42, so that a loop shows as a status.
enum class Reporter { returns, resets, resets_and_raises, reset_hand };
Reporter reporter_kind = Reporter::returns;
std::atomic<int> reporter_calls{0};
constexpr int kReporterGivesUp = 42;

// Called through the dispatcher's chain. The byte is written first, so the report reaches the
// parent even when the process dies right after this handler.
void crash_reporter(int n)
{
    char byte = 'r';
    ssize_t ignored = write(report_fd, &byte, 1);
    (void)ignored;
    // fetch_add answers the old value, so the thousandth call ends the process. Returning from a
    // real fault runs the faulting instruction again, which would otherwise loop without end.
    if (reporter_calls.fetch_add(1) + 1 >= 1000)
        _exit(kReporterGivesUp);
    // Replaces the process's action while the dispatcher is still on the stack, so the dispatcher
    // cannot assume that its own action is in force when a chained handler returns.
    if (reporter_kind == Reporter::resets || reporter_kind == Reporter::resets_and_raises)
        signal(n, SIG_DFL);
    // A signal is normally blocked while its own handler runs, so this one stays pending and takes
    // effect, with the default action, once the mask is restored.
    if (reporter_kind == Reporter::resets_and_raises)
        raise(n);
}

bool can_fault(int n)
{
#if defined(__x86_64__)
    // SIGFPE and SIGILL need machine instructions, a division of 1 by 0 and ud2, which fault_with
    // has for x86-64 alone. Elsewhere their fault cases are skipped and the raised ones still run.
    return n == SIGSEGV || n == SIGBUS || n == SIGFPE || n == SIGILL;
#else
    return n == SIGSEGV || n == SIGBUS;
#endif
}

// Runs an instruction that faults with signal n (can_fault(n)).
void fault_with(int n)
{
    if (n == SIGSEGV) {
        // PROT_NONE forbids all access, so the write below faults with SIGSEGV. It goes through a
        // volatile pointer so that the compiler keeps a store whose value nobody reads.
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int *>(page) = 1;
    } else if (n == SIGBUS) {
        // A page of an empty file lies past its end.
        int fd = memfd_create("sigbus", MFD_CLOEXEC);
        void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        *static_cast<volatile int *>(page) = 1;
    }
#if defined(__x86_64__)
    else if (n == SIGFPE)
        asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx", "cc");
    else if (n == SIGILL)
        asm volatile("ud2");
#endif
}

// A fault handed to the program's crash reporter (QXHandleSignal0's road):
// when the reporter returns from a real fault, or has put the default action
// back, the process ends by the signal after one report instead of reporting
// the same fault for ever. A raised signal that the reporter only reports
// leaves the dispatcher in place; one after which it reset the action leaves
// that action, as it would without the library.
TEST(SignalDispatch, AChainedHandlerReturningFromAFaultEndsInTheDefaultAction)
{
    // The origin decides what returning means: after a fault the same instruction runs again,
    // while after a raise the program simply continues behind the call.
    enum class Origin { fault, raised };
    enum class End { by_signal, on_with_dispatcher, on_with_default };
    // Pairs each of the four reporter kinds with both origins. A fault ends by the signal whatever
    // the reporter does; for raised signals the end depends on what the reporter did to the
    // action.
    struct Case {
        Reporter kind;
        Origin origin;
        End end;
    } const kinds[] = {
        {Reporter::returns, Origin::fault, End::by_signal},
        {Reporter::resets, Origin::fault, End::by_signal},
        {Reporter::resets_and_raises, Origin::fault, End::by_signal},
        {Reporter::reset_hand, Origin::fault, End::by_signal},
        {Reporter::returns, Origin::raised, End::on_with_dispatcher},
        {Reporter::resets, Origin::raised, End::on_with_default},
        {Reporter::resets_and_raises, Origin::raised, End::by_signal},
        {Reporter::reset_hand, Origin::raised, End::on_with_default},
    };
    // Indexed by the numeric value of Reporter, so the order must follow the enumerators.
    const char *const kind_names[] = {"returns", "resets", "resets and raises", "SA_RESETHAND"};
    for (int n : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        for (const Case &c : kinds) {
            if (c.origin == Origin::fault && !can_fault(n))
                continue;
            const std::string what = std::string(strsignal(n)) + ", reporter " +
                                     kind_names[static_cast<int>(c.kind)] +
                                     (c.origin == Origin::fault ? ", a real fault" : ", raised");
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            testsupport::ChildResult result = run_in_child(
                [&]() -> int {
                    close(fds[0]);
                    report_fd = fds[1];
                    // These children are meant to crash by the dozen; a core size limit of 0 keeps
                    // them from leaving dumps behind.
                    const rlimit no_core{0, 0};
                    setrlimit(RLIMIT_CORE, &no_core);
                    reporter_kind = c.kind;
                    struct sigaction reporter =
                        plain_action(crash_reporter, c.kind == Reporter::reset_hand ? SA_RESETHAND : 0);
                    // Must precede the start of handling, which looks up the action in force and
                    // chains it; installed later, the reporter would replace the dispatcher
                    // instead.
                    if (sigaction(n, &reporter, nullptr) != 0)
                        return 20;
                    qxsighandlerenv *env = new_env();
                    qxsighandlerenv_start_handling_signal(env, n);
                    if (handler_word(current_action(n)) != dispatcher_word())
                        return 21;
                    if (c.origin == Origin::fault)
                        fault_with(n);
                    else
                        raise(n);
                    // Reached in earnest by raised signals that the process survives. For cases
                    // that should end by the signal, any status returned from here on fails in the
                    // parent, even 0.
                    if (reporter_calls.load() != 1)
                        return 22;
                    const void *now = handler_word(current_action(n));
                    // A reporter that merely returned leaves the dispatcher installed. One that
                    // reset the action, by hand or through SA_RESETHAND, must find the default in
                    // force and not the dispatcher put back over it.
                    if (c.end == End::on_with_dispatcher)
                        return now == dispatcher_word() ? 0 : 23;
                    return now == reinterpret_cast<void *>(SIG_DFL) ? 0 : 24;
                },
                10000);
            close(fds[1]);
            char buffer[64];
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            close(fds[0]);
            // More than one byte means that the same fault was reported again; none means that the
            // reporter was never reached.
            EXPECT_EQ(got, 1) << what << ": reported once";
            if (c.end == End::by_signal) {
                EXPECT_TRUE(result.signaled()) << what << ": " << result.describe();
                EXPECT_EQ(result.signal(), n) << what;
            } else {
                EXPECT_TRUE(result.exited() && result.exit_code() == 0) << what << ": " << result.describe();
            }
        }
    }
}

// Records change while signals arrive from another thread: the dispatcher
// must never call into freed records or a half-changed table.
std::atomic<bool> keep_signalling{true};

// SIGUSR1 is aimed at the thread that changes the tables and interrupts it midway. SIGUSR2 goes to
// the whole process and may be delivered to this thread, so the dispatcher can also run truly in
// parallel with a change.
void *signal_sender(void *target)
{
    // Points to a variable in the test body, which stays valid because the body joins this thread
    // before it ends.
    pthread_t thread = *static_cast<pthread_t *>(target);
    while (keep_signalling.load()) {
        pthread_kill(thread, SIGUSR1);
        kill(getpid(), SIGUSR2);
        usleep(50);
    }
    return nullptr;
}

TEST(SignalDispatch, TablesChangeSafelyWhileSignalsArrive)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxsighandlerenv *env = new_env();
        ASSERT_EQ(qxsighandlerenv_initialize(env), 0);
        // Both signals need their handler before the sender starts, since the default action of
        // either would end the child.
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR1, world_handler), 0);
        ASSERT_EQ(qxsetsignalhandler_from_function(env, SIGUSR2, world_handler), 0);
        pthread_t self = pthread_self();
        pthread_t sender;
        ASSERT_EQ(pthread_create(&sender, nullptr, signal_sender, &self), 0);
        struct sigaction action = plain_action(caller_handler, SA_RESTART);
        // The lowest bit of i picks the signal and the next one the flags: rounds 0 and 1 use no
        // flags, rounds 2 and 3 SA_RESTART. Each signal thus has its caller_handler record
        // changed, not just repeated.
        for (int i = 0; i < 3000; ++i) {
            int signal = (i & 1) ? SIGUSR1 : SIGUSR2;
            action.sa_flags = (i & 2) ? SA_RESTART : 0;
            EXPECT_EQ(qxsetsignalhandler(env, signal, &action), 0);
            EXPECT_EQ(qxsetsignalhandler_from_function(env, signal, other_world_handler), 0);
            // Leaves an inactive record behind, which a later registration purges. Records are
            // therefore retired and freed over and over while signals arrive.
            EXPECT_EQ(qxunsetsignalhandler(env, signal, caller_handler), 0);
            // True for i = 99, 199 and so on up to 2999, thirty times in all. The list of
            // environments grows and shrinks as well while the dispatcher may be walking it.
            if (i % 100 == 99) {
                qxsighandlerenv *extra = new_env();
                qxsetsignalhandler_from_function(extra, SIGUSR1, foreign_handler);
                qxsighandlerenv_destroy(extra);
            }
        }
        // The sender has to be stopped and joined before deinitialize: with the default actions
        // back in place, one more SIGUSR1 or SIGUSR2 would end the child.
        keep_signalling.store(false);
        pthread_join(sender, nullptr);
        // world_handler is registered throughout, so a count of zero would mean that the loop ran
        // without any signal getting through and proved nothing.
        EXPECT_GT(world_calls.load(), 0);
        qxsighandlerenv_deinitialize(env);
        qxsighandlerenv_destroy(env);
    }, 120000));
}

} // namespace
