// The record file of shared-memory segments, and the purge of segments
// whose processes died. See shm_segment.h.
#include "devices/shm/shm_segment.h"

#include "base/files.h"
#include "base/mutex.h"
#include "base/shared_dir.h"
#include "base/shm.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kRecordFile = ".shmsrec";
constexpr unsigned kRecordMode = 0666;
constexpr int kLineBuffer = 255;         // lines of up to 254 characters and the newline
constexpr uint64_t kUpdatePatience = 250000; // µs an update keeps trying
constexpr int64_t kWatchPeriod = 60000000;   // µs between purge passes

constinit std::atomic<qxallocate_fn> record_allocate{qxstd_clib_allocator};
constinit std::atomic<qxrelease_fn> record_release{qxstd_clib_deallocator};

// The test seam's directory, or empty for the shared directory. Set only
// while no record function runs.
constinit char record_directory[256] = {};

int open_directory() { return record_directory[0] ? qxshared_dir_open_path(record_directory, 0) : qxshared_dir_open(1); }

// The record file's lock, taken without waiting for a live holder: false
// when a live process holds it or it cannot be taken.
bool take_lock(int fd)
{
    const int holder = qxfile_is_locked(fd);
    if (holder < 0)
        return false;
    if (holder > 0) {
        if (QXProcessIsAlive(holder))
            return false;
        if (qxfile_unlock(fd) != 1)
            return false;
    }
    return qxfile_lock(fd) == 1;
}

// A decimal field of a record line: the leading digits, saturating at
// INT32_MAX (no process has that id); empty or no digits read as 0.
int32_t read_pid(const char *text)
{
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// One line into the table: false only when the store fails. A line without
// two colons is skipped.
bool store_line(qxhashtable *table, char *line)
{
    char *first = std::strchr(line, ':');
    char *second = first ? std::strchr(first + 1, ':') : nullptr;
    if (!second)
        return true;
    *first = '\0';
    shm_record_pids pids = {read_pid(first + 1), read_pid(second + 1)};
    int err = -1;
    qxhashtable_set(table, line, QX_TV_CSTRING, std::strlen(line), &pids, QX_TV_BYTES, sizeof pids, &err);
    return err == 0;
}

shm_record_pids pids_of(qxhashtable *table, const char *name)
{
    shm_record_pids pids = {0, 0};
    int32_t code = -1;
    uint64_t length = 0;
    void *value = qxhashtable_get_with_type(table, name, QX_TV_CSTRING, std::strlen(name), &code, &length);
    if (value && code == QX_TV_BYTES && length == sizeof pids)
        std::memcpy(&pids, value, sizeof pids);
    return pids;
}

bool set_pids(qxhashtable *table, const char *name, const shm_record_pids &pids)
{
    int err = -1;
    qxhashtable_set(table, name, QX_TV_CSTRING, std::strlen(name), &pids, QX_TV_BYTES, sizeof pids, &err);
    return err == 0;
}

bool within(const qxtime_value &start, uint64_t interval)
{
    qxtime_value now;
    return QXGetCurrentTime(&now) == 0 && QXTimesAreWithinInterval(start, now, interval) == 1;
}

// What the purge finds under a recorded name.
enum class segment_state {
    absent, // no such segment (an object the look made is gone again)
    idle,   // the effective user's link segment, its direction records naming no live process
    kept,   // in use, another user's, not a link segment, or it cannot be looked at
};

// Opens the segment at size; an object the opening had to make (the
// segment was missing) is removed again at once and answers null.
qxshmobject *open_existing(qxshmenv *env, const char *name, uint64_t size, bool &absent)
{
    int32_t status = QXSHM_ERROR;
    qxshmobject *object = qxshmobject_open(env, name, size, &status);
    absent = object && status == QXSHM_CREATED;
    if (absent) {
        qxshmobject_completely_destroy(object);
        return nullptr;
    }
    return object; // null also for another user's segment (QXSHM_DENIED)
}

segment_state look_at_segment(qxshmenv *env, const char *name)
{
    bool absent = false;
    qxshmobject *object = open_existing(env, name, sizeof(shm_segment_header), absent);
    if (!object)
        return absent ? segment_state::absent : segment_state::kept;
    shm_segment_header header;
    std::memcpy(&header, qxshmobject_get_address(object), sizeof header);
    qxshmobject_destroy(object);
    // Only a segment whose header lays out a link is judged by its records.
    if (header.segment_size <= sizeof header || header.segment_size > 4 * SHM_SEGMENT_SIZE)
        return segment_state::kept;
    object = open_existing(env, name, header.segment_size, absent);
    if (!object)
        return absent ? segment_state::absent : segment_state::kept;
    shm_segment_map map;
    const bool idle = shm_segment_map_read(qxshmobject_get_address(object), object->size, &map) &&
                      !QXProcessIsAlive(map.direction_a->pid) && !QXProcessIsAlive(map.direction_b->pid);
    qxshmobject_destroy(object);
    return idle ? segment_state::idle : segment_state::kept;
}

} // namespace

