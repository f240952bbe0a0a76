// A socket-address holder: 128 bytes in the generic socket-address layout,
// the 16-bit family first (host order), every byte past the address itself
// zero. An empty address is all zero (family 0). The address classes of the
// network layer derive from it and fill the storage themselves.
#ifndef VELOTRIX_NET_ADDRESS_H
#define VELOTRIX_NET_ADDRESS_H

#include "base/qxobject.h"

#include <ostream>
#include <sys/socket.h>

namespace QXNetwork {

class QXAddress : public QXMemoryAllocator::QXObject {
public:
    QXAddress();
    // The storage starts all zero: the argument is not read, the derived
    // class copies the address it holds.
    explicit QXAddress(const sockaddr *address);
    QXAddress(const QXAddress &other);
    ~QXAddress() noexcept(false) override;

    // The storage, and the length to hand to the socket calls (here all
    // 128 bytes).
    virtual const sockaddr *GetBinaryAddress() const;
    virtual socklen_t GetBinaryAddressLength() const;
    // Copies the 128 bytes.
    virtual QXAddress &operator=(const QXAddress &other);
    // The first storage bytes compared as signed 8-bit values (the low byte
    // of the family).
    virtual bool operator<(QXAddress &other) const;
    virtual bool operator<(const QXAddress &other) const;
    // "<QXAddress>", the 128 bytes as hexadecimal numbers without
    // separators, "</QXAddress>"; the stream is left in decimal mode.
    virtual std::ostream &WriteAddress(std::ostream &stream) const;

    sockaddr_storage storage;
};

std::ostream &operator<<(std::ostream &stream, const QXAddress &address);

} // namespace QXNetwork

#endif
