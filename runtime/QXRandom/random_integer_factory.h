// Random integers from the C library generator.
#ifndef VELOTRIX_RUNTIME_QXRANDOM_RANDOM_INTEGER_FACTORY_H
#define VELOTRIX_RUNTIME_QXRANDOM_RANDOM_INTEGER_FACTORY_H

#include "runtime/QXRandom/random_object.h"

namespace QXRandom {

class QXRandomIntegerFactory : public QXRandomObject {
public:
    ~QXRandomIntegerFactory() noexcept(false) override;

    // rand(): 0 to 2147483647.
    virtual long GetInteger();
    // a + (b - a) x (rand() / 2147483647.0) in double precision, truncated
    // toward zero: within [a, b] for a <= b, b only for rand()'s maximum.
    virtual long GetIntegerInRange(long a, long b);
};

} // namespace QXRandom

#endif
