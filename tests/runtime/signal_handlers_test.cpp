/*
 * Checks signal handling in three layers: the record that describes one handler, the environment
 * that keeps a table of records per signal and installs actions in the system, and the dispatcher
 * that runs the records when a signal arrives. Three handlers count their calls and keep their
 * arguments in globals, which a test resets before a delivery and compares afterwards. Tables and
 * signal actions belong to the whole process, so the tests that change them do so in a child
 * process. Where the child may die, its handlers report through a pipe instead.
 */
#include "runtime/QXSignalHandlers/signal_handler_environment.h"

#include "base/signals.h"
#include "expect_thrown.h"
#include "object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using QXSignalHandlers::QXSignalHandler;
using QXSignalHandlers::QXSignalHandlerEnvironment;
using Env = QXSignalHandlerEnvironment;

// What the handlers below were called with. Each call also writes its tag
// to report_fd when one is open, so that a parent sees the calls of a child
// that died.
std::atomic<int> calls_a{0}, calls_b{0}, calls_c{0};
std::atomic<int> last_signal{0};
void *last_info = nullptr;
void *last_context = nullptr;
// Stays -1 in the test runner; only the child of the crash test sets its own copy.
int report_fd = -1;

void report(char tag)
{
    // write may be called inside a signal handler, and a byte that is in the pipe outlives the
    // process, which the counters do not.
    if (report_fd >= 0) {
        ssize_t written = write(report_fd, &tag, 1);
        (void)written;
    }
}

void handler_a(int signal)
{
    ++calls_a;
    last_signal = signal;
    report('a');
}

void handler_b(int signal)
{
    ++calls_b;
    last_signal = signal;
    report('b');
}

void handler_c(int signal, siginfo_t *info, void *context)
{
    ++calls_c;
    last_signal = signal;
    last_info = info;
    last_context = context;
    report('c');
}

void reset_calls()
{
    calls_a = calls_b = calls_c = 0;
    last_signal = 0;
    last_info = last_context = nullptr;
}

void *handler_word(int signal)
{
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    // Without a new action sigaction only queries. The two handler members share storage on Linux,
    // so reading sa_handler also gives the address of a three-argument handler.
    sigaction(signal, nullptr, &now);
    return reinterpret_cast<void *>(now.sa_handler);
}

const void *const kActual = reinterpret_cast<const void *>(qxactual_signal_handler);

uint64_t table_size(int signal)
{
    // Signals count from 1 and the array from 0, so signal 13 is at index 12. A missing table
    // counts as 0 records, just like an empty one; tests that care about the difference look at
    // handler_list itself.
    const Env::HandlerTable *table = Env::handler_list[signal - 1];
    return table ? table->used : 0;
}

void in_child(const std::function<void()> &body, int timeout_ms = 30000)
{
    // The child starts with a copy of the runner's tables, which no test here fills, so a body can
    // count on exact table sizes.
    EXPECT_CHILD_OK(testsupport::run_in_child_void(body, timeout_ms));
}

// Puts the dispatcher in place for the signal.
void install_dispatcher(int signal)
{
    // The object may go out of scope at once: the installed action is kept by the kernel, not by
    // env.
    Env env;
    env.InstallHandlerInSystem(QXSignalHandler(signal, qxactual_signal_handler, false, false));
}

