/*
 * Implements a condition whose pending signals are bytes waiting in a named FIFO. A condition
 * object holds just its reset kind and a pointer to a helper, which owns the descriptor, the path
 * and the creator's record, so copies act on one descriptor. The creating side has to exist first,
 * because opening for writing waits for a reader. After that Signal puts a byte in, and Wait,
 * Reset and PendingQ poll the descriptor before anything is read. Each operation checks the helper
 * first, since a default-built condition has none.
 */
#include "runtime/QXThreads/fifo_condition.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/descriptor_signal.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"
#include "runtime/QXThreads/sync_names.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXThreads {

namespace {

constexpr char const kNoHelper[] = "Unable to allocate space for new fifo condition helper.";
constexpr char const kNotExisting[] = "Fifo condition helper does not exist.";
// A read answers 0 at end of file, when the FIFO is empty and no process holds it open for
// writing.
constexpr QXReadFailures kReadFailures = {"Fifo condition detected read of 0 during auto reset.",
                                          "Fifo condition detected unrecoverable error during auto reset."};

// Constructor and destructor both ask this, so the helper that made the FIFO is also the one that
// removes it and its record.
bool CreatingQ(_qxsyncmode mode) { return mode == QXCREATE || mode == QXCREATEIFNOTEXIST; }

// Opens an existing FIFO for writing, waiting for its reader: never through
// a symlink, and nothing but a FIFO.
int OpenWriter(std::string const &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        ThrowErrno("Open error.");
    struct stat status;
    bool known = fstat(fd, &status) == 0;
    if (!known || !S_ISFIFO(status.st_mode)) {
        // A descriptor that is not a FIFO has no errno of its own, so EINVAL is reported. The
        // value is kept across close, which may change errno.
        int saved = known ? EINVAL : errno;
        close(fd);
        errno = saved;
        ThrowErrno("Open error.");
    }
    return fd;
}

} // namespace

QXFifoConditionHelper::QXFifoConditionHelper(std::string const *name, _qxsyncmode how, void *raw) : mode(how)
{
    // Checked before the name is dereferenced below; a raw helper legitimately comes without one.
    if (!name && mode != QXCREATEFROMRAW)
        throw QXExceptions::QXBadArgumentException("Name cannot be a NULL pointer.");
    if (mode == QXCREATEFROMRAW) {
        if (!raw)
            throw QXExceptions::QXBadArgumentException("Raw pointer cannot be a NULL pointer.");
        fd = *static_cast<int *>(raw);
        return;
    }
    ipcname = makeFIFOIPCName(*name);
    if (!CreatingQ(mode)) {
        fd = OpenWriter(ipcname);
        return;
    }
    if (mkfifo(ipcname.c_str(), 0644) != 0)
        ThrowErrno("Mkfifo error.");
    // Without O_NONBLOCK this open would block until some process opened the FIFO for writing.
    fd = open(ipcname.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        int saved = errno;
        // The destructor does not run when a constructor throws, so the FIFO just made is removed
        // here; otherwise the next mkfifo of this name would fail.
        unlink(ipcname.c_str());
        errno = saved;
        ThrowErrno("Open error.");
    }
    // Recorded only once the FIFO is both made and open, so the failures above leave no record
    // behind.
    recordname = MakeRecordName("fc", *name);
    RecordName(recordname);
}

QXFifoConditionHelper::~QXFifoConditionHelper() noexcept(false)
{
    if (mode == QXCREATEFROMRAW)
        return;
    close(fd);
    if (CreatingQ(mode)) {
        unlink(ipcname.c_str());
        DeleteRecord(recordname);
    }
}

QXFifoCondition::QXFifoCondition(char const *name, _qxcondreset mode_of_reset, _qxsyncmode mode)
    : reset(mode_of_reset)
{
    std::string text = name ? name : "";
    // A null name is passed on as null, so that the helper refuses it instead of taking it for an
    // empty name.
    helper = NewHelper<QXFifoConditionHelper>(kNoHelper, name ? &text : nullptr, mode, nullptr);
}

QXFifoCondition::QXFifoCondition(std::string const &name, _qxcondreset mode_of_reset, _qxsyncmode mode)
    : reset(mode_of_reset), helper(NewHelper<QXFifoConditionHelper>(kNoHelper, &name, mode, nullptr))
{
}

QXFifoCondition::QXFifoCondition(void *raw, _qxcondreset mode_of_reset, _qxsyncmode)
    : reset(mode_of_reset), helper(NewHelper<QXFifoConditionHelper>(kNoHelper, nullptr, QXCREATEFROMRAW, raw))
{
}

QXFifoCondition::QXFifoCondition(QXFifoCondition const &other)
    : QXUnixCondition(), reset(other.reset), helper(ShareHelper(other.helper))
{
}

QXFifoCondition::QXFifoCondition(QXFifoCondition const &other, _qxcondreset mode_of_reset, _qxsyncmode mode)
    : reset(mode_of_reset)
{
    if (mode == QXCREATEIFNOTEXIST || mode == QXCREATEFROMRAW)
        throw QXExceptions::QXBadArgumentException("Mode argument cannot be QXCREATEIFNOTEXIST or QXCREATEFROMRAW.");
    // With two modes refused above, what remains besides QXOPEN is QXCREATE, which makes no second
    // FIFO because mkfifo would fail on the existing path.
    if (mode != QXOPEN) {
        helper = ShareHelper(other.helper);
        return;
    }
    // The source's path as the name: "/" + path names the same FIFO.
    std::string path = other.helper ? other.helper->ipcname : std::string();
    helper = NewHelper<QXFifoConditionHelper>(kNoHelper, &path, QXOPEN, nullptr);
}

QXFifoCondition &QXFifoCondition::operator=(QXFifoCondition const &other)
{
    ReplaceHelper(helper, other.helper);
    reset = other.reset;
    return *this;
}

QXFifoCondition::~QXFifoCondition() noexcept(false) { ReleaseHelper(helper); }

void QXFifoCondition::Signal()
{
    if (!helper)
        throw QXExceptions::QXBadArgumentException("Fifo condition helper not ready.");
    SignalDescriptor(helper->fd);
}

bool QXFifoCondition::Wait(long timeout)
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    // With auto-reset one wait can take several signals: after three Signal calls a single read
    // takes all three bytes, and the next wait finds nothing pending.
    return WaitDescriptor(helper->fd, timeout, reset, kReadFailures);
}

void QXFifoCondition::Reset()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    // The zero time-out poll keeps Reset from blocking in read when nothing is pending, as a
    // borrowed descriptor may be in blocking mode.
    if (ReadableWithin(helper->fd, 0))
        ReadSignals(helper->fd);
}

void *QXFifoCondition::GetRawObject()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    // The pointer leads into the helper, so it is valid only while some copy keeps that helper
    // alive. The raw constructor takes a pointer of the same form.
    return &helper->fd;
}

_qxcondition QXFifoCondition::GetType() { return QXFIFOCONDITION; }
_qxcondreset QXFifoCondition::GetReset() { return reset; }
bool QXFifoCondition::OkQ() { return helper && helper->fd >= 0; }

bool QXFifoCondition::PendingQ()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    return ReadableWithin(helper->fd, 0);
}

} // namespace QXThreads
