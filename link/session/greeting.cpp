// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Activation: the device's connect, the first write window, the greeting and
// the link's streams.
#include "link/session/greeting.h"

#include "base/bitset.h"
#include "link/env/argv_strings.h"
#include "link/env/environment.h"
#include "link/bytes/link_stream.h"
#include "link/tokens/streams.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The device gave up waiting, or nobody listens yet.
constexpr int64_t kRetryLater[] = {QXERR_ABORTED, QXERR_NOT_LISTENING};

bool retry_later(int64_t answer)
{
    return std::find(std::begin(kRetryLater), std::end(kRetryLater), answer) != std::end(kRetryLater);
}

mempool *pool_of(link_record *link) { return &link->core->pool; }

environment_record *environment_of(link_record *link) { return link->core ? link->core->environment : nullptr; }

// ---- Greeting I/O ----------------------------------------------------------------

// Writes the bytes and flushes them; false when either fails.
bool send(device_record *device, qxqueue *queue, const void *bytes, int64_t count)
{
    int error = QXERR_OK;
    if (qxs__putn(device, queue, bytes, count, &error) != count)
        return false;
    return !device || qxs__flush_(device, queue) == QXERR_OK;
}

// Writes the words as one option line (quoted so that the splitter gives
// them back) followed by a newline, and flushes it.
bool send_line(device_record *device, qxqueue *queue, std::vector<const char *> words)
{
    // A quoted word is at most twice its length and two quotes; the blanks,
    // the newline and the NUL come on top.
    size_t size = 2;
    for (const char *word : words)
        size += 2 * std::strlen(word) + 3;
    std::vector<char> line(size);
    std::vector<char *> argv;
    for (const char *word : words)
        argv.push_back(const_cast<char *>(word));
    if (qxas__argv_to_string(line.data(), static_cast<int64_t>(size), static_cast<int64_t>(argv.size()),
                             argv.data()) != 0)
        return false;
    size_t n = std::strlen(line.data());
    line[n++] = '\n';
    return send(device, queue, line.data(), static_cast<int64_t>(n));
}

bool is_line_end(int c) { return c >= 9 && c <= 13; }

// The peer's version in the second style: the characters up to one of 9..13.
int64_t read_decimal_version(device_record *device, qxqueue *queue)
{
    char digits[QXGREETING_VERSION_DIGITS];
    int64_t n = 0;
    for (;;) {
        int error = QXERR_OK;
        int c = qxs__getc(device, queue, &error);
        if (c < 0)
            return -1;
        if (is_line_end(c))
            break;
        if (n == QXGREETING_VERSION_DIGITS)
            return -1;
        digits[n++] = static_cast<char>(c);
    }
    return std::max<int64_t>(decimal_value(digits, n), 0);
}

