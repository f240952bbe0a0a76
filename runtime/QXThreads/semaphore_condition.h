// Conditions over a POSIX named semaphore "/" + name (sem_open with
// O_CREAT, mode 0644, value 1: a new one is signalled once from the
// start): between processes. A signal is a post, a wait takes one count.
// Named helpers record the name ("sc") with the name broker, also when
// sem_open failed (reported only by OkQ); an exclusive one whose semaphore
// existed already records nothing. A raw helper borrows the caller's
// semaphore. The reset mode is accepted and ignored.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_SEMAPHORE_CONDITION_H
#define VELOTRIX_RUNTIME_QXTHREADS_SEMAPHORE_CONDITION_H

#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <semaphore.h>
#include <string>

namespace QXThreads {

// Made by the condition built from a name or raw semaphore; shared by its
// copies; deleted by the last of them.
class QXSemaphoreConditionHelper : public QXUnixSyncObject {
public:
    // QXBadArgumentException "Name argument cannot be a NULL pointer." when
    // both name and raw are null. Exclusive: sem_open with O_EXCL.
    QXSemaphoreConditionHelper(std::string const *name, _qxsyncmode mode, void *raw, bool exclusive);
    // A named semaphore: sem_close ("Sem_close error."), sem_unlink
    // ("Sem_unlink error."), then its record goes.
    ~QXSemaphoreConditionHelper() noexcept(false) override;

    sem_t *sem = nullptr;   // null when opening failed
    std::string ipcname;    // "/" + name
    std::string recordname; // `pids` "-sc-" name; empty when not recorded
    _qxsyncmode mode;
    int64_t refcount = 1;
};

class QXSemaphoreCondition : public QXUnixCondition {
public:
    QXSemaphoreCondition() = default;
    QXSemaphoreCondition(char const *name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    QXSemaphoreCondition(std::string const &name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    QXSemaphoreCondition(std::string const &name, _qxcondreset reset, QXExclusiveCreation);
    // raw: a sem_t pointer; the mode is not used.
    QXSemaphoreCondition(void *raw, _qxcondreset reset, _qxsyncmode mode);
    QXSemaphoreCondition(QXSemaphoreCondition const &other);
    QXSemaphoreCondition(QXSemaphoreCondition const &other, _qxcondreset reset, _qxsyncmode mode);
    QXSemaphoreCondition &operator=(QXSemaphoreCondition const &other);
    ~QXSemaphoreCondition() noexcept(false) override;

    void Signal() override;
    // -1: sem_wait, repeated after EINTR. Otherwise up to t + 1 tries of
    // sem_trywait, 1 microsecond of sleep between them ("Sem_trywait
    // error."); another negative t tries until it takes the count.
    bool Wait(long timeout) override;
    void Reset() override;
    void *GetRawObject() override; // `sem`
    _qxcondition GetType() override;
    bool OkQ() override;
    bool PendingQ() override;

    QXSemaphoreConditionHelper *helper = nullptr;
};

} // namespace QXThreads

#endif
