/* The start routine of the class library's threads, with C linkage so that
 * pthread_create takes it as it is. object is a
 * QXThreads::QXThreadableObject or NULL; the answer is what the object's
 * selected thread body returned, and NULL for a NULL object, an object with
 * no body selected, or a body that ended by throwing (no exception leaves
 * the routine, so a failing body ends its own thread and nothing else). */
#ifndef VELOTRIX_RUNTIME_QXTHREADS_RUN_THREADABLE_OBJECT_H
#define VELOTRIX_RUNTIME_QXTHREADS_RUN_THREADABLE_OBJECT_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void *RunThreadableObject(void *object);

#ifdef __cplusplus
}
#endif

#endif
