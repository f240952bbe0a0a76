// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Yield data, yield-function and message-handler calls.
#include "link/session/yield.h"

#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"

#include <cstring>

namespace {

// Keeps the yield record that a yield function is given, and passes yield functions, message
// handlers and messages between a link and its device. Installing and querying go through the
// device function with one selector each and fail when the link has no device function. Messages
// differ: a device record without a function holds one pending message itself, which QXPutMessage
// stores, QXMessageReady looks at and QXGetMessage takes away.
constexpr int64_t kParameterSize = 8;

// Holds a sleep between 0 and QXYIELD_MAX_SLEEP; both setters store through it.
int64_t capped_sleep(int64_t microseconds)
{
    if (microseconds < 0)
        return 0;
    return microseconds > QXYIELD_MAX_SLEEP ? QXYIELD_MAX_SLEEP : microseconds;
}

// Message codes whose argument is the number of bytes written on the link.
constexpr int64_t kCountedMessages[] = {5, 8};

// For these codes put_message discards the caller's argument and sends the device record's
// qxs__size instead.
bool counted(int64_t code)
{
    for (int64_t c : kCountedMessages)
        if (c == code)
            return true;
    return false;
}

// The link's device record when it has a device to ask, else NULL.
device_record *device_of(link_record *link)
{
    return link && link->device && link->device->function ? link->device : nullptr;
}

// Does not check the function pointer; callers come through device_of or test record->function
// first.
int64_t call(device_record *device, device_selector selector, void *a, void *b)
{
    return device->function(device->context, selector, a, b);
}

// The selector interface carries only void pointers, so a function pointer has to travel as one.
template <class Function> void *as_word(Function function) { return reinterpret_cast<void *>(function); }

int put_message(link_record *link, int64_t code, int64_t argument)
{
    if (!link || !link->device || code < 0)
        return 0;
    device_record *record = link->device;
    if (counted(code))
        argument = qxs__size(record);
    // Without a device function the record's single slot serves as the queue: a second message put
    // before the first is read replaces it.
    if (!record->function) {
        record->pending_message = code;
        record->pending_argument = argument;
        return 1;
    }
    return call(record, QXDEVICE_WRITE_MESSAGE, &code, &argument) == QXERR_OK ? 1 : 0;
}

} // namespace