TEST(SignalHandler, ConstructorsSetTheActionAndTheMarks)
{
    struct sigaction custom;
    std::memset(&custom, 0, sizeof custom);
    custom.sa_handler = handler_b;
    sigemptyset(&custom.sa_mask);
    // A mask entry and a flag that differ from the empty defaults make a field lost in copying
    // show up.
    sigaddset(&custom.sa_mask, SIGUSR2);
    custom.sa_flags = SA_RESTART;
    // The two marks after the handler are preexists and external, and an optional fifth argument
    // is valid, which is true when left out. So (SIGUSR1, handler_a, false, true) must give
    // preexists false, external true and valid true. SA_SIGINFO is not passed in the
    // three-argument row: the constructor derives it from the type of the function.
    struct Case {
        const char *what;
        QXSignalHandler record;
        int number;
        void *handler;
        int flags;
        bool siginfo, preexists, external, valid;
    } cases[] = {
        {"one-argument", QXSignalHandler(SIGUSR1, handler_a, false, true), SIGUSR1,
         reinterpret_cast<void *>(handler_a), 0, false, false, true, true},
        {"three-argument", QXSignalHandler(SIGIO, handler_c, true, false), SIGIO,
         reinterpret_cast<void *>(handler_c), SA_SIGINFO, true, true, false, true},
        {"SIG_IGN as a function", QXSignalHandler(SIGPIPE, SIG_IGN, false, false), SIGPIPE,
         reinterpret_cast<void *>(SIG_IGN), 0, false, false, false, true},
        {"copied action", QXSignalHandler(SIGHUP, custom, true, true), SIGHUP, reinterpret_cast<void *>(handler_b),
         SA_RESTART, false, true, true, true},
        {"copied action, not valid", QXSignalHandler(SIGHUP, custom, false, false, false), SIGHUP,
         reinterpret_cast<void *>(handler_b), SA_RESTART, false, false, false, false},
        {"empty value", QXSignalHandler(), 0, nullptr, 0, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.record.GetNumber(), c.number);
        EXPECT_EQ(c.record.GetHandlerFunction(), c.handler);
        EXPECT_EQ(c.record.GetSigactionStruct()->sa_flags, c.flags);
        EXPECT_EQ(c.record.IsSiginfoHandlerQ(), c.siginfo);
        EXPECT_EQ(c.record.PreexistsQ(), c.preexists);
        EXPECT_EQ(c.record.ExternalQ(), c.external);
        EXPECT_EQ(c.record.ValidQ(), c.valid);
    }
    // The copied action keeps its mask; the functions' forms start empty.
    EXPECT_EQ(sigismember(&cases[3].record.GetSigactionStruct()->sa_mask, SIGUSR2), 1);
    // Row 0 is the plain function form, row 3 the copied action; the indexes must follow the order
    // of the table above.
    EXPECT_EQ(sigismember(&cases[0].record.GetSigactionStruct()->sa_mask, SIGUSR2), 0);
}

