/*
 * Starts and ends environments and checks what each leaves in its record and in the process: the
 * count of live environments, the watch thread, the signal handlers and the links still open. A
 * Parameters object prepares the start-up, QXBegin builds the environment and QXEnd must undo it,
 * also when allocations fail halfway. Tests that touch signals, users or mounts run in forked
 * children, because those changes belong to a whole process. The last two tests cover the string
 * helpers alone.
 */
#include "link/env/environment.h"

#include "base/mutex.h"
#include "base/shared_dir.h"
#include "base/signals.h"
#include "base/sync_operation.h"
#include "base/sync_watch.h"
#include "link/env/dialogs.h"
#include "link/env/environment_strings.h"
#include "link/session/link_record.h"
#include "link/env/parameters.h"
#include "support/alloc.h"
#include "support/child.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::alloc_stats;
using testsupport::FakeDevice;

namespace {

// A parameters buffer: devices off unless asked, optionally on the counting
// allocator.
struct Parameters {
    explicit Parameters(bool devices = false, bool counted = false)
    {
        EXPECT_EQ(QXNewParameters(&buffer, 21, 16), 21u);
        if (!devices) {
            EXPECT_EQ(QXSetDeviceParameter(&buffer, ""), 0);
        }
        // With the counting allocator a test can make a chosen allocation fail and see afterwards
        // whether anything is still live.
        if (counted)
            QXSetAllocParameter(&buffer, testsupport::test_allocate, testsupport::test_release);
    }
    // The record lies inside the buffer, so the pointer is good only as long as this object lives.
    parameters_record *record() { return qxparameters_record(&buffer); }
    QXParameters buffer;
};

bool no_signal_installed()
{
    // Signal numbers start at 1, and the last one, QXSIGNAL_COUNT, is included.
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n)
        if (qxsighandlerenv_install_count(n) != 0)
            return false;
    return true;
}

TEST(Environment, StartsWithDevicesOffAndEnds)
{
    // The start-up below must find no watch thread, or its started_watch_thread would be 0.
    ASSERT_EQ(qxsync_watch_running(), 0);
    Parameters p;
    environment_record *env = QXBegin(&p.buffer);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(QXErrorParameter(&p.buffer), 0);
    EXPECT_EQ(env->worlds, nullptr);
    EXPECT_NE(env->core, nullptr);
    EXPECT_EQ(QXEnclosingEnvironment(env->core), env);
    // With devices off neither the shared signal-handler environment nor any handler is set up.
    EXPECT_EQ(qxenv_process_sighandlerenv(), nullptr);
    EXPECT_TRUE(no_signal_installed());
    EXPECT_EQ(qxenv_live_count(), 1);
    // The watch thread runs also without devices.
    EXPECT_EQ(env->started_watch_thread, 1);
    EXPECT_EQ(qxsync_watch_running(), 1);

    // What the other steps left in the record.
    EXPECT_EQ(env->interface_revision, 16);
    EXPECT_EQ(env->features.version[0], 4);
    EXPECT_EQ(env->features.version[1], 4);
    EXPECT_EQ(env->features.feature_word, 0xF0000u);
    EXPECT_EQ(env->features.dispatch, qxne__dispatch);
    EXPECT_STREQ(env->features.numerics_id, QXNE_LOCAL_NAME);
    EXPECT_STREQ(env->local_numerics_id, QXNE_LOCAL_NAME);
    EXPECT_NE(env->features.machine_types[1], 0u);
    ASSERT_NE(env->local_row, nullptr);
    EXPECT_STREQ(env->local_row->name, QXNE_LOCAL_NAME);
    EXPECT_STREQ(env->environment_id, "");
    EXPECT_EQ(env->options.link_option_count, 11);
    EXPECT_EQ(env->error_dictionary->code, QXDICT_ERRORS);
    EXPECT_EQ(env->packet_dictionary->code, QXDICT_PACKETS);
    EXPECT_EQ(env->alert, QXAlert_unix);
    EXPECT_EQ(env->request, QXRequest_unix);
    EXPECT_EQ(env->confirm, QXConfirm_unix);
    EXPECT_EQ(env->request_argv, default_request_argv);
    EXPECT_EQ(env->request_to_interact, QXPermit_unix);
    EXPECT_EQ(env->default_request, QXRequest_unix);
    EXPECT_EQ(QXDefaultYieldFunction(env), nullptr);
    EXPECT_EQ(QXEnvironmentData(env), nullptr);

    QXEnd(env);
    EXPECT_EQ(qxenv_live_count(), 0);
    EXPECT_EQ(qxsync_watch_running(), 0);
    // Ending a null environment is allowed under both names and does nothing that the test would
    // notice.
    QXEnd(nullptr);
    QXDeinitialize(nullptr);
}

