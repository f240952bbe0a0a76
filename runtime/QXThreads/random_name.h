// Random names for the factory's unnamed objects, drawn from the C
// library's rand() that the whole process shares: each character is
// rand() & 31 mapped to the 32 characters "23456789abcdefghijkmnpqrstuvwxyz"
// in that order (never 0, 1, l or o).
#ifndef VELOTRIX_RUNTIME_QXTHREADS_RANDOM_NAME_H
#define VELOTRIX_RUNTIME_QXTHREADS_RANDOM_NAME_H

#include <cstddef>
#include <string>

namespace QXThreads {

// A name of length characters. Its working buffer comes from the object
// hooks: QXOutOfMemoryException with failure when they give none.
std::string RandomName(std::size_t length, char const *failure);

// Whether a name is made of digits alone: in "/tmp/VeloTrix" such a name
// is a per-process record file of the base services.
bool DigitsOnlyQ(std::string const &name);

} // namespace QXThreads

#endif