TEST(SignalHandler, EqualityComparesSignalHandlerAndValidOnly)
{
    struct sigaction masked;
    std::memset(&masked, 0, sizeof masked);
    masked.sa_handler = handler_a;
    // Every signal in the mask and a flag set, while signal and handler match the base record: if
    // either field took part in the comparison, the row would come out unequal.
    sigfillset(&masked.sa_mask);
    masked.sa_flags = SA_RESTART;
    QXSignalHandler invalid(SIGUSR1, handler_a, false, false);
    invalid.Invalidate();
    const QXSignalHandler base(SIGUSR1, handler_a, false, false);
    struct Case {
        const char *what;
        QXSignalHandler other;
        bool equal;
    } cases[] = {
        {"itself", base, true},
        {"other marks", QXSignalHandler(SIGUSR1, handler_a, true, true), true},
        {"other mask and flags", QXSignalHandler(SIGUSR1, masked, false, false), true},
        {"other signal", QXSignalHandler(SIGUSR2, handler_a, false, false), false},
        {"other handler", QXSignalHandler(SIGUSR1, handler_b, false, false), false},
        {"invalidated", invalid, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(base == c.other, c.equal);
        // Both operators are asked, so that they cannot drift apart.
        EXPECT_EQ(base != c.other, !c.equal);
    }
}

TEST(SignalHandler, CallHandlerUsesTheFormAndNeverCallsDefaultOrIgnore)
{
    // Only the addresses of these matter: the handler stores them and the test compares them,
    // which shows that the arguments arrive in the right order.
    int info_token = 0, context_token = 0;
    reset_calls();
    QXSignalHandler(SIGUSR1, handler_a, false, false).CallHandler(&info_token, &context_token);
    EXPECT_EQ(calls_a, 1);
    EXPECT_EQ(last_signal, SIGUSR1);

    // The record was made from a three-argument function, so info and context have to be passed
    // on; the plain form above gets the signal number only.
    QXSignalHandler(SIGIO, handler_c, false, false).CallHandler(&info_token, &context_token);
    EXPECT_EQ(calls_c, 1);
    EXPECT_EQ(last_signal, SIGIO);
    EXPECT_EQ(last_info, &info_token);
    EXPECT_EQ(last_context, &context_token);

    // Neither is a function: calling them would jump to address 0 or 1.
    for (QXSignalHandler::Function f : {SIG_DFL, SIG_IGN}) {
        QXSignalHandler(SIGPIPE, f, true, true).CallHandler(nullptr, nullptr);
        // The same two words again, now flagged as a three-argument handler, so that the other
        // branch is covered as well. The calls are made in the runner itself; a jump to such an
        // address would end it, so coming back is the check.
        struct sigaction as_siginfo;
        std::memset(&as_siginfo, 0, sizeof as_siginfo);
        as_siginfo.sa_handler = f;
        as_siginfo.sa_flags = SA_SIGINFO;
        QXSignalHandler(SIGPIPE, as_siginfo, true, true).CallHandler(nullptr, nullptr);
    }
}

TEST(SignalHandler, PrintsTaggedTextWithTheStreamsIntegerFormatting)
{
    QXSignalHandler invalid(SIGUSR1, handler_a, true, true);
    invalid.Invalidate();
    // The text shows whether there is a handler, not its address: SIG_IGN and handler_a both print
    // 1, SIG_DFL prints 0. A three-argument handler is printed under Sigaction instead, and its 4
    // in Flags is the value of SA_SIGINFO on Linux.
    struct Case {
        QXSignalHandler record;
        std::ios_base &(*base)(std::ios_base &);
        const char *text;
    } cases[] = {
        {QXSignalHandler(13, SIG_IGN, false, false), std::dec,
         "<QXSignalHandler><Number>13</Number><Sa><Handler>1</Handler><Flags>0</Flags></Sa>"
         "<Preexists>0</Preexists><External>0</External><Valid>1</Valid></QXSignalHandler>"},
        {QXSignalHandler(13, SIG_DFL, true, false), std::dec,
         "<QXSignalHandler><Number>13</Number><Sa><Handler>0</Handler><Flags>0</Flags></Sa>"
         "<Preexists>1</Preexists><External>0</External><Valid>1</Valid></QXSignalHandler>"},
        {QXSignalHandler(29, handler_c, false, true), std::dec,
         "<QXSignalHandler><Number>29</Number><Sa><Sigaction>1</Sigaction><Flags>4</Flags></Sa>"
         "<Preexists>0</Preexists><External>1</External><Valid>1</Valid></QXSignalHandler>"},
        {invalid, std::dec,
         "<QXSignalHandler><Number>10</Number><Sa><Handler>1</Handler><Flags>0</Flags></Sa>"
         "<Preexists>1</Preexists><External>1</External><Valid>0</Valid></QXSignalHandler>"},
        {QXSignalHandler(29, handler_c, false, false), std::hex,
         "<QXSignalHandler><Number>1d</Number><Sa><Sigaction>1</Sigaction><Flags>4</Flags></Sa>"
         "<Preexists>0</Preexists><External>0</External><Valid>1</Valid></QXSignalHandler>"},
    };
    for (const Case &c : cases) {
        std::ostringstream out;
        // The manipulator goes in first and stays set in the stream, so with std::hex the number
        // 29 is printed as 1d.
        out << c.base << c.record;
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(SignalHandlerEnvironment, SetHandlerKeepsOneRecordPerFunctionTheLaterOne)
{
    in_child([] {
        Env env;
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, false, false));
        EXPECT_FALSE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));
        // Same function, other marks: the table is keyed by the handler's address, so this
        // replaces the record instead of adding one, and a delivery still calls the function once.
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, true, false));
        EXPECT_EQ(table_size(SIGUSR1), 1u);
        EXPECT_TRUE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));
        reset_calls();
        env.CallHandlers(SIGUSR1, nullptr, nullptr);
        EXPECT_EQ(calls_a, 1);

        // A second function joins; ClearHandler takes one out, ClearHandlers
        // the rest, and the tables stay.
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_b, false, false));
        EXPECT_EQ(table_size(SIGUSR1), 2u);
        // The marks differ from those of the stored record, which is preexisting by now. It is
        // removed all the same, since the function alone identifies it.
        env.ClearHandler(QXSignalHandler(SIGUSR1, handler_a, false, false));
        reset_calls();
        env.CallHandlers(SIGUSR1, nullptr, nullptr);
        EXPECT_EQ(calls_a, 0);
        EXPECT_EQ(calls_b, 1);
        // The mark went with its record; the one left is plain.
        EXPECT_FALSE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));
        env.ClearHandler(QXSignalHandler(SIGUSR2, handler_a, false, false)); // no table: nothing
        env.ClearHandlers();
        // An emptied table stays allocated, so a table pointer that is not null does not mean that
        // a handler is registered.
        EXPECT_NE(Env::handler_list[SIGUSR1 - 1], nullptr);
        EXPECT_EQ(table_size(SIGUSR1), 0u);
        reset_calls();
        env.CallHandlers(SIGUSR1, nullptr, nullptr);
        EXPECT_EQ(calls_b, 0);
    });
}