extern "C" {

void QXNewYieldData(yield_data *data)
{
    // Only the marker is set. Sleep, count and reason hold no defined value until QXResetYieldData
    // has run.
    if (data)
        data->marker = 1;
}

void QXFreeYieldData(yield_data *) {}

yield_data *QXResetYieldData(yield_data *data, int64_t reason)
{
    if (data) {
        // The marker is left alone, so one record can be reset for wait after wait.
        data->sleep = 0;
        data->count = 0;
        data->reason = reason;
    }
    return data;
}

int QXYieldParameter(yield_data *data, int64_t kind, void *value, int64_t *size)
{
    if (!data || !value || !size)
        return 0;
    int64_t answer;
    switch (kind) {
    case QXYIELD_SLEEP: answer = data->sleep; break;
    case QXYIELD_COUNT: answer = data->count; break;
    case QXYIELD_REASON: answer = data->reason; break;
    // An unknown kind is refused before the size is looked at, so *size stays unchanged.
    default: return 0;
    }
    // Too little room answers 0 but leaves the needed 8 in *size, so the caller can try again.
    // More room than 8 is accepted.
    if (*size < kParameterSize) {
        *size = kParameterSize;
        return 0;
    }
    // Copying bytes puts no alignment demand on the caller's buffer.
    std::memcpy(value, &answer, sizeof answer);
    *size = kParameterSize;
    return 1;
}

int QXSetYieldParameter(yield_data *data, int64_t kind, const void *value, int64_t *size)
{
    // The reason can be read but not set here; only QXResetYieldData writes it.
    if (!data || !value || !size || (kind != QXYIELD_SLEEP && kind != QXYIELD_COUNT))
        return 0;
    // Stricter than reading: the size must be exactly 8, as a larger value would be cut. A
    // mismatch also reports 8 back.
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

int64_t QXSetSleepYP(yield_data *data, int64_t microseconds)
{
    if (!data)
        return 0;
    data->sleep = capped_sleep(microseconds);
    // Answers the value asked for, not the one stored: -5 stores 0 and still answers -5. QXSleepYP
    // gives the value in force.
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

/* Both calls are safe in signal context. */
int QXCallYieldFunction(yield_function function, void *cookie, yield_data *data)
{
    // Counted before the call, so the function sees a count that includes this one; it also rises
    // when no function is installed.
    if (data)
        data->count++;
    if (!function)
        return 0;
    // Only the low 16 bits of the answer are kept, so -1 becomes 65535.
    return static_cast<uint16_t>(function(cookie, data));
}

void QXCallMessageHandler(message_handler handler, void *cookie, int32_t code, int32_t argument)
{
    if (handler)
        handler(cookie, code, argument);
}

/* Identity functions kept for callers written against older interfaces. */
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

// ---- Installed on a link ------------------------------------------------------

int QXSetYieldFunction0(link_record *link, yield_function function, void *cookie)
{
    device_record *device = device_of(link);
    return device && call(device, QXDEVICE_SET_YIELDER, as_word(function), cookie) == QXERR_OK ? 1 : 0;
}

int QXSetYieldFunction(link_record *link, yield_function function)
{
    // The link itself is the cookie, so the function can tell which link is waiting.
    return QXSetYieldFunction0(link, function, link);
}

yield_function QXGetYieldFunction(link_record *link)
{
    device_record *device = device_of(link);
    yield_function function = nullptr;
    // The device writes the function through the address given. A refusal answers NULL, the same
    // as no function installed.
    if (!device || call(device, QXDEVICE_GET_YIELDER, &function, nullptr) != QXERR_OK)
        return nullptr;
    return function;
}

yield_function QXYieldFunction(link_record *link) { return QXGetYieldFunction(link); }

int QXSetMessageHandler0(link_record *link, message_handler handler, void *cookie)
{
    device_record *device = device_of(link);
    return device && call(device, QXDEVICE_SET_HANDLER, as_word(handler), cookie) == QXERR_OK ? 1 : 0;
}

int QXSetMessageHandler(link_record *link, message_handler handler)
{
    return QXSetMessageHandler0(link, handler, link);
}

message_handler QXGetMessageHandler(link_record *link)
{
    device_record *device = device_of(link);
    message_handler handler = nullptr;
    void *cookie = nullptr;
    // The device is given a place for the cookie too, but callers get the handler alone.
    if (!device || call(device, QXDEVICE_GET_HANDLER, &handler, &cookie) != QXERR_OK)
        return nullptr;
    return handler;
}

message_handler QXMessageHandler(link_record *link) { return QXGetMessageHandler(link); }

// ---- Messages -------------------------------------------------------------------

int QXPutMessage(link_record *link, int64_t code) { return put_message(link, code, 0); }

int QXPutMessageWithArg(link_record *link, int64_t code, int64_t argument)
{
    // Tested before the code is looked at, so a negative argument is refused even for codes whose
    // argument would be replaced.
    return argument < 0 ? 0 : put_message(link, code, argument);
}

int QXGetMessage(link_record *link, int32_t *code, int32_t *argument)
{
    if (!link || !link->device)
        return 0;
    device_record *record = link->device;
    int64_t message = 0;
    int64_t value = 0;
    if (record->function) {
        int64_t answer = call(record, QXDEVICE_READ_MESSAGE, &message, &value);
        // An empty queue is no failure: it answers 0, while other refusals answer -1. In both
        // cases the caller's code and argument stay untouched.
        if (answer == QXERR_NO_MESSAGE)
            return 0;
        if (answer != QXERR_OK)
            return -1;
    } else {
        message = record->pending_message;
        value = record->pending_argument;
        // Reading takes the message away. Code 0 marks the empty slot, so a message put with code
        // 0 is never delivered from here.
        record->pending_message = 0;
        record->pending_argument = 0;
        if (message == 0)
            return 0;
    }
    // Either result may be NULL when not wanted; the 64-bit values are narrowed to 32 bits.
    if (code)
        *code = static_cast<int32_t>(message);
    if (argument)
        *argument = static_cast<int32_t>(value);
    return 1;
}

int QXMessageReady(link_record *link)
{
    if (!link || !link->device)
        return 0;
    device_record *record = link->device;
    // Looks without clearing, so the message stays for QXGetMessage.
    if (!record->function)
        return record->pending_message != 0 ? 1 : 0;
    int64_t first = 0;
    int64_t second = 0;
    if (call(record, QXDEVICE_HAS_MESSAGE, &first, &second) != QXERR_OK)
        return 0;
    // The second value takes precedence when it is not 0. The answer is the device's own number,
    // so test it for nonzero and not for 1.
    return static_cast<int32_t>(second != 0 ? second : first);
}

} // extern "C"