int64_t greet(environment_record *env, link_record *link, device_record *device, qxqueue *queue,
              features_record *features)
{
    if (!env)
        return QXERR_RESOURCE_MISSING;
    std::memset(features, 0, sizeof *features);
    const features_record &local = env->features;
    const int64_t own = std::clamp<int64_t>(local.version[0], 0, QXGREETING_HIGHEST_VERSION);

    // The greeting word both ways; the peer's tells its style.
    if (!send(device, queue, QXGREETING_WORD, QXGREETING_WORD_LENGTH))
        return QXERR_CANNOT_ACCEPT;
    char word[QXGREETING_WORD_LENGTH];
    int error = QXERR_OK;
    if (qxs__getn(device, queue, word, QXGREETING_WORD_LENGTH, &error) != QXGREETING_WORD_LENGTH)
        return QXERR_CANNOT_ACCEPT;
    bool second_style;
    if (std::memcmp(word, QXGREETING_WORD, QXGREETING_WORD_LENGTH) == 0)
        second_style = false;
    else if (std::memcmp(word, QXGREETING_STYLE2_WORD, 8) == 0 && (word[8] == ' ' || word[8] == '\t'))
        second_style = true;
    else
        return QXERR_CANNOT_ACCEPT;

    // The versions.
    const char version[2] = {' ', static_cast<char>('0' + own)};
    if (!send(device, queue, version, 2))
        return QXERR_CANNOT_ACCEPT;
    int64_t peer;
    if (!second_style) {
        unsigned char digits[2];
        if (qxs__getn(device, queue, digits, 2, &error) != 2)
            return QXERR_CANNOT_ACCEPT;
        peer = (digits[0] & 15) * 10 + (digits[1] & 15);
    } else {
        peer = read_decimal_version(device, queue);
        if (peer < 0)
            return QXERR_CANNOT_ACCEPT;
    }

    // The agreed version.
    const int64_t agreed = std::min(own, peer);
    features->version[0] = features->version[1] = agreed;

    // What this end has to say at that version.
    if (agreed >= 2 && !send(device, queue, QXGREETING_VERSION2_LINE, std::strlen(QXGREETING_VERSION2_LINE)))
        return QXERR_CANNOT_ACCEPT;
    if (agreed >= 3) {
        if (env->options.feature_row_count == 0)
            return QXERR_RESOURCE_MISSING;
        char tokens[QXFEATURE_LIST_SIZE], formats[QXFEATURE_LIST_SIZE];
        bitset_to_list(local.machine_types, tokens, sizeof tokens);
        bitset_to_list(local.encodings, formats, sizeof formats);
        if (!send_line(device, queue,
                       {"-numericsid", env->local_numerics_id, "-tokens", tokens, "-textid", env->text_id,
                        "-formats", formats}))
            return QXERR_CANNOT_ACCEPT;
    }
    if (agreed >= 4) {
        if (env->options.feature_row_count == 0)
            return QXERR_RESOURCE_MISSING;
        char id[QXENV_ID_SIZE];
        std::memcpy(id, env->environment_id, sizeof id);
        id[sizeof id - 1] = '\0';
        if (!send_line(device, queue, {"-envid", id}))
            return QXERR_CANNOT_ACCEPT;
    }

    // What the peer has to say, starting from nothing.
    features->feature_word = 0;
    features->machine_types[0] = features->machine_types[1] = 0;
    features->encodings[0] = features->encodings[1] = 0;
    QXBS__SET(QXFEATURE_OLD_STRING, features->encodings);

    // The version-2 line of a first-style peer, not interpreted. A
    // second-style peer sends no such line and, below version 3, nothing.
    char line[QXGREETING_ENVID_LINE_SIZE];
    if (!second_style) {
        if (agreed <= 1)
            return QXERR_OK;
        int c = qxs__getc(device, queue, &error);
        if (c != '\n' && c != '\r')
            return QXERR_OK;
        if (read_greeting_line(device, queue, line, QXGREETING_LINE_SIZE) < 0)
            return QXERR_OK;
        features->feature_word = QXFEATURE_PEER_DEFAULT_WORD;
        if (agreed == 2)
            return QXERR_OK;
    } else if (agreed <= 2) {
        return QXERR_OK;
    }

    // The version-3 line.
    features->encodings[0] = features->encodings[1] = 0;
    if (read_greeting_line(device, queue, line, QXGREETING_LINE_SIZE) < 0)
        return QXERR_CANNOT_ACCEPT;
    if (!decode_version3_info(env, line, features))
        return QXERR_CANNOT_ACCEPT;
    if (agreed == 3)
        return QXERR_OK;

    // The version-4 line.
    if (read_greeting_line(device, queue, line, sizeof line) < 0)
        return QXERR_CANNOT_ACCEPT;
    if (!decode_version4_info(link, line, features))
        return QXERR_CANNOT_ACCEPT;
    return QXERR_OK;
}

// ---- Activation ------------------------------------------------------------------

// Sets error 1 and answers 0.
int lost(link_record *link)
{
    link->error = QXERR_LOST;
    return 0;
}

// Gives back the buffer of a link without device.
void drop_own_buffer(link_record *link, device_record *device)
{
    if (device->function)
        return;
    GeneralDealloc(pool_of(link), device->buffer);
    device->buffer = device->cursor = nullptr;
    device->size = device->room = 0;
}