TEST(Environment, VersionNumbers)
{
    Parameters p;
    environment_record *env = QXInitialize(&p.buffer);
    ASSERT_NE(env, nullptr);
    int32_t interface_number = 0, revision = 0, build = 0;
    QXVersionNumbers(env, &interface_number, &revision, &build);
    EXPECT_EQ(interface_number, 3);
    EXPECT_EQ(revision, 21);
    EXPECT_EQ(build, 2063586);
    int64_t i64 = 0, r64 = 0;
    QXVersionNumber0(env, &i64, &r64);
    EXPECT_EQ(i64, 3);
    EXPECT_EQ(r64, 21);
    // An output pointer may be null; that number is then left out.
    QXVersionNumber0(env, nullptr, &r64);
    // Without an environment the outputs are not left alone: each is set to -1, so an older value
    // cannot pass for a version.
    QXVersionNumbers(nullptr, &interface_number, &revision, &build);
    EXPECT_EQ(interface_number, -1);
    EXPECT_EQ(revision, -1);
    EXPECT_EQ(build, -1);
    QXVersionNumber0(nullptr, &i64, &r64);
    EXPECT_EQ(i64, -1);
    EXPECT_EQ(r64, -1);
    QXDeinitialize(env);
}

TEST(Environment, RecordsThatCannotStartAnything)
{
    // An error already in the record stays and nothing starts.
    QXParameters bad;
    // The requested revision 22 is refused with 0, but the buffer now holds a record that carries
    // error 28. QXBegin returns null on seeing it and keeps that code for the caller to read.
    ASSERT_EQ(QXNewParameters(&bad, 22, 1), 0u);
    EXPECT_EQ(QXBegin(&bad), nullptr);
    EXPECT_EQ(QXErrorParameter(&bad), 28);
    // A buffer without a record is not written to.
    QXParameters zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(QXBegin(&zero), nullptr);
    for (unsigned char byte : zero.bytes)
        ASSERT_EQ(byte, 0);
    EXPECT_EQ(qxenv_live_count(), 0);
}

TEST(Environment, OneRecordStartsSeveralEnvironments)
{
    Parameters p;
    EXPECT_EQ(QXSetEncodingParameter(&p.buffer, 5), 0);
    EXPECT_EQ(QXSetEncodingParameter(&p.buffer, 8), 0);
    // A byte copy of the whole record, taken after the two encoding requests. It shows that
    // start-up works out its settings without writing them back, so the same record can be used
    // again.
    unsigned char before[sizeof(parameters_record)];
    std::memcpy(before, p.record(), sizeof before);
    environment_record *first = QXBegin(&p.buffer);
    environment_record *second = QXBegin(&p.buffer);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::memcmp(before, p.record(), sizeof before), 0) << "the caller's request is left as it was";
    EXPECT_EQ(qxenv_live_count(), 2);
    // The second start-up found the watch thread running.
    EXPECT_EQ(first->started_watch_thread, 1);
    // The flag marks the environment that stops the thread when it ends. The second did not start
    // it, so ending the second later leaves the third's thread running.
    EXPECT_EQ(second->started_watch_thread, 0);
    // Ending the first stops the thread even though the second lives on.
    QXEnd(first);
    EXPECT_EQ(qxsync_watch_running(), 0);
    EXPECT_EQ(qxenv_live_count(), 1);
    // A later start-up starts a new one.
    environment_record *third = QXBegin(&p.buffer);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->started_watch_thread, 1);
    QXEnd(second);
    EXPECT_EQ(qxsync_watch_running(), 1);
    QXEnd(third);
    EXPECT_EQ(qxsync_watch_running(), 0);
    EXPECT_EQ(qxenv_live_count(), 0);
}

