// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// The parameters record and its setters.
#include "link/env/parameters.h"

#include <cstring>

// Alignment can skip up to 15 bytes of the buffer, so a record that grows may need a larger
// QXPARAMETERS_SIZE.
static_assert(sizeof(parameters_record) + 15 <= QXPARAMETERS_SIZE,
              "a parameters buffer holds the record after any alignment");

namespace {

// A record's failure: 29 for no record, else its own error (0 when none).
int64_t refusal(parameters_record *record)
{
    return record ? record->error : QXERR_NO_PARAMETERS;
}

} // namespace

extern "C" {

parameters_record *qxparameters_place(void *buffer)
{
    if (!buffer)
        return nullptr;
    auto address = reinterpret_cast<uintptr_t>(buffer);
    // Rounds up to a multiple of 16: 0x1001 becomes 0x1010, while 0x1000 stays.
    return reinterpret_cast<parameters_record *>((address + 15) & ~static_cast<uintptr_t>(15));
}

parameters_record *qxparameters_record(void *buffer)
{
    parameters_record *record = qxparameters_place(buffer);
    // The magic is read from the caller's memory, so the buffer must be readable up to there even
    // if QXNewParameters never filled it.
    return record && record->magic == QXPARAMETERS_MAGIC ? record : nullptr;
}

unsigned long QXNewParameters(void *buffer, unsigned long revision_a, unsigned long revision_b)
{
    // Purely a version query; no record is written.
    if (!buffer && revision_a == 0 && revision_b == 0)
        return QXPARAMETERS_VERSIONS;
    // With no buffer but a nonzero revision, the same checks run on a temporary record, so the
    // caller gets the answer and nothing is kept.
    QXParameters scratch;
    parameters_record *record = qxparameters_place(buffer ? buffer : &scratch);

    // The two revisions may come in either order; the larger is tested as the library revision,
    // the smaller as the interface.
    unsigned long hi = revision_a > revision_b ? revision_a : revision_b;
    unsigned long lo = revision_a > revision_b ? revision_b : revision_a;
    // A single revision serves as both: (4, 0) is accepted as interface 1, but (21, 0) is refused
    // because 21 exceeds the highest interface, 16.
    if (lo == 0)
        lo = hi;
    if (lo <= 5)
        lo = 1;

    // Starting over on a used buffer discards all earlier settings, including a recorded error.
    std::memset(record, 0, sizeof *record);
    record->magic = QXPARAMETERS_MAGIC;
    record->library_revision = QXPARAMETERS_LIBRARY_REVISION;
    record->error = QXERR_OK;
    record->allocate = qxstd_clib_allocator;
    record->release = qxstd_clib_deallocator;
    record->device_flags = 0;
    record->encodings[0] = record->encodings[1] = 0;
    record->encoding_flag = 0;
    qxsignaldisposition_initialize(&record->dispositions);

    // The magic is already set, so a refused record is still found and the setters that return a
    // code report this error.
    if (hi > QXPARAMETERS_LIBRARY_REVISION || lo > QXPARAMETERS_HIGHEST_INTERFACE) {
        record->error = QXERR_REVISION_UNSUPPORTED;
        record->interface_revision = QXPARAMETERS_HIGHEST_INTERFACE;
        return 0;
    }
    record->interface_revision = lo;
    return QXPARAMETERS_LIBRARY_REVISION;
}

void QXSetAllocParameter(void *buffer, qxallocate_fn allocate, qxrelease_fn release)
{
    parameters_record *record = qxparameters_record(buffer);
    // The pair changes together or not at all, so memory from one allocator is not given to the
    // other's release. A refusal is silent here.
    if (!record || record->error != QXERR_OK || !allocate || !release)
        return;
    record->allocate = allocate;
    record->release = release;
}

int64_t QXAllocParameter(void *buffer, qxallocate_fn *allocate, qxrelease_fn *release)
{
    parameters_record *record = qxparameters_record(buffer);
    if (!record || record->error != QXERR_OK)
        return refusal(record);
    if (!allocate || !release)
        return QXERR_INTERNAL;
    *allocate = record->allocate;
    *release = record->release;
    return QXERR_OK;
}

int64_t QXSetDeviceParameter(void *buffer, const char *devices)
{
    parameters_record *record = qxparameters_record(buffer);
    if (!record || record->error != QXERR_OK)
        return refusal(record);
    // NULL turns device worlds back on and an empty string turns them off; no other text is
    // accepted.
    if (!devices) {
        record->device_flags &= ~QXPARAMETERS_DEVICES_OFF;
        return QXERR_OK;
    }
    if (devices[0] == '\0') {
        record->device_flags |= QXPARAMETERS_DEVICES_OFF;
        return QXERR_OK;
    }
    return QXERR_VALUE_UNSUPPORTED;
}

int64_t QXSetEncodingParameter(void *buffer, int64_t encoding)
{
    parameters_record *record = qxparameters_record(buffer);
    if (!record || record->error != QXERR_OK)
        return refusal(record);
    if (encoding < 0 || encoding > 127)
        return QXERR_VALUE_UNSUPPORTED;
    // The range check above keeps the index at 0 or 1: encoding 70 sets bit 6 of encodings[1].
    record->encodings[encoding >> 6] |= UINT64_C(1) << (encoding & 63);
    record->encoding_flag = 1;
    return QXERR_OK;
}

int64_t QXDoNotHandleSignalParameter0(void *buffer, int64_t signal)
{
    parameters_record *record = qxparameters_record(buffer);
    if (!record || record->error != QXERR_OK)
        return refusal(record);
    // Checked on the 64-bit value, before the cast to int could cut a large number down to a valid
    // signal.
    if (signal < 1 || signal > QXSIGNAL_COUNT)
        return QXERR_VALUE_UNSUPPORTED;
    qxsignaldisposition_set(&record->dispositions, static_cast<int>(signal), 0);
    return QXERR_OK;
}

int64_t QXSetResourceParameter(void *buffer, const char *)
{
    parameters_record *record = qxparameters_record(buffer);
    if (!record || record->error != QXERR_OK)
        return refusal(record);
    return QXERR_VALUE_UNSUPPORTED;
}

int64_t QXErrorParameter(void *buffer)
{
    parameters_record *record = qxparameters_record(buffer);
    // A missing record gives QXERR_UNKNOWN here, unlike the setters, which answer
    // QXERR_NO_PARAMETERS.
    return record ? record->error : QXERR_UNKNOWN;
}

} // extern "C"
