// Link core, byte transport (queues, the queue stack, the link stream).
//
// Link stream: a link's write window and read fills through its device
// record, or straight into its own queue on a link without device.
#include "link/bytes/link_stream.h"

#include "base/condition.h"
#include "link/session/link_record.h"

#include <cstring>

namespace {

// Copies of up to this many bytes go byte by byte, longer ones in one block.
constexpr int64_t kByteCopyLimit = 16;
// Transfers move bytes through a buffer of this size.
constexpr int64_t kTransferChunk = 256;

int64_t call(device_record *device, device_selector selector, void *a, void *b)
{
    return device->function(device->context, selector, a, b);
}

// A device's answer as a link stream result: passed on unchanged, as the
// callers keep device codes in the link's error word.
int code_of(int64_t answer) { return static_cast<int>(answer); }

// Bytes written into the window and not yet handed on.
int64_t window_bytes(const device_record *device)
{
    int64_t n = device->size - device->room;
    return device->buffer && n > 0 ? n : 0;
}

bool has_window(const device_record *device) { return device->cursor && device->room > 0; }

void copy_bytes(uint8_t *to, const uint8_t *from, int64_t n)
{
    if (n <= kByteCopyLimit) {
        for (int64_t i = 0; i < n; ++i)
            to[i] = from[i];
    } else {
        std::memcpy(to, from, static_cast<size_t>(n));
    }
}

bool append(qxqueue *queue, const void *bytes, int64_t n)
{
    return n <= 0 || qxqueue_putn(queue, bytes, n) == n;
}

bool queue_empty(qxqueue *queue) { return qxqueue_isempty(queue) != 0; }

// Whether the record can give bytes now: the device's has-data answer, or on
// a link without device the bytes in its window. 0 with *waiting set, or a
// failure code.
int data_waiting(device_record *device, int64_t *waiting)
{
    *waiting = 0;
    if (!device)
        return 0;
    if (!device->function) {
        *waiting = window_bytes(device);
        return 0;
    }
    int64_t count = 0;
    int64_t answer = call(device, QXDEVICE_HAS_DATA, nullptr, &count);
    if (answer == 0) {
        *waiting = count;
        return 0;
    }
    if (answer == QXERR_PEER_CLOSED) {
        // What is still underway is read by the fill, which then answers
        // QXERR_PEER_CLOSED (11).
        *waiting = 1;
        return 0;
    }
    return answer < 0 ? QXERR_LOST : code_of(answer);
}

// A mark at the queue's end, the reader left where it was.
bool mark_end(qxqueue *queue, qxqueue_mark *end)
{
    qxqueue_mark reader;
    if (!qxqueue_construct_and_savemark(queue, &reader))
        return false;
    qxqueue_seektoend(queue);
    bool made = qxqueue_construct_and_savemark(queue, end) != nullptr;
    qxqueue_seek(&reader);
    qxqueue_discardmark(&reader);
    return made;
}

// The bytes from the source queue's reader to the mark: -1 when the mark
// stands before the reader.
int64_t distance_to(qxqueue *queue, qxqueue_mark *mark)
{
    qxqueue_mark reader;
    if (!qxqueue_construct_and_savemark(queue, &reader))
        return -1;
    int64_t n = qxqueue_amount_between_marks(mark, &reader);
    qxqueue_discardmark(&reader);
    return n;
}

// Flushes and fills the source until the mark lies within its queue.
bool fill_up_to(device_record *source, qxqueue *queue, qxqueue_mark *mark)
{
    for (;;) {
        qxqueue_mark end;
        if (!mark_end(queue, &end))
            return false;
        int order = qxqueue_compare_marks(&end, mark);
        qxqueue_discardmark(&end);
        if (order >= 0)
            return true;
        if (order == -2)
            return false;
        if (source && window_bytes(source) > 0 && qxs__flush_(source, queue) != 0)
            return false;
        if (qxs__fill(source, queue) != 0)
            return false;
    }
}

// Moves n bytes from the source to a destination with a device function.
bool move_bytes(device_record *destination, qxqueue *destination_queue, device_record *source,
                qxqueue *source_queue, int64_t n)
{
    uint8_t chunk[kTransferChunk];
    while (n > 0) {
        int64_t want = n < kTransferChunk ? n : kTransferChunk;
        int error = 0;
        int64_t got = qxs__getn(source, source_queue, chunk, want, &error);
        if (got > 0 && qxs__putn(destination, destination_queue, chunk, got, &error) != got)
            return false;
        if (got < want)
            return false;
        n -= got;
    }
    return true;
}

// Moves everything the source can give now: what its device has waiting,
// fill after fill, and every unread byte of its queue.
bool drain(device_record *destination, qxqueue *destination_queue, device_record *source,
           qxqueue *source_queue)
{
    uint8_t chunk[kTransferChunk];
    for (;;) {
        int64_t waiting = 0;
        if (data_waiting(source, &waiting) != 0)
            return false;
        if (waiting == 0)
            return true;
        if (qxs__fill(source, source_queue) != 0)
            return false;
        for (;;) {
            int64_t got = qxqueue_getn(source_queue, chunk, kTransferChunk);
            if (got <= 0)
                break;
            int error = 0;
            if (qxs__putn(destination, destination_queue, chunk, got, &error) != got)
                return false;
        }
    }
}

} // namespace

