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
#include <unistd.h>

namespace qxsignals {
namespace {

struct dispatch_entry {
    void *handler;
    int32_t siginfo_form; // 1: call with (signal, information, context)
    int32_t marked;       // chain or previous mark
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

} // namespace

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
                                                 (record->chain_mark || record->previous_mark) ? 1 : 0};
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
            // A crash stays a crash: with the default action back in place the
            // raised signal (blocked until this handler returns) ends the
            // process, and a fault repeats and does the same.
            struct sigaction fallback;
            std::memset(&fallback, 0, sizeof fallback);
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            sigaction(signal, &fallback, nullptr);
            raise(signal);
            errno = saved_errno;
            return;
        }
        call(*claimed, signal, information, context);
    } else {
        for (const dispatch_entry *e = begin; e != end; ++e)
            call(*e, signal, information, context);
    }
    readers.fetch_sub(1);
    if (installed(signal))
        install_dispatcher_again(signal);
    errno = saved_errno;
}

int64_t qxsighandlerenv_install_count(int n)
{
    return qxsignals::in_range(n) ? qxsignals::install_counts[n - 1].load() : 0;
}

} // extern "C"
