// The framed stream: greeting, frames with acknowledgement requests,
// backslash control pairs and the three-buffer write ring, over any
// transport table.
//
// Wire grammar, per direction, after the transport's own handshake:
//   greeting  role word ("in", "ang" or "Neuter"), then one blank; a reader
//             takes a word up to a blank or comma, and after a comma further
//             words up to the next blank or comma, which it ignores
//   frame     1 to window payload bytes, every backslash doubled, then a
//             backslash and the sender's request marker
//   control   backslash + answer marker: acknowledges one frame (the marker
//             of the role whose frame is acknowledged); backslash + 0x04: end
//             of stream, nothing after it read; backslash + any other byte:
//             ignored
#include "devices/framed_stream.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int64_t kReadCapacity = 1024;   // the protocol's read size, which bounds the window
constexpr int64_t kMostReadCapacity = UINT16_MAX; // a chunk's length must fit its field
constexpr int kOwedSlots = 32;            // acknowledgements one parse gathers into a write at most
constexpr int kChunkSlots = 16;
constexpr int kWriteBuffers = 3;
constexpr int64_t kWindowCap = 1022;      // a window never exceeds this
constexpr int64_t kMaxCapacity = INT32_MAX;
constexpr size_t kMaxRoleWord = 16;       // longest peer role word accepted
constexpr size_t kMaxGreeting = 256;      // longest peer greeting accepted

constexpr unsigned char kEscape = 0x5C;
constexpr unsigned char kEndOfStream = 0x04;
constexpr unsigned char kBlank = 0x20;
constexpr unsigned char kComma = ',';

enum : int32_t {
    state_new = 0,
    state_connected = 1,
    state_peer_ended = 2,
    state_unused = 3, // never entered; connect treats it as failed
    state_failed = 4,
};

struct role_row {
    uint8_t role;
    const char *word;
    uint8_t request_marker; // ends this role's frames
    uint8_t answer_marker;  // acknowledges this role's frames
};

constexpr role_row kNeuter{1, "Neuter", 'N', 'n'};
constexpr role_row kIn{2, "in", 'C', 'c'};
constexpr role_row kAng{3, "ang", 'P', 'p'};

const role_row &role_for_mode(int64_t mode)
{
    if (mode & (DEVICE_MODE_LISTEN | DEVICE_MODE_LAUNCH))
        return kIn;
    if (mode & (DEVICE_MODE_CONNECT | DEVICE_MODE_PARENT_CONNECT))
        return kAng;
    return kNeuter;
}

// Made by world_init with the environment's allocation function, freed by
// world_destroy with its release function.
struct stream_world {
    void *kind_world;
    qxallocate_fn allocate;
    qxrelease_fn release;
};

struct chunk {
    uint16_t length;
    unsigned char *start;
};

struct write_buffer {
    unsigned char *data; // window base + 2 bytes
    write_buffer *next;  // 0 -> 1 -> 2 -> 0
    int64_t filled;
};

// The device object. Made by world_make with the world's allocation function
// (with its read buffer and write buffers), freed by device_destroy.
struct stream {
    void *transport;
    stream_world *world;
    unsigned char *read_buffer;
    int64_t read_capacity;
    unsigned char *parse_position; // first byte of the read buffer not yet parsed
    unsigned char *read_end;       // end of the bytes last read
    chunk chunks[kChunkSlots];     // parsed payload runs inside the read buffer
    uint8_t escape_pending;
    uint8_t peer_request_marker;   // asks this side for an acknowledgement
    uint8_t peer_answer_marker;    // sent by this side to acknowledge
    chunk *chunk_cursor;
    int64_t chunks_left;
    write_buffer *current;              // the buffer whose window the caller fills
    write_buffer *oldest_unacknowledged; // equal to current when none waits
    write_buffer buffers[kWriteBuffers];
    int64_t window_base;                 // capacity / 2 - 4
    uint8_t role;
    uint8_t own_request_marker;
    uint8_t own_answer_marker;           // the peer's acknowledgement of our frames
    uint16_t first_window;
    int32_t state;
    // Beyond the protocol fields:
    int64_t window_size;   // the window every request hands out
    int64_t window_given;  // size of the window last handed out; 0 when none is out
    uint8_t writes_broken; // a write failed: nothing more goes on this transport
};

