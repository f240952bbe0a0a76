/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * The parameters record: the settings an environment starts with (its
 * allocator pair, whether device worlds are made, the text encodings the
 * coder offers, the signals the library leaves alone).
 *
 * The record lies in the caller's buffer at the first 16-byte boundary at or
 * after the buffer's address, so a buffer holds the record and up to 15
 * bytes more (QXParameters, link/velotrix.h). Every function takes the
 * buffer's address. The exported QX functions are declared in
 * link/velotrix.h (section "Parameters, start-up and end"). */
#ifndef VELOTRIX_LINK_ENV_PARAMETERS_H
#define VELOTRIX_LINK_ENV_PARAMETERS_H

#include "base/alloc.h"
#include "base/signals.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXPARAMETERS_MAGIC UINT64_C(0xfeedac0f)
#define QXPARAMETERS_LIBRARY_REVISION 21
#define QXPARAMETERS_HIGHEST_INTERFACE 16
/* QXNewParameters(NULL, 0, 0): highest interface revision << 16 | library revision. */
#define QXPARAMETERS_VERSIONS UINT64_C(0x100015)

/* Device flags. */
#define QXPARAMETERS_DEVICES_OFF UINT64_C(1)

/* Lies in the caller's buffer; written by QXNewParameters, changed by the
 * setters while error is 0, read by QXBegin (which writes its failure code
 * into error). The library owns nothing in it. */
struct parameters_record {
    uint64_t magic;               /* QXPARAMETERS_MAGIC */
    uint64_t library_revision;    /* 21 */
    uint64_t interface_revision;  /* accepted for the caller, 1..16 */
    int32_t error;                /* 0, or the code of the first failure */
    qxallocate_fn allocate;
    qxrelease_fn release;
    uint64_t device_flags;        /* bit 0: no device worlds */
    uint64_t encodings[2];        /* bit n: public encoding number n requested */
    int32_t encoding_flag;        /* 1 once an encoding was requested */
    signal_dispositions dispositions; /* 1: the library handles the signal */
};

/* The record at the first 16-byte boundary of buffer, whatever it holds;
 * NULL for NULL. */
parameters_record *qxparameters_place(void *buffer);
/* The same, only when the buffer holds a record (the magic); else NULL. */
parameters_record *qxparameters_record(void *buffer);

#ifdef __cplusplus
}
#endif

#endif
