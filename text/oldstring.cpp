// The old-string codec and its iterator.
#include "text/oldstring.h"

#include "link/velotrix.h"

namespace {

// Must agree with old_put byte for byte, since old_convert tests the room with this length before
// it writes. 0x41 takes 1, 0xF9 takes 2, 0x0100 takes 2 and 0x0141 takes 3.
inline int old_length(uint32_t c)
{
    if (c < 0x100)
        return (c == 0 || c < 0xF8) ? 1 : 2;
    return (c & 0xFF) == 0 ? 2 : 3;
}

// No zero byte is written for codes up to 0xFFFF, because a zero ends the text: code 0 becomes FF,
// and 0x0100 becomes FA 01 without its low byte. 0x0141 becomes FB 01 41.
inline unsigned char *old_put(uint32_t c, unsigned char *out)
{
    if (c == 0) {
        *out++ = 0xFF;
    } else if (c < 0xF8) {
        *out++ = static_cast<unsigned char>(c);
    } else if (c < 0x100) {
        *out++ = 0xF8;
        *out++ = static_cast<unsigned char>(c);
    } else if ((c & 0xFF) == 0) {
        *out++ = 0xFA;
        *out++ = static_cast<unsigned char>(c >> 8);
    } else {
        *out++ = 0xFB;
        *out++ = static_cast<unsigned char>(c >> 8);
        *out++ = static_cast<unsigned char>(c & 0xFF);
    }
    return out;
}

// Ends the iteration at the terminating zero `z`.
inline void at_end(old_string_pos *pos, const unsigned char *z)
{
    pos->cursor = z;
    pos->start = z;
    // With this kind QXOldStringCharFun reads the zero itself, so it gives 0 at the end.
    pos->kind = QX_OLDSTRING_BYTE;
    pos->more = 0;
}

// Decodes the character that starts at p. An escape whose code bytes would
// run into the terminating zero is no character: the text ends there, so the
// iterator never steps past the zero.
void decode_at(old_string_pos *pos, const unsigned char *p)
{
    const unsigned char b = *p;
    if (b == 0) {
        at_end(pos, p);
        return;
    }
    // start stays on the lead byte, while cursor moves on to the code bytes that
    // QXOldStringCharFun reads.
    pos->start = p;
    pos->more = 1;
    switch (b) {
    case 0xF8:
    case 0xF9:
    case 0xFA:
        if (p[1] == 0) {
            at_end(pos, p + 1);
            return;
        }
        pos->cursor = p + 1;
        pos->kind = b == 0xF8 ? QX_OLDSTRING_BYTE : b == 0xF9 ? QX_OLDSTRING_F9 : QX_OLDSTRING_HIGH;
        return;
    case 0xFB:
        // p[2] is read only once p[1] is known not to be the terminating zero.
        if (p[1] == 0 || p[2] == 0) {
            at_end(pos, p[1] == 0 ? p + 1 : p + 2);
            return;
        }
        pos->cursor = p + 1;
        pos->kind = QX_OLDSTRING_WORD;
        return;
    case 0xFF:
        pos->cursor = p;
        pos->kind = QX_OLDSTRING_ZERO;
        return;
    default:
        pos->cursor = p;
        pos->kind = QX_OLDSTRING_BYTE;
        return;
    }
}

template <class Unit>
int64_t old_convert(const Unit *source, int64_t count, void *cursor, const unsigned char *end)
{
    // Without an end this only measures: cursor is then an int64_t that receives the byte count,
    // with no terminating zero included.
    if (!end) {
        if (!cursor)
            return 0;
        int64_t size = 0;
        if (source)
            for (int64_t i = 0; i < count; ++i)
                size += old_length(source[i]);
        *static_cast<int64_t *>(cursor) = size;
        return 0;
    }
    auto **out_cursor = static_cast<unsigned char **>(cursor);
    if (count <= 0 || !source || !out_cursor || !*out_cursor)
        return count;
    unsigned char *out = *out_cursor;
    int64_t i = 0;
    for (; i < count; ++i) {
        const uint32_t c = source[i];
        // A character goes out whole or not at all. With 3 bytes of room, 0x41 and 0x0141 give one
        // byte and a return of 1, the units left over.
        if (end - out < old_length(c))
            break;
        out = old_put(c, out);
    }
    *out_cursor = out;
    return count - i;
}

} // namespace

extern "C" {

// Only the low 16 bits count, and a null cursor just measures. The caller provides the room, up to
// 3 bytes a character.
int QXOldPutCharToString(uint64_t code, unsigned char **cursor)
{
    const uint32_t c = static_cast<uint32_t>(code & 0xFFFF);
    if (cursor && *cursor)
        *cursor = old_put(c, *cursor);
    return old_length(c);
}

const unsigned char *QXOldStringFirstPosFun(const unsigned char *text, old_string_pos *pos)
{
    if (!pos)
        return text;
    if (!text) {
        pos->cursor = pos->start = nullptr;
        pos->kind = QX_OLDSTRING_BYTE;
        pos->more = 0;
        return nullptr;
    }
    const unsigned char *p = text;
    // Needs zero-terminated text; cook_oldstring adds that zero itself. A text without any byte
    // from 0xF8 up is plain from start to end.
    while (*p >= 0x01 && *p <= 0xF7)
        ++p;
    if (*p == 0) {
        pos->cursor = pos->start = text;
        pos->kind = QX_OLDSTRING_PLAIN_TEXT;
        pos->more = text[0] != 0;
        return text;
    }
    decode_at(pos, text);
    return pos->cursor;
}

const unsigned char *QXOldStringNextPosFun(old_string_pos *pos)
{
    if (!pos)
        return nullptr;
    if (!pos->more)
        return pos->cursor;
    // cursor is already past the lead byte, so only code bytes remain to skip: in FB 01 41 42 it
    // goes from 01 to 42.
    decode_at(pos, pos->cursor + (pos->kind == QX_OLDSTRING_WORD ? 2 : 1));
    return pos->cursor;
}

// A result of 0 may be a stored zero character or the end; only pos->more tells them apart.
int64_t QXOldStringCharFun(const old_string_pos *pos)
{
    if (!pos || !pos->cursor)
        return 0;
    switch (pos->kind) {
    case QX_OLDSTRING_PLAIN_TEXT:
    case QX_OLDSTRING_BYTE:
    case QX_OLDSTRING_F9:
        return pos->cursor[0];
    case QX_OLDSTRING_WORD:
        return (int64_t{pos->cursor[0]} << 8) | pos->cursor[1];
    case QX_OLDSTRING_HIGH:
        return int64_t{pos->cursor[0]} << 8;
    default:
        return 0;
    }
}

int64_t QXOldConvertByteString(const unsigned char *source, int64_t count, void *cursor,
                               const unsigned char *end)
{
    return old_convert(source, count, cursor, end);
}

int64_t QXOldConvertUCS2String(const uint16_t *source, int64_t count, void *cursor,
                               const unsigned char *end)
{
    return old_convert(source, count, cursor, end);
}

// Surrogates are not paired: each half becomes a character of its own, 0xD83D as FB D8 3D.
int64_t QXOldConvertUnicodeString(const uint16_t *source, int64_t count, void *cursor,
                                  const unsigned char *end)
{
    return old_convert(source, count, cursor, end);
}

} // extern "C"