// The transport's read size: its own when it gives a usable one.
int64_t read_capacity_of(const framed_transport *t)
{
    return t->read_capacity > 0 && t->read_capacity <= kMostReadCapacity ? t->read_capacity : kReadCapacity;
}

int64_t window_for(int64_t window_base)
{
    int64_t window = window_base / 2;
    return window + 2 > kReadCapacity ? kWindowCap : window;
}

void free_stream(stream *s)
{
    qxrelease_fn release = s->world->release;
    for (write_buffer &b : s->buffers)
        if (b.data)
            release(b.data);
    if (s->read_buffer)
        release(s->read_buffer);
    release(s);
}

// Writes through the transport unless an earlier write failed; a failed
// write stops every later one, so the peer never sees a frame after a cut one.
void send_bytes(const framed_transport *t, stream *s, const unsigned char *bytes, int64_t count)
{
    if (s->writes_broken)
        return;
    if (t->write(s->transport, bytes, count) != count)
        s->writes_broken = 1;
}

void send_pair(const framed_transport *t, stream *s, unsigned char second)
{
    const unsigned char pair[2] = {kEscape, second};
    send_bytes(t, s, pair, 2);
}

// Gathered sending: the same runs as send_frame's, handed to the
// transport in one call per frame, so a payload full of backslashes costs
// one write instead of one per backslash.
static_assert(kWindowCap + 1 <= FRAMED_GATHER_PIECES, "a frame's pieces fit one gathered write");
void send_pieces(const framed_transport *t, stream *s, const iovec *pieces, int count)
{
    if (s->writes_broken || count == 0)
        return;
    int64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += static_cast<int64_t>(pieces[i].iov_len);
    if (t->write_gathered(s->transport, pieces, count) != total)
        s->writes_broken = 1;
}

// Writes the acknowledgements held back, all in one write, and clears the count.
void send_owed(const framed_transport *t, stream *s, int &owed)
{
    if (owed == 0)
        return;
    unsigned char pairs[2 * kOwedSlots];
    for (int i = 0; i < owed; ++i) {
        pairs[2 * i] = kEscape;
        pairs[2 * i + 1] = s->peer_answer_marker;
    }
    send_bytes(t, s, pairs, 2 * int64_t{owed});
    owed = 0;
}

// Sends the buffer as one frame. Each run up to and including a backslash
// goes out as one piece, and the next run starts at that same backslash, so
// every backslash leaves twice without copying a payload byte. The request
// pair is placed in the buffer's two spare bytes behind the payload and
// leaves with the last run. Runs go out one write each, or gathered when
// the transport can.
void send_frame(const framed_transport *t, stream *s, write_buffer *b)
{
    unsigned char *data = b->data;
    int64_t n = b->filled;
    data[n] = kEscape;
    data[n + 1] = s->own_request_marker;
    iovec pieces[FRAMED_GATHER_PIECES];
    int count = 0;
    auto add = [&](int64_t from, int64_t to) {
        if (!t->write_gathered) {
            send_bytes(t, s, data + from, to - from);
            return;
        }
        pieces[count++] = iovec{data + from, static_cast<size_t>(to - from)};
        if (count == FRAMED_GATHER_PIECES) {
            send_pieces(t, s, pieces, count);
            count = 0;
        }
    };
    int64_t run_start = 0, search = 0;
    for (;;) {
        const void *hit = search < n ? std::memchr(data + search, kEscape, static_cast<size_t>(n - search)) : nullptr;
        if (!hit) {
            add(run_start, n + 2);
            break;
        }
        int64_t at = static_cast<const unsigned char *>(hit) - data;
        add(run_start, at + 1);
        run_start = at;
        search = at + 1;
    }
    if (t->write_gathered)
        send_pieces(t, s, pieces, count);
}

void give_window(stream *s, void *a, void *b)
{
    if (a)
        *static_cast<void **>(a) = s->current->data;
    if (b)
        *static_cast<int64_t *>(b) = s->window_size;
    s->window_given = s->window_size;
}

void give_no_window(stream *s, void *a, void *b)
{
    if (a)
        *static_cast<void **>(a) = nullptr;
    if (b)
        *static_cast<int64_t *>(b) = 0;
    s->window_given = 0;
}

