#include "base/sync_watch.h"

#include "base/linklist.h"
#include "base/process.h"
#include "base/shared_dir.h"
#include "base/sync_records.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kDefaultInterval = 300000000; // 300 s

std::atomic<uint64_t> g_interval{kDefaultInterval};

// The process-wide watch mutex and the thread it guards; static, so they
// exist before any thread can ask and are never destroyed.
pthread_mutex_t g_watch_mutex = PTHREAD_MUTEX_INITIALIZER;
sync_object_watch_record *g_running = nullptr;

bool stopping(const sync_object_watch_record *watch)
{
    return __atomic_load_n(&watch->stop, __ATOMIC_ACQUIRE) != 0;
}

// Whether the entry was made after the record was last written: then it is
// not the object the dead process recorded (a process records an object
// after making it) but a new one under a name that was free again. Unknown
// birth times (a file system without them) count as not later.
bool born_after(int dir, const char *name, const struct stat &record)
{
    struct statx entry;
    if (statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &entry) != 0 || !(entry.stx_mask & STATX_BTIME))
        return false;
    const auto &m = record.st_mtim;
    return entry.stx_btime.tv_sec > m.tv_sec ||
           (entry.stx_btime.tv_sec == m.tv_sec && static_cast<long>(entry.stx_btime.tv_nsec) > m.tv_nsec);
}

// Removes the entry that one complete line of a dead process's record names:
// a single path component without NUL bytes that is no record-file name
// (those belong to the processes they are named after), unless it was born
// after the record was last written. shared_dir removes only entries of the
// effective user and never a directory.
void remove_listed(int dir, const char *line, size_t length, const struct stat *record)
{
    if (length == 0 || std::strlen(line) != length || !qxshared_dir_name_ok(line) || qxsync_record_file_pid(line) > 0)
        return;
    if (record && born_after(dir, line, *record))
        return;
    qxshared_dir_remove(dir, line, nullptr);
}

// Reads the record file name of a dead process line by line, removing what
// each complete line names, and removes the record file at its end or on a
// read error. A stop request ends the reading early and keeps the file.
void clear_record(int dir, const char *name, const sync_object_watch_record *watch)
{
    int fd = qxshared_dir_open_object(dir, name, O_RDONLY, 0, S_IFREG, QXSHARED_OWNED, nullptr);
    if (fd < 0)
        return;
    struct stat status;
    bool known = fstat(fd, &status) == 0;
    char line[QXSHARED_DIR_NAME_MAX + 1];
    size_t used = 0;
    bool overlong = false;
    bool finished = false;
    char chunk[4096];
    while (!finished && !stopping(watch)) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            finished = true; // end of file, or a read error
            break;
        }
        for (ssize_t i = 0; i < got && !stopping(watch); i++) {
            char c = chunk[i];
            if (c == '\n') {
                if (!overlong) {
                    line[used] = '\0';
                    remove_listed(dir, line, used, known ? &status : nullptr);
                }
                used = 0;
                overlong = false;
            } else if (used < QXSHARED_DIR_NAME_MAX) {
                line[used++] = c;
            } else {
                overlong = true; // no entry has such a name
            }
        }
    }
    // A last line without its newline was cut short: it names nothing
    // for certain, so it is left alone.
    if (finished && known)
        qxshared_dir_remove(dir, name, &status);
    close(fd);
}

// Lists the record-file names of the directory into list; false when the
// list cannot take one (the thread then ends).
bool list_record_files(int dir, qxlinklist *list)
{
    int scan = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (scan < 0)
        return true;
    DIR *entries = fdopendir(scan);
    if (!entries) {
        close(scan);
        return true;
    }
    bool ok = true;
    while (dirent *entry = readdir(entries)) {
        if (qxsync_record_file_pid(entry->d_name) <= 0)
            continue;
        int err = 0;
        qxlinklist_insert(list, QX_TV_CSTRING, entry->d_name, std::strlen(entry->d_name), &err);
        if (err != 0) {
            ok = false;
            break;
        }
    }
    closedir(entries);
    return ok;
}