int establish(link_record *link, const features_record *given)
{
    if (link->error != QXERR_UNCONNECTED)
        return link->error == QXERR_OK ? 1 : 0;
    device_record *device = link->device;
    if (!device || !link->core)
        return lost(link);
    environment_record *env = environment_of(link);

    // The device's connect and first window, or a buffer of the
    // link's own.
    if (device->function) {
        int64_t answer = device->function(device->context, QXDEVICE_CONNECT, nullptr, nullptr);
        if (answer == QXERR_OK) {
            device->size = 0;
            answer = device->function(device->context, QXDEVICE_WRITE_WINDOW, &device->buffer, &device->size);
        }
        if (answer != QXERR_OK)
            return retry_later(answer) ? 0 : lost(link);
        device->cursor = device->buffer;
        device->room = device->size;
    } else {
        auto *buffer = static_cast<uint8_t *>(GeneralAlloc(pool_of(link), QXLINK_OWN_BUFFER_SIZE));
        if (!buffer)
            return lost(link);
        device->buffer = device->cursor = buffer;
        device->size = device->room = QXLINK_OWN_BUFFER_SIZE;
    }
    // Greeting bytes are not counted as written.
    device->written = 0;

    // The greeting, and what of it this end accepts.
    features_record agreed;
    const features_record *features = given;
    if (!features) {
        if (feature_greeting(env, link, device, link->queues.bottom, &agreed) != QXERR_OK)
            return lost(link);
        const features_record &local = env->features;
        for (int i = 0; i < 2; ++i) {
            agreed.encodings[i] &= local.encodings[i];
            agreed.machine_types[i] &= local.machine_types[i];
        }
        agreed.char_env = local.char_env;
        agreed.char_state = local.char_state;
        agreed.dispatch = local.dispatch;
        features = &agreed;
    }

    // The peer's numeric row.
    char numerics_id[QXFEATURE_NUMERICS_ID_SIZE];
    std::memcpy(numerics_id, features->numerics_id, sizeof numerics_id);
    numerics_id[sizeof numerics_id - 1] = '\0';
    const numeric_env_row *remote = env ? qxne__find_row(env->numeric_table, numerics_id) : nullptr;
    const numeric_env_row *local_row = env ? env->local_row : nullptr;

    // The streams.
    auto *stream = static_cast<write_stream *>(GeneralAlloc(pool_of(link), QXWRITE_STREAM_ALLOCATION));
    if (!stream) {
        drop_own_buffer(link, device);
        return lost(link);
    }
    std::memset(stream, 0, QXWRITE_STREAM_ALLOCATION);
    if (!ws__construct(stream, features, local_row, remote)) {
        GeneralDealloc(pool_of(link), stream);
        drop_own_buffer(link, device);
        return lost(link);
    }
    const stream_memory_stack memory{general_push, general_pop, pool_of(link)};
    rs__construct(&link->read_stream, features->dispatch, features->char_env,
                  features->char_state, &memory, ws__local_env_descriptor(stream), ws__remote_env_descriptor(stream));
    link->write_stream = stream;

    // Connected.
    device->written = 1;
    link->error = QXERR_OK;
    return 1;
}

} // namespace

extern "C" {

int64_t read_greeting_line(device_record *device, qxqueue *queue, char *buffer, int64_t size)
{
    if (!buffer || size < 1)
        return -1;
    int64_t n = 0;
    for (;;) {
        int error = QXERR_OK;
        int c = qxs__getc(device, queue, &error);
        if (c < 0) {
            buffer[n] = '\0';
            return -1;
        }
        if (c == '\n' || c == '\r')
            break;
        if (n == size - 1) {
            buffer[n] = '\0';
            return -1;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return n;
}

int64_t feature_greeting(environment_record *env, link_record *link, device_record *device, qxqueue *queue,
                         features_record *features)
{
    if (!link || !features)
        return QXERR_CANNOT_ACCEPT;
    try {
        return greet(env, link, device, queue, features);
    } catch (...) {
        return QXERR_CANNOT_ACCEPT;
    }
}

int QXEstablish(link_record *link, const features_record *features)
{
    if (!link)
        return 0;
    try {
        return establish(link, features);
    } catch (...) {
        return lost(link);
    }
}

int QXConnect(link_record *link) { return QXEstablish(link, nullptr); }

int QXActivate(link_record *link) { return QXEstablish(link, nullptr); }

/* Activates the link from a feature string (as QXFeatureString writes it)
 * in place of a greeting. 0 for NULL arguments (the link left as it was),
 * with error 8 when the string cannot be copied, 1 when it cannot be
 * decoded. */
int QXEstablishString(link_record *link, const char *feature_string)
{
    if (!link || !feature_string)
        return 0;
    if (link->error != QXERR_UNCONNECTED)
        return link->error == QXERR_OK ? 1 : 0;
    environment_record *env = link->core ? link->core->environment : nullptr;
    if (!env)
        return lost(link);
    size_t length = std::strlen(feature_string);
    auto *copy = static_cast<char *>(GeneralAlloc(pool_of(link), length + 1));
    if (!copy) {
        link->error = QXERR_NO_MEMORY;
        return 0;
    }
    std::memcpy(copy, feature_string, length + 1);
    features_record features;
    std::memset(&features, 0, sizeof features);
    int decoded = decode_version3_info(env, copy, &features);
    GeneralDealloc(pool_of(link), copy);
    if (!decoded)
        return lost(link);
    const features_record &local = env->features;
    for (int i = 0; i < 2; ++i) {
        features.encodings[i] &= local.encodings[i];
        features.machine_types[i] &= local.machine_types[i];
    }
    features.dispatch = local.dispatch;
    features.char_env = local.char_env;
    features.char_state = local.char_state;
    return QXEstablish(link, &features);
}

} // extern "C"