TEST(SignalHandlerEnvironment, SetHandlersRegistersAListInOrderAndRefusesNull)
{
    in_child([] {
        Env env;
        QXLists::QXList<QXSignalHandler> list;
        list.push_back(QXSignalHandler(SIGUSR1, handler_a, false, false));
        list.push_back(QXSignalHandler(SIGUSR2, handler_b, false, true));
        list.push_back(QXSignalHandler(SIGUSR1, handler_a, true, false)); // replaces the first
        env.SetHandlers(&list);
        EXPECT_EQ(table_size(SIGUSR1), 1u);
        // Shows the order: had the list been taken from its end, the plain record would have been
        // stored last and this would be false.
        EXPECT_TRUE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));
        // The external mark is enough by itself; this record is not preexisting.
        EXPECT_TRUE(env.HasPreexistingOrExternalHandlerQ(SIGUSR2));
        runtimetest::expect_thrown<QXExceptions::QXBadArgumentException>("Argument cannot be NULL.",
                                                                         [&] { env.SetHandlers(nullptr); });
    });
}

TEST(SignalHandlerEnvironment, AFailedTableRegistersNothing)
{
    in_child([] {
        Env env;
        // Done inside the child, so the failing hooks vanish with it and do not reach other tests.
        runtimetest::install_recording_hooks(1); // the table's allocation fails
        runtimetest::expect_thrown<QXExceptions::QXOutOfMemoryException>(
            "Unable to allocate new signal handler table.",
            [&] { env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, false, false)); });
        // The slot must stay null after the failure. The query that follows has to cope with a
        // signal that has no table.
        EXPECT_EQ(Env::handler_list[SIGUSR1 - 1], nullptr);
        EXPECT_FALSE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));
    });
}

TEST(SignalHandlerEnvironment, InstallReturnsThePreviousActionMarkedAndSetsTheNewOne)
{
    in_child([] {
        Env env;
        env.SetDefaultSignal(SIGPIPE); // as in a fresh process
        const QXSignalHandler previous =
            env.InstallHandlerInSystem(QXSignalHandler(SIGPIPE, SIG_IGN, false, false));
        EXPECT_EQ(previous.GetNumber(), SIGPIPE);
        EXPECT_EQ(previous.GetHandlerFunction(), reinterpret_cast<void *>(SIG_DFL));
        // Whatever was in place is marked as preexisting and external, even the default action,
        // because it did not come from the caller.
        EXPECT_TRUE(previous.PreexistsQ());
        EXPECT_TRUE(previous.ExternalQ());
        EXPECT_TRUE(previous.ValidQ());
        EXPECT_EQ(handler_word(SIGPIPE), reinterpret_cast<void *>(SIG_IGN));

        // The action comes back whole: handler, mask and flags.
        struct sigaction custom;
        std::memset(&custom, 0, sizeof custom);
        custom.sa_sigaction = handler_c;
        sigemptyset(&custom.sa_mask);
        sigaddset(&custom.sa_mask, SIGUSR2);
        custom.sa_flags = SA_SIGINFO | SA_RESTART;
        env.InstallHandlerInSystem(QXSignalHandler(SIGUSR1, custom, false, false));
        // The first installation is only seen through the second, which returns what it replaced.
        const QXSignalHandler back = env.InstallHandlerInSystem(QXSignalHandler(SIGUSR1, SIG_IGN, false, false));
        EXPECT_EQ(back.GetHandlerFunction(), reinterpret_cast<void *>(handler_c));
        // Looks at the two requested flags only, as the system's C library may add one of its own
        // to those it reports.
        EXPECT_EQ(back.GetSigactionStruct()->sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART);
        EXPECT_EQ(sigismember(&back.GetSigactionStruct()->sa_mask, SIGUSR2), 1);

        env.SetIgnoreSignal(SIGUSR2);
        EXPECT_EQ(handler_word(SIGUSR2), reinterpret_cast<void *>(SIG_IGN));
        env.SetDefaultSignal(SIGUSR2);
        EXPECT_EQ(handler_word(SIGUSR2), reinterpret_cast<void *>(SIG_DFL));

        // SIGKILL's action cannot be changed.
        try {
            // The number is within the accepted range, so the refusal comes from the system and
            // not from the range check; the exception carries its errno.
            env.SetIgnoreSignal(SIGKILL);
            ADD_FAILURE() << "nothing thrown";
        } catch (const QXExceptions::QXOSAPIException &e) {
            EXPECT_EQ(e.message, "Sigaction returned an error.");
            EXPECT_EQ(e.code, static_cast<uint32_t>(EINVAL));
        }
    });
}

