// The root of the random classes. The C library generator is seeded once,
// when the library is loaded; nothing reseeds it afterwards. Random names
// and numbers share rand()'s state with the rest of the process (the base
// services' generators reseed it whenever one is made), and nothing here
// guards that state: the callers that name objects at random guard against
// collisions themselves.
#ifndef VELOTRIX_RUNTIME_QXRANDOM_RANDOM_OBJECT_H
#define VELOTRIX_RUNTIME_QXRANDOM_RANDOM_OBJECT_H

#include "base/qxobject.h"

namespace QXRandom {

class QXRandomObject : public QXMemoryAllocator::QXObject {
public:
    ~QXRandomObject() noexcept(false) override;

    // srand with the current time in microseconds, cut to 32 bits; true.
    static bool Initialize();
    // Initialize()'s answer, from the library's load.
    static bool initialized;
};

} // namespace QXRandom

#endif
