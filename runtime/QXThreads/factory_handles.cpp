// The factory's mutex handles.
#include "runtime/QXThreads/file_locking_mutex.h"
#include "runtime/QXThreads/pthread_mutex.h"
#include "runtime/QXThreads/random_name.h"
#include "runtime/QXThreads/semaphore_mutex.h"
#include "runtime/QXThreads/sync_names.h"
#include "runtime/QXThreads/threads_factory.h"

#include "runtime/QXExceptions/exceptions.h"

namespace QXThreads {

namespace {

// How each kind makes its handle: from a name (shared with an existing
// object), from a name made new (an existing object refused), and around
// a raw object. Null rows: kinds that make no handle.
struct HandleKind {
    QXMutexHandle *(*named)(std::string const &name);
    QXMutexHandle *(*exclusive)(std::string const &name);
    QXMutexHandle *(*raw)(void *object);
    bool digits_refused; // a digits-only name is a record file's
};

template <class Handle>
QXMutexHandle *Named(std::string const &name)
{
    return new Handle(name, QXCREATE);
}

template <class Handle>
QXMutexHandle *Exclusive(std::string const &name)
{
    return new Handle(name, QXExclusiveCreation{});
}

template <class Handle>
QXMutexHandle *Raw(void *object)
{
    return new Handle(object);
}

constexpr HandleKind kHandleKinds[] = {
    {nullptr, nullptr, nullptr, false},
    // 1: semaphore
    {Named<QXSemaphoreMutexHandle>, Exclusive<QXSemaphoreMutexHandle>, Raw<QXSemaphoreMutexHandle>, false},
    // 2: lock file
    {Named<QXFileLockingMutexHandle>, Exclusive<QXFileLockingMutexHandle>, Raw<QXFileLockingMutexHandle>, true},
    // 3: thread mutex; the name is not used
    {Named<QXPthreadMutexHandle>, Named<QXPthreadMutexHandle>, Raw<QXPthreadMutexHandle>, false},
};

HandleKind const *Row(_qxmutex kind)
{
    if (kind < QXSEMAPHOREMUTEX || kind > QXPTHREADMUTEX)
        return nullptr;
    return &kHandleKinds[kind];
}

} // namespace

_qxmutex QXThreadsFactory::MutexKind(_qxmutex kind) const { return kind == 0 ? defaultmutex : kind; }

QXMutexHandle *QXThreadsFactory::CreateHandle(std::string const &name) { return CreateHandle(name, defaultmutex); }

QXMutexHandle *QXThreadsFactory::CreateHandle(char const *name)
{
    return CreateHandle(std::string(name ? name : ""), defaultmutex);
}

QXMutexHandle *QXThreadsFactory::CreateHandle(std::string const &name, _qxmutex kind)
{
    HandleKind const *row = Row(MutexKind(kind));
    return row ? row->named(name) : nullptr;
}

QXMutexHandle *QXThreadsFactory::CreateHandle(char const *name, _qxmutex kind)
{
    return CreateHandle(std::string(name ? name : ""), kind);
}

QXMutexHandle *QXThreadsFactory::CreateHandle(void *raw, _qxmutex kind)
{
    HandleKind const *row = Row(MutexKind(kind));
    return row ? row->raw(raw) : nullptr;
}

// Opening makes the same handle as creating.
QXMutexHandle *QXThreadsFactory::OpenHandle(std::string const &name, _qxmutex kind)
{
    HandleKind const *row = Row(kind);
    return row ? row->named(name) : nullptr;
}

QXMutexHandle *QXThreadsFactory::OpenHandle(std::string const &name) { return OpenHandle(name, defaultmutex); }

QXMutexHandle *QXThreadsFactory::OpenHandle(char const *name)
{
    return OpenHandle(std::string(name ? name : ""), defaultmutex);
}

// A try fails when the kind makes no handle, when the drawn name would be
// a record file's, when the object cannot be made (QXOSAPIException) or
// exists already, or when the handle is not usable.
QXMutexHandle *QXThreadsFactory::CreateUnnamedHandle(_qxmutex kind)
{
    HandleKind const *row = Row(MutexKind(kind));
    for (std::size_t length = 6; length <= 56; length++) {
        for (int attempt = 0; attempt < 16; attempt++) {
            std::string name = RandomName(length, "Unable to allocate new random string.");
            if (!row || (row->digits_refused && DigitsOnlyQ(name)))
                continue;
            QXMutexHandle *handle = nullptr;
            try {
                handle = row->exclusive(name);
            } catch (QXExceptions::QXOSAPIException &) {
                continue;
            }
            if (handle && handle->OkQ())
                return handle;
            delete handle;
        }
    }
    return nullptr;
}

QXMutexHandle *QXThreadsFactory::CreateUnnamedHandle() { return CreateUnnamedHandle(static_cast<_qxmutex>(0)); }

} // namespace QXThreads