TEST(SignalHandlerEnvironment, ActivationAdoptsAForeignHandlerOnce)
{
    in_child([] {
        Env env;
        struct sigaction foreign;
        std::memset(&foreign, 0, sizeof foreign);
        foreign.sa_handler = handler_b;
        sigemptyset(&foreign.sa_mask);
        // Set directly through the system, so that the environment has no record of it.
        sigaction(SIGUSR1, &foreign, nullptr);

        env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, false, false));
        env.ActivateSignalHandlers();
        // Activation puts the record's own function in place, not the dispatcher.
        EXPECT_EQ(handler_word(SIGUSR1), reinterpret_cast<void *>(handler_a));
        ASSERT_EQ(table_size(SIGUSR1), 2u);
        // The adopted record is found under the address of its function, the same key SetHandler
        // uses.
        Env::HandlerTable::Entry *adopted = Env::handler_list[SIGUSR1 - 1]->get(reinterpret_cast<void *>(handler_b));
        ASSERT_NE(adopted, nullptr);
        EXPECT_TRUE(adopted->value.PreexistsQ());
        EXPECT_TRUE(adopted->value.ExternalQ());
        EXPECT_TRUE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));

        // Both functions have records by now, so whichever one is found in place, nothing is left
        // to adopt.
        env.ActivateSignalHandlers(); // finds registered records only
        EXPECT_EQ(table_size(SIGUSR1), 2u);
    });
}

TEST(SignalHandlerEnvironment, ActivationStopsAtAFailedInstallation)
{
    in_child([] {
        Env env;
        // Actions are inherited from the runner, so both signals are given a known start for the
        // comparisons at the end.
        env.SetDefaultSignal(SIGHUP);
        env.SetDefaultSignal(SIGUSR1);
        env.SetHandler(QXSignalHandler(SIGHUP, handler_a, false, false));
        // Activation goes by signal number: on Linux SIGHUP is 1, SIGKILL 9 and SIGUSR1 commonly
        // 10, so this one fails between the two others. What was installed before it is not rolled
        // back.
        env.SetHandler(QXSignalHandler(SIGKILL, handler_a, false, false)); // cannot be installed
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, false, false));
        runtimetest::expect_thrown<QXExceptions::QXOSAPIException>("Sigaction returned an error.",
                                                                   [&] { env.ActivateSignalHandlers(); });
        EXPECT_EQ(handler_word(SIGHUP), reinterpret_cast<void *>(handler_a)); // before the failure: stays
        EXPECT_EQ(handler_word(SIGUSR1), reinterpret_cast<void *>(SIG_DFL)); // after it: never reached
    });
}

TEST(SignalHandlerEnvironment, ActivationNeverAdoptsDefaultIgnoreOrADispatcher)
{
    // None of these is a foreign handler. If one were adopted, its marks would make the signal
    // look claimed, and the dispatcher would then pass over the plain records of a crash signal.
    struct Case {
        const char *what;
        void *found;
        int flags;
    } cases[] = {
        {"SIG_DFL", reinterpret_cast<void *>(SIG_DFL), 0},
        {"SIG_IGN", reinterpret_cast<void *>(SIG_IGN), 0},
        {"this registry's dispatcher", reinterpret_cast<void *>(qxactual_signal_handler), SA_SIGINFO},
        {"the base services' dispatcher", reinterpret_cast<void *>(qxsignal_handler), SA_SIGINFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            struct sigaction found;
            std::memset(&found, 0, sizeof found);
            // The cast lets one member carry every row; the dispatchers take three arguments,
            // which their flags tell the system.
            found.sa_handler = reinterpret_cast<QXSignalHandler::Function>(c.found);
            found.sa_flags = c.flags;
            sigemptyset(&found.sa_mask);
            sigaction(SIGUSR2, &found, nullptr);
            Env env;
            env.SetHandler(QXSignalHandler(SIGUSR2, handler_a, false, false));
            env.ActivateSignalHandlers();
            // Only handler_a's record; an adopted one would make it 2.
            EXPECT_EQ(table_size(SIGUSR2), 1u);
            EXPECT_FALSE(env.HasPreexistingOrExternalHandlerQ(SIGUSR2));
        });
    }
}

