#include "base/times.h"

#include <sys/select.h>
#include <sys/time.h>

namespace {
constexpr uint64_t kMicro = 1000000;
}

extern "C" {

/* Fills the current time of day; 0, or -1 when the clock cannot be read.
 * NULL does nothing and gives 0. */
int QXGetCurrentTime(qxtime_value *time)
{
    if (!time)
        return 0;
    timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return -1;
    time->seconds = static_cast<uint64_t>(now.tv_sec);
    time->microseconds = static_cast<uint64_t>(now.tv_usec);
    return 0;
}

/* Sleeps by a select with no descriptors: 0 after the full sleep, -1 when a
 * signal ends it early. */
int QXMicroSleep(uint64_t microseconds)
{
    timeval timeout;
    timeout.tv_sec = static_cast<time_t>(microseconds / kMicro);
    timeout.tv_usec = static_cast<suseconds_t>(microseconds % kMicro);
    return select(0, nullptr, nullptr, nullptr, &timeout);
}

/* -1 when time1 is earlier, 1 when later, 0 when equal. */
int QXTimeCompare(qxtime_value time1, qxtime_value time2)
{
    if (time1.seconds != time2.seconds)
        return time1.seconds < time2.seconds ? -1 : 1;
    if (time1.microseconds != time2.microseconds)
        return time1.microseconds < time2.microseconds ? -1 : 1;
    return 0;
}

/* 1 when the later of the two times lies at most interval microseconds after
 * the earlier, else 0. */
int QXTimesAreWithinInterval(qxtime_value time1, qxtime_value time2, uint64_t interval)
{
    qxtime_value earlier = time1, later = time2;
    if (QXTimeCompare(time1, time2) > 0) {
        earlier = time2;
        later = time1;
    }
    uint64_t micro = earlier.microseconds + interval % kMicro;
    qxtime_value limit{earlier.seconds + interval / kMicro + micro / kMicro, micro % kMicro};
    return QXTimeCompare(later, limit) <= 0 ? 1 : 0;
}

/* The sum of the two, normalised. */
qxtime_value QXNewTimeFromOffset(qxtime_value time, qxtime_value offset)
{
    uint64_t micro = time.microseconds + offset.microseconds;
    return qxtime_value{time.seconds + offset.seconds + micro / kMicro, micro % kMicro};
}

qxtime_value QXConvertMicroToTimeval(uint64_t microseconds)
{
    return qxtime_value{microseconds / kMicro, microseconds % kMicro};
}

uint64_t QXConvertTimevalToMicro(qxtime_value time) { return time.seconds * kMicro + time.microseconds; }

} // extern "C"
