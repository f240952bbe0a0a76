/* Process liveness. */
#ifndef VELOTRIX_BASE_PROCESS_H
#define VELOTRIX_BASE_PROCESS_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the process exists (a signal-0 probe succeeds or fails only for lack
 * of permission); 0 otherwise, and 0 for pid 0 or below without a probe. */
int QXProcessIsAlive(int pid);

#ifdef __cplusplus
}
#endif

#endif