// Records the dispatcher never calls, each registered beside a plain one:
// they neither run nor claim a signal.
TEST(SignalHandlerEnvironment, RecordsThatAreNotCallableHandlersAreSkipped)
{
    QXSignalHandler invalid(SIGUSR1, handler_a, true, true);
    invalid.Invalidate();
    // Every record carries at least one of the two marks, so it would claim the signal if it were
    // not skipped for another reason.
    struct Case {
        const char *what;
        QXSignalHandler record;
    } cases[] = {
        {"invalidated", invalid},
        {"SIG_IGN, preexisting", QXSignalHandler(SIGUSR1, SIG_IGN, true, true)},
        {"SIG_DFL, external", QXSignalHandler(SIGUSR1, SIG_DFL, false, true)},
        {"this dispatcher: it would call itself", QXSignalHandler(SIGUSR1, qxactual_signal_handler, true, true)},
        {"the base dispatcher: it may call this one back",
         QXSignalHandler(SIGUSR1, qxsignal_handler, true, true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            Env env;
            env.SetHandler(c.record);
            env.SetHandler(QXSignalHandler(SIGUSR1, handler_b, false, false));
            // Skipped records are still stored; they are passed over when the table is run.
            EXPECT_EQ(table_size(SIGUSR1), 2u);
            EXPECT_FALSE(env.HasPreexistingOrExternalHandlerQ(SIGUSR1));
            install_dispatcher(SIGUSR1);
            reset_calls();
            env.CallHandlers(SIGUSR1, nullptr, nullptr);
            env.CallOnlyPreexistingOrExternalHandlers(SIGUSR1, nullptr, nullptr);
            raise(SIGUSR1);
            EXPECT_EQ(calls_a, 0);
            // One call from CallHandlers and one from the raised signal. The call in between runs
            // marked records only, and handler_b's is plain. raise returns after the handler has
            // run, so the count is settled here.
            EXPECT_EQ(calls_b, 2);
        });
    }
}

TEST(SignalHandlerEnvironment, OutOfRangeSignalsAreRefused)
{
    in_child([] {
        Env env;
        // With the array starting at signal 1, a 0 or -1 would read before its beginning.
        for (int signal : {0, -1, 61, 64}) {
            SCOPED_TRACE(signal);
            const std::function<void()> operations[] = {
                [&] { env.SetHandler(QXSignalHandler(signal, handler_a, false, false)); },
                [&] { env.ClearHandler(QXSignalHandler(signal, handler_a, false, false)); },
                [&] { env.InstallHandlerInSystem(QXSignalHandler(signal, handler_a, false, false)); },
                [&] { env.SetDefaultSignal(signal); },
                [&] { env.SetIgnoreSignal(signal); },
                [&] { env.CallHandlers(signal, nullptr, nullptr); },
                [&] { env.CallOnlyPreexistingOrExternalHandlers(signal, nullptr, nullptr); },
                [&] { env.HasPreexistingOrExternalHandlerQ(signal); },
            };
            // Every entry point is tried for every number, since each has to refuse for itself.
            for (const auto &operation : operations)
                runtimetest::expect_thrown<QXExceptions::QXBadArgumentException>("Signal number out of range.",
                                                                                  operation);
            // The dispatcher returns without throwing: it is entered from a signal, where no
            // caller could catch an exception.
            qxactual_signal_handler(signal, nullptr, nullptr); // nothing
        }
    });
}

TEST(SignalHandlerEnvironment, PrintsEachExistingTableInSignalOrder)
{
    in_child([] {
        Env env;
        {
            // No signal has a table yet, so nothing stands between the outer tags.
            std::ostringstream out;
            out << env;
            EXPECT_EQ(out.str(), "<QXSignalHandlerEnviornment></QXSignalHandlerEnvironment>");
        }
        env.SetHandler(QXSignalHandler(13, SIG_IGN, false, false));
        // Registered after 13 but expected before it, so the output follows the signal number and
        // not the order of registration. The keys are the handler words themselves: SIG_DFL prints
        // as 0 and SIG_IGN as 0x1.
        env.SetHandler(QXSignalHandler(2, SIG_DFL, true, true));
        std::ostringstream out;
        out << env;
        EXPECT_EQ(out.str(),
                  "<QXSignalHandlerEnviornment>"
                  "<QXSignalHandlerTable id=\"2\"><QXHashTable>\n\t<QXHashTableEntry>\n\t\t<K>0</K>\n\t\t<V>"
                  "<QXSignalHandler><Number>2</Number><Sa><Handler>0</Handler><Flags>0</Flags></Sa>"
                  "<Preexists>1</Preexists><External>1</External><Valid>1</Valid></QXSignalHandler>"
                  "</V>\n\t</QXHashTableEntry>\n</QXHashTable></QXSignalHandlerTable>"
                  "<QXSignalHandlerTable id=\"13\"><QXHashTable>\n\t<QXHashTableEntry>\n\t\t<K>0x1</K>\n\t\t<V>"
                  "<QXSignalHandler><Number>13</Number><Sa><Handler>1</Handler><Flags>0</Flags></Sa>"
                  "<Preexists>0</Preexists><External>0</External><Valid>1</Valid></QXSignalHandler>"
                  "</V>\n\t</QXHashTableEntry>\n</QXHashTable></QXSignalHandlerTable>"
                  "</QXSignalHandlerEnvironment>");
    });
}

