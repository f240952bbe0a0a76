/* velotrix.h: the public interface of libvelotrix.
 *
 * A program starts an environment, opens links, puts and gets expressions
 * (integers, reals, strings, symbols, function heads, numeric arrays and
 * packets) and ends the environment. Every function here has C linkage and
 * returns nonzero on success and 0 on failure unless its comment says
 * otherwise; the reason for a failure goes into the link's error word.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_H
#define VELOTRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opaque records handed to callers ---------------------------------- */
typedef struct environment_record environment_record;
typedef struct link_record link_record;
typedef struct parameters_record parameters_record;

/* ---- Allocation hooks and the assertion report -------------------------- */
typedef void *(*qxallocate_fn)(uint64_t size);
typedef void (*qxrelease_fn)(void *memory);
int __velotrix__assert(const char *expression, const char *file, const char *line);

/* ---- Containers: bit sets (arrays of 64-bit words, bit n in word n >> 6) - */
void QXBS__SET(int32_t n, uint64_t *words);
void QXBS__CLR(int32_t n, uint64_t *words);
uint64_t QXBS__ISSET(int32_t n, const uint64_t *words);

/* ---- Parameters, start-up and end --------------------------------------- */

/* ---- Link objects, error word, names, user data -------------------------- */

/* ---- Activation and feature strings ------------------------------------- */

/* ---- Argument lists and option strings ---------------------------------- */
/* Splits a command line into at most capacity words, copied NUL-terminated
 * into buffer (the string's length plus one always suffices; it may be the
 * string itself); argv receives their addresses and a NULL after the last
 * when there is room. Answers the number of addresses stored. */
int64_t QXStringToArgv(const char *string, char *buffer, char **argv, int64_t capacity);
/* The same with cursors: the words go to *word_cursor, their addresses into
 * argv up to *argv_end (on return: the slot after the last address); both
 * cursors move past what was used. Answers the number of words that did not
 * fit, -1 when argv or the word buffer is NULL. */
int64_t QXScanString(char **argv, char ***argv_end, const char **string_cursor, char **word_cursor);
/* Joins the words from *argv_cursor to argv_end into one line, quoted so
 * that QXStringToArgv gives them back; *end is the buffer's limit on entry
 * (NULL: unbounded) and the line's terminating NUL on return. Answers 0
 * when every word fit, else the number of words left out. */
int64_t QXPrintArgv(char *buffer, char **end, char ***argv_cursor, char **argv_end);

/* ---- Opening and closing ------------------------------------------------ */

/* ---- Error texts and packets -------------------------------------------- */

/* ---- Dialogs ------------------------------------------------------------ */

/* ---- Yield functions, message handlers and messages ---------------------- */

/* ---- Signal handlers and device information ----------------------------- */

/* ---- Devices: entry function, selectors and information selectors -------- */

/* ---- Raw tokens, packets and marks -------------------------------------- */

/* ---- Numeric environments and numbers ----------------------------------- */
typedef struct qxhashtable qxhashtable;
typedef struct numeric_env_row numeric_env_row;
/* The table of known numeric environments: row name -> a copy of the row.
 * NULL when either function is missing or memory runs out. */
qxhashtable *QXGenerateNumericEnvDescriptions(qxallocate_fn allocate, qxrelease_fn release);
/* The C-type index (1 short, 2 int, 3 long, 4 64-bit integer, 5 float,
 * 6 double, 7 long double) whose code in the row's column (1 or 2) is code;
 * 30 when none. */
int64_t QXGetNumericDesc(int64_t code, const numeric_env_row *row, int64_t column);
/* The code of a C-type index in the row's column; 0 when there is none. */
int64_t QXGetNumericType(int64_t index, const numeric_env_row *row, int64_t column);

/* ---- 64-bit integers ---------------------------------------------------- */

/* ---- Text, symbols and function heads ------------------------------------ */

/* ---- Arrays and lists --------------------------------------------------- */

/* ---- Symbol replacement ------------------------------------------------- */

/* ---- Transfer, alignment, link select and test points -------------------- */

/* ---- Text conversion and UTF functions ----------------------------------- */

/* ---- Network address lists ---------------------------------------------- */

/* ---- Time, threads and synchronisation objects --------------------------- */
#ifndef VELOTRIX_QXTIME_VALUE
#define VELOTRIX_QXTIME_VALUE
/* A time value of seconds and microseconds (below 1000000 when normalised),
 * passed and returned by value. */
typedef struct qxtime_value {
    uint64_t seconds;
    uint64_t microseconds;
} qxtime_value;
#endif
typedef struct thread_env thread_env;
typedef struct sync_mutex sync_mutex;
typedef uint64_t qxthread_id;
typedef void *(*qxthread_body)(void *argument);

/* Times: 0, or -1 when the clock cannot be read. */
int QXGetCurrentTime(qxtime_value *time);
/* 0 after the full sleep, -1 when a signal ends it early. */
int QXMicroSleep(uint64_t microseconds);
/* -1 earlier, 0 equal, 1 later. */
int QXTimeCompare(qxtime_value time1, qxtime_value time2);
/* 1 when the later time lies at most interval microseconds after the earlier. */
int QXTimesAreWithinInterval(qxtime_value time1, qxtime_value time2, uint64_t interval);
qxtime_value QXNewTimeFromOffset(qxtime_value time, qxtime_value offset);
qxtime_value QXConvertMicroToTimeval(uint64_t microseconds);
uint64_t QXConvertTimevalToMicro(qxtime_value time);
/* 1 when the process exists (also another user's), else 0. */
int QXProcessIsAlive(int pid);

/* Thread environments and threads. */
thread_env *QXNewThreadEnv(qxallocate_fn allocate, qxrelease_fn release);
void QXDestroyThreadEnv(thread_env *env);
int QXThreadEnvIsOk(thread_env *env);
thread_env *QXGetThreadEnv(void *object);
/* argument_address: the address of the argument pointer, read at the call. */
int QXThreadCreate(qxthread_id *thread, qxthread_body body, void *argument_address);
qxthread_id QXThreadSelf(void);
int QXThreadJoin(qxthread_id thread, void **result);
void QXThreadExit(void);
void QXThreadSetName(qxthread_id thread, const char *name);

/* Mutexes. backend: 0 the env's default, 1 lock file, 2 POSIX semaphore
 * (kind 2 named, else in the caller's raw memory), 3 thread mutex, 9 none. */
sync_mutex *QXMutexCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                          int32_t backend);
sync_mutex *QXMutexOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                        int32_t backend);
sync_mutex *QXMutexCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t backend);
void QXMutexDestroy(sync_mutex *mutex);
int QXMutexLock(sync_mutex *mutex);
int QXMutexUnlock(sync_mutex *mutex);
int QXMutexIsLocked(sync_mutex *mutex);
int QXMutexIsOk(sync_mutex *mutex);
char *QXIPCName(thread_env *env, const char *name, int64_t length);
int QXRawMutexInit(void *memory);
int QXRawMutexLock(void *memory);
int QXRawMutexUnlock(void *memory);
void QXRawMutexDeinit(void *memory);

/* The shared directory "/tmp/VeloTrix" and this process's record of the
 * named objects it created. */
int QXCreateSyncDir(thread_env *env);
int QXRecordSyncObjectName(const char *name);
int QXRemoveSyncObjectRecord(void);
int QXIPCCheckNameCollision(thread_env *env, const char *name, int64_t length);


#ifdef __cplusplus
}
#endif

#endif /* VELOTRIX_H */
