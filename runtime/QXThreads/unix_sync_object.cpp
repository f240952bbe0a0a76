#include "runtime/QXThreads/unix_sync_object.h"

#include "base/shared_dir.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXObjectBrokers/broker_factory.h"
#include "runtime/QXThreads/sync_names.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace QXThreads {

int QXUnixSyncObject::pid = getpid();
std::string QXUnixSyncObject::pids = QXUnixSyncObject::InitializePidString();
constinit QXUnixSyncObjectHelper QXUnixSyncObject::SONBHelper;

namespace {

// Guards the making of the process broker, so that helpers built at once
// in several threads make one. Static, so it lives for the whole process.
pthread_mutex_t broker_mutex = PTHREAD_MUTEX_INITIALIZER;

class BrokerLock {
public:
    BrokerLock() { pthread_mutex_lock(&broker_mutex); }
    ~BrokerLock() { pthread_mutex_unlock(&broker_mutex); }
};

} // namespace

QXUnixSyncObjectHelper::~QXUnixSyncObjectHelper() noexcept(false)
{
    QXObjectBrokers::QXSystemObjectNameBroker *held = broker;
    broker = nullptr;
    // Runs at process exit, where an exception could only end the process.
    try {
        delete held;
    } catch (...) {
    }
}

std::string QXUnixSyncObject::InitializePidString() { return std::to_string(pid); }

QXUnixSyncObject::QXUnixSyncObject()
{
    int dir = qxshared_dir_open(1);
    if (dir < 0)
        throw QXExceptions::QXOSAPIException("Mkdir error.", static_cast<uint32_t>(errno));
    close(dir);
    BrokerLock lock;
    if (!SONBHelper.broker) {
        QXObjectBrokers::QXSystemObjectNameBrokerFactory factory;
        SONBHelper.broker = factory.CreateBroker(NameValidQ, DestroyName, ".snolist");
        if (!SONBHelper.broker)
            throw QXExceptions::QXOutOfMemoryException("Unable to allocate space for new name broker.");
    }
}

std::string QXUnixSyncObject::MakeRecordName(char const *kind, std::string const &name)
{
    return pids + "-" + kind + "-" + name;
}

void QXUnixSyncObject::RecordName(std::string &record)
{
    if (SONBHelper.broker)
        SONBHelper.broker->RecordName(record);
}

void QXUnixSyncObject::DeleteRecord(std::string &record)
{
    if (SONBHelper.broker)
        SONBHelper.broker->DeleteRecord(record);
}

} // namespace QXThreads
