// What the sync-object tests share: a thread environment with the shared
// directory made, object names that carry the test process's id, and looks
// at the directory's entries and at this process's record file.
#ifndef VELOTRIX_TESTS_SUPPORT_SYNC_DIR_H
#define VELOTRIX_TESTS_SUPPORT_SYNC_DIR_H

#include "base/shared_dir.h"
#include "base/sync_records.h"
#include "base/thread_env.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

// A thread environment on the C library's allocator with the shared
// directory made. Also on an early return: this process's record file goes
// with the env.
struct SyncEnv {
    thread_env *env = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
    SyncEnv() { QXCreateSyncDir(env); }
    ~SyncEnv()
    {
        QXDestroyThreadEnv(env);
        QXRemoveSyncObjectRecord();
    }
    SyncEnv(const SyncEnv &) = delete;
    SyncEnv &operator=(const SyncEnv &) = delete;
};

// Object names carry the pid of the process that runs the test.
inline std::string unique(const char *stem) { return std::string(stem) + "-" + std::to_string(getpid()); }
inline std::string in_dir(const std::string &name) { return std::string(QXSHARED_DIR_PATH "/") + name; }

// True for any entry, a dangling link included.
inline bool exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// The whole file; "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// This process's record file in the shared directory.
inline std::string own_record_path() { return in_dir(std::to_string(getpid())); }
inline std::string own_record() { return read_file(own_record_path()); }

} // namespace testsupport

#endif