int64_t window(const framed_transport *t, stream *s, bool is_write, void *a, void *b)
{
    if (is_write) {
        int64_t filled = b ? *static_cast<int64_t *>(b) : 0;
        if (s->window_given == 0) {
            // No window is out: nothing can have been placed in one.
            if (filled != 0)
                return QXERR_UNKNOWN;
        } else {
            if (filled < 0 || filled > s->window_given)
                return QXERR_UNKNOWN;
            s->current->filled = filled;
        }
    }
    if (s->state == state_peer_ended) {
        give_no_window(s, a, b);
        return QXERR_PEER_CLOSED;
    }
    if (s->first_window) {
        s->first_window = 0;
        give_window(s, a, b);
        return QXERR_OK;
    }
    // Unread input may hold acknowledgements or requests the peer waits for.
    if (s->parse_position < s->read_end) {
        give_no_window(s, a, b);
        return QXERR_OK;
    }
    // Two frames are waiting for their acknowledgement.
    if (s->current->next == s->oldest_unacknowledged) {
        give_no_window(s, a, b);
        return QXERR_OK;
    }
    if (s->current->filled > 0) {
        send_frame(t, s, s->current);
        s->current = s->current->next;
        s->current->filled = 0;
    }
    give_window(s, a, b);
    return QXERR_OK;
}

// Parses the read buffer into chunks. Acknowledgements asked for in one
// parse leave together at its end when the transport gathers them (the peer
// may be waiting for them once this returns), else one by one as parsed.
void parse(const framed_transport *t, stream *s)
{
    int count = 0;
    int owed = 0;
    while (s->parse_position < s->read_end && count < kChunkSlots) {
        if (s->escape_pending) {
            unsigned char c = *s->parse_position;
            s->escape_pending = 0;
            if (c == s->own_answer_marker) {
                if (s->oldest_unacknowledged != s->current)
                    s->oldest_unacknowledged = s->oldest_unacknowledged->next;
            } else if (c == s->peer_request_marker && c != 0) {
                if (!t->gather_acknowledgements)
                    send_pair(t, s, s->peer_answer_marker);
                else if (++owed == kOwedSlots)
                    send_owed(t, s, owed);
            } else if (c == kEndOfStream) {
                // The stream ends here: what the peer sent after its end
                // pair is dropped, whether it came in the same read or later.
                s->state = state_peer_ended;
                s->parse_position = s->read_end;
                break;
            } else if (c == kEscape) {
                s->chunks[count++] = chunk{1, s->parse_position};
            }
            ++s->parse_position;
            continue;
        }
        auto left = static_cast<size_t>(s->read_end - s->parse_position);
        auto *hit = static_cast<unsigned char *>(std::memchr(s->parse_position, kEscape, left));
        unsigned char *stop = hit ? hit : s->read_end;
        if (stop > s->parse_position)
            s->chunks[count++] = chunk{static_cast<uint16_t>(stop - s->parse_position), s->parse_position};
        s->parse_position = stop;
        if (hit) {
            ++s->parse_position;
            s->escape_pending = 1;
        }
    }
    send_owed(t, s, owed);
    s->chunk_cursor = s->chunks;
    s->chunks_left = count;
}

int64_t hand_out_chunk(stream *s, void *a, void *b)
{
    chunk *c = s->chunk_cursor++;
    --s->chunks_left;
    if (a)
        *static_cast<void **>(a) = c->start;
    if (b)
        *static_cast<int64_t *>(b) = c->length;
    return QXERR_OK;
}

int64_t hand_out_nothing(void *a, void *b, int64_t result)
{
    if (a)
        *static_cast<void **>(a) = nullptr;
    if (b)
        *static_cast<int64_t *>(b) = 0;
    return result;
}

int64_t read_input(const framed_transport *t, stream *s, void *a, void *b)
{
    if (s->chunks_left > 0)
        return hand_out_chunk(s, a, b);
    if (s->parse_position == s->read_end) {
        if (s->state == state_peer_ended)
            return hand_out_nothing(a, b, QXERR_PEER_CLOSED);
        int64_t n = t->read(s->transport, s->read_buffer, s->read_capacity);
        if (n == 0)
            return hand_out_nothing(a, b, QXERR_ABORTED);
        if (n == -2)
            return hand_out_nothing(a, b, QXERR_PEER_CLOSED);
        if (n < 0 || n > s->read_capacity)
            return hand_out_nothing(a, b, QXERR_LOST);
        s->parse_position = s->read_buffer;
        s->read_end = s->read_buffer + n;
    }
    parse(t, s);
    if (s->chunks_left > 0)
        return hand_out_chunk(s, a, b);
    return hand_out_nothing(a, b, QXERR_OK); // only control pairs arrived
}