// Each allocation of a start-up fails in turn: every failing start-up answers
// NULL, leaves the code in the record and leaks nothing.
void sweep_failing_startups(bool devices)
{
    int64_t failures = 0;
    // The n-th allocation fails in round n. The loop has no upper bound of its own: it ends when n
    // passes the number of allocations a start-up makes, because nothing fails then and QXBegin
    // succeeds.
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        Parameters p(devices, true);
        testsupport::reset_alloc(n, true);
        environment_record *env = QXBegin(&p.buffer);
        // Switched off before anything else runs, so that QXEnd in the last round cannot meet a
        // planned failure.
        alloc_stats().fail_at = 0;
        if (env) {
            EXPECT_EQ(QXErrorParameter(&p.buffer), 0);
            QXEnd(env);
            // Checked after QXEnd as well, so the successful round shows that an ordinary shutdown
            // gives back all memory from this allocator.
            EXPECT_EQ(alloc_stats().live, 0);
            break;
        }
        failures++;
        const int64_t code = QXErrorParameter(&p.buffer);
        if (n == 1) {
            EXPECT_EQ(code, 8) << "the environment record itself";
        }
        // The code depends on the step that failed: 8, -1 or even 0. A null result is therefore
        // the sign of failure, not the code.
        EXPECT_TRUE(code == 0 || code == 8 || code == -1) << code;
        EXPECT_EQ(alloc_stats().live, 0);
        EXPECT_EQ(qxenv_live_count(), 0);
        EXPECT_EQ(qxenv_process_sighandlerenv(), nullptr);
        EXPECT_EQ(qxsync_watch_running(), 0);
        // Stops the test if start-up keeps failing for some other reason, which would otherwise
        // loop forever.
        ASSERT_LT(n, 10000);
    }
    // Guards against a sweep that ends at once, for instance because start-up no longer uses the
    // counting allocator.
    EXPECT_GT(failures, 10);
}

TEST(Environment, EveryFailingAllocationOfStartUpUnwindsWithoutDevices)
{
    sweep_failing_startups(false);
}

TEST(Environment, EveryFailingAllocationOfStartUpUnwindsWithDevices)
{
    // Run in a child because with devices on start-up creates the signal-handler environment,
    // which the whole process shares.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The signal-handler environment keeps a few process-wide objects
        // for good once the first one is made: make them before counting.
        qxsighandlerenv_destroy(qxsighandlerenv_new(qxstd_clib_allocator, qxstd_clib_deallocator));
        sweep_failing_startups(true);
    }));
}

std::vector<int64_t> destroyed_links;
// Called while a link is being destroyed, when its number can still be read. The list is global
// because the callback is a plain function pointer.
void note_destroyed(link_record *link) { destroyed_links.push_back(QXNumber(link)); }

