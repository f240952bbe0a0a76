#include "runtime/QXThreads/multiple_condition_wait.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXUtilities/poll_set.h"

#include <chrono>

namespace QXThreads {

namespace {

using Conditions = QXLists::QXList<QXCondition *>;

// FIFO and pipe kinds: one poll set over the read ends; the signal stays.
QXCondition *PollReadEnds(Conditions &conditions, long timeout)
{
    QXUtilities::QXPollSet set;
    for (auto at = conditions.begin(); at != conditions.end(); at++)
        set.Add(*static_cast<int *>((*at)->GetRawObject()));
    if (!set.ReadyQ(timeout))
        return nullptr;
    for (auto at = conditions.begin(); at != conditions.end(); at++)
        if (set.SetQ(*static_cast<int *>((*at)->GetRawObject())))
            return *at;
    return nullptr;
}

// Thread and semaphore kinds: passes of Wait(0) until one answers, each
// pass's duration taken off the time-out on the monotonic clock.
QXCondition *PollByPasses(Conditions &conditions, long timeout)
{
    if (timeout != -1 && timeout <= 0)
        return nullptr;
    while (timeout == -1 || timeout > 0) {
        auto started = std::chrono::steady_clock::now();
        for (auto at = conditions.begin(); at != conditions.end(); at++)
            if ((*at)->Wait(0))
                return *at;
        if (timeout != -1) {
            auto spent = std::chrono::steady_clock::now() - started;
            timeout -= static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
        }
    }
    return nullptr;
}

} // namespace

QXCondition *QXMultipleConditionWait(Conditions &conditions, long timeout)
{
    _qxcondition kind = conditions.front()->GetType();
    for (auto at = conditions.begin(); at != conditions.end(); at++)
        if ((*at)->GetType() != kind)
            throw QXExceptions::QXBadArgumentException("All condition objects must be of the same type.");
    switch (kind) {
    case QXFIFOCONDITION:
    case QXPIPECONDITION:
        return PollReadEnds(conditions, timeout);
    case QXPTHREADCONDITION:
    case QXSEMAPHORECONDITION:
        return PollByPasses(conditions, timeout);
    default:
        throw QXExceptions::QXBadArgumentException("Found unsupported condition.");
    }
}

} // namespace QXThreads
