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

// Thread and semaphore kinds: passes of Wait(0) until one answers or the
// time-out has passed on the monotonic clock. The time is measured from the
// start, not summed pass by pass: a pass shorter than the clock's unit
// would add nothing and the passes would never run out.
QXCondition *PollByPasses(Conditions &conditions, long timeout)
{
    if (timeout != -1 && timeout <= 0)
        return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
    while (timeout == -1 || std::chrono::steady_clock::now() < deadline) {
        for (auto at = conditions.begin(); at != conditions.end(); at++)
            if ((*at)->Wait(0))
                return *at;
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