TEST(Environment, EndClosesLinksLowestNumberFirst)
{
    Parameters p;
    environment_record *env = QXBegin(&p.buffer);
    ASSERT_NE(env, nullptr);
    // With no links open there is none to find. Once links exist the same call with 0 gives link
    // 1, as checked below.
    EXPECT_EQ(QXFromLinkID(env, 0), nullptr);
    FakeDevice a, b, c;
    std::vector<link_record *> links;
    // The links are numbered in the order they are made, so devices a, b and c belong to links 1,
    // 2 and 3.
    for (FakeDevice *device : {&a, &b, &c}) {
        int64_t error = -1;
        link_record *link = QXCreate0(env, device->context(), device->function(), &error);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(error, 0);
        QXSetUserData(link, nullptr, note_destroyed);
        links.push_back(link);
    }
    // A duplicate of link 1 shares device a: a goes with the last of them.
    links[0]->error = 0;
    link_record *copy = QXDuplicateLink(links[0], nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    QXSetUserData(copy, nullptr, note_destroyed);
    // The duplicate takes the next free number, so it is the last one to be closed.
    EXPECT_EQ(QXNumber(copy), 4);
    EXPECT_EQ(QXFromLinkID(env, 0), links[0]);

    // Emptied just before QXEnd, so that the list holds only what the shutdown itself destroys.
    destroyed_links.clear();
    QXEnd(env);
    EXPECT_EQ(destroyed_links, (std::vector<int64_t>{1, 2, 3, 4}));
    // Links 1 and 4 share device a, yet it is destroyed once, not once for each link.
    EXPECT_EQ(a.destroyed, 1);
    EXPECT_EQ(b.destroyed, 1);
    EXPECT_EQ(c.destroyed, 1);
    // b and c were destroyed as their links closed; a only with the copy.
    EXPECT_EQ(b.calls.back().selector, QXDEVICE_DEVICE_DESTROY);
}

TEST(Environment, EndWithAReplacedUserBlock)
{
    Parameters p;
    environment_record *env = QXBegin(&p.buffer);
    ASSERT_NE(env, nullptr);
    link_record *first = QXCreate0(env, nullptr, nullptr, nullptr);
    link_record *second = QXCreate0(env, nullptr, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Kept because the next line takes it off its link. QXEnd can no longer reach it there, so the
    // test frees it at the end.
    link_user_block *block = QXUserBlock(first);
    QXSetUserBlock(first, QXUserBlock(second));
    // First now has second's block and second has none. A shutdown that went by the blocks would
    // find the wrong link or no link at all.
    QXSetUserBlock(second, nullptr);
    // Both links still leave the tree under their own numbers.
    QXEnd(env);
    env = nullptr;
    std::free(block);
}

TEST(Environment, SmallQueries)
{
    Parameters p;
    environment_record *env = QXBegin(&p.buffer);
    ASSERT_NE(env, nullptr);

    const std::string longest(255, 'e');
    // The longest accepted name has 255 characters. One more is refused with 0, and the old name
    // stays whole instead of being replaced by a cut one.
    EXPECT_EQ(QXSetEnvIDString(env, longest.c_str()), 1);
    EXPECT_EQ(env->environment_id, longest);
    EXPECT_EQ(QXSetEnvIDString(env, std::string(256, 'f').c_str()), 0);
    EXPECT_EQ(env->environment_id, longest);
    EXPECT_EQ(QXSetEnvIDString(env, nullptr), 0);
    EXPECT_EQ(QXSetEnvIDString(nullptr, "x"), 0);
    // This variant reports success as 0, where QXSetEnvIDString reports it as 1.
    EXPECT_EQ(QXSetEnvIDString0(env, "short"), 0);
    EXPECT_STREQ(env->environment_id, "short");

    int data = 0;
    EXPECT_EQ(QXSetEnvironmentData(env, &data), 0);
    EXPECT_EQ(QXEnvironmentData(env), &data);
    EXPECT_EQ(QXSetEnvironmentData(nullptr, &data), 1);
    EXPECT_EQ(QXEnvironmentData(nullptr), nullptr);

    // The lambda captures nothing, so it converts to a plain function pointer. The cast below
    // gives the comparison the same type on both sides.
    auto yielder = [](void *, yield_data *) { return 0; };
    EXPECT_EQ(QXSetDefaultYieldFunction(env, yielder), 1);
    EXPECT_EQ(QXDefaultYieldFunction(env), static_cast<yield_function>(yielder));
    // The setter returns 1 with or without an environment, so its result does not tell whether
    // anything was stored.
    EXPECT_EQ(QXSetDefaultYieldFunction(nullptr, yielder), 1);
    EXPECT_EQ(QXDefaultYieldFunction(nullptr), nullptr);

    // The number control is the numeric dispatch: a size query, and the
    // local environment's name with its length handed back.
    EXPECT_EQ(QXNumberControl0(env, 0xF6, nullptr, nullptr, nullptr), 8);
    char name[64] = {};
    uint64_t set[2] = {};
    // Goes in as the room in the name buffer and comes back as the length of the name.
    int64_t size = sizeof name;
    EXPECT_EQ(QXNumberControl0(env, 0, name, set, &size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_STREQ(name, QXNE_LOCAL_NAME);
    EXPECT_EQ(set[0], env->features.machine_types[0]);
    EXPECT_EQ(QXNumberControl0(nullptr, 0, name, set, &size), -1);

    void *memory = internal_velotrix_allocator(16);
    ASSERT_NE(memory, nullptr);
    internal_velotrix_deallocator(memory);
    int64_t cookie = 0;
    // No resource file is opened and the result is -1. The restoring call has to accept that value
    // together with its cookie.
    EXPECT_EQ(make_my_resources_visible(env, &cookie), -1);
    restore_resource_chain(env, -1, cookie);
    QXEnd(env);
}

// ---- Devices on: the process signal-handler environment (forked children) ----

volatile sig_atomic_t earlier_calls = 0;
// Both handlers only change a volatile sig_atomic_t, which is allowed inside a signal handler. The
// counts show which handlers ran for a signal.
void earlier_handler(int) { earlier_calls = earlier_calls + 1; }
volatile sig_atomic_t library_calls = 0;
void library_handler(int) { library_calls = library_calls + 1; }

TEST(EnvironmentDevices, DefaultStartUpTurnsDevicesOn)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Null parameters mean the defaults, and with those the devices are on, unlike in the
        // tests that use Parameters.
        environment_record *env = QXBegin(nullptr);
        ASSERT_NE(env, nullptr);
        EXPECT_NE(qxenv_process_sighandlerenv(), nullptr);
        int32_t i = 0, r = 0, b = 0;
        QXVersionNumbers(env, &i, &r, &b);
        EXPECT_EQ(i, 3);
        EXPECT_EQ(r, 21);
        EXPECT_EQ(b, 2063586);
        // Every device kind's world registers, the socket world last.
        const device_main order[] = {shm_main, pipe_main, tcpip_main, socket_main};
        world_node *node = env->worlds;
        for (device_main kind : order) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->main, kind);
            node = node->next;
        }
        // The list ends right after the four expected worlds, so none is missing and none is
        // registered twice.
        EXPECT_EQ(node, nullptr);
        QXEnd(env);
        EXPECT_EQ(qxenv_process_sighandlerenv(), nullptr);
    }));
}

