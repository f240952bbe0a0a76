// Conditions over a POSIX condition variable with its mutex: within one
// process. A signal is a broadcast that wakes every waiter; one that finds
// no waiter is lost. A generation count under the mutex makes a wait end
// only for a signal given after it began, never for a spurious wake-up.
// Timed waits run against the monotonic clock from now. The reset mode is
// accepted and ignored.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_PTHREAD_CONDITION_H
#define VELOTRIX_RUNTIME_QXTHREADS_PTHREAD_CONDITION_H

#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <pthread.h>
#include <string>

namespace QXThreads {

// Made by a condition built from a name; shared by its copies and by the
// conditions built from it as a raw object (GetRawObject hands out a
// counted reference that nothing gives back); deleted by the last of them.
class QXPthreadConditionHelper : public QXUnixSyncObject {
public:
    // QXOSAPIException "Pthread_mutex_init error." or "Pthred_cond_init
    // error." with the call's result.
    QXPthreadConditionHelper();
    // Destroys the condition variable and the mutex; results ignored.
    ~QXPthreadConditionHelper() noexcept(false) override;

    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int64_t refcount = 1;
    uint64_t generation = 0; // signals given, under `mutex`
};

class QXPthreadCondition : public QXUnixCondition {
public:
    QXPthreadCondition() = default;
    QXPthreadCondition(char const *name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    QXPthreadCondition(std::string const &name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    // raw: a QXPthreadConditionHelper, as GetRawObject answers
    // (QXBadArgumentException "Raw argument cannot be a NULL pointer.").
    QXPthreadCondition(void *raw, _qxcondreset reset, _qxsyncmode mode);
    QXPthreadCondition(QXPthreadCondition const &other);
    QXPthreadCondition(QXPthreadCondition const &other, _qxcondreset reset, _qxsyncmode mode);
    QXPthreadCondition &operator=(QXPthreadCondition const &other);
    ~QXPthreadCondition() noexcept(false) override;

    void Signal() override;
    bool Wait(long timeout) override;
    void Reset() override;
    void *GetRawObject() override; // the helper, its count raised
    _qxcondition GetType() override;
    bool OkQ() override;
    bool PendingQ() override;

    QXPthreadConditionHelper *helper = nullptr;
};

} // namespace QXThreads

#endif
