/*
 * Keeps a socket address as one raw 128-byte block that construction zeroes and that copying and
 * assignment carry over whole. Ordering looks at its first byte alone, while printing walks
 * through every byte.
 */
#include "net/address.h"

#include <cstring>
#include <ios>

namespace QXNetwork {

static_assert(sizeof(sockaddr_storage) == 128, "the storage is 128 bytes");

QXAddress::QXAddress() { std::memset(&storage, 0, sizeof storage); }

QXAddress::QXAddress(const sockaddr *) : QXAddress() {}

QXAddress::QXAddress(const QXAddress &other) : QXObject(other)
{
    std::memcpy(&storage, &other.storage, sizeof storage);
}

QXAddress::~QXAddress() noexcept(false) {}

const sockaddr *QXAddress::GetBinaryAddress() const { return reinterpret_cast<const sockaddr *>(&storage); }

socklen_t QXAddress::GetBinaryAddressLength() const { return sizeof storage; }

QXAddress &QXAddress::operator=(const QXAddress &other)
{
    // Assigning an address to itself makes both ranges overlap, which memmove permits and memcpy
    // does not.
    std::memmove(&storage, &other.storage, sizeof storage);
    return *this;
}

// The cast selects the const overload; without it this function would call itself.
bool QXAddress::operator<(QXAddress &other) const { return *this < static_cast<const QXAddress &>(other); }

bool QXAddress::operator<(const QXAddress &other) const
{
    // With first bytes 2 and 10 the first address sorts lower; 0x80 reads as -128 and sorts below
    // both.
    const auto first = [](const QXAddress &address) {
        return static_cast<signed char>(reinterpret_cast<const unsigned char *>(&address.storage)[0]);
    };
    return first(*this) < first(other);
}

std::ostream &QXAddress::WriteAddress(std::ostream &stream) const
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&storage);
    stream << "<QXAddress>" << std::hex;
    // The cast prints numbers instead of characters, unpadded: bytes 0x02 0x00 0x0a give "20a".
    for (size_t i = 0; i < sizeof storage; ++i)
        stream << static_cast<unsigned>(bytes[i]);
    return stream << std::dec << "</QXAddress>";
}

std::ostream &operator<<(std::ostream &stream, const QXAddress &address) { return address.WriteAddress(stream); }

} // namespace QXNetwork
