/* Time values of seconds and microseconds, comparison, interval test and a
 * microsecond sleep. One second is 1000000 microseconds throughout.
 * qxtime_value and the QX time functions are declared in link/velotrix.h
 * (section "Time, threads and synchronisation objects"). */
#ifndef VELOTRIX_BASE_TIMES_H
#define VELOTRIX_BASE_TIMES_H

#include "link/velotrix.h"

#endif
