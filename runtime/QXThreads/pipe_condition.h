// Conditions over an anonymous pipe: within one process. A signal is the
// byte "1" on the write end; an auto-reset wait reads up to 256 of them
// from the read end. The name is not used; QXOPEN and QXCREATEFROMRAW are
// refused for a named one. A raw helper wraps the caller's two descriptors
// (read end first) and leaves them open.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_PIPE_CONDITION_H
#define VELOTRIX_RUNTIME_QXTHREADS_PIPE_CONDITION_H

#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <string>

namespace QXThreads {

// Made by the condition built from a name or raw descriptors; shared by
// its copies; deleted by the last of them.
class QXPipeConditionHelper : public QXUnixSyncObject {
public:
    // QXOSAPIException "Pipe error." with errno.
    QXPipeConditionHelper();
    explicit QXPipeConditionHelper(int const *raw);
    // Closes both ends of an own pipe; failures ignored.
    ~QXPipeConditionHelper() noexcept(false) override;

    int fds[2] = {-1, -1}; // read end, write end
    bool borrowed = false; // raw: the descriptors are the caller's
    int64_t refcount = 1;
};

class QXPipeCondition : public QXUnixCondition {
public:
    QXPipeCondition() = default;
    // QXBadArgumentException "Mode argument cannot be QXCREATEFROMRAW or
    // QXOPEN." for those modes.
    QXPipeCondition(char const *name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    QXPipeCondition(std::string const &name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    // raw: a pointer to two int descriptors; the mode is not used.
    QXPipeCondition(void *raw, _qxcondreset reset, _qxsyncmode mode);
    QXPipeCondition(QXPipeCondition const &other);
    QXPipeCondition(QXPipeCondition const &other, _qxcondreset reset, _qxsyncmode mode);
    QXPipeCondition &operator=(QXPipeCondition const &other);
    ~QXPipeCondition() noexcept(false) override;

    void Signal() override;
    bool Wait(long timeout) override;
    void Reset() override;
    void *GetRawObject() override; // a pointer to `fds`
    _qxcondition GetType() override;
    _qxcondreset GetReset() override;
    bool OkQ() override;
    bool PendingQ() override;

    QXPipeConditionHelper *helper = nullptr;
    _qxcondreset reset = static_cast<_qxcondreset>(2); // 2: none given
};

} // namespace QXThreads

#endif
