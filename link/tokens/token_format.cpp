// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The token stream format: type classes, length fields, machine-number
// sizes and the expression count.
#include "link/tokens/token_format.h"

#include "link/session/features.h"

namespace {

// Classifies type bytes, writes and parses length fields, sizes machine numbers and counts the
// expressions still due. No state is kept here: a field's partial value and the expression count
// live in variables passed by pointer or value, so calls for different streams don't disturb each
// other. qxtk_decode_length pulls bytes from a callback and hands each to qxtk_length_feed, which
// holds the parsing rules.
constexpr int kAttempts = 3;

int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t sum;
    // A sum can overflow only when both terms have the same sign, so the sign of b tells which
    // limit was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

} // namespace

extern "C" {

int qxtk_is_machine_number(int type) { return type >= QXTK_MACHINE_FIRST && type <= 0xFF; }

int qxtk_is_user_type(int type) { return type >= QXTK_USER_FIRST && type <= QXTK_USER_LAST; }

// The mask drops bits 0 and 3, which is all that tells the four types apart. The range test keeps
// out wider values whose low byte would match, such as 0x122.
int qxtk_is_text_type(int type) { return type >= 0 && type <= 0xFF && (type & 0xF6) == QXTK_STRING; }

int qxtk_is_old_text_type(int type)
{
    return type == QXTK_OLD_STRING || type == QXTK_OLD_SYMBOL || type == QXTK_OLD_INTEGER || type == QXTK_OLD_REAL;
}

int qxtk_is_composite(int type) { return type == QXTK_FUNCTION || type == QXTK_ARRAY; }

int qxtk_has_count_header(int type) { return qxtk_is_composite(type) || type == QXTK_PACKED; }

int qxtk_is_data_separator(int byte)
{
    return byte == QXTK_NEWLINE || byte == QXTK_CARRIAGE_RETURN || byte == QXTK_COMMA;
}

int qxtk_compact_lengths(uint64_t feature_word) { return (feature_word & QXFEATURE_COMPACT_LENGTHS) != 0; }

int64_t qxtk_length_field_size(uint64_t value, int compact)
{
    if (compact && value < QXTK_COMPACT_LIMIT)
        return 1;
    int64_t digits = 1;
    // Counting starts at one digit, so a decimal 0 takes 2 bytes and 64 takes 3.
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits + 1;
}

uint8_t *qxtk_encode_length(uint64_t value, int compact, uint8_t *end)
{
    if (compact && value < QXTK_COMPACT_LIMIT) {
        *--end = static_cast<uint8_t>(QXTK_COMPACT_BIT | value);
        return end;
    }
    *--end = QXTK_LENGTH_BLANK;
    // Digits come out lowest first, hence the backward writing. The test at the bottom makes 0
    // still produce a digit.
    do {
        *--end = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

int qxtk_length_feed(int64_t *value, int byte)
{
    if (byte < 0 || byte > 0xFF)
        return QXTK_FIELD_BAD;
    // Digits and the blank have bit 6 clear, so this test can't catch them. 0x45 gives 5.
    if (byte & QXTK_COMPACT_BIT) {
        *value = byte & 0x3F;
        return QXTK_FIELD_DONE;
    }
    if (byte >= '0' && byte <= '9') {
        // The limit is tested before multiplying, so the signed product can't overflow; once at
        // INT64_MAX, further digits leave it there.
        int64_t digit = byte - '0';
        *value = *value > (INT64_MAX - digit) / 10 ? INT64_MAX : *value * 10 + digit;
        return QXTK_FIELD_MORE;
    }
    if (byte == QXTK_LENGTH_BLANK)
        return QXTK_FIELD_DONE;
    return QXTK_FIELD_BAD;
}

int64_t qxtk_decode_length(qxtk_byte_source next, void *context, int *error)
{
    int ignored = 0;
    if (!error)
        error = &ignored;
    *error = 0;
    if (!next) {
        *error = QXERR_BAD_DATA;
        return -1;
    }
    // Starting at 0 means a lone blank reads as a field of value 0.
    int64_t value = 0;
    for (;;) {
        int byte = -1;
        int read_error = 0;
        // The attempts are counted afresh for each byte, not for the whole field.
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            read_error = 0;
            byte = next(context, &read_error);
            if (byte >= 0 || read_error != QXERR_ABORTED)
                break;
        }
        if (byte < 0) {
            *error = qxtk_read_error(read_error);
            return -1;
        }
        switch (qxtk_length_feed(&value, byte)) {
        case QXTK_FIELD_DONE:
            return value;
        case QXTK_FIELD_MORE:
            continue;
        default:
            *error = QXERR_BAD_DATA;
            return -1;
        }
    }
}

int qxtk_read_error(int read_error) { return read_error == 0 ? QXERR_BAD_DATA : QXERR_LOST; }

int64_t qxtk_machine_number_size(int code, numeric_dispatch_fn dispatch)
{
    if (!dispatch || !qxtk_is_machine_number(code))
        return -1;
    if ((code & 0x40) && !(code & 0x20)) {
        int64_t count = 1;
        int64_t size = dispatch(static_cast<uint64_t>(code), nullptr, nullptr, &count);
        return size >= 0 ? size : -1;
    }
    // Bits 1 and 2 hold the power of two: 0x84 gives 1 << 2, so 4 bytes.
    if (!(code & 0x08))
        return int64_t{1} << ((code >> 1) & 3);
    return (code & 0x10) ? 16 : 0;
}

int64_t qxtk_count_token(int64_t expressions_left, int type, int64_t argument_count)
{
    // A function of 2 arguments met at 0 goes to 1, then 3: its head and both arguments. Three
    // atoms bring it back to 0.
    if (expressions_left == 0)
        expressions_left = 1;
    if (qxtk_is_composite(type))
        return saturating_add(expressions_left, argument_count);
    return saturating_add(expressions_left, -1);
}

int qxtk_between_tokens(int byte, int64_t *expressions_left)
{
    if (byte == QXTK_CONTINUATION)
        return QXTK_BETWEEN_SKIP;
    if (byte != QXTK_NEWLINE && byte != QXTK_PACKET_END)
        return QXTK_BETWEEN_TYPE;
    // A null count is treated as being between expressions.
    if (!expressions_left || *expressions_left == 0)
        return QXTK_BETWEEN_SKIP;
    *expressions_left = 0;
    return QXTK_BETWEEN_EARLY_END;
}

} // extern "C"
