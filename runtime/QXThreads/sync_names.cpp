/*
 * Builds the system names of named objects and decides whether a name record is stale and how its
 * object is removed. NameValidQ and DestroyName are handed to the name broker as callbacks, and
 * both rely on RecordPid to reject malformed records. DestroyName splits the record and passes the
 * name to one of three removers, which test it before they unlink anything.
 */
#include "runtime/QXThreads/sync_names.h"

#include "base/shared_dir.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXProcesses/process_alive.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXThreads {

std::string makeIPCName(std::string const &name) { return "/" + name; }
std::string makeSemaphoreIPCName(std::string const &name) { return makeIPCName(name); }
std::string makeFIFOIPCName(std::string const &name) { return makeIPCName(name); }
std::string makeFileLockingIPCName(std::string const &name) { return QXSHARED_DIR_PATH "/" + name; }

namespace {

// The record's process id: its text before the first "-" when that is a
// decimal number from 1 to INT_MAX, digits only; 0 for anything else.
int RecordPid(std::string const &record)
{
    std::size_t dash = record.find('-');
    // INT_MAX has ten digits, so a longer text is refused before the sum is built. "4294967296"
    // passes here but fails the range test below.
    if (dash == std::string::npos || dash == 0 || dash > 10)
        return 0;
    long value = 0;
    for (std::size_t i = 0; i < dash; i++) {
        char c = record[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value > 0 && value <= INT_MAX ? static_cast<int>(value) : 0;
}

// Whether the path has a ".." component.
bool ClimbsQ(std::string const &path)
{
    std::size_t start = 0;
    // Running to size() inclusive also tests the part after the last slash. "/a/../b" yields "",
    // "a" and "..", so it climbs; "/a..b" does not, since only whole components count.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool OwnedBy(struct stat const &status, mode_t type) { return (status.st_mode & S_IFMT) == type && status.st_uid == geteuid(); }

bool RemoveLockFile(std::string const &name)
{
    if (!qxshared_dir_name_ok(name.c_str()))
        return false;
    int dir = qxshared_dir_open(0);
    if (dir < 0)
        return false;
    struct stat status;
    // The order matters: removal is tried only after the entry proved to be the user's own regular
    // file.
    bool removed = qxshared_dir_stat(dir, name.c_str(), &status) == 0 && OwnedBy(status, S_IFREG) &&
                   qxshared_dir_remove(dir, name.c_str(), &status) == 0;
    close(dir);
    return removed;
}

bool RemoveFifo(std::string const &name)
{
    std::string path = makeFIFOIPCName(name);
    struct stat status;
    // lstat does not follow a symbolic link, so a link at the path is refused even when it points
    // to a FIFO.
    if (ClimbsQ(path) || lstat(path.c_str(), &status) != 0 || !OwnedBy(status, S_IFIFO))
        return false;
    return unlink(path.c_str()) == 0;
}

bool RemoveSemaphore(std::string const &name)
{
    if (!qxshared_dir_name_ok(name.c_str()))
        return false;
    return sem_unlink(makeSemaphoreIPCName(name).c_str()) == 0;
}

} // namespace

bool NameValidQ(std::string &record)
{
    std::size_t dash = record.find('-');
    if (dash == std::string::npos)
        return false;
    std::string text = record.substr(0, dash);
    // strtol does not clear errno on success, so an old EINVAL would otherwise look like its own.
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value == 0 && errno == EINVAL)
        throw QXExceptions::QXOSAPIException("Strotl error.", static_cast<uint32_t>(errno));
    // Stricter than strtol, which reads "12x" as 12; RecordPid gives 0 and the record counts as
    // invalid.
    int pid = RecordPid(record);
    return pid > 0 && QXProcesses::QXProcessIsAliveQ(pid);
}

bool DestroyName(std::string &record)
{
    std::size_t first = record.find('-');
    if (first == std::string::npos || RecordPid(record) == 0)
        return false;
    std::size_t last = record.rfind('-');
    // "4711-fm-lock" has dashes at 4 and 7, giving kind "fm" and name "lock". With a single dash
    // the kind stays empty and nothing is removed.
    std::string kind = last > first ? record.substr(first + 1, last - first - 1) : std::string();
    std::string name = record.substr(last + 1);
    if (kind == "sm" || kind == "sc")
        return RemoveSemaphore(name);
    if (kind == "fm")
        return RemoveLockFile(name);
    if (kind == "fc")
        return RemoveFifo(name);
    return true; // a kind that names nothing
}

bool DigitsOnlyQ(std::string const &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace QXThreads