bool input_pending(const stream *s) { return s->parse_position < s->read_end || s->chunks_left > 0; }

int64_t read_complete(const stream *s)
{
    if (input_pending(s))
        return QXERR_MORE_INPUT;
    return s->state == state_peer_ended ? QXERR_PEER_CLOSED : QXERR_OK;
}

int64_t has_data(const framed_transport *t, stream *s, void *b)
{
    auto *answer = static_cast<int64_t *>(b);
    if (input_pending(s)) {
        if (answer)
            *answer = 1;
        return QXERR_OK;
    }
    if (s->state == state_peer_ended) {
        if (answer)
            *answer = 1;
        return QXERR_PEER_CLOSED;
    }
    int h = t->has_data ? t->has_data(s->transport) : -1;
    if (answer)
        *answer = h;
    return h == 0 || h == 1 ? QXERR_OK : QXERR_LOST;
}

// Reads one greeting word byte by byte. Answers false when a read does not
// bring one byte, the greeting grows past its limit, or a kept word grows
// past kMaxRoleWord (words that are not kept have only the greeting limit).
bool read_word(const framed_transport *t, stream *s, size_t &greeting_bytes, char *word, size_t &length,
               unsigned char &terminator)
{
    length = 0;
    for (;;) {
        if (greeting_bytes == kMaxGreeting)
            return false;
        unsigned char c;
        if (t->read(s->transport, &c, 1) != 1)
            return false;
        ++greeting_bytes;
        if (c == kBlank || c == kComma) {
            terminator = c;
            return true;
        }
        if (word) {
            if (length == kMaxRoleWord)
                return false;
            word[length] = static_cast<char>(c);
        }
        ++length;
    }
}

bool greet(const framed_transport *t, stream *s)
{
    const role_row &own = s->role == kIn.role ? kIn : s->role == kAng.role ? kAng : kNeuter;
    unsigned char line[8];
    size_t word_length = std::strlen(own.word);
    std::memcpy(line, own.word, word_length);
    line[word_length] = kBlank;
    auto line_length = static_cast<int64_t>(word_length + 1);
    if (t->write(s->transport, line, line_length) != line_length)
        return false;

    size_t greeting_bytes = 0, length = 0;
    char word[kMaxRoleWord];
    unsigned char terminator = 0;
    if (!read_word(t, s, greeting_bytes, word, length, terminator))
        return false;
    const role_row *peer = nullptr;
    if (length == 0)
        peer = &kNeuter;
    for (const role_row *row : {&kNeuter, &kIn, &kAng})
        if (length == std::strlen(row->word) && std::memcmp(word, row->word, length) == 0)
            peer = row;
    if (!peer)
        return false;
    while (terminator == kComma) {
        size_t ignored = 0;
        if (!read_word(t, s, greeting_bytes, nullptr, ignored, terminator))
            return false;
    }
    s->peer_request_marker = peer->request_marker;
    s->peer_answer_marker = peer->answer_marker;
    return true;
}

int64_t connect(const framed_transport *t, stream *s)
{
    if (s->state == state_connected || s->state == state_peer_ended)
        return QXERR_OK;
    if (s->state == state_unused || s->state == state_failed)
        return QXERR_LOST;
    switch (t->connect(s->transport)) {
    case -5: s->state = state_failed; return QXERR_CANNOT_ACCEPT;
    case -4: s->state = state_failed; return QXERR_UNREACHABLE;
    case -3: return QXERR_NOT_LISTENING;
    case -2: return QXERR_ABORTED;
    case 0: s->state = state_failed; return QXERR_LOST;
    default: break; // 1, -1 or any other value: connected
    }
    if (!greet(t, s)) {
        s->state = state_failed;
        return QXERR_LOST;
    }
    s->state = state_connected;
    return QXERR_OK;
}

int64_t destroy(const framed_transport *t, stream *s)
{
    if (s->state == state_connected)
        send_pair(t, s, kEndOfStream);
    t->destroy(s->transport);
    free_stream(s);
    return QXERR_OK;
}

