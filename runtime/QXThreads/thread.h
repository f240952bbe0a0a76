// Thread objects. A QXUnixThread starts its POSIX thread (default
// attributes: joinable, default stack) when it is built and is joined once:
// by the first successful Join, or by its destructor, which waits for the
// thread to end. Only its owner uses it: Join and the destructor are not
// guarded against each other.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_THREAD_H
#define VELOTRIX_RUNTIME_QXTHREADS_THREAD_H

#include "base/qxobject.h"
#include "runtime/QXThreads/threadable_object.h"

#include <pthread.h>
#include <string>

namespace QXThreads {

// A thread that is no system thread: what CreateThreadVar hands back once
// its thread has ended. Join answers null, StartedQ `started`.
class QXThread : public QXMemoryAllocator::QXObject {
public:
    ~QXThread() noexcept(false) override {}

    virtual void *Join();
    virtual bool StartedQ();
    // Threads carry no names: both do nothing.
    virtual void SetName(std::string const &name);
    virtual void SetName(char const *name);

    bool started = false;
};

class QXUnixThread : public QXThread {
public:
    using StartFunction = void *(*)(void *);

    // No thread: nothing to join.
    QXUnixThread();
    // Runs RunThreadableObject on the object (null allowed: the thread ends
    // at once with null). QXOSAPIException "Pthread_create error." with the
    // call's result when no thread starts.
    explicit QXUnixThread(QXThreadableObject *object);
    // Runs function(argument); QXBadArgumentException for a null function.
    QXUnixThread(StartFunction function, void *argument);
    // Waits for a started thread that was never joined; a failed join
    // throws (QXOSAPIException "Pthread_join error.") unless an exception is
    // in flight already.
    ~QXUnixThread() noexcept(false) override;

    // The thread's exit value; after the first success the stored value,
    // without a system call; null for an object that never started one.
    void *Join() override;
    bool StartedQ() override;
    void SetName(std::string const &name) override;
    void SetName(char const *name) override;

    pthread_t threadid{};
    void *result = nullptr;
    bool joined = false;

private:
    void Start(StartFunction function, void *argument);
};

} // namespace QXThreads

#endif
