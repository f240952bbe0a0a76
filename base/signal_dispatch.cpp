// The dispatcher and the flat copy of the handler tables it reads.
//
// The dispatcher runs in signal context, possibly in any thread and while
// another thread changes the tables, so it never touches them. After every
// change the writer (holding the registry mutex) builds a new copy and swaps
// it in with one atomic exchange. A dispatcher counts itself in before it
// loads the copy and out when it is done with it; the writer frees replaced
// copies only when it sees no dispatcher counted in after its exchange, and
// otherwise keeps them for a later change.
#include "base/signal_dispatch.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace qxsignals {
namespace {

struct dispatch_entry {
    void *handler;
    int32_t siginfo_form; // 1: call with (signal, information, context)
    int32_t marked;       // chain or previous mark
    int32_t resets;       // SA_RESETHAND: the default action is due once it is called
};

// Made with malloc by republish and freed by it once retired and unread.
struct dispatch_copy {
    dispatch_copy *retired_next;
    // Entries of signal n are [first[n - 1], first[n]).
    uint32_t first[QXSIGNAL_COUNT + 1];
    dispatch_entry entries[];
};

std::atomic<dispatch_copy *> current{nullptr};
std::atomic<int64_t> readers{0};
dispatch_copy *retired = nullptr; // guarded by the registry mutex

std::atomic<int64_t> install_counts[QXSIGNAL_COUNT];
// Per signal: 1 while the action the dispatcher displaced is the default one.
std::atomic<int32_t> displaced_defaults[QXSIGNAL_COUNT];

static_assert(std::atomic<dispatch_copy *>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Whether the dispatcher may call a record: active, with a real handler
// (never SIG_DFL or SIG_IGN) that is not the dispatcher itself.
bool callable(const qxsighandler &record)
{
    return record.active && !is_default_or_ignore(record.action) && !is_dispatcher(record.action);
}

template <typename Fn> void for_each_environment(qxhashtable *registry, Fn fn)
{
    if (!registry)
        return;
    qxhashtable_iterate_reset(registry);
    int32_t code;
    uint64_t length;
    int err = 0;
    while (void *key = qxhashtable_iterate(registry, &code, &length, &err)) {
        auto *env = static_cast<qxsighandlerenv *>(qxhashtable_get(registry, key, code, length));
        if (env)
            fn(env);
    }
}

void free_retired()
{
    while (retired) {
        dispatch_copy *next = retired->retired_next;
        std::free(retired);
        retired = next;
    }
}

void call(const dispatch_entry &entry, int signal, siginfo_t *information, void *context)
{
    if (entry.siginfo_form)
        reinterpret_cast<void (*)(int, siginfo_t *, void *)>(entry.handler)(signal, information, context);
    else
        reinterpret_cast<void (*)(int)>(entry.handler)(signal);
}

void install_dispatcher_again(int signal)
{
    struct sigaction action = dispatcher_action();
    sigaction(signal, &action, nullptr);
}

void install_default(int signal)
{
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

bool dispatcher_in_place(int signal)
{
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    return sigaction(signal, nullptr, &now) == 0 && is_dispatcher(now);
}

// A chained handler of a fault signal that asked for SA_RESETHAND finds the
// default action in place, as the kernel would have left it.
void call_chained(const dispatch_entry &entry, int signal, siginfo_t *information, void *context)
{
    if (entry.resets && fault_signal(signal))
        install_default(signal);
    call(entry, signal, information, context);
}

} // namespace

// The signals of a faulting instruction: returning from their handler runs
// the instruction again.
bool fault_signal(int signal) { return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE; }

// Sent by the kernel for an instruction, rather than by kill or raise.
bool from_fault(const siginfo_t *information) { return information && information->si_code > 0; }

// Puts the default action back, raises the signal and lets it through while
// still in the handler, so that nothing can put a handler back first: the
// process ends as the signal's default action says.
void end_by_default(int signal)
{
    install_default(signal);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

struct sigaction dispatcher_action()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = qxsignal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    return action;
}

// Both forms share one handler word, which the kernel reads the same way
// whatever the flags say.
bool is_dispatcher(const struct sigaction &action)
{
    return handler_of(action) == reinterpret_cast<void *>(qxsignal_handler);
}

bool is_default_or_ignore(const struct sigaction &action)
{
    return action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN;
}

void republish(qxhashtable *registry)
{
    uint64_t total = 0;
    for_each_environment(registry, [&](qxsighandlerenv *env) {
        for (qxhashtable *table : env->tables)
            for_each_record(table, [&](qxsighandler *record) { total += callable(*record); });
    });
    dispatch_copy *copy = nullptr;
    if (registry) {
        if (total > UINT32_MAX)
            return;
        copy = static_cast<dispatch_copy *>(std::malloc(sizeof(dispatch_copy) + total * sizeof(dispatch_entry)));
        if (!copy)
            return;
        copy->retired_next = nullptr;
        uint32_t used = 0;
        for (int n = 1; n <= QXSIGNAL_COUNT; ++n) {
            copy->first[n - 1] = used;
            for_each_environment(registry, [&](qxsighandlerenv *env) {
                for_each_record(env->tables[n - 1], [&](qxsighandler *record) {
                    if (callable(*record) && used < total)
                        copy->entries[used++] = {handler_of(record->action),
                                                 (record->action.sa_flags & SA_SIGINFO) ? 1 : 0,
                                                 (record->chain_mark || record->previous_mark) ? 1 : 0,
                                                 (record->action.sa_flags & SA_RESETHAND) ? 1 : 0};
                });
            });
        }
        copy->first[QXSIGNAL_COUNT] = used;
    }
    dispatch_copy *old = current.exchange(copy);
    if (old) {
        old->retired_next = retired;
        retired = old;
    }
    if (readers.load() == 0)
        free_retired();
}

void set_installed(int n, bool is_installed)
{
    if (in_range(n))
        install_counts[n - 1].store(is_installed ? 1 : 0);
}

bool installed(int n) { return in_range(n) && install_counts[n - 1].load() > 0; }

void set_displaced_default(int n, bool is_default)
{
    if (in_range(n))
        displaced_defaults[n - 1].store(is_default ? 1 : 0);
}

} // namespace qxsignals

extern "C" {

void qxsignal_handler(int signal, siginfo_t *information, void *context)
{
    using namespace qxsignals;
    if (!in_range(signal))
        return;
    const int saved_errno = errno;
    readers.fetch_add(1);
    const dispatch_copy *copy = current.load();
    const dispatch_entry *begin = copy ? copy->entries + copy->first[signal - 1] : nullptr;
    const dispatch_entry *end = copy ? copy->entries + copy->first[signal] : nullptr;

    if (signal == SIGHUP || signal == SIGBUS || signal == SIGSEGV) {
        const dispatch_entry *claimed = nullptr;
        for (const dispatch_entry *e = begin; e != end && !claimed; ++e)
            if (e->marked)
                claimed = e;
        if (!claimed) {
            for (const dispatch_entry *e = begin; e != end; ++e)
                call(*e, signal, information, context);
            readers.fetch_sub(1);
            if (signal == SIGHUP)
                _exit(0);
            // A crash stays a crash.
            end_by_default(signal);
            errno = saved_errno;
            return;
        }
        call_chained(*claimed, signal, information, context);
    } else {
        for (const dispatch_entry *e = begin; e != end; ++e)
            call_chained(*e, signal, information, context);
    }
    readers.fetch_sub(1);
    if (fault_signal(signal)) {
        // The handlers have returned from a fault. An action they put in
        // place themselves (or asked for with SA_RESETHAND) stands: a fault
        // that repeats meets it. Otherwise the instruction would fault again
        // and call them for ever: the process ends by the signal instead.
        if (!dispatcher_in_place(signal)) {
            errno = saved_errno;
            return;
        }
        if (from_fault(information))
            end_by_default(signal);
    }
    if (installed(signal))
        install_dispatcher_again(signal);
    errno = saved_errno;
}

void qxsignal_pass_to_program(int n)
{
    using namespace qxsignals;
    if (!installed(n) || displaced_defaults[n - 1].load() == 0)
        return;
    bool own_handler = false;
    readers.fetch_add(1);
    if (const dispatch_copy *copy = current.load())
        for (uint32_t i = copy->first[n - 1]; i < copy->first[n] && !own_handler; ++i)
            own_handler = copy->entries[i].marked != 0;
    readers.fetch_sub(1);
    if (!own_handler)
        end_by_default(n);
}

int64_t qxsighandlerenv_install_count(int n)
{
    return qxsignals::in_range(n) ? qxsignals::install_counts[n - 1].load() : 0;
}

} // extern "C"
