// How the thin handles and conditions share their reference-counted
// helper: a new one starts at 1, a copy raises the count, and the one that
// lowers it to 0 deletes the helper (whose destructor releases the
// operating-system object and may throw). The count is a plain integer: a
// handle and its copies are made and destroyed by one thread at a time.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_SHARED_HELPER_H
#define VELOTRIX_RUNTIME_QXTHREADS_SHARED_HELPER_H

#include "runtime/QXMemoryAllocator/make_object.h"

#include <utility>

namespace QXThreads {

// A new helper; QXOutOfMemoryException with failure when it cannot be
// allocated.
template <class Helper, class... Args>
Helper *NewHelper(char const *failure, Args &&...args)
{
    return QXMemoryAllocator::MakeObject<Helper>(failure, std::forward<Args>(args)...);
}

template <class Helper>
Helper *ShareHelper(Helper *helper)
{
    if (helper)
        helper->refcount++;
    return helper;
}

// Lets go of the helper and leaves the pointer null.
template <class Helper>
void ReleaseHelper(Helper *&helper)
{
    Helper *held = helper;
    helper = nullptr;
    if (held && --held->refcount == 0)
        delete held;
}

// Assignment between two holders of the same kind: the own helper goes
// first, then the source's is shared. Assigning a holder to itself changes
// nothing.
template <class Helper>
void ReplaceHelper(Helper *&helper, Helper *source)
{
    if (helper == source)
        return;
    ReleaseHelper(helper);
    helper = ShareHelper(source);
}

} // namespace QXThreads

#endif
