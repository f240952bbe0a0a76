// Conditions over a named FIFO at "/" + name (a name with directory parts
// names a FIFO below them). They work between processes: the side that
// creates the FIFO (QXCREATE, QXCREATEIFNOTEXIST: mkfifo with mode 0644,
// an existing FIFO fails) holds it open for reading and waits; the side
// that opens it (QXOPEN) holds it for writing and signals. A signal is the
// byte "1"; an auto-reset wait reads up to 256 of them.
//
// Only the creator records the FIFO ("fc") with the name broker and
// removes it. An opener opens without following a symlink, refuses
// anything but a FIFO and records nothing. A raw helper wraps the caller's
// descriptor and leaves it open.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_FIFO_CONDITION_H
#define VELOTRIX_RUNTIME_QXTHREADS_FIFO_CONDITION_H

#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <string>

namespace QXThreads {

// Made by the condition built from a name or raw descriptor; shared by its
// copies; deleted by the last of them.
class QXFifoConditionHelper : public QXUnixSyncObject {
public:
    // QXBadArgumentException "Name cannot be a NULL pointer." (a null name
    // outside QXCREATEFROMRAW) or "Raw pointer cannot be a NULL pointer.";
    // QXOSAPIException "Mkfifo error." or "Open error." with errno. raw: a
    // pointer to an int descriptor.
    QXFifoConditionHelper(std::string const *name, _qxsyncmode mode, void *raw);
    // Closes an own descriptor; the creator removes the FIFO and deletes
    // its record. Failures are ignored.
    ~QXFifoConditionHelper() noexcept(false) override;

    int fd = -1;
    std::string ipcname;    // "/" + name
    std::string recordname; // `pids` "-fc-" name; empty unless created here
    _qxsyncmode mode;
    int64_t refcount = 1;
};

class QXFifoCondition : public QXUnixCondition {
public:
    QXFifoCondition() = default;
    QXFifoCondition(char const *name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    QXFifoCondition(std::string const &name, _qxcondreset reset, _qxsyncmode mode = QXCREATE);
    // raw: a pointer to an int descriptor; the mode is not used.
    QXFifoCondition(void *raw, _qxcondreset reset, _qxsyncmode mode);
    QXFifoCondition(QXFifoCondition const &other);
    // QXCREATE shares the source's helper; QXOPEN opens the source's FIFO
    // for writing in a helper of its own; QXCREATEIFNOTEXIST and
    // QXCREATEFROMRAW are refused (QXBadArgumentException).
    QXFifoCondition(QXFifoCondition const &other, _qxcondreset reset, _qxsyncmode mode);
    QXFifoCondition &operator=(QXFifoCondition const &other);
    ~QXFifoCondition() noexcept(false) override;

    void Signal() override;
    bool Wait(long timeout) override;
    void Reset() override;
    void *GetRawObject() override; // a pointer to `fd`
    _qxcondition GetType() override;
    _qxcondreset GetReset() override;
    bool OkQ() override;
    bool PendingQ() override;

    _qxcondreset reset = static_cast<_qxcondreset>(2); // 2: none given
    QXFifoConditionHelper *helper = nullptr;
};

} // namespace QXThreads

#endif
