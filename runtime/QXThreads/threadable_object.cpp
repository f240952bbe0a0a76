/*
 * Supplies the empty default bodies and the C-linkage entry point that pthread_create calls. The
 * entry point runs whichever member the owner selected and turns its exceptions into a null
 * result.
 */
#include "runtime/QXThreads/threadable_object.h"

#include "runtime/QXThreads/run_threadable_object.h"

#include <cxxabi.h>

namespace QXThreads {

void *QXThreadableObject::Thread1() { return nullptr; }
void *QXThreadableObject::Thread2() { return nullptr; }
void *QXThreadableObject::Thread3() { return nullptr; }
void *QXThreadableObject::Thread4() { return nullptr; }
void *QXThreadableObject::Thread5() { return nullptr; }
void *QXThreadableObject::Thread6() { return nullptr; }
void *QXThreadableObject::Thread7() { return nullptr; }
void *QXThreadableObject::Thread8() { return nullptr; }
void *QXThreadableObject::Thread9() { return nullptr; }
void *QXThreadableObject::Thread10() { return nullptr; }

} // namespace QXThreads

extern "C" void *RunThreadableObject(void *object)
{
    // The void pointer must have been made from a QXThreadableObject pointer, because this cast
    // cannot adjust a derived address.
    auto *threadable = static_cast<QXThreads::QXThreadableObject *>(object);
    if (!threadable || !threadable->threadmember)
        return nullptr;
    try {
        return (threadable->*(threadable->threadmember))();
    } catch (abi::__forced_unwind &) {
        // glibc aborts the process when a cancellation unwind is swallowed, so the catch-all below
        // must not see it.
        throw; // a cancelled thread unwinds to its end
    } catch (...) {
        return nullptr;
    }
}