TEST(EnvironmentDevices, TheLastEnvironmentRestoresThePreviousActions)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The earlier action has a handler, a mask and a flag of its own, so that the test can see
        // all three come back and not just the handler. It must be in place before the library
        // takes the signal over.
        struct sigaction earlier {};
        earlier.sa_handler = earlier_handler;
        sigemptyset(&earlier.sa_mask);
        sigaddset(&earlier.sa_mask, SIGUSR2);
        earlier.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGUSR1, &earlier, nullptr), 0);

        Parameters p(true);
        environment_record *first = QXBegin(&p.buffer);
        ASSERT_NE(first, nullptr);
        qxsighandlerenv *signals = qxenv_process_sighandlerenv();
        ASSERT_NE(signals, nullptr);
        environment_record *second = QXBegin(&p.buffer);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(qxenv_process_sighandlerenv(), signals) << "the second start-up shares it";

        // A handler in the process environment: the dispatcher takes over
        // the signal and still calls the program's earlier handler.
        ASSERT_EQ(qxenv_lock(), 1);
        EXPECT_EQ(qxsetsignalhandler_from_function(signals, SIGUSR1, library_handler), 0);
        ASSERT_EQ(qxenv_unlock(), 1);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR1), 1);
        // raise returns only after the handlers have run, so both counts can be checked at once.
        raise(SIGUSR1);
        EXPECT_EQ(library_calls, 1);
        EXPECT_EQ(earlier_calls, 1);

        QXEnd(first);
        // The first environment created it, but it belongs to neither: it lives on with the
        // handler installed until the second has ended too.
        EXPECT_EQ(qxenv_process_sighandlerenv(), signals);
        EXPECT_EQ(qxsighandlerenv_install_count(SIGUSR1), 1);
        QXEnd(second);
        EXPECT_EQ(qxenv_process_sighandlerenv(), nullptr);
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, earlier_handler) << "the earlier action is back, whole";
        EXPECT_EQ(now.sa_flags & SA_RESTART, SA_RESTART);
        EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
        // Only the program's own handler runs now: its count goes from 1 to 2 while the library's
        // stays at 1.
        raise(SIGUSR1);
        EXPECT_EQ(library_calls, 1);
        EXPECT_EQ(earlier_calls, 2);
    }));
}

