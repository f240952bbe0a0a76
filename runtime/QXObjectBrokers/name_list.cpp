#include "runtime/QXObjectBrokers/name_list.h"

#include "base/shared_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXObjectBrokers {

namespace {

// Static, so it lives for the whole process.
pthread_mutex_t list_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t fork_guard_once = PTHREAD_ONCE_INIT;

void LockList() { pthread_mutex_lock(&list_mutex); }
void UnlockList() { pthread_mutex_unlock(&list_mutex); }
void InstallForkGuard() { pthread_atfork(LockList, UnlockList, UnlockList); }

bool WriteAll(int fd, std::string const &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool SpaceQ(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

QXListProcessLock::QXListProcessLock()
{
    pthread_once(&fork_guard_once, InstallForkGuard);
    LockList();
}

QXListProcessLock::~QXListProcessLock() { UnlockList(); }

QXListFile::QXListFile(std::string const &listname, int flags)
{
    int dir = qxshared_dir_open(1);
    if (dir < 0)
        return;
    fd = qxshared_dir_open_object(dir, listname.c_str(), flags, 0666, S_IFREG, QXSHARED_EXACT_MODE, nullptr);
    close(dir);
}

QXListFile::~QXListFile()
{
    if (fd >= 0)
        close(fd);
}

std::vector<std::string> QXListFile::Read()
{
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    std::vector<std::string> records;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && SpaceQ(text[at]))
            at++;
        std::size_t end = at;
        while (end < text.size() && !SpaceQ(text[end]))
            end++;
        if (end > at)
            records.emplace_back(text, at, end - at);
        at = end;
    }
    return records;
}

bool QXListFile::Append(std::string const &record) { return WriteAll(fd, record + "\n"); }

// The new text goes over the old one in one write, blanks covering what is
// left of the old, and only then is the file cut to the new length: a
// process killed between the steps leaves every kept record and no piece
// of a dropped one (blanks only separate records).
bool QXListFile::Rewrite(std::vector<std::string> const &records)
{
    std::string text;
    for (auto at = records.rbegin(); at != records.rend(); ++at)
        text += *at + "\n";
    std::size_t length = text.size();
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (static_cast<std::size_t>(status.st_size) > length)
        text.append(static_cast<std::size_t>(status.st_size) - length, ' ');
    return lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, text) && ftruncate(fd, static_cast<off_t>(length)) == 0;
}

} // namespace QXObjectBrokers
