// The creation step of the class library: an object is made with its class
// allocation operator, so through the object hooks; a null allocation runs
// no constructor and leaves as QXOutOfMemoryException with the creator's
// message, which names what was not made.
#ifndef VELOTRIX_RUNTIME_QXMEMORYALLOCATOR_MAKE_OBJECT_H
#define VELOTRIX_RUNTIME_QXMEMORYALLOCATOR_MAKE_OBJECT_H

#include "base/qxobject.h"
#include "runtime/QXExceptions/exceptions.h"

#include <utility>

namespace QXMemoryAllocator {

// A constructor that throws hands the memory back through `dealloc`
// (the new-expression calls the class operator delete).
template <class T, class... Args>
T *MakeObject(const char *failure, Args &&...args)
{
    T *object = new T(std::forward<Args>(args)...);
    if (!object)
        throw QXExceptions::QXOutOfMemoryException(failure);
    return object;
}

} // namespace QXMemoryAllocator

#endif