TEST(EnvironmentDevices, ADevicesOnStartUpMakesSignalsWhileOthersLiveWithout)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        Parameters off;
        // Started without devices, so it makes no signal-handler environment. It still counts as
        // live and later keeps the one that the other start-up makes.
        environment_record *quiet = QXBegin(&off.buffer);
        ASSERT_NE(quiet, nullptr);
        EXPECT_EQ(qxenv_process_sighandlerenv(), nullptr);
        Parameters on(true);
        EXPECT_EQ(QXDoNotHandleSignalParameter0(&on.buffer, SIGUSR2), 0);
        environment_record *loud = QXBegin(&on.buffer);
        ASSERT_NE(loud, nullptr);
        qxsighandlerenv *signals = qxenv_process_sighandlerenv();
        ASSERT_NE(signals, nullptr);
        // 0 marks a signal the library must leave alone and 1 one that it may handle. Only SIGUSR2
        // was excluded in the record.
        EXPECT_EQ(qxsighandlerenv_get_disposition(signals, SIGUSR2), 0) << "the record's dispositions apply";
        EXPECT_EQ(qxsighandlerenv_get_disposition(signals, SIGUSR1), 1);
        QXEnd(loud);
        EXPECT_EQ(qxenv_process_sighandlerenv(), signals) << "kept while an environment lives";
        QXEnd(quiet);
        EXPECT_EQ(qxenv_process_sighandlerenv(), nullptr);
    }));
}

// ---- String helpers -------------------------------------------------------------

// One user's shared directory does not lock the others out. The first
// non-root user to start the library makes "/tmp/VeloTrix" and owns it;
// every other user, root included, still starts, with devices on or off,
// while named objects in that directory are refused. Runs as root in a
// child with a /tmp of its own (a private mount namespace), so that the real
// directory is never touched; skipped where that cannot be had.
constexpr int kNoPrivateTmp = 77;
// Made-up user numbers are enough, since setuid needs no account behind a number.
constexpr uid_t kFirstUser = 60001, kOtherUser = 60002;

// Runs body as the user in a child of this child.
testsupport::ChildResult as_user(uid_t user, const std::function<void()> &body)
{
    return testsupport::run_in_child_void([&] {
        // The order matters: groups first, then the group id, and the user id last, because a
        // process that has given up root may no longer change its groups. There is no way back,
        // hence a child of its own.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(user), 0);
        ASSERT_EQ(setuid(user), 0);
        body();
    });
}

void starts_and_ends(bool devices)
{
    Parameters p(devices);
    environment_record *env = QXBegin(&p.buffer);
    ASSERT_NE(env, nullptr) << "devices " << (devices ? "on" : "off") << ", error " << p.record()->error;
    // Objects that live in the directory are refused; nothing lands in it.
    EXPECT_EQ(QXMutexCreate(env->threads, "lock", 4, nullptr, 2, QXMUTEX_LOCKFILE), nullptr);
    EXPECT_EQ(QXConditionCreate(env->threads, "fifo", 4, nullptr, 2, 1, QXCONDITION_FIFO), nullptr);
    struct stat status;
    // A refusal alone would not show that nothing was created, so the directory is also searched
    // for both names.
    EXPECT_NE(stat(QXSHARED_DIR_PATH "/lock", &status), 0);
    EXPECT_NE(stat(QXSHARED_DIR_PATH "/fifo", &status), 0);
    // Objects of this process alone are not touched by it.
    sync_mutex *own = QXMutexCreateWithRandomName(env->threads, nullptr, 2, QXMUTEX_THREAD);
    // A mutex for the threads of one process needs no file in the directory, so it works for a
    // user who is shut out there.
    EXPECT_NE(own, nullptr);
    QXMutexDestroy(own);
    QXEnd(env);
}

