// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Text puts: whole strings, symbols and real texts, the Characters puts and
// the old-style count, size and data of escaped text.
#include "link/values/text_put.h"

#include "link/values/real_text.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_writer.h"

#include "text/coder.h"
#include "text/encoding.h"
#include "text/utf.h"

#include <cstring>

namespace {

using qxtoken::clamp_int;
using qxtoken::put_parts;
using qxtoken::fail;
using qxtoken::finish;

// What an empty text points to, so that no piece with text has a NULL
// start (which would announce a piece without text).
const uint32_t kEmpty[2] = {0, 0};

// The byte order QXCountUnicodePointsInUTF16String is to read units in, from
// a byte-order mark at the start.
int utf16_order(const uint16_t *units)
{
    const int mark = QXGetUTF16EndianType(reinterpret_cast<const unsigned char *>(units));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return mark == 1 ? 1 : 0;
#else
    return mark == 0 ? 1 : 0;
#endif
}

// The characters the coder is told a text holds: code points of UTF-8 and
// UTF-16, -1 for escaped text (the coder counts), the units otherwise.
int64_t count_characters(unsigned encoding, const void *text, int64_t units, int64_t *count)
{
    if (units < 0)
        return QXERR_PUT_SEQUENCE;
    if (encoding == QX_CALLER_ESCAPED) {
        *count = -1;
        return 0;
    }
    if (units == 0) {
        *count = 0;
        return 0;
    }
    if (!text)
        return QXERR_BAD_CHARACTER;
    if (encoding == QX_CALLER_UTF8)
        return QXCountUnicodePointsInUTF8String(static_cast<const unsigned char *>(text), units, count)
                   ? 0
                   : QXERR_BAD_CHARACTER;
    if (encoding == QX_CALLER_UTF16) {
        const auto *u = static_cast<const uint16_t *>(text);
        return QXCountUnicodePointsInUTF16String(u, units, count, utf16_order(u)) ? 0 : QXERR_BAD_CHARACTER;
    }
    *count = units;
    return 0;
}

// After a text with nothing to come after it the token is complete unless
// the text ended inside a character.
bool token_open(const write_stream *stream)
{
    return !(stream->token.state == QXWSTATE_SIZED && stream->token.bytes_left < 0);
}

// The coder's state starts afresh and the token ends; nothing of it has
// gone out, since the coder writes a text token's header only once it
// knows the text whole.
int64_t abandon_token(write_stream *stream)
{
    if (stream->features.char_state)
        stream->features.char_state(stream->features.char_env, QXCS_RESET, &stream->token, nullptr, nullptr);
    stream->token.state = TOKEN_STATE;
    stream->token.bytes_left = -1;
    stream->token.count = -1;
    return fail(stream, QXERR_CONVERT_IN);
}

// A whole string (no replacement) or symbol (with it).
int put_text(link_record *link, int64_t type, unsigned encoding, const void *text, int64_t units)
{
    put_parts p;
    if (!qxtoken::begin_parts_put(link, p))
        return 0;
    int64_t count = 0;
    int64_t code = 0;
    if (type == QXTK_STRING) {
        code = count_characters(encoding, text, units, &count);
        if (code == 0)
            code = QXPutType_(p.stream, type);
    } else {
        // A symbol is begun first, then counted.
        code = QXPutType_(p.stream, type);
        if (code == 0)
            code = count_characters(encoding, text, units, &count);
    }
    if (code == 0)
        code = qxtext_put_whole(p.stream, p.device, p.queue, type == QXTK_SYMBOL ? p.symbols : nullptr, text, units,
                                count, encoding);
    return finish(link, code);
}

int put_escaped(link_record *link, int64_t type, const char *text)
{
    if (!text) {
        put_parts p;
        return qxtoken::begin_parts_put(link, p) ? finish(link, QXERR_BAD_CHARACTER) : 0;
    }
    return put_text(link, type, QX_CALLER_ESCAPED, text, static_cast<int64_t>(std::strlen(text)));
}

// A real's text: rewritten in place into e-notation before the link is
// looked at, then put as a type-42 token. bound: the units that may be read
// while looking for the end unit (-1: a NUL-terminated text).
int put_real(link_record *link, void *text, int64_t bound, unsigned encoding)
{
    const int width = qx_te_caller_unit(encoding);
    int64_t units = 0;
    const bool readable = text && qxreal_e_notation(text, bound, width, &units);
    put_parts p;
    if (!qxtoken::begin_parts_put(link, p))
        return 0;
    if (!readable)
        return finish(link, QXERR_BAD_CHARACTER);
    int64_t count = 0;
    int64_t code = count_characters(encoding, text, units, &count);
    if (code == 0)
        code = QXPutType_(p.stream, QXTK_REAL);
    if (code == 0)
        code = qxtext_put_whole(p.stream, p.device, p.queue, nullptr, text, units, count, encoding);
    return finish(link, code);
}

// The bound of a counted real text: its units and the one after them.
inline int64_t counted_bound(int64_t units) { return units < 0 ? 0 : units + 1; }

// One piece of the current text token. characters < 0: counted here as the
// encoding counts them.
int put_piece(link_record *link, int64_t still, const void *piece, int64_t units, int64_t characters,
              unsigned encoding)
{
    put_parts p;
    if (!qxtoken::continue_parts_put(link, p))
        return 0;
    const int width = qx_te_caller_unit(encoding);
    int64_t bytes = 0;
    if (units < 0 || __builtin_mul_overflow(units, width, &bytes))
        return finish(link, fail(p.stream, QXERR_PUT_SEQUENCE));
    int64_t count = characters;
    if (encoding != QX_CALLER_ESCAPED) {
        const int64_t code = count_characters(encoding, piece, units, &count);
        if (code != 0)
            return finish(link, fail(p.stream, code));
    } else if (!piece && units > 0) {
        return finish(link, fail(p.stream, QXERR_BAD_CHARACTER));
    }
    const auto *start = static_cast<const unsigned char *>(piece ? piece : kEmpty);
    int64_t code = QXPutCharacters_(p.stream, p.device, p.queue, still, start, start + bytes, count, encoding);
    // The last piece of UTF-8 or UTF-16 text ends its token as a whole text
    // does: one that ends inside a character is refused like the whole text.
    if (code == 0 && still == 0 && (encoding == QX_CALLER_UTF8 || encoding == QX_CALLER_UTF16) &&
        token_open(p.stream))
        code = abandon_token(p.stream);
    return finish(link, code);
}

// A piece of escaped text without text: an announcement of its bytes.
int put_announcement(link_record *link, int64_t characters, int64_t bytes)
{
    put_parts p;
    if (!qxtoken::continue_parts_put(link, p))
        return 0;
    if (bytes < 0)
        return finish(link, fail(p.stream, QXERR_PUT_SEQUENCE));
    return finish(link, QXPutCharacters_(p.stream, p.device, p.queue, characters, nullptr, CS_TEXTLESS_END(bytes), 0,
                                         QX_CALLER_ESCAPED));
}

} // namespace