// The dispatcher on the three signals it treats apart. The records' tags
// come back through a pipe, since the child may die by the signal.
TEST(SignalDispatcher, CrashSignalsAndHangup)
{
    // A row reads like this: SIGSEGV with b preexisting expects the tags "b" and ".", and exit
    // status 0, because the marked record alone is called and its claim lets raise return. With b
    // plain, both records run, no "." follows, and the process dies by the signal.
    struct Case {
        const char *what;
        int signal;
        bool preexisting_b; // b registered as preexisting, a as plain
        const char *called;
        int dies_by;        // 0: exits with status 0
        // Rows that leave this out get false.
        bool instruction = false; // the fault comes from an access, not from raise
    } cases[] = {
        {"SIGSEGV, plain records: a crash stays a crash", SIGSEGV, false, "ab", SIGSEGV},
        {"SIGBUS, plain records", SIGBUS, false, "ab", SIGBUS},
        {"SIGSEGV, a preexisting record claims it", SIGSEGV, true, "b", 0},
        {"SIGHUP, plain records: the process ends with status 0", SIGHUP, false, "ab", 0},
        {"SIGHUP, a preexisting record claims it", SIGHUP, true, "b", 0},
        // Returning would run the access again, and fault for ever.
        {"an access fault, claimed by a handler that returns", SIGSEGV, true, "b", SIGSEGV, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const testsupport::ChildResult result = testsupport::run_in_child_void([&] {
            // The child only writes, and its handlers find the pipe through report_fd.
            close(fds[0]);
            report_fd = fds[1];
            // Some rows are meant to crash; this keeps them from leaving core files behind.
            const struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            Env env;
            env.SetHandler(QXSignalHandler(c.signal, handler_a, false, false));
            env.SetHandler(QXSignalHandler(c.signal, handler_b, c.preexisting_b, false));
            install_dispatcher(c.signal);
            if (c.instruction) {
                // A page without access rights makes the write below fault for real. Unlike a
                // raised signal, such a fault comes back when the handler returns, because the
                // instruction is run again.
                void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(page, MAP_FAILED);
                *static_cast<volatile char *>(page) = 1;
                // Reached only if the write did not fault; the row then fails, because the child
                // exits instead of dying by the signal.
                return;
            }
            raise(c.signal);
            // Only a claimed signal comes back here.
            EXPECT_EQ(handler_word(c.signal), kActual);
            report('.');
        });
        // The parent's own write end must be closed before the loop, or read would wait for ever
        // instead of reporting the end. The child has finished by now, and its few bytes wait in
        // the pipe.
        close(fds[1]);
        std::string called;
        char tag;
        while (read(fds[0], &tag, 1) == 1)
            called += tag;
        close(fds[0]);
        // The records run in table order, which follows their addresses;
        // "." marks a return from the signal.
        const bool returns = c.preexisting_b && !c.instruction;
        std::string expected = std::string(c.called) + (returns ? "." : "");
        // Both strings are sorted because the calling order is not fixed; "b." becomes ".b" on
        // both sides.
        std::sort(called.begin(), called.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(called, expected);
        if (c.dies_by) {
            EXPECT_TRUE(result.signaled() && result.signal() == c.dies_by) << result.describe();
        } else {
            // An unclaimed SIGHUP also ends with status 0, so only the missing "." tells it from a
            // claimed one.
            EXPECT_TRUE(result.exited() && result.exit_code() == 0) << result.describe();
        }
    }
}

TEST(SignalDispatcher, OtherSignalsCallEveryRecordWithInfoAndStayInPlace)
{
    in_child([] {
        Env env;
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, false, false));
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_c, true, true));
        install_dispatcher(SIGUSR1);
        reset_calls();
        // Interrupted code may be about to look at errno, so the dispatcher has to leave it as it
        // was; a value set just before the signal shows whether it does.
        errno = EAGAIN;
        raise(SIGUSR1);
        EXPECT_EQ(errno, EAGAIN);
        // The plain record runs although handler_c's is marked. Only the signals treated apart let
        // marked records push the plain ones aside.
        EXPECT_EQ(calls_a, 1);
        EXPECT_EQ(calls_c, 1);
        EXPECT_NE(last_info, nullptr);
        EXPECT_EQ(last_signal, SIGUSR1);
        EXPECT_EQ(handler_word(SIGUSR1), kActual);
    });
}

