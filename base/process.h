/* Process liveness: QXProcessIsAlive, declared in link/velotrix.h (section
 * "Time, threads and synchronisation objects"). */
#ifndef VELOTRIX_BASE_PROCESS_H
#define VELOTRIX_BASE_PROCESS_H

#include "link/velotrix.h"

#endif