extern "C" {

int64_t qxtext_put_whole(write_stream *stream, device_record *device, qxqueue *queue, symbol_variant_env *symbols,
                         const void *text, int64_t units, int64_t count, unsigned encoding)
{
    if (!stream)
        return QXERR_INTERNAL;
    const int width = qx_te_caller_unit(encoding);
    int64_t bytes = 0;
    if (width == 0 || units < 0 || __builtin_mul_overflow(units, width, &bytes))
        return fail(stream, QXERR_PUT_SEQUENCE);
    if (!text && units > 0)
        return fail(stream, QXERR_BAD_CHARACTER);
    const void *source = text ? text : kEmpty;
    void *copy = nullptr;
    if (symbols && QXSymbolVariantEnvHasReplacement(symbols)) {
        int64_t new_bytes = bytes;
        int64_t new_count = count;
        const void *view = source;
        copy = QXSymbolReplace(symbols, &view, &new_bytes, &new_count, static_cast<int>(encoding), QXSYMBOL_PUT);
        if (copy) {
            source = copy;
            bytes = new_bytes;
            count = new_count;
        }
    }
    const auto *start = static_cast<const unsigned char *>(source);
    int64_t code = QXPutCharacters_(stream, device, queue, 0, start, start + bytes, count, encoding);
    if (copy)
        QXFreeReplacedSymbol(symbols, copy);
    if (code == 0 && token_open(stream))
        code = abandon_token(stream);
    return code;
}

// ---- Strings ---------------------------------------------------------------------------

int QXPutUnicodeString(link_record *link, const uint16_t *text, int64_t units)
{
    return put_text(link, QXTK_STRING, QX_CALLER_UCS2, text, units);
}

int QXPutUCS2String(link_record *link, const uint16_t *text, int units)
{
    return put_text(link, QXTK_STRING, QX_CALLER_UCS2, text, units);
}

int QXPutUTF8String(link_record *link, const unsigned char *text, int bytes)
{
    return put_text(link, QXTK_STRING, QX_CALLER_UTF8, text, bytes);
}

int QXPutUTF16String(link_record *link, const uint16_t *text, int units)
{
    return put_text(link, QXTK_STRING, QX_CALLER_UTF16, text, units);
}

int QXPutUTF32String(link_record *link, const uint32_t *text, int units)
{
    return put_text(link, QXTK_STRING, QX_CALLER_UTF32, text, units);
}

int QXPutByteString(link_record *link, const unsigned char *text, int64_t bytes)
{
    return put_text(link, QXTK_STRING, QX_CALLER_BYTES, text, bytes);
}

int QXPutString(link_record *link, const char *text) { return put_escaped(link, QXTK_STRING, text); }

// ---- Symbols ---------------------------------------------------------------------------

int QXPutUnicodeSymbol(link_record *link, const uint16_t *text, int64_t units)
{
    return put_text(link, QXTK_SYMBOL, QX_CALLER_UCS2, text, units);
}

int QXPutUCS2Symbol(link_record *link, const uint16_t *text, int units)
{
    return QXPutUnicodeSymbol(link, text, units);
}

int QXPutUTF8Symbol(link_record *link, const unsigned char *text, int bytes)
{
    return put_text(link, QXTK_SYMBOL, QX_CALLER_UTF8, text, bytes);
}

int QXPutUTF16Symbol(link_record *link, const uint16_t *text, int units)
{
    return put_text(link, QXTK_SYMBOL, QX_CALLER_UTF16, text, units);
}

int QXPutUTF32Symbol(link_record *link, const uint32_t *text, int units)
{
    return put_text(link, QXTK_SYMBOL, QX_CALLER_UTF32, text, units);
}

int QXPutByteSymbol(link_record *link, const unsigned char *text, int64_t bytes)
{
    return put_text(link, QXTK_SYMBOL, QX_CALLER_BYTES, text, bytes);
}

int QXPutSymbol(link_record *link, const char *text) { return put_escaped(link, QXTK_SYMBOL, text); }

// ---- Real texts ------------------------------------------------------------------------

int QXPutRealUnicodeString0(link_record *link, uint16_t *text) { return put_real(link, text, -1, QX_CALLER_UCS2); }

int QXPutRealUCS2String0(link_record *link, uint16_t *text) { return put_real(link, text, -1, QX_CALLER_UCS2); }

int QXPutRealByteString0(link_record *link, unsigned char *text) { return put_real(link, text, -1, QX_CALLER_BYTES); }

int QXPutRealUTF8String0(link_record *link, unsigned char *text, int bytes)
{
    return put_real(link, bytes < 0 ? nullptr : text, counted_bound(bytes), QX_CALLER_UTF8);
}

int QXPutRealUTF16String0(link_record *link, uint16_t *text, int units)
{
    return put_real(link, units < 0 ? nullptr : text, counted_bound(units), QX_CALLER_UTF16);
}

int QXPutRealUTF32String0(link_record *link, uint32_t *text, int units)
{
    return put_real(link, units < 0 ? nullptr : text, counted_bound(units), QX_CALLER_UTF32);
}

// ---- Pieces ------------------------------------------------------------------------------

int QXPut16BitCharacters(link_record *link, int64_t still, const uint16_t *piece, int64_t units)
{
    return put_piece(link, still, piece, units, -1, QX_CALLER_UCS2);
}

int QXPutUCS2Characters(link_record *link, int still, const uint16_t *piece, int units)
{
    return put_piece(link, still, piece, units, -1, QX_CALLER_UCS2);
}

int QXPutUTF8Characters(link_record *link, int still, const unsigned char *piece, int bytes)
{
    return put_piece(link, still, piece, bytes, -1, QX_CALLER_UTF8);
}

int QXPutUTF16Characters(link_record *link, int still, const uint16_t *piece, int units)
{
    return put_piece(link, still, piece, units, -1, QX_CALLER_UTF16);
}

int QXPutUTF32Characters(link_record *link, int still, const uint32_t *piece, int units)
{
    return put_piece(link, still, piece, units, -1, QX_CALLER_UTF32);
}

int QXPut8BitCharacters(link_record *link, int64_t still, const unsigned char *piece, int64_t bytes)
{
    return put_piece(link, still, piece, bytes, -1, QX_CALLER_BYTES);
}

int QXPut7BitCharacters(link_record *link, int64_t still, const char *piece, int64_t bytes, int64_t characters)
{
    return put_piece(link, still, piece, bytes, characters, QX_CALLER_ESCAPED);
}

int QXPut7BitCount(link_record *link, int64_t characters, int64_t bytes)
{
    return put_announcement(link, characters, bytes);
}

int QXPutSize(link_record *link, int bytes) { return put_announcement(link, -1, bytes); }

int QXPutData(link_record *link, const char *bytes, int length)
{
    return put_piece(link, 0, bytes, length, 0, QX_CALLER_ESCAPED);
}

} // extern "C"