// The base services' dispatcher chains this one when it finds it in place;
// called that way, this one runs its records and leaves the other in place.
TEST(SignalDispatcher, ChainedByTheBaseServicesDispatcherLeavesItInPlace)
{
    in_child([] {
        Env env;
        env.SetHandler(QXSignalHandler(SIGUSR2, handler_a, false, false));
        // Has to come before the base services are initialised, as they chain what they find in
        // place.
        install_dispatcher(SIGUSR2);

        qxsighandlerenv *base = qxsighandlerenv_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        ASSERT_NE(base, nullptr);
        struct sigaction b;
        std::memset(&b, 0, sizeof b);
        b.sa_handler = handler_b;
        sigemptyset(&b.sa_mask);
        qxsighandler record;
        ASSERT_NE(qxsighandler_initialize(base, &record, SIGUSR2, &b, 0, 0), nullptr);
        ASSERT_EQ(qxsighandlerenv_sethandler(base, &record), 0);
        ASSERT_EQ(qxsighandlerenv_initialize(base), 0);
        // The base dispatcher has taken the signal over, so from here on handler_a can only be
        // reached through the chain.
        EXPECT_EQ(handler_word(SIGUSR2), reinterpret_cast<void *>(qxsignal_handler));

        reset_calls();
        // One delivery would not be enough: if the chained dispatcher put itself back in place
        // during the first, handler_b would miss the following ones and its count would stay below
        // 3.
        for (int i = 0; i < 3; ++i)
            raise(SIGUSR2);
        EXPECT_EQ(calls_a, 3);
        EXPECT_EQ(calls_b, 3);
        EXPECT_EQ(handler_word(SIGUSR2), reinterpret_cast<void *>(qxsignal_handler));
        qxsighandlerenv_deinitialize(base);
        qxsighandlerenv_destroy(base);
    });
}

// Signals arrive while records are registered and removed, on another
// thread and on the writing thread itself (inside its own change): the
// dispatcher only ever sees whole published copies, and the record that
// never changes is called on every delivery.
void change_records(Env &env, int cycles)
{
    for (int i = 0; i < cycles; ++i) {
        // The mark alternates, and handler_c's record is external, so the copies differ in marks
        // as well as in size. For SIGUSR1 the marks do not keep handler_a from being called. Each
        // cycle takes out what it added, so the table ends as it began.
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_b, i % 2 == 0, false));
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_c, false, true));
        env.ClearHandler(QXSignalHandler(SIGUSR1, handler_b, false, false));
        env.ClearHandler(QXSignalHandler(SIGUSR1, handler_c, false, false));
    }
}

TEST(SignalDispatcher, SignalsDuringRegistrationSeeWholeCopies)
{
    in_child([] {
        Env env;
        // Registered before any signal is sent and never changed, so each delivery has to reach
        // it, whichever copy of the table the dispatcher reads.
        env.SetHandler(QXSignalHandler(SIGUSR1, handler_a, false, false));
        install_dispatcher(SIGUSR1);
        reset_calls();
        std::atomic<bool> done{false};
        std::thread changer([&] {
            change_records(env, 20000);
            done = true;
        });
        int raised = 0;
        // The upper limit ends the loop even if the other thread makes no progress.
        while (!done && raised < 1000000) {
            // Delivered to this thread and handled before raise returns, so no two signals merge
            // and the calls can be compared exactly with the count.
            raise(SIGUSR1);
            ++raised;
        }
        changer.join();
        EXPECT_EQ(calls_a, raised);
        // Keeps the equality above from passing with 0 on both sides.
        EXPECT_GT(raised, 0);

        // Now the writer is the thread interrupted.
        reset_calls();
        // Must be reset before the sender starts, or its loop would end at once.
        done = false;
        const pthread_t writer = pthread_self();
        std::thread sender([&] {
            // Sent to the writing thread and not to the process, so that the dispatcher interrupts
            // the change itself.
            for (int i = 0; i < 1000000 && !done; ++i)
                pthread_kill(writer, SIGUSR1);
        });
        // A signal may arrive at any point of a change on this very thread. If the dispatcher
        // waited for a lock that the interrupted change holds, neither could go on, and the child
        // would run into its time limit of two minutes.
        change_records(env, 20000);
        done = true;
        // The sender has to be finished before the body ends, so that no signal is sent to a
        // thread that is on its way out.
        sender.join();
        // No exact number is possible here: a signal sent while another of its kind is still
        // pending merges with it, so there can be fewer calls than sends.
        EXPECT_GT(calls_a, 0);
    }, 120000);
}

} // namespace
