// The base of every object that runs one of its own member functions on a
// thread of its own. The owner selects the body in `threadmember`, starts
// the thread with QXThreadsFactory::CreateThread on the object, and ends it
// by setting `stopthread`, waking the body through whatever it waits on and
// deleting (or joining) the thread object.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_THREADABLE_OBJECT_H
#define VELOTRIX_RUNTIME_QXTHREADS_THREADABLE_OBJECT_H

#include "base/qxobject.h"

#include <atomic>

namespace QXThreads {

// A flag that one thread writes and others read: a bool to its users,
// atomic inside. The stop request of a thread body is one; so are the
// TCP/IP device's connection flags, which several threads write.
class QXAtomicFlag {
public:
    QXAtomicFlag(bool initial = false) : value(initial) {}
    QXAtomicFlag(const QXAtomicFlag &other) : value(other.value.load()) {}
    QXAtomicFlag &operator=(const QXAtomicFlag &other)
    {
        value.store(other.value.load());
        return *this;
    }
    QXAtomicFlag &operator=(bool set)
    {
        value.store(set);
        return *this;
    }
    operator bool() const { return value.load(); }

private:
    std::atomic<bool> value;
};

// A stop request that the owner writes and the running body reads from
// another thread.
using QXStopFlag = QXAtomicFlag;

class QXThreadableObject : public QXMemoryAllocator::QXObject {
public:
    using ThreadMember = void *(QXThreadableObject::*)();

    ~QXThreadableObject() noexcept(false) override {}

    // The bodies a thread may run; those of this class return null at once.
    virtual void *Thread1();
    virtual void *Thread2();
    virtual void *Thread3();
    virtual void *Thread4();
    virtual void *Thread5();
    virtual void *Thread6();
    virtual void *Thread7();
    virtual void *Thread8();
    virtual void *Thread9();
    virtual void *Thread10();

    // The body the thread runs, reached through the virtual table, so a
    // derived class's override runs; null until the owner selects one.
    ThreadMember threadmember = nullptr;
    QXStopFlag stopthread; // false until the owner asks the body to end
};

} // namespace QXThreads

#endif
