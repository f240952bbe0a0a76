// The factory's threads.
#include "runtime/QXThreads/threads_factory.h"

namespace QXThreads {

QXThread *QXThreadsFactory::CreateThread(QXThreadableObject *object) { return new QXUnixThread(object); }

QXThread *QXThreadsFactory::CreateThread(QXUnixThread::StartFunction function, void *argument)
{
    return new QXUnixThread(function, argument);
}

// The local's destruction waits for the thread, so the value comes back
// once it has ended.
QXThread QXThreadsFactory::CreateThreadVar(QXThreadableObject *object)
{
    QXThread value;
    QXUnixThread thread(object);
    value.started = thread.started;
    return value;
}

QXThread QXThreadsFactory::CreateThreadVar(QXUnixThread::StartFunction function, void *argument)
{
    QXThread value;
    QXUnixThread thread(function, argument);
    value.started = thread.started;
    return value;
}

} // namespace QXThreads