extern "C" {

// ---- Read side --------------------------------------------------------------

int qxs__fill(struct device_record *device, qxqueue *queue)
{
    if (!device)
        return QXERR_ABORTED;
    if (!queue)
        return QXERR_INTERNAL;
    if (!device->function)
        return window_bytes(device) > 0 ? qxs__flush_(device, queue) : QXERR_ABORTED;
    for (;;) {
        uint8_t *data = nullptr;
        int64_t count = 0;
        int64_t answer = call(device, QXDEVICE_READ, &data, &count);
        if (answer == QXERR_PEER_CLOSED)
            return QXERR_PEER_CLOSED;
        if (answer == QXERR_ABORTED)
            return QXERR_ABORTED;
        if (answer != 0 || count < 0 || (count > 0 && !data))
            return QXERR_LOST;
        // Bytes the queue cannot take are not acknowledged to the device:
        // the failure shows as QXERR_NO_MEMORY (8) instead of a silent loss.
        if (!append(queue, data, count))
            return QXERR_NO_MEMORY;
        int64_t done = count;
        answer = call(device, QXDEVICE_READ_COMPLETE, data, &done);
        if (answer == QXERR_MORE_INPUT)
            continue;
        if (answer == QXERR_PEER_CLOSED)
            return QXERR_PEER_CLOSED;
        // Any other answer keeps what was appended: the fill succeeded.
        return 0;
    }
}

int qxs__getc(struct device_record *device, qxqueue *queue, int *error)
{
    int local;
    if (!error)
        error = &local;
    *error = 0;
    if (!queue) {
        *error = QXERR_INTERNAL;
        return -1;
    }
    for (;;) {
        int c = qxqueue_getc(queue);
        if (c >= 0) {
            if (device && queue_empty(queue))
                qxdk__reset_has_data(device);
            return c;
        }
        if (!device) {
            *error = QXERR_ABORTED;
            return -1;
        }
        // Pending output leaves before the link waits for input, so that a
        // peer waiting for it can answer.
        if (window_bytes(device) > 0) {
            *error = qxs__flush_(device, queue);
            if (*error != 0)
                return -1;
            continue;
        }
        int filled = qxs__fill(device, queue);
        if (filled != 0) {
            *error = filled;
            c = qxqueue_getc(queue);
            if (c >= 0 && queue_empty(queue))
                qxdk__reset_has_data(device);
            return c >= 0 ? c : -1;
        }
    }
}

int64_t qxs__getn(struct device_record *device, qxqueue *queue, void *buffer, int64_t count, int *error)
{
    int local;
    if (!error)
        error = &local;
    *error = 0;
    if (!queue || !buffer) {
        *error = QXERR_INTERNAL;
        return 0;
    }
    if (count <= 0)
        return 0;
    auto *to = static_cast<uint8_t *>(buffer);
    int64_t got = qxqueue_getn(queue, to, count);
    if (got < 0)
        got = 0;
    while (got < count) {
        int c = qxs__getc(device, queue, error);
        if (c < 0)
            break;
        to[got++] = static_cast<uint8_t>(c);
        if (got < count) {
            int64_t more = qxqueue_getn(queue, to + got, count - got);
            if (more > 0)
                got += more;
        }
    }
    if (got == count)
        *error = 0;
    if (device && queue_empty(queue))
        qxdk__reset_has_data(device);
    return got;
}

int qxs__peekc(struct device_record *device, qxqueue *queue, int *error)
{
    int local;
    if (!error)
        error = &local;
    *error = 0;
    if (!queue) {
        *error = QXERR_INTERNAL;
        return -1;
    }
    for (;;) {
        int c = qxqueue_peekc(queue);
        if (c >= 0)
            return c;
        if (!device) {
            *error = QXERR_ABORTED;
            return -1;
        }
        int64_t waiting = 0;
        *error = data_waiting(device, &waiting);
        if (*error != 0 || waiting == 0)
            return -1;
        *error = qxs__fill(device, queue);
        if (*error != 0)
            return -1;
    }
}

int qxs__isempty(struct device_record *device, qxqueue *queue)
{
    if (!queue)
        return 1;
    if (device && queue_empty(queue) && window_bytes(device) > 0)
        qxs__flush_(device, queue);
    return queue_empty(queue) ? 1 : 0;
}

int qxs__seek(struct device_record *device, qxqueue *queue, qxqueue_mark *mark)
{
    if (!queue || !mark || !qxqueue_seek(mark))
        return 0;
    for (;;) {
        qxqueue_mark reader;
        if (!qxqueue_construct_and_savemark(queue, &reader))
            return 0;
        int order = qxqueue_compare_marks(&reader, mark);
        qxqueue_discardmark(&reader);
        if (order == -2)
            return 0;
        if (order >= 0)
            return 1;
        int error = 0;
        if (qxs__getc(device, queue, &error) < 0)
            return 0;
        qxqueue_seek(mark);
    }
}

int qxs__seektoend(struct device_record *, qxqueue *queue) { return qxqueue_seektoend(queue); }

// ---- Write side -------------------------------------------------------------

int qxs__flush_(struct device_record *device, qxqueue *queue)
{
    if (!device)
        return 0;
    const int64_t n = window_bytes(device);
    if (!device->function) {
        if (n == 0)
            return 0;
        device->written += n;
        int result = 0;
        if (!queue)
            result = QXERR_INTERNAL;
        else if (!append(queue, device->buffer, n))
            result = QXERR_NO_MEMORY;
        if (queue && !queue_empty(queue))
            qxdk__signal_has_data(device);
        device->cursor = device->buffer;
        device->room = device->size;
        return result;
    }

    uint8_t *window = device->buffer;
    int64_t length = device->size;
    if (n > 0) {
        uint8_t *address = device->buffer;
        int64_t count = n;
        int64_t answer = call(device, QXDEVICE_WRITE, &address, &count);
        if (answer != 0)
            return code_of(answer); // the window stays as it was
        device->written += n;
        // The old window belongs to the device again; until the next one
        // arrives the record has none, so that a stopped flush never sends
        // the same bytes twice.
        device->buffer = device->cursor = nullptr;
        device->size = device->room = 0;
        window = address;
        length = count;
    } else if (window && length > 0) {
        return 0;
    }
    // The device has no window to give yet: read what the peer sent (it may
    // be waiting for this link to read before it frees one) and ask again.
    while (!window || length <= 0) {
        int filled = qxs__fill(device, queue);
        if (filled != 0)
            return filled;
        window = nullptr;
        length = 0;
        int64_t answer = call(device, QXDEVICE_WRITE_WINDOW, &window, &length);
        if (answer != 0)
            return code_of(answer);
    }
    device->buffer = device->cursor = window;
    device->size = device->room = length;
    return 0;
}

int qxs__putc(struct device_record *device, qxqueue *queue, int byte)
{
    if (!device) {
        if (!queue)
            return QXERR_INTERNAL;
        return qxqueue_putc(queue, byte) < 0 ? QXERR_NO_MEMORY : 0;
    }
    if (!has_window(device)) {
        int flushed = qxs__flush_(device, queue);
        if (flushed != 0)
            return flushed;
        if (!has_window(device))
            return QXERR_LOST; // a link without device that was never given its buffer
    }
    *device->cursor++ = static_cast<uint8_t>(byte);
    device->room--;
    return 0;
}

int64_t qxs__putn(struct device_record *device, qxqueue *queue, const void *bytes, int64_t count, int *error)
{
    int local;
    if (!error)
        error = &local;
    *error = 0;
    if (count < 0 || (count > 0 && !bytes)) {
        *error = QXERR_INTERNAL;
        return 0;
    }
    if (count == 0)
        return 0;
    if (!device) {
        if (!queue) {
            *error = QXERR_INTERNAL;
            return 0;
        }
        if (qxqueue_putn(queue, bytes, count) != count) {
            *error = QXERR_NO_MEMORY;
            return 0;
        }
        return count;
    }
    const auto *from = static_cast<const uint8_t *>(bytes);
    int64_t done = 0;
    if (!device->function && queue && has_window(device) && count - device->room > device->size) {
        // A link without device: whole windows that more bytes follow would
        // be copied into the window only to be flushed into the queue. They
        // go into the queue's blocks directly instead, with one copy; the
        // window, what was written and the queue end as the copies through
        // the window leave them.
        const int64_t first = device->room;
        copy_bytes(device->cursor, from, first);
        device->cursor += first;
        device->room = 0;
        int rc = qxs__flush_(device, queue);
        if (rc != 0) {
            *error = rc;
            return first;
        }
        // All of them in one go, into one block when memory allows: read
        // back with one copy. A queue out of memory ends the put as a failed
        // flush would, its windows counted as handed on.
        const int64_t windows = (count - first - 1) / device->size;
        const int64_t whole = windows * device->size;
        qxqueue_expect(queue, whole);
        if (!append(queue, from + first, whole))
            *error = QXERR_NO_MEMORY;
        device->written += whole;
        done = first + whole;
        if (!queue_empty(queue))
            qxdk__signal_has_data(device);
        if (*error != 0)
            return done;
    }
    while (done < count) {
        if (!has_window(device)) {
            int rc = qxs__putc(device, queue, from[done]);
            if (rc != 0) {
                *error = rc;
                break;
            }
            done++;
            continue;
        }
        int64_t k = count - done < device->room ? count - done : device->room;
        copy_bytes(device->cursor, from + done, k);
        device->cursor += k;
        device->room -= k;
        done += k;
    }
    return done;
}

int64_t qxs__putv(struct device_record *device, qxqueue *queue, const void *elements, int64_t element_size,
                  int64_t element_count, int *error)
{
    int local;
    if (!error)
        error = &local;
    *error = 0;
    if (element_size < 0 || element_count < 0) {
        *error = QXERR_INTERNAL;
        return 0;
    }
    if (element_size == 0)
        return element_count;
    if (element_count > INT64_MAX / element_size) {
        *error = QXERR_INTERNAL;
        return 0;
    }
    if (!device) {
        if (!queue || (element_count > 0 && !elements)) {
            *error = QXERR_INTERNAL;
            return 0;
        }
        int64_t n = qxqueue_putv(queue, elements, element_size, element_count);
        if (n < 0) {
            *error = QXERR_NO_MEMORY;
            return 0;
        }
        return n;
    }
    return qxs__putn(device, queue, elements, element_size * element_count, error) / element_size;
}

// ---- Transfer ---------------------------------------------------------------

int qxs__transfer(struct device_record *destination, qxqueue *destination_queue, struct device_record *source,
                  qxqueue *source_queue, qxqueue_mark *mark)
{
    if (!destination_queue || !source_queue || !mark)
        return 0;
    // A mark of another queue never comes within this one: refused at once
    // rather than reading the source's device until it fails.
    if (mark->handle != source_queue)
        return 0;
    if (!fill_up_to(source, source_queue, mark))
        return 0;

    if (destination && destination->function) {
        const int64_t n = distance_to(source_queue, mark);
        if (n > 0)
            return move_bytes(destination, destination_queue, source, source_queue, n) ? 1 : 0;
        if (n < 0)
            return 1;
        if (!drain(destination, destination_queue, source, source_queue))
            return 0;
        return qxs__flush_(destination, destination_queue) == 0 ? 1 : 0;
    }

    if (destination) {
        // Pending window bytes enter the destination's queue first, keeping
        // the order of bytes.
        qxs__fill(destination, destination_queue);
        const int64_t n = distance_to(source_queue, mark);
        if (n > 0)
            destination->written += n;
    }
    int moved = qxqueue_transfer(destination_queue, source_queue, mark);
    if (moved && destination && !queue_empty(destination_queue))
        qxdk__signal_has_data(destination);
    return moved;
}

// ---- Counts, errors and the has-data condition ------------------------------

int64_t qxs__size(struct device_record *device)
{
    return device ? device->written + (device->size - device->room) : 0;
}

int qxs__set_error(struct device_record *, qxqueue *, int code) { return code; }

void qxdk__signal_has_data(struct device_record *device)
{
    if (!device || !device->has_data)
        return;
    sync_condition *condition = device->has_data;
    // A pipe condition keeps its signal as a byte: one pending byte is
    // enough, so a writer that flushes often never fills the pipe.
    if (condition->backend == QXCONDITION_PIPE && QXConditionWait(condition, 0) == 1)
        return;
    QXConditionSignal(condition);
}

void qxdk__reset_has_data(struct device_record *device)
{
    if (device && device->has_data)
        QXConditionReset(device->has_data);
}

// The calls the queue stack's read paths make (qxqk_stream_ops).
static const qxqk_stream_ops link_stream_ops = {
    qxs__getc,            // the next byte, flushing and filling as needed; may block (device read)
    qxs__peekc,           // the next byte, kept; fills only while the device has data; may block in that fill
    qxs__getn,            // count bytes, flushing and filling as needed; may block (device read)
    qxs__isempty,         // 1 when nothing is left once pending output is out; may block (device write)
    qxdk__reset_has_data, // clears the has-data condition; never blocks
};

const qxqk_stream_ops *qxs__stream_ops(void) { return &link_stream_ops; }

} // extern "C"
