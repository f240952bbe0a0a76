// The random names of the factory's unnamed objects.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_RANDOM_NAME_H
#define VELOTRIX_RUNTIME_QXTHREADS_RANDOM_NAME_H

#include <cstddef>
#include <string>

namespace QXThreads {

// A new QXRandom::QXRandomString of length characters, as text;
// QXOutOfMemoryException with failure when it cannot be allocated (its own
// failures pass through).
std::string RandomName(std::size_t length, char const *failure);

} // namespace QXThreads

#endif