extern "C" {

void shm_records_set_allocator(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return;
    record_allocate.store(allocate);
    record_release.store(release);
}

int shm_records_set_directory(const char *directory)
{
    if (!directory) {
        record_directory[0] = '\0';
        return 1;
    }
    const size_t length = std::strlen(directory);
    if (length >= sizeof record_directory)
        return 0;
    std::memcpy(record_directory, directory, length + 1);
    return 1;
}

FILE *OpenRecordFile(int truncate)
{
    int dir = open_directory();
    if (dir < 0)
        return nullptr;
    const int flags = O_RDWR | (truncate ? 0 : O_CREAT);
    int fd = qxshared_dir_open_object(dir, kRecordFile, flags, kRecordMode, S_IFREG, QXSHARED_EXACT_MODE, nullptr);
    close(dir);
    if (fd < 0)
        return nullptr;
    // The lock first: truncating another process's file under its lock
    // would destroy what it is writing.
    if (!take_lock(fd) || (truncate && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "r+");
    if (!stream) {
        qxfile_unlock(fd);
        close(fd);
    }
    return stream;
}

void CloseRecordFile(FILE *stream)
{
    if (!stream)
        return;
    std::fflush(stream); // before the lock goes, so the next holder reads it all
    qxfile_unlock(fileno(stream));
    std::fclose(stream);
}

qxhashtable *ReadSharedMemoryRecords(void)
{
    qxhashtable *table = qxhashtable_new(record_allocate.load(), record_release.load(), qxhashtable_string_hashfunc,
                                         nullptr);
    if (!table)
        return nullptr;
    FILE *stream = OpenRecordFile(0);
    if (!stream) {
        qxhashtable_destroy(table);
        return nullptr;
    }
    char line[kLineBuffer];
    bool overlong = false; // inside the rest of a line longer than a record line
    for (;;) {
        errno = 0;
        if (!std::fgets(line, sizeof line, stream)) {
            if (std::ferror(stream) && errno == EINTR) {
                std::clearerr(stream);
                continue;
            }
            break;
        }
        const size_t length = std::strlen(line);
        const bool complete = length > 0 && line[length - 1] == '\n';
        if (complete)
            line[length - 1] = '\0';
        // A line longer than 254 characters is no record; its pieces are
        // not read as lines of their own.
        const bool skip = overlong || (!complete && !std::feof(stream));
        overlong = !complete && !std::feof(stream);
        if (skip)
            continue;
        if (!store_line(table, line)) {
            CloseRecordFile(stream);
            qxhashtable_destroy(table);
            return nullptr;
        }
    }
    CloseRecordFile(stream);
    return table;
}

int WriteSharedMemoryRecords(qxhashtable *table)
{
    if (!table)
        return 0;
    FILE *stream = OpenRecordFile(1);
    if (!stream)
        return 0;
    int64_t count = 0;
    void **keys = qxhashtable_get_keys(table, &count);
    if (!keys && count > 0) {
        CloseRecordFile(stream);
        return 0;
    }
    bool written = true;
    for (int64_t i = 0; i < count && written; ++i) {
        const char *name = static_cast<const char *>(keys[i]);
        const shm_record_pids pids = pids_of(table, name);
        char first[16] = "", second[16] = "";
        if (pids.first != 0)
            std::snprintf(first, sizeof first, "%d", pids.first);
        if (pids.second != 0)
            std::snprintf(second, sizeof second, "%d", pids.second);
        written = std::fprintf(stream, "%s:%s:%s\n", name, first, second) > 0;
    }
    qxhashtable_free_keys(table, keys);
    written = written && std::fflush(stream) == 0;
    CloseRecordFile(stream);
    return written ? 1 : 0;
}

int UpdateSharedMemoryRecord(const char *name, int pid, int value)
{
    qxtime_value start;
    if (!name || QXGetCurrentTime(&start) != 0)
        return 0;
    qxhashtable *table = nullptr;
    for (;;) {
        if (!within(start, kUpdatePatience))
            return 1;
        if ((table = ReadSharedMemoryRecords()))
            break;
        QXMicroSleep(1);
    }
    // The slot that holds pid first, then a free one: taking the first free
    // slot before looking for pid would leave pid standing in the other
    // slot when it is unregistered.
    shm_record_pids pids = pids_of(table, name);
    if (pids.first == pid)
        pids.first = value;
    else if (pids.second == pid)
        pids.second = value;
    else if (pids.first == 0)
        pids.first = value;
    else if (pids.second == 0)
        pids.second = value;
    else {
        qxhashtable_destroy(table);
        return 0;
    }
    if (!set_pids(table, name, pids)) {
        qxhashtable_destroy(table);
        return 0;
    }
    // Best effort: the record only serves the clean-up after a crash.
    while (WriteSharedMemoryRecords(table) != 1 && within(start, kUpdatePatience))
        QXMicroSleep(1);
    qxhashtable_destroy(table);
    return 1;
}

int SHMSegmentIsActiveQ(const char *name, qxhashtable *table)
{
    if (!name || !table || !qxhashtable_get(table, name, QX_TV_CSTRING, std::strlen(name)))
        return 0;
    const shm_record_pids pids = pids_of(table, name);
    if (pids.first == 0)
        return pids.second != 0 && QXProcessIsAlive(pids.second) ? 1 : 0;
    if (pids.second != 0)
        return QXProcessIsAlive(pids.first) || QXProcessIsAlive(pids.second) ? 1 : 0;
    return QXProcessIsAlive(pids.first) ? 1 : 0;
}

void ProcessSegmentRecords(void)
{
    qxhashtable *table = ReadSharedMemoryRecords();
    if (!table)
        return;
    qxshmenv *env = qxshmenv_new(record_allocate.load(), record_release.load());
    int64_t count = 0;
    void **keys = env ? qxhashtable_get_keys(table, &count) : nullptr;
    if (!keys) {
        qxshmenv_destroy(env);
        qxhashtable_destroy(table);
        return;
    }
    bool complete = true;
    for (int64_t i = 0; i < count && complete; ++i) {
        const char *name = static_cast<const char *>(keys[i]);
        if (SHMSegmentIsActiveQ(name, table))
            continue;
        // The file is anybody's to write: a line names a segment to remove
        // only when it is a valid segment name whose segment is idle.
        bool drop = true;
        if (shm_segment_name_ok(name)) {
            switch (look_at_segment(env, name)) {
            case segment_state::idle: qxshmobject_completely_destroy_by_name(name); break;
            case segment_state::absent: break;
            case segment_state::kept: drop = false; break;
            }
        }
        if (drop) {
            int err = -1;
            qxhashtable_delete(table, name, QX_TV_CSTRING, std::strlen(name), &err);
            complete = err == 0;
        }
    }
    qxhashtable_free_keys(table, keys);
    qxshmenv_destroy(env);
    if (complete)
        WriteSharedMemoryRecords(table);
    qxhashtable_destroy(table);
}

// The lock file belongs to the process, not the thread: a second thread
// that takes it while the first holds it gets it at once, and the first
// one's unlock then frees it for the whole process. The in-process lock
// comes first, so that only one thread of the process ever holds or waits
// for the lock file.
int shm_segments_lock(void)
{
    if (QXMutexLock(shm_segment_table_mutex) != 1)
        return 0;
    if (qxmutex_lock_within(global_shm_segment_operations_mutex, SHM_SEGMENT_LOCK_BOUND) == 1)
        return 1;
    QXMutexUnlock(shm_segment_table_mutex);
    return 0;
}

void shm_segments_unlock(void)
{
    QXMutexUnlock(global_shm_segment_operations_mutex);
    QXMutexUnlock(shm_segment_table_mutex);
}

void *shm_segment_watch(void *)
{
    QXThreadSetName(QXThreadSelf(), "SharedMemory-SegmentWatch");
    auto done = [] { return std::atomic_ref<int>(shm_segment_watch_done).load() != 0; };
    while (!done()) {
        if (shm_segments_lock()) {
            ProcessSegmentRecords();
            shm_segments_unlock();
        }
        QXConditionWait(shm_segment_watch_thread_condition, kWatchPeriod);
    }
    return nullptr;
}

} // extern "C"
