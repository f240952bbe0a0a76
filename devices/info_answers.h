/* How a device writes its information answers (device selector
 * QXDEVICE_INFO_*): integers in native byte order, refused (0, nothing
 * written) when the buffer is smaller than they are; a text copies at most
 * the buffer's size, adds a NUL when room remains and reports the length
 * copied. Each answers 1 when it answered. Every device kind answers this
 * way; the functions are inline, so nothing here is exported. */
#ifndef VELOTRIX_DEVICES_INFO_ANSWERS_H
#define VELOTRIX_DEVICES_INFO_ANSWERS_H

#include <stdint.h>
#include <string.h>

static inline int device_answer_integer(void *buffer, int64_t *size, const void *value, int64_t width)
{
    if (!buffer || !size || *size < width)
        return 0;
    memcpy(buffer, value, (size_t)width);
    *size = width;
    return 1;
}

static inline int device_answer_int64(void *buffer, int64_t *size, int64_t value)
{
    return device_answer_integer(buffer, size, &value, 8);
}

/* An 8-byte answer that leaves the size as it was (get_name_size). */
static inline int device_answer_int64_size_kept(void *buffer, int64_t *size, int64_t value)
{
    if (!size)
        return 0;
    int64_t kept = *size;
    int answered = device_answer_int64(buffer, size, value);
    *size = kept;
    return answered;
}

static inline int device_answer_int32(void *buffer, int64_t *size, int32_t value)
{
    return device_answer_integer(buffer, size, &value, 4);
}

static inline int device_answer_text(void *buffer, int64_t *size, const char *text)
{
    if (!buffer || !size || *size < 0)
        return 0;
    int64_t length = (int64_t)strlen(text);
    int64_t copied = length < *size ? length : *size;
    memcpy(buffer, text, (size_t)copied);
    if (copied < *size)
        ((char *)buffer)[copied] = '\0';
    *size = copied;
    return 1;
}

#endif
