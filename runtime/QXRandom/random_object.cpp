/*
 * Seeds the C library generator from the clock through a static member's initialiser, so that no
 * caller has to start it.
 */
#include "runtime/QXRandom/random_object.h"

#include "runtime/QXTimes/time_value.h"

#include <cstdint>
#include <cstdlib>

namespace QXRandom {

bool QXRandomObject::initialized = QXRandomObject::Initialize();

QXRandomObject::~QXRandomObject() noexcept(false) {}

bool QXRandomObject::Initialize()
{
    srand(static_cast<uint32_t>(QXTimes::QXTime().GetAsMicroseconds()));
    return true;
}

} // namespace QXRandom