int64_t world_init(const framed_transport *t, void *slot, void *a, void *b)
{
    auto allocate = reinterpret_cast<qxallocate_fn>(a);
    auto release = reinterpret_cast<qxrelease_fn>(b);
    if (!slot || !allocate || !release)
        return QXERR_NO_ENVIRONMENT;
    auto *world = static_cast<stream_world *>(allocate(sizeof(stream_world)));
    if (!world)
        return QXERR_NO_MEMORY;
    *world = stream_world{nullptr, allocate, release};
    world->kind_world = t->world_init(allocate, release);
    if (!world->kind_world) {
        release(world);
        return QXERR_NO_ENVIRONMENT;
    }
    *static_cast<void **>(slot) = world;
    return QXERR_OK;
}

int64_t world_destroy(const framed_transport *t, stream_world *world)
{
    if (!world)
        return QXERR_OK;
    t->world_release(world->kind_world);
    world->release(world);
    return QXERR_OK;
}

int64_t make(const framed_transport *t, stream_world *world, void *a, const char *request)
{
    if (!world || !a)
        return QXERR_NO_ENVIRONMENT;
    device_request_fields f;
    device_request_split(request, &f);
    int64_t mode = device_request_number(f.mode);
    int64_t options = device_request_number(f.options);
    int64_t error = QXERR_UNKNOWN;
    void *transport = t->make(world->kind_world, f.protocol, mode, f.name, f.host, options, &error);
    if (!transport)
        return error != QXERR_OK ? error : int64_t{QXERR_UNKNOWN};
    if (t->refuse_authentication && f.authentication && *f.authentication) {
        t->destroy(transport);
        return QXERR_MODE_UNAVAILABLE;
    }

    auto *s = static_cast<stream *>(world->allocate(sizeof(stream)));
    if (!s) {
        t->destroy(transport);
        return QXERR_NO_MEMORY;
    }
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    s->transport = transport;
    s->world = world;
    s->read_capacity = read_capacity_of(t);
    s->read_buffer = static_cast<unsigned char *>(world->allocate(static_cast<uint64_t>(s->read_capacity)));
    if (!s->read_buffer) {
        free_stream(s);
        t->destroy(transport);
        return QXERR_NO_MEMORY;
    }
    s->parse_position = s->read_end = s->read_buffer;
    s->chunk_cursor = s->chunks;

    int64_t capacity = 0, size = sizeof capacity;
    if (t->world_info(world->kind_world, QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, &capacity, &size) != 1 ||
        capacity > kMaxCapacity || capacity / 2 - 4 <= 1) {
        free_stream(s);
        t->destroy(transport);
        return QXERR_UNKNOWN;
    }
    s->window_base = capacity / 2 - 4;
    s->window_size = window_for(s->window_base);
    for (int i = 0; i < kWriteBuffers; ++i) {
        write_buffer &b = s->buffers[i];
        b.data = static_cast<unsigned char *>(world->allocate(static_cast<uint64_t>(s->window_base + 2)));
        if (!b.data) {
            free_stream(s);
            t->destroy(transport);
            return QXERR_NO_MEMORY;
        }
        std::memset(b.data, 0, static_cast<size_t>(s->window_base + 2));
        b.next = &s->buffers[(i + 1) % kWriteBuffers];
        b.filled = 0;
    }
    s->current = s->oldest_unacknowledged = &s->buffers[0];
    s->first_window = 1;
    const role_row &role = role_for_mode(mode);
    s->role = role.role;
    s->own_request_marker = role.request_marker;
    s->own_answer_marker = role.answer_marker;
    s->state = state_new;
    *static_cast<void **>(a) = s;
    return QXERR_OK;
}

int64_t one_is_zero(int r, int64_t otherwise) { return r == 1 ? int64_t{QXERR_OK} : otherwise; }

template <class Fn>
Fn function_from(void *p)
{
    return reinterpret_cast<Fn>(p);
}

