// Root of every class of the object runtime, the network layer and the
// TCP/IP device. Whole objects are allocated and released through two
// class-wide hooks that a caller may replace; objects keep no record of the
// function that made them.
#ifndef VELOTRIX_BASE_QXOBJECT_H
#define VELOTRIX_BASE_QXOBJECT_H

#include "base/alloc.h"

#include <cstddef>

namespace QXMemoryAllocator {

class QXObject {
public:
    using AllocateFunction = void *(*)(uint64_t size);
    using ReleaseFunction = void (*)(void *memory);

    virtual ~QXObject() noexcept(false) {}

    // Constant-initialised, so objects built during static initialisation
    // allocate through them whatever the order of initialisation.
    static constinit AllocateFunction alloc;
    static constinit ReleaseFunction dealloc;

    static void SetAllocator(AllocateFunction allocate);
    static void SetDeallocator(ReleaseFunction release);
    static void SetAllocators(AllocateFunction allocate, ReleaseFunction release);
    static AllocateFunction GetAllocator();
    static ReleaseFunction GetDeallocator();

    // A null allocation runs no constructor: the creator checks for NULL.
    static void *operator new(std::size_t size) noexcept { return alloc(size); }
    static void operator delete(void *memory) noexcept { dealloc(memory); }
};

} // namespace QXMemoryAllocator

#endif
