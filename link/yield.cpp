// Yield data, yield-function and message-handler calls.
#include "link/yield.h"

#include <cstring>

namespace {

// Both parameter calls copy a whole int64_t, so this must stay equal to its size.
constexpr int64_t kParameterSize = 8;

// Clamps to 0..600: -5 becomes 0, 900 becomes 600.
int64_t capped_sleep(int64_t microseconds)
{
    if (microseconds < 0)
        return 0;
    return microseconds > QXYIELD_MAX_SLEEP ? QXYIELD_MAX_SLEEP : microseconds;
}

} // namespace

extern "C" {

// Sets the marker alone; the other fields keep whatever they held until QXResetYieldData fills
// them.
void QXNewYieldData(yield_data *data)
{
    if (data)
        data->marker = 1;
}

void QXFreeYieldData(yield_data *) {}

yield_data *QXResetYieldData(yield_data *data, int64_t reason)
{
    if (data) {
        data->sleep = 0;
        data->count = 0;
        data->reason = reason;
    }
    return data;
}

// On input *size is the room at value, on success the bytes written. A buffer of 16 is accepted
// and reported as 8; one of 4 fails with *size set to 8, so the caller can retry. An unknown kind
// fails with *size untouched.
int QXYieldParameter(yield_data *data, int64_t kind, void *value, int64_t *size)
{
    if (!data || !value || !size)
        return 0;
    int64_t answer;
    switch (kind) {
    case QXYIELD_SLEEP: answer = data->sleep; break;
    case QXYIELD_COUNT: answer = data->count; break;
    case QXYIELD_REASON: answer = data->reason; break;
    default: return 0;
    }
    if (*size < kParameterSize) {
        *size = kParameterSize;
        return 0;
    }
    // Copying bytes lets value point to storage of any alignment.
    std::memcpy(value, &answer, sizeof answer);
    *size = kParameterSize;
    return 1;
}

// The reason can be read but not set here. Unlike the read call, the size must be exactly 8.
int QXSetYieldParameter(yield_data *data, int64_t kind, const void *value, int64_t *size)
{
    if (!data || !value || !size || (kind != QXYIELD_SLEEP && kind != QXYIELD_COUNT))
        return 0;
    if (*size != kParameterSize) {
        *size = kParameterSize;
        return 0;
    }
    int64_t given;
    std::memcpy(&given, value, sizeof given);
    if (kind == QXYIELD_SLEEP)
        data->sleep = capped_sleep(given);
    else
        data->count = given;
    return 1;
}

int64_t QXSleepYP(yield_data *data) { return data ? data->sleep : 0; }

// Returns the requested value, not the stored one: 900 stores 600 and returns 900.
int64_t QXSetSleepYP(yield_data *data, int64_t microseconds)
{
    if (!data)
        return 0;
    data->sleep = capped_sleep(microseconds);
    return microseconds;
}

int64_t QXCountYP(yield_data *data) { return data ? data->count : 0; }

int64_t QXSetCountYP(yield_data *data, int64_t count)
{
    if (!data)
        return 0;
    data->count = count;
    return count;
}

int QXCallYieldFunction(yield_function function, void *cookie, yield_data *data)
{
    // Counted before the call, so the function sees 1 on its first call after a reset. A null
    // function still counts.
    if (data)
        data->count++;
    if (!function)
        return 0;
    // Keeps the low 16 bits, so the result is 0 to 65535.
    return static_cast<uint16_t>(function(cookie, data));
}

void QXCallMessageHandler(message_handler handler, void *cookie, int32_t code, int32_t argument)
{
    // Without a handler the message is dropped silently.
    if (handler)
        handler(cookie, code, argument);
}

// The environment and last argument are ignored; nothing is allocated, so the destroy calls have
// nothing to release.
yield_function QXCreateYieldFunction(environment_record *, yield_function function, void *) { return function; }
yield_function QXCreateYieldFunction0(environment_record *, yield_function function, void *) { return function; }
yield_function QXDestroyYieldFunction(yield_function function) { return function; }
message_handler QXCreateMessageHandler(environment_record *, message_handler handler, void *) { return handler; }
message_handler QXCreateMessageHandler0(environment_record *, message_handler handler, void *) { return handler; }
message_handler QXDestroyMessageHandler(message_handler handler) { return handler; }
yield_function QXYielderCast(yield_function function) { return function; }
message_handler QXHandlerCast(message_handler handler) { return handler; }
qxallocate_fn QXAllocatorCast(qxallocate_fn allocate) { return allocate; }
qxrelease_fn QXDeallocatorCast(qxrelease_fn release) { return release; }

} // extern "C"
