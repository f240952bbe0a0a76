// A version triple, printed as the three numbers with "." between them. The
// TCP/IP world reports 3.0.0, and the TCP/IP connection header carries one.
#ifndef VELOTRIX_RUNTIME_QXTYPES_VERSION_H
#define VELOTRIX_RUNTIME_QXTYPES_VERSION_H

#include "base/qxobject.h"

#include <cstdint>
#include <ostream>

namespace QXTypes {

class QXVersion : public QXMemoryAllocator::QXObject {
public:
    QXVersion(int32_t major_number = 0, int32_t minor_number = 0, int32_t revision_number = 0)
        : major_version(major_number), minor_version(minor_number), revision(revision_number)
    {
    }
    QXVersion(const QXVersion &other) = default;
    QXVersion &operator=(const QXVersion &other) = default;
    ~QXVersion() noexcept(false) override;

    int32_t major_version; // in printing order
    int32_t minor_version;
    int32_t revision;
};

// Each number with the stream's integer formatting (unsigned in hexadecimal
// and octal mode).
std::ostream &operator<<(std::ostream &stream, const QXVersion &version);

} // namespace QXTypes

#endif
