// Splitting, building and reading the fields of a device request block.
#include "devices/device.h"

#include <cstring>

namespace {

// Packs six texts into one block, finds them again and turns the decimal ones into numbers. Split
// and build list the fields in the same order, which must stay so for a built block to split back
// correctly.
const char *const kEmpty = "";

} // namespace

extern "C" {

void device_request_split(const char *request, device_request_fields *fields)
{
    if (!fields)
        return;
    const char **slots[] = {&fields->protocol, &fields->mode, &fields->name,
                            &fields->host, &fields->authentication, &fields->options};
    const char *at = request;
    for (const char **slot : slots) {
        // A null request stays null through the loop, so all six fields become empty texts, not
        // null.
        if (!at) {
            *slot = kEmpty;
            continue;
        }
        *slot = at;
        // Nothing bounds this walk: the block must hold six terminated texts.
        at += std::strlen(at) + 1;
    }
}

int64_t device_request_build(char *buffer, int64_t capacity, const device_request_fields *fields)
{
    const char *texts[6] = {};
    if (fields) {
        texts[0] = fields->protocol;
        texts[1] = fields->mode;
        texts[2] = fields->name;
        texts[3] = fields->host;
        texts[4] = fields->authentication;
        texts[5] = fields->options;
    }
    int64_t total = 0;
    for (const char *text : texts)
        total += static_cast<int64_t>(std::strlen(text ? text : kEmpty)) + 1;
    // Passing a null buffer first yields the size to allocate; a short buffer is left untouched.
    if (!buffer || capacity < total)
        return total;
    char *out = buffer;
    for (const char *text : texts) {
        size_t n = std::strlen(text ? text : kEmpty);
        std::memcpy(out, text ? text : kEmpty, n);
        out[n] = '\0';
        out += n + 1;
    }
    return total;
}

int64_t device_request_number(const char *text)
{
    if (!text)
        return 0;
    int64_t value = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        // No character is rejected: "12" gives 12, but "-5" gives 13 * 10 + 5 = 135.
        int64_t digit = *p & 0x0F;
        // Tested before multiplying, since signed overflow would be undefined.
        if (value > (INT64_MAX - digit) / 10)
            return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

} // extern "C"
