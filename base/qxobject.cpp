/*
 * Holds the two hooks behind QXObject's operator new and delete. Replacing the release hook also
 * affects objects already alive, so the new function must accept memory from the earlier
 * allocator.
 */
#include "base/qxobject.h"

namespace QXMemoryAllocator {

constinit QXObject::AllocateFunction QXObject::alloc = qxallocator;
constinit QXObject::ReleaseFunction QXObject::dealloc = qxdeallocator;

void QXObject::SetAllocator(AllocateFunction allocate) { alloc = allocate; }
void QXObject::SetDeallocator(ReleaseFunction release) { dealloc = release; }
void QXObject::SetAllocators(AllocateFunction allocate, ReleaseFunction release)
{
    alloc = allocate;
    dealloc = release;
}
QXObject::AllocateFunction QXObject::GetAllocator() { return alloc; }
QXObject::ReleaseFunction QXObject::GetDeallocator() { return dealloc; }

} // namespace QXMemoryAllocator
