#include "runtime/QXRandom/random_integer_factory.h"

#include <cstdlib>

namespace QXRandom {

QXRandomIntegerFactory::~QXRandomIntegerFactory() noexcept(false) {}

long QXRandomIntegerFactory::GetInteger()
{
    return rand();
}

// The width b - a is taken in double precision, so that it does not
// overflow a long.
long QXRandomIntegerFactory::GetIntegerInRange(long a, long b)
{
    const double width = static_cast<double>(b) - static_cast<double>(a);
    return static_cast<long>(static_cast<double>(a) + width * (rand() / 2147483647.0));
}

} // namespace QXRandom
