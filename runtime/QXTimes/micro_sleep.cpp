/*
 * Sleeps through select without descriptors, so the timeout or a signal ends it.
 */
#include "runtime/QXTimes/micro_sleep.h"

#include <sys/select.h>

namespace QXTimes {

int QXMicroSleep(unsigned long microseconds)
{
    timeval timeout;
    // 1500000 becomes 1 second and 500000 microseconds, keeping tv_usec below a million.
    timeout.tv_sec = static_cast<time_t>(microseconds / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return select(0, nullptr, nullptr, nullptr, &timeout);
}

} // namespace QXTimes
