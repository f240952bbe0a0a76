/* Time values of seconds and microseconds, comparison, interval test and a
 * microsecond sleep. One second is 1000000 microseconds throughout. */
#ifndef VELOTRIX_BASE_TIMES_H
#define VELOTRIX_BASE_TIMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VELOTRIX_QXTIME_VALUE
#define VELOTRIX_QXTIME_VALUE
/* A time value, passed and returned by value. microseconds is below 1000000
 * when normalised. */
typedef struct qxtime_value {
    uint64_t seconds;
    uint64_t microseconds;
} qxtime_value;
#endif

/* Fills the current time of day; 0, or -1 when the clock cannot be read.
 * NULL does nothing and gives 0. */
int QXGetCurrentTime(qxtime_value *time);
/* Sleeps by a select with no descriptors: 0 after the full sleep, -1 when a
 * signal ends it early. */
int QXMicroSleep(uint64_t microseconds);
/* -1 when time1 is earlier, 1 when later, 0 when equal. */
int QXTimeCompare(qxtime_value time1, qxtime_value time2);
/* 1 when the later of the two times lies at most interval microseconds after
 * the earlier, else 0. */
int QXTimesAreWithinInterval(qxtime_value time1, qxtime_value time2, uint64_t interval);
/* The sum of the two, normalised. */
qxtime_value QXNewTimeFromOffset(qxtime_value time, qxtime_value offset);
qxtime_value QXConvertMicroToTimeval(uint64_t microseconds);
uint64_t QXConvertTimevalToMicro(qxtime_value time);

#ifdef __cplusplus
}
#endif

#endif
