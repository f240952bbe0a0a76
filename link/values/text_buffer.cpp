// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// The growable text buffer and the decimal writer.
#include "link/values/text_buffer.h"

#include "link/env/environment.h"

#include <cstring>

namespace {

// The allocation of a buffer of this room: the two counts, the room and the
// byte for the terminating zero.
constexpr uint64_t allocation_size(uint64_t capacity) { return sizeof(text_buffer) + capacity + 1; }

constexpr uint64_t kLargestCapacity = (UINT64_MAX - sizeof(text_buffer) - 1) / 2;

text_buffer *make(environment_record *env, uint64_t capacity)
{
    auto *buffer = static_cast<text_buffer *>(env->allocate(allocation_size(capacity)));
    if (!buffer)
        return nullptr;
    buffer->capacity = capacity;
    buffer->used = 0;
    return buffer;
}

text_buffer *append(environment_record *env, text_buffer *buffer, const char *text, uint64_t length)
{
    if (!env || !env->allocate || !env->release) {
        // Without the allocator pair a buffer cannot be grown or even freed.
        return nullptr;
    }
    if (!buffer && !(buffer = make(env, QXTEXT_BUFFER_FIRST_CAPACITY)))
        return nullptr;
    while (buffer->capacity - buffer->used < length) {
        text_buffer *grown = buffer->capacity <= kLargestCapacity ? make(env, buffer->capacity * 2) : nullptr;
        if (!grown) {
            // What was gathered cannot be kept: it goes, not leaked.
            env->release(buffer);
            return nullptr;
        }
        grown->used = buffer->used;
        std::memcpy(grown->text, buffer->text, buffer->used);
        env->release(buffer);
        buffer = grown;
    }
    if (length)
        std::memcpy(buffer->text + buffer->used, text, length);
    buffer->used += length;
    return buffer;
}

} // namespace

extern "C" {

text_buffer *text_buffer_append(environment_record *env, text_buffer *buffer, const char *text)
{
    return append(env, buffer, text, text ? std::strlen(text) : 0);
}

text_buffer *text_buffer_append_decimal(environment_record *env, text_buffer *buffer, uint64_t value)
{
    char digits[QXDECIMAL_ROOM];
    const char *first = format_decimal(value, digits + sizeof digits);
    return append(env, buffer, first, static_cast<uint64_t>(digits + sizeof digits - 1 - first));
}

text_buffer *text_buffer_append_bytes(environment_record *env, text_buffer *buffer, const void *bytes,
                                      uint64_t length)
{
    if (!bytes)
        length = 0;
    return append(env, buffer, static_cast<const char *>(bytes), length);
}

char *text_buffer_terminate(text_buffer *buffer)
{
    if (!buffer)
        return nullptr;
    buffer->text[buffer->used] = '\0';
    return buffer->text;
}

void text_buffer_release(environment_record *env, text_buffer *buffer)
{
    if (buffer && env && env->release)
        env->release(buffer);
}

char *format_decimal(uint64_t value, char *end)
{
    if (!end)
        return nullptr;
    char *p = end - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return p;
}

} // extern "C"
