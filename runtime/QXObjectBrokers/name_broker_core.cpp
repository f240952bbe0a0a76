#include "runtime/QXObjectBrokers/name_broker_core.h"

#include "base/shared_dir.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXObjectBrokers/name_list.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/threads_factory.h"
#include "runtime/QXTimes/micro_sleep.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXObjectBrokers {

namespace {

constexpr char const kFiller[] = "FillerBytes\n";
constexpr unsigned long kStopRetry = 2000; // microseconds between wake signals

// "sysname": created exclusively with mode 0666 (whatever the umask) and
// the filler by the first process, opened read-write by the others.
int OpenLockFile()
{
    int dir = qxshared_dir_open(1);
    if (dir < 0)
        QXThreads::ThrowErrno("Open error.");
    int made = 0;
    int fd = qxshared_dir_open_object(dir, "sysname", O_RDWR | O_CREAT, 0666, S_IFREG, QXSHARED_EXACT_MODE, &made);
    int saved = errno;
    close(dir);
    errno = saved;
    if (fd < 0)
        QXThreads::ThrowErrno("Open error.");
    if (made && write(fd, kFiller, sizeof kFiller - 1) != static_cast<ssize_t>(sizeof kFiller - 1)) {
        saved = errno;
        close(fd);
        errno = saved;
        QXThreads::ThrowErrno("Write error.");
    }
    return fd;
}

} // namespace

// Made under the process lock (StartNameBrokerCore runs in a record
// operation), so "sysname" is opened and, on failure, closed under it.
QXUnixNameBrokerCore::QXUnixNameBrokerCore(std::string const &name)
    : listpath(QXSHARED_DIR_PATH "/" + name), listname(name)
{
    QXThreads::QXThreadsFactory factory;
    wakecondition = factory.CreateUnnamedCondition(QXThreads::QXAUTORESET, QXThreads::QXPTHREADCONDITION);
    if (!wakecondition)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate watch thread condition object.");
    try {
        lockfd = OpenLockFile();
        listlock = factory.CreateHandle(&lockfd, QXThreads::QXFILELOCKINGMUTEX);
    } catch (...) {
        if (lockfd >= 0)
            close(lockfd);
        delete wakecondition;
        throw;
    }
    if (!listlock) {
        close(lockfd);
        delete wakecondition;
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new watch thread mutex object.");
    }
}

QXUnixNameBrokerCore::~QXUnixNameBrokerCore() noexcept(false)
{
    stopping = true;
    if (watcher && watcherprocess != getpid()) {
        // A forked child: the watcher is its parent's thread; there is
        // nothing here to stop or join.
        if (auto *thread = dynamic_cast<QXThreads::QXUnixThread *>(watcher))
            thread->joined = true;
    } else if (watcher) {
        // A signal that comes while the body is between its test and its
        // wait is lost, so it is given again until the body has returned.
        while (!finished) {
            wakecondition->Signal();
            QXTimes::QXMicroSleep(kStopRetry);
        }
    }
    delete watcher;
    delete wakecondition;
    QXListProcessLock process;
    try {
        delete listlock;
    } catch (QXExceptions::QXException &) {
    }
    close(lockfd);
}

} // namespace QXObjectBrokers
