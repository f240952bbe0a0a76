#include "base/child_table.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>

namespace {

// Keeps SIGCHLD blocked in this thread for the life of the object, so that a
// SIGCHLD handler running here never meets the table in the middle of a
// change or a walk. pthread_sigmask is safe to call in a handler too.
class ChildSignalBlock {
public:
    ChildSignalBlock()
    {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &block, &saved_);
    }
    ~ChildSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    ChildSignalBlock(const ChildSignalBlock &) = delete;
    ChildSignalBlock &operator=(const ChildSignalBlock &) = delete;

private:
    sigset_t saved_;
};

std::atomic_ref<int32_t> guard_of(qxchild_table *table) { return std::atomic_ref<int32_t>(table->guard); }

bool try_enter(qxchild_table *table)
{
    int32_t expected = 0;
    return guard_of(table).compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

// Waits for a call of another thread to finish. That call never waits for
// anything itself, so the wait is short.
void enter(qxchild_table *table)
{
    while (!try_enter(table))
        sched_yield();
}

void leave(qxchild_table *table) { guard_of(table).store(0, std::memory_order_release); }

// SIGCHLD blocked and the guard held for one call on a table.
class TableAccess {
public:
    explicit TableAccess(qxchild_table *table) : table_(table) { enter(table_); }
    ~TableAccess() { leave(table_); }
    TableAccess(const TableAccess &) = delete;
    TableAccess &operator=(const TableAccess &) = delete;

private:
    ChildSignalBlock block_;
    qxchild_table *table_;
};

child_status *status_of(qxchild_table *table, int32_t pid)
{
    return static_cast<child_status *>(qxhashtable_get(table->pids, &pid, QX_TV_INT32, 0));
}

// Records one report of waitpid in an entry.
void record(child_status *status, int raw)
{
    status->raw_status = raw;
    if (WIFEXITED(raw)) {
        status->state = QXCHILD_EXITED;
        status->value = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status->state = QXCHILD_KILLED;
        status->value = WTERMSIG(raw);
    } else if (WIFSTOPPED(raw)) {
        status->state = QXCHILD_STOPPED;
        status->value = WSTOPSIG(raw);
    }
}

bool is_final(const child_status *status)
{
    return status->state == QXCHILD_EXITED || status->state == QXCHILD_KILLED;
}

qxchild_table *make_table(qxchild_table *table, qxallocate_fn allocate, qxrelease_fn release, int32_t caller_memory)
{
    std::memset(table, 0, sizeof *table);
    table->allocate = allocate;
    table->release = release;
    table->caller_memory = caller_memory;
    table->pids = qxhashtable_new(allocate, release, qxhashtable_int_hashfunc, nullptr);
    return table->pids ? table : nullptr;
}

} // namespace

extern "C" {

qxchild_table *qxchild_new(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *table = static_cast<qxchild_table *>(allocate(sizeof(qxchild_table)));
    if (!table)
        return nullptr;
    if (!make_table(table, allocate, release, 0)) {
        release(table);
        return nullptr;
    }
    return table;
}

qxchild_table *qxchild_initialize(void *storage, qxallocate_fn allocate, qxrelease_fn release)
{
    if (!storage || !allocate || !release)
        return nullptr;
    return make_table(static_cast<qxchild_table *>(storage), allocate, release, 1);
}

void qxchild_destroy(qxchild_table *table)
{
    if (!table)
        return;
    {
        TableAccess access(table);
        qxhashtable_iterate_reset(table->pids);
        int32_t code;
        uint64_t length;
        int err = 0;
        while (void *key = qxhashtable_iterate(table->pids, &code, &length, &err)) {
            int32_t pid;
            std::memcpy(&pid, key, sizeof pid);
            table->release(status_of(table, pid));
        }
        qxhashtable_destroy(table->pids);
        table->pids = nullptr;
    }
    if (!table->caller_memory)
        table->release(table);
}

int qxchild_insert_pid(qxchild_table *table, pid_t pid)
{
    // waitpid reads 0 and negative ids as process groups: such an entry would
    // collect other children's exits and lose them.
    if (!table || pid <= 0)
        return 1;
    auto *status = static_cast<child_status *>(table->allocate(sizeof(child_status)));
    if (!status)
        return 1;
    std::memset(status, 0, sizeof *status);
    TableAccess access(table);
    const int32_t key = pid;
    child_status *old = status_of(table, key);
    int err = -1;
    qxhashtable_set(table->pids, &key, QX_TV_INT32, 0, status, QX_TV_POINTER, 0, &err);
    if (err != 0) {
        table->release(status);
        return 1;
    }
    if (old)
        table->release(old);
    return 2;
}

int qxchild_delete_pid(qxchild_table *table, pid_t pid)
{
    if (!table)
        return 1;
    TableAccess access(table);
    const int32_t key = pid;
    child_status *status = status_of(table, key);
    if (!status)
        return 1;
    int err = -1;
    qxhashtable_delete(table->pids, &key, QX_TV_INT32, 0, &err);
    if (err != 0)
        return 1;
    table->release(status);
    return 2;
}

int qxchild_remove_dead_pids(qxchild_table *table)
{
    if (!table)
        return 1;
    TableAccess access(table);
    int64_t count = 0;
    void **keys = qxhashtable_get_keys(table->pids, &count);
    if (!keys)
        return 1;
    int result = 2;
    for (int64_t k = 0; k < count; ++k) {
        int32_t pid;
        std::memcpy(&pid, keys[k], sizeof pid);
        child_status *status = status_of(table, pid);
        if (!status || !is_final(status))
            continue;
        int err = -1;
        qxhashtable_delete(table->pids, &pid, QX_TV_INT32, 0, &err);
        if (err != 0) {
            result = 1;
            break;
        }
        table->release(status);
    }
    qxhashtable_free_keys(table->pids, keys);
    return result;
}

int qxchild_wait_for_pid(qxchild_table *table)
{
    if (!table)
        return 1;
    ChildSignalBlock block;
    // Another thread is changing or reading the table: leave the report for
    // the next call rather than wait here, which may be a signal handler.
    if (!try_enter(table))
        return 1;
    const int saved_errno = errno;
    int result = 1;
    qxhashtable_iterate_reset(table->pids);
    int32_t code;
    uint64_t length;
    int err = 0;
    while (void *key = qxhashtable_iterate(table->pids, &code, &length, &err)) {
        int32_t pid;
        std::memcpy(&pid, key, sizeof pid);
        if (pid <= 0)
            continue;
        int raw = 0;
        pid_t answer;
        do {
            answer = waitpid(pid, &raw, WNOHANG | WUNTRACED);
        } while (answer < 0 && errno == EINTR);
        if (answer != pid)
            continue;
        child_status *status = status_of(table, pid);
        if (!status)
            continue;
        if (!is_final(status)) {
            // A stopped child may go on to exit: its later report replaces the
            // stop, or the exit would be collected here and lost.
            record(status, raw);
            result = 2;
        }
        break;
    }
    leave(table);
    errno = saved_errno;
    return result;
}

int qxchild_get_pid_status(qxchild_table *table, pid_t pid)
{
    if (!table)
        return -1;
    TableAccess access(table);
    const child_status *status = status_of(table, pid);
    return status ? status->state : -1;
}

int qxchild_get_stop_value(qxchild_table *table, pid_t pid)
{
    if (!table)
        return -1;
    TableAccess access(table);
    const child_status *status = status_of(table, pid);
    return status ? status->value : -1;
}

} // extern "C"
