// The factory of threads, mutex handles and conditions. Everything it
// answers is new and belongs to the caller, who deletes it. A factory is
// used by one thread at a time: every user makes its own on the stack.
//
// Kind arguments of 0 stand for the factory's defaults, except in
// CreateConditionFromRawObject and OpenHandle(name, kind).
#ifndef VELOTRIX_RUNTIME_QXTHREADS_THREADS_FACTORY_H
#define VELOTRIX_RUNTIME_QXTHREADS_THREADS_FACTORY_H

#include "base/qxobject.h"
#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/sync_kinds.h"
#include "runtime/QXThreads/thread.h"

#include <string>

namespace QXThreads {

class QXThreadsFactory : public QXMemoryAllocator::QXObject {
public:
    QXThreadsFactory() = default;
    ~QXThreadsFactory() noexcept(false) override {}

    // Threads: a started QXUnixThread; null when it cannot be allocated.
    // A constructor's exception passes through, its memory released.
    QXThread *CreateThread(QXThreadableObject *object);
    QXThread *CreateThread(QXUnixThread::StartFunction function, void *argument);
    // Returns after the thread has ended: a plain thread that answers
    // StartedQ true and Join null.
    QXThread CreateThreadVar(QXThreadableObject *object);
    QXThread CreateThreadVar(QXUnixThread::StartFunction function, void *argument);

    // Mutex handles by name: kind 1 semaphore, 2 lock file, 3 thread mutex;
    // null for any other kind.
    QXMutexHandle *CreateHandle(std::string const &name);
    QXMutexHandle *CreateHandle(char const *name);
    QXMutexHandle *CreateHandle(std::string const &name, _qxmutex kind);
    QXMutexHandle *CreateHandle(char const *name, _qxmutex kind);
    // Around an object the caller keeps: a sem_t pointer, a pointer to an
    // int descriptor, a pointer to a pthread_mutex_t.
    QXMutexHandle *CreateHandle(void *raw, _qxmutex kind);
    // Kind 0 (and any kind but 1 to 3) answers null here.
    QXMutexHandle *OpenHandle(std::string const &name, _qxmutex kind);
    QXMutexHandle *OpenHandle(std::string const &name);
    QXMutexHandle *OpenHandle(char const *name);
    // Under a new random name, made exclusively: 16 tries at each length
    // from 6 to 56; null when all 816 fail.
    QXMutexHandle *CreateUnnamedHandle(_qxmutex kind);
    QXMutexHandle *CreateUnnamedHandle();

    // Conditions by name in mode QXCREATE, QXCREATEIFNOTEXIST or QXOPEN.
    // A kind other than 1 to 4 throws QXException "Unsupported condition
    // type.", here and below.
    QXCondition *CreateCondition(std::string const &name, _qxcondreset reset);
    QXCondition *CreateCondition(std::string const &name, _qxcondreset reset, _qxcondition kind);
    QXCondition *CreateConditionIfNotExist(std::string const &name, _qxcondreset reset);
    QXCondition *CreateConditionIfNotExist(std::string const &name, _qxcondreset reset, _qxcondition kind);
    QXCondition *OpenCondition(std::string const &name, _qxcondreset reset);
    QXCondition *OpenCondition(std::string const &name, _qxcondreset reset, _qxcondition kind);
    // Kind 0 is not replaced by the default here.
    QXCondition *CreateConditionFromRawObject(void *raw, _qxcondreset reset, _qxcondition kind);
    // Under a new random name, as CreateUnnamedHandle.
    QXCondition *CreateUnnamedCondition(_qxcondreset reset, _qxcondition kind);
    QXCondition *CreateUnnamedCondition(_qxcondreset reset);

    _qxmutex defaultmutex = QXFILELOCKINGMUTEX;
    _qxcondition defaultcondition = QXFIFOCONDITION;

private:
    _qxmutex MutexKind(_qxmutex kind) const;
    _qxcondition ConditionKind(_qxcondition kind) const;
    QXCondition *MakeCondition(std::string const &name, _qxcondreset reset, _qxsyncmode mode, _qxcondition kind,
                               bool exclusive);
};

} // namespace QXThreads

#endif