// One pass over the shared directory; false when the thread must end.
bool watch_pass(sync_object_watch_record *watch, qxlinklist *list)
{
    int dir = qxshared_dir_open(0);
    if (dir < 0)
        return true;
    bool ok = list_record_files(dir, list);
    if (ok) {
        qxlinklist_iterate_reset(list);
        int err = 0;
        while (!stopping(watch)) {
            auto *name = static_cast<const char *>(qxlinklist_iterate(list, nullptr, nullptr, &err));
            if (err != 0 || !name)
                break;
            int pid = qxsync_record_file_pid(name);
            if (pid > 0 && !QXProcessIsAlive(pid))
                clear_record(dir, name, watch);
        }
    }
    close(dir);
    qxlinklist_clear(list);
    return ok;
}

void *sync_object_watch_thread(void *argument)
{
    auto *watch = static_cast<sync_object_watch_record *>(argument);
    QXThreadSetName(QXThreadSelf(), "Threads-UnixSyncObjectWatchThread");
    qxlinklist *list = qxlinklist_new(watch->env->allocate, watch->env->release);
    if (!list)
        return nullptr;
    while (!stopping(watch)) {
        if (!watch_pass(watch, list))
            break;
        if (stopping(watch))
            break;
        // A stop signalled before this wait is still pending in the pipe.
        uint64_t interval = g_interval.load();
        QXConditionWait(watch->wake, interval > INT64_MAX ? INT64_MAX : static_cast<int64_t>(interval));
    }
    qxlinklist_destroy(list);
    return nullptr;
}

struct WatchLock {
    WatchLock() { pthread_mutex_lock(&g_watch_mutex); }
    ~WatchLock() { pthread_mutex_unlock(&g_watch_mutex); }
    WatchLock(const WatchLock &) = delete;
    WatchLock &operator=(const WatchLock &) = delete;
};

bool runs_here(const sync_object_watch_record *watch)
{
    return watch && watch->process == static_cast<int32_t>(getpid());
}

} // namespace

extern "C" {

/* Starts the watch thread; NULL when the record, its condition or the
 * thread cannot be made (what was made is released). */
sync_object_watch_record *QXStartSyncObjectWatchThread(thread_env *env)
{
    if (!env)
        return nullptr;
    auto *watch = static_cast<sync_object_watch_record *>(env->allocate(sizeof(sync_object_watch_record)));
    if (!watch)
        return nullptr;
    std::memset(watch, 0, sizeof *watch);
    watch->env = env;
    watch->stop = 0;
    watch->process = static_cast<int32_t>(getpid());
    watch->wake = QXConditionCreate(env, nullptr, 0, nullptr, 2, 1, QXCONDITION_PIPE);
    void *argument = watch;
    if (!watch->wake || !QXThreadCreate(&watch->thread, sync_object_watch_thread, &argument)) {
        QXConditionDestroy(watch->wake);
        env->release(watch);
        return nullptr;
    }
    return watch;
}

/* Sets the stop flag, wakes the thread, waits until it ends (a pass in
 * progress stops at the next line or entry), destroys the condition and
 * releases the record. NULL does nothing. */
void QXEndSyncObjectWatchThread(sync_object_watch_record *watch)
{
    if (!watch)
        return;
    __atomic_store_n(&watch->stop, 1, __ATOMIC_RELEASE);
    // A thread started by another process (this one is a fork of it) is not
    // here to be woken or joined.
    if (runs_here(watch)) {
        QXConditionSignal(watch->wake);
        void *result = nullptr;
        QXThreadJoin(watch->thread, &result);
    }
    QXConditionDestroy(watch->wake);
    thread_env *env = watch->env;
    env->release(watch);
}

sync_object_watch_record *qxsync_watch_start_if_stopped(thread_env *env)
{
    WatchLock lock;
    if (runs_here(g_running))
        return nullptr;
    sync_object_watch_record *watch = QXStartSyncObjectWatchThread(env);
    if (watch)
        g_running = watch;
    return watch;
}

void qxsync_watch_end_started(sync_object_watch_record *watch)
{
    WatchLock lock;
    if (!watch || watch != g_running)
        return;
    QXEndSyncObjectWatchThread(watch);
    QXRemoveSyncObjectRecord();
    g_running = nullptr;
}

int qxsync_watch_running(void)
{
    WatchLock lock;
    return runs_here(g_running) ? 1 : 0;
}

void qxsync_watch_set_interval(uint64_t microseconds)
{
    g_interval.store(microseconds ? microseconds : kDefaultInterval);
}

uint64_t qxsync_watch_interval(void) { return g_interval.load(); }

} // extern "C"