int64_t device_selector_answer(const framed_transport *t, stream *s, device_selector selector, void *a, void *b)
{
    switch (selector) {
    case QXDEVICE_WRITE_WINDOW: return window(t, s, false, a, b);
    case QXDEVICE_WRITE: return window(t, s, true, a, b);
    case QXDEVICE_HAS_DATA:
    case QXDEVICE_CONNECT_READY: return has_data(t, s, b);
    case QXDEVICE_READ: return read_input(t, s, a, b);
    case QXDEVICE_READ_COMPLETE: return read_complete(s);
    case QXDEVICE_WRITE_ACKNOWLEDGED:
        return s->oldest_unacknowledged == s->current ? int64_t{QXERR_OK} : int64_t{QXERR_UNACKNOWLEDGED};
    case QXDEVICE_CONNECT: return connect(t, s);
    case QXDEVICE_DEVICE_DESTROY: return destroy(t, s);
    case QXDEVICE_SET_YIELDER:
        if (!t->set_yield_function)
            return QXERR_NOT_SET;
        return one_is_zero(t->set_yield_function(s->transport, function_from<yield_function>(a), b), QXERR_NOT_SET);
    case QXDEVICE_GET_YIELDER:
        if (!t->get_yield_function || !a)
            return QXERR_NOT_SET;
        return one_is_zero(t->get_yield_function(s->transport, static_cast<yield_function *>(a), static_cast<void **>(b)),
                           QXERR_NOT_SET);
    case QXDEVICE_SET_HANDLER:
        if (!t->set_message_handler)
            return QXERR_NOT_SET;
        return one_is_zero(t->set_message_handler(s->transport, function_from<message_handler>(a), b), QXERR_NOT_SET);
    case QXDEVICE_GET_HANDLER:
        if (!t->get_message_handler || !a)
            return QXERR_NOT_SET;
        return one_is_zero(
            t->get_message_handler(s->transport, static_cast<message_handler *>(a), static_cast<void **>(b)),
            QXERR_NOT_SET);
    case QXDEVICE_WRITE_MESSAGE: {
        if (!t->write_message || !a || !b)
            return QXERR_MESSAGE_NOT_SENT;
        int r = t->write_message(s->transport, *static_cast<int64_t *>(a), *static_cast<int64_t *>(b));
        return r == 1 ? QXERR_OK : r == 0 ? QXERR_MESSAGE_NOT_SENT : QXERR_LOST;
    }
    case QXDEVICE_HAS_MESSAGE: {
        int h = t->has_message ? t->has_message(s->transport) : -1;
        if (b)
            *static_cast<int64_t *>(b) = h;
        else if (a)
            *static_cast<int64_t *>(a) = h;
        return h == 0 || h == 1 ? QXERR_OK : QXERR_LOST;
    }
    case QXDEVICE_READ_MESSAGE: {
        if (!t->read_message)
            return QXERR_LOST;
        int64_t code = 0, argument = 0;
        int r = t->read_message(s->transport, &code, &argument);
        if (a)
            *static_cast<int64_t *>(a) = code;
        if (b)
            *static_cast<int64_t *>(b) = argument;
        return r == 1 ? QXERR_OK : r == 0 ? QXERR_NO_MESSAGE : QXERR_LOST;
    }
    default: break;
    }
    if (selector >= QXDEVICE_INFO_GET_TYPE && selector <= UINT32_MAX) {
        if (!a || !b)
            return QXERR_UNKNOWN;
        auto *size = static_cast<int64_t *>(b);
        int r = selector >= QXDEVICE_INFO_WORLD_GET_HOST_NAME
                    ? t->world_info(s->world->kind_world, selector, a, size)
                    : (t->device_info ? t->device_info(s->transport, selector, a, size) : 0);
        return r == 1 ? QXERR_OK : QXERR_UNKNOWN;
    }
    return QXERR_UNKNOWN;
}

} // namespace

extern "C" int64_t framed_stream_main(const framed_transport *transport, void *object, device_selector selector,
                                      void *a, void *b)
{
    if (!transport)
        return QXERR_UNKNOWN;
    switch (selector) {
    case QXDEVICE_WORLD_INIT: return world_init(transport, object, a, b);
    case QXDEVICE_WORLD_DESTROY: return world_destroy(transport, static_cast<stream_world *>(object));
    case QXDEVICE_WORLD_MAKE:
        return make(transport, static_cast<stream_world *>(object), a, static_cast<const char *>(b));
    case QXDEVICE_WORLD_GET_SIGNAL_HANDLERS:
    case QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS: {
        stream_world *world = object ? *static_cast<stream_world **>(object) : nullptr;
        auto op = selector == QXDEVICE_WORLD_GET_SIGNAL_HANDLERS ? transport->get_signal_handlers
                                                                 : transport->release_signal_handlers;
        if (!world || !op)
            return QXERR_NOT_SET;
        return op(world->allocate, world->release, a, b);
    }
    default: break;
    }
    if (!object)
        return QXERR_UNKNOWN;
    return device_selector_answer(transport, static_cast<stream *>(object), selector, a, b);
}
