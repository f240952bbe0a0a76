// The exception family of the class library. Every failure of the object
// runtime, the network layer and the TCP/IP device is thrown by value as one
// of these classes with a fixed message text; callers catch the most
// specific class they handle, or QXException for all. Nothing reads a
// message back: the class says what failed.
//
// The root and QXOSAPIException are written out here. Every other member
// carries only the message and is written once, from its namespace's list,
// with QX_DECLARE_EXCEPTION in the header and QX_DEFINE_EXCEPTION in the
// source: the members of QXExceptions below, the others in their own
// namespace's folder (QXNetwork's in net/).
#ifndef VELOTRIX_RUNTIME_QXEXCEPTIONS_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXEXCEPTIONS_EXCEPTIONS_H

#include "base/qxobject.h"

#include <cstdint>
#include <string>

namespace QXExceptions {

class QXException : public QXMemoryAllocator::QXObject {
public:
    // The text is copied.
    explicit QXException(const char *text);
    QXException(const QXException &other) = default;
    QXException &operator=(const QXException &other) = default;
    ~QXException() noexcept(false) override;

    std::string message;
};

// An operating-system call failed. `code` is errno as it was right after
// the call (the thrower reads it before any clean-up), or the error number
// a call reports itself (the resolver).
class QXOSAPIException : public QXException {
public:
    QXOSAPIException(const char *text, uint32_t error_code);
    ~QXOSAPIException() noexcept(false) override;

    uint32_t code;
};

} // namespace QXExceptions

// One member of the family that carries only the message: a constructor
// from the text, and the destructor, which may throw as every destructor of
// the class library may.
#define QX_DECLARE_EXCEPTION(Name)                                             \
    class Name : public ::QXExceptions::QXException {                          \
    public:                                                                    \
        explicit Name(const char *text);                                       \
        ~Name() noexcept(false) override;                                      \
    };
#define QX_DEFINE_EXCEPTION(Name)                                              \
    Name::Name(const char *text) : ::QXExceptions::QXException(text) {}        \
    Name::~Name() noexcept(false) {}

// The message-only members of QXExceptions, each with what it signals.
#define QXEXCEPTIONS_EXCEPTIONS(X)                                                                   \
    X(QXBackoutException)              /* a blocked operation gave up: the yield function backed out */ \
    X(QXBadArgumentException)          /* an argument is null, out of range or a refused mode */     \
    X(QXEndOfFileException)            /* end of stream while a kernel response was read */          \
    X(QXInvalidInternalStateException) /* a blocking read or write the socket type cannot do */      \
    X(QXIteratorException)             /* an iterator used while unset, at its end or off an entry */ \
    X(QXNameNotFoundException)         /* an interface without a name was asked for it */            \
    X(QXObjectNotFoundException)       /* no interface matches a search of the container */          \
    X(QXObjectNotReadyException)       /* a needed inner object is missing, or a lock was refused */ \
    X(QXObjectSizeException)           /* a netlink message or attribute disagrees with its header */ \
    X(QXOutOfMemoryException)          /* an allocation gave null; the message names what */         \
    X(QXSubscriptException)            /* an index past the end of the interface container */

namespace QXExceptions {
QXEXCEPTIONS_EXCEPTIONS(QX_DECLARE_EXCEPTION)
} // namespace QXExceptions

#endif
