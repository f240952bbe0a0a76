/*
 * Keeps name records in a list file that several processes share. Each record operation takes the
 * process lock, starts the core if this broker has none, takes the file lock through the core and
 * only then opens the list. Copies of a broker share one counted core, and the copy that lowers
 * the count to 0 deletes it.
 */
#include "runtime/QXObjectBrokers/unix_system_object_name_broker.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXObjectBrokers/name_broker_core.h"
#include "runtime/QXObjectBrokers/name_list.h"
#include "runtime/QXThreads/mutex.h"
#include "runtime/QXThreads/threads_factory.h"

#include <fcntl.h>
#include <unistd.h>

namespace QXObjectBrokers {

QXUnixSystemObjectNameBroker::QXUnixSystemObjectNameBroker(QXRecordFunction valid, QXRecordFunction destroy,
                                                           std::string const &list)
    : QXSystemObjectNameBroker(valid, destroy, list)
{
}

// A copy keeps the list name too, so that it can start the core itself.
QXUnixSystemObjectNameBroker::QXUnixSystemObjectNameBroker(QXUnixSystemObjectNameBroker const &other)
    : QXSystemObjectNameBroker(other), core(other.core)
{
    listname = other.listname;
    IncrementRefcount();
}

QXUnixSystemObjectNameBroker &QXUnixSystemObjectNameBroker::operator=(QXUnixSystemObjectNameBroker const &other)
{
    // Without this test a self-assignment at count 1 would delete the very core it is about to
    // take over.
    if (core == other.core)
        return *this;
    QXSystemObjectNameBroker::operator=(other);
    // Must come before the pointer is overwritten. From 2 the count falls to 1 and the core stays;
    // from 1 it falls to 0 and the delete waits for a running watcher.
    DecrementRefcount();
    core = other.core;
    IncrementRefcount();
    return *this;
}

QXUnixSystemObjectNameBroker::~QXUnixSystemObjectNameBroker() noexcept(false)
{
    // At a count of 2 or more another copy still uses the core, so no stop is requested.
    if (core && core->refcount == 1)
        stopthread = true;
    DecrementRefcount();
}

void QXUnixSystemObjectNameBroker::IncrementRefcount()
{
    // A broker copied before its first record operation has no core to share and later starts its
    // own.
    if (core)
        core->refcount++;
}

// The core is deleted while `core` still points at it: a watcher that
// starts only now reads it there and finds the stop request.
void QXUnixSystemObjectNameBroker::DecrementRefcount()
{
    if (core && --core->refcount == 0) {
        delete core;
        core = nullptr;
    }
}

// Runs with the process lock held and `core` null, as the record operations ensure. What the
// thread may read is set before CreateThread, because the new thread can run at once.
void QXUnixSystemObjectNameBroker::StartNameBrokerCore()
{
    // The count starts at 1, which is this broker's share. If the constructor throws, `core` is
    // still null and the next operation tries again.
    auto *made = new QXUnixNameBrokerCore(listname);
    if (!made)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new core name broker object.");
    core = made;
    threadmember = &QXThreads::QXThreadableObject::Thread1;
    // The core's destructor compares this with getpid(), so that a forked child does not wait for
    // a thread it does not have.
    made->watcherprocess = getpid();
    QXThreads::QXThreadsFactory factory;
    QXThreads::QXThread *thread = nullptr;
    try {
        thread = factory.CreateThread(this);
    } catch (...) {
        core = nullptr;
        made->refcount--;
        delete made;
        throw;
    }
    if (!thread) {
        core = nullptr;
        made->refcount--;
        delete made;
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new watcher thread object.");
    }
    made->watcher = thread;
}

int QXUnixSystemObjectNameBroker::RecordName(std::string &record)
{
    // Comes first because an fcntl lock does not keep threads of one process apart; it also covers
    // the test and start of the core.
    QXListProcessLock process;
    if (!core)
        StartNameBrokerCore();
    QXThreads::QXMutex locked(core->listlock);
    // Only this operation passes O_CREAT; the others answer 0 or null while the list file does not
    // exist.
    QXListFile list(core->listname, O_WRONLY | O_APPEND | O_CREAT);
    if (!list.OpenQ())
        return 0;
    list.Append(record);
    return 1;
}

int QXUnixSystemObjectNameBroker::RecordName(char const *record)
{
    std::string text = record ? record : "";
    return RecordName(text);
}

// Each helper made one record, so one equal record goes.
int QXUnixSystemObjectNameBroker::DeleteRecord(std::string &record)
{
    QXListProcessLock process;
    if (!core)
        StartNameBrokerCore();
    QXThreads::QXMutex locked(core->listlock);
    QXListFile list(core->listname, O_RDWR);
    if (!list.OpenQ())
        return 0;
    std::vector<std::string> kept;
    bool dropped = false;
    for (std::string &each : list.Read()) {
        // Only the first match goes: dropping a from a, b, a keeps b, a, which Rewrite stores last
        // first as a, b. The object itself is destroyed only if its owner is no longer alive.
        if (!dropped && each == record) {
            dropped = true;
            if (!namevalidq(each))
                destroyname(each);
            continue;
        }
        kept.push_back(each);
    }
    list.Rewrite(kept);
    return 1;
}

int QXUnixSystemObjectNameBroker::DeleteRecord(char const *record)
{
    // Null becomes empty text, which equals no record because Read yields non-empty ones only.
    std::string text = record ? record : "";
    return DeleteRecord(text);
}

// The list is emptied in place: every process shares the file.
int QXUnixSystemObjectNameBroker::DeleteRecords()
{
    QXListProcessLock process;
    if (!core)
        StartNameBrokerCore();
    QXThreads::QXMutex locked(core->listlock);
    QXListFile list(core->listname, O_RDWR);
    if (!list.OpenQ())
        return 0;
    // Objects of live owners are left alone, though their records go with the rest.
    for (std::string &each : list.Read())
        if (!namevalidq(each))
            destroyname(each);
    list.Rewrite({});
    return 1;
}

QXLists::QXList<std::string> *QXUnixSystemObjectNameBroker::GetNames()
{
    QXListProcessLock process;
    if (!core)
        StartNameBrokerCore();
    QXThreads::QXMutex locked(core->listlock);
    QXListFile list(core->listname, O_RDONLY);
    if (!list.OpenQ())
        return nullptr;
    std::vector<std::string> records = list.Read();
    auto *names = new QXLists::QXList<std::string>();
    if (!names)
        throw QXExceptions::QXOutOfMemoryException("Unable to create name list.");
    try {
        // Reverses the file order: a, b, c in the file gives c, b, a. An empty file gives an empty
        // list, not null.
        for (std::string const &each : records)
            names->push_front(each);
    } catch (...) {
        delete names;
        throw;
    }
    return names;
}

} // namespace QXObjectBrokers