TEST(EnvironmentSharedDirectory, AnotherUsersDirectoryLocksNobodyOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const testsupport::ChildResult result = testsupport::run_in_child(
        [] {
            // The mounts are made private before the tmpfs goes over /tmp; otherwise the new mount
            // could spread back to the namespace of the parent. Mode 1777 is the usual one for
            // /tmp.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                return kNoPrivateTmp;
            // Starting once is enough to make the directory. It stays after QXEnd and after this
            // child has gone, so the later users find it with its first owner.
            EXPECT_CHILD_OK(as_user(kFirstUser, [] {
                Parameters p;
                environment_record *env = QXBegin(&p.buffer);
                ASSERT_NE(env, nullptr);
                QXEnd(env);
            }));
            struct stat made;
            // lstat looks at the entry itself and does not follow a symbolic link.
            EXPECT_EQ(lstat(QXSHARED_DIR_PATH, &made), 0);
            EXPECT_EQ(made.st_uid, kFirstUser);
            EXPECT_EQ(made.st_mode & 07777, 01777u);
            for (bool devices : {false, true}) {
                EXPECT_CHILD_OK(as_user(kOtherUser, [devices] { starts_and_ends(devices); }));
                // No change of user here: the child stays root, which must get the same refusals
                // as the other user.
                EXPECT_CHILD_OK(testsupport::run_in_child_void([devices] { starts_and_ends(devices); }));
            }
            return 0;
        },
        20000);
    // The skip has to be declared in this process, so the child reports the missing mount through
    // its exit code.
    if (result.exited() && result.exit_code() == kNoPrivateTmp)
        GTEST_SKIP() << "no private /tmp can be mounted here";
    EXPECT_CHILD_OK(result);
}

TEST(EnvironmentStrings, CopiesAndComparisons)
{
    char buffer[16];
    EXPECT_EQ(copy_string(buffer, "abc"), buffer);
    EXPECT_STREQ(buffer, "abc");
    char *end = copy_string_end(buffer, "hello");
    EXPECT_EQ(end, buffer + 5);
    EXPECT_EQ(*end, '\0');
    // Copies exactly two bytes and adds no null, so the rest of the earlier text survives: "hello"
    // becomes "xyllo".
    EXPECT_EQ(copy_n_bytes(buffer, "xy", 2), buffer);
    EXPECT_EQ(std::string(buffer, 5), "xyllo");
    EXPECT_EQ(c_string_length("four"), 4);
    EXPECT_EQ(c_string_length(""), 0);

    struct Case {
        const char *a, *b;
        int64_t n;
        int sign;
    };
    // Only ASCII letters are folded, so "[" and "{" differ, and so do the bytes E9 and C9. A null
    // ends the comparison before the count does, which is why "x" and "y" behind it do not matter.
    const Case cases[] = {
        {"Local", "LOCAL", 5, 0},     {"localhost", "LOCALx", 5, 0}, {"abc", "abd", 3, -1},
        {"abd", "ABC", 3, 1},         {"ab", "abc", 3, -1},          {"ab\0x", "AB\0y", 4, 0},
        {"[", "{", 1, -1},            {"a", "b", 0, 0},              {"\xE9", "\xC9", 1, 1},
    };
    for (const Case &c : cases) {
        int64_t r = compare_n_nocase(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    }
    // The result is the difference of the first unequal pair after folding, not just a sign.
    EXPECT_EQ(compare_n_nocase("abc", "abd", 3), 'C' - 'D');
}

TEST(EnvironmentStrings, StringConstantTables)
{
    // Each entry is a length byte, the text and a null. The second starts at offset 5, after 1 + 3
    // + 1 bytes, and the empty third still takes two bytes.
    static const unsigned char table[] = "\x03one\0\x05three\0\x00\0\x02hi";
    EXPECT_EQ(init_string_constants(), 1);
    EXPECT_STREQ(_get_string_constant(0, table), "one");
    EXPECT_STREQ(_get_string_constant(1, table), "three");
    EXPECT_STREQ(_get_string_constant(2, table), "");
    EXPECT_STREQ(_get_string_constant(3, table), "hi");
    // This form points at the length byte, while _get_string_constant points one byte further, at
    // the text.
    EXPECT_EQ(_get_pstring_constant(1, table), table + 5);
    EXPECT_EQ(_get_pstring_constant(1, table)[0], 5);
    EXPECT_EQ(_get_string_constant(0, nullptr), nullptr);
    free_string_constants();
}

} // namespace
