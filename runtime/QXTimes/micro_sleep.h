// A sleep of the given number of microseconds, for the class library.
// base/times.h has the procedural sleep of the same name with C linkage,
// which is a different function.
#ifndef VELOTRIX_RUNTIME_QXTIMES_MICRO_SLEEP_H
#define VELOTRIX_RUNTIME_QXTIMES_MICRO_SLEEP_H

namespace QXTimes {

// select's answer for a wait on no descriptors: 0 after the full sleep, -1
// when a signal ends it early.
int QXMicroSleep(unsigned long microseconds);

} // namespace QXTimes

#endif
