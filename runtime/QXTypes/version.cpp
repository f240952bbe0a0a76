/*
 * Prints a version triple with dots, as in 3.0.0, and defines the class's destructor.
 */
#include "runtime/QXTypes/version.h"

namespace QXTypes {

QXVersion::~QXVersion() noexcept(false) {}

std::ostream &operator<<(std::ostream &stream, const QXVersion &version)
{
    return stream << version.major_version << "." << version.minor_version << "." << version.revision;
}

} // namespace QXTypes
