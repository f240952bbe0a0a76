// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Function heads: QXGetFunction, the checks, QXPutFunction and their stream
// forms.
#include "link/values/heads.h"

#include "link/values/text_get.h"
#include "link/values/text_put.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "text/encoding.h"
#include "text/escaped.h"

#include <climits>
#include <cstring>

namespace {

using qxtoken::clamp_int;
using qxtoken::fail;
using qxtoken::finish;

// The current (or next) token must be of the type wanted; it is not read
// further when it is not.
int64_t want_type(const qxtoken::get_parts &p, int64_t wanted)
{
    int64_t type = 0;
    const int64_t code = QXGetType_(p.stream, p.device, p.stack, &type);
    if (code != 0)
        return code;
    return type == wanted ? 0 : fail(p.stream, QXERR_GET_SEQUENCE);
}

// Reads the token's text as escaped text (with the replacements of symbols
// when given) and compares it with the name; no name takes any text. The
// token is consumed either way.
int64_t compare_text(const qxtoken::get_parts &p, int64_t wanted, const char *name, const char *name_end,
                     symbol_variant_env *symbols)
{
    int64_t code = want_type(p, wanted);
    if (code != 0)
        return code;
    char *text = nullptr;
    int64_t length = 0;
    code = qxtext_get_escaped_atom(p.pool, p.stream, p.device, p.stack, nullptr, &text, &length);
    if (code != 0)
        return code;
    if (name) {
        void *atom = text;
        int64_t count = -1;
        code = qxtext_replace_in_atom(p.pool, symbols, QX_CALLER_ESCAPED, &atom, &length, &count);
        text = static_cast<char *>(atom);
        if (code == 0 && !qxhead_text_equals(text, length, name, name_end))
            code = QXERR_GET_SEQUENCE;
    }
    DeallocAtom(p.pool, text);
    return code != 0 ? fail(p.stream, code) : 0;
}

// A function token whose symbol head is the name, with the count expected
// (any when negative); *count receives the token's count once it is read.
int64_t check_head(const qxtoken::get_parts &p, const char *name, const char *name_end, int64_t expected, int64_t *count)
{
    int64_t code = want_type(p, QXTK_FUNCTION);
    if (code != 0)
        return code;
    int64_t n = 0;
    code = QXGetArgCount_(p.stream, p.device, p.stack, &n);
    if (code != 0)
        return code;
    if (count)
        *count = n;
    if (expected >= 0 && expected != n)
        return fail(p.stream, QXERR_GET_SEQUENCE);
    return compare_text(p, QXTK_SYMBOL, name, name_end, p.symbols);
}

// An exported check: the entry check, then a NULL name reads nothing.
int check_export(link_record *link, const char *name, int64_t expected, int64_t *count, bool *entered)
{
    qxtoken::get_parts p;
    if (!qxtoken::begin_parts_get(link, p))
        return 0;
    if (entered)
        *entered = true;
    if (!name)
        return finish(link, fail(p.stream, QXERR_GET_SEQUENCE));
    return finish(link, check_head(p, name, name + std::strlen(name), expected, count));
}

int check_atom(link_record *link, int64_t type, const char *text, bool replace)
{
    qxtoken::get_parts p;
    if (!qxtoken::begin_parts_get(link, p))
        return 0;
    if (!text)
        return finish(link, fail(p.stream, QXERR_GET_SEQUENCE));
    return finish(link, compare_text(p, type, text, text + std::strlen(text), replace ? p.symbols : nullptr));
}

} // namespace

extern "C" {

int qxhead_text_equals(char *text, int64_t length, const char *name, const char *name_end)
{
    if (!text || !name || length < 0)
        return 0;
    // Fast path: the bytes alike up to a backslash, the text's end marked by
    // one placed after it.
    char *const text_end = text + length;
    *text_end = '\\';
    const char *t = text;
    const char *n = name;
    while (n < name_end && *t == *n && *t != '\\') {
        ++t;
        ++n;
    }
    *text_end = 0;
    if (t == text_end && n == name_end)
        return 1;
    // From here character by character: the bytes passed over held no
    // backslash on either side, so both stand at a character's start.
    for (;;) {
        const bool t_done = t >= text_end;
        const bool n_done = n >= name_end;
        if (t_done || n_done)
            return t_done && n_done ? 1 : 0;
        const int64_t a = QXNextCharacter(&t, text_end);
        const int64_t b = QXNextCharacter(&n, name_end);
        if (a < 0 || b < 0 || a != b)
            return 0;
    }
}

int64_t QXGetFunction_(mempool *pool, read_stream *stream, device_record *device, queue_stack *stack,
                       const char **head, int64_t *count, void *context, symbol_variant_env *symbols)
{
    if (head)
        *head = nullptr;
    if (!pool || !stream || !stack || !head)
        return QXERR_INTERNAL;
    const qxtoken::get_parts p{{stream, device, stack}, pool, nullptr};
    int64_t code = want_type(p, QXTK_FUNCTION);
    if (code != 0)
        return code;
    int64_t n = 0;
    code = QXGetArgCount_(stream, device, stack, &n);
    if (code != 0)
        return code;
    if (count)
        *count = n;
    int64_t type = 0;
    code = QXGetNextType_(stream, device, stack, &type);
    if (code != 0)
        return code;
    if (type != QXTK_SYMBOL)
        return fail(stream, QXERR_GET_SEQUENCE); // a compound head is not read here
    char *text = nullptr;
    int64_t length = 0;
    code = qxtext_get_escaped_atom(pool, stream, device, stack, context, &text, &length);
    if (code != 0)
        return code;
    void *atom = text;
    int64_t characters = -1;
    code = qxtext_replace_in_atom(pool, symbols, QX_CALLER_ESCAPED, &atom, &length, &characters);
    if (code != 0)
        return fail(stream, code);
    *head = static_cast<const char *>(atom);
    return 0;
}

int64_t QXCheckFunction_(mempool *pool, read_stream *stream, device_record *device, queue_stack *stack,
                         const char *name, const char *name_end, int64_t *count, symbol_variant_env *symbols)
{
    if (count)
        *count = -1;
    if (!pool || !stream || !stack)
        return QXERR_INTERNAL;
    const qxtoken::get_parts p{{stream, device, stack}, pool, symbols};
    if (name && !name_end)
        name_end = name + std::strlen(name);
    return check_head(p, name, name_end, -1, count);
}

int64_t QXPutFunction_(write_stream *stream, device_record *device, qxqueue *queue, const char *head, int64_t count,
                       symbol_variant_env *symbols)
{
    if (!stream)
        return QXERR_INTERNAL;
    int64_t code = QXPutComposite_(stream, device, queue, count);
    if (code == 0)
        code = QXPutType_(stream, QXTK_SYMBOL);
    if (code != 0)
        return code;
    if (!head)
        return qxtext_put_whole(stream, device, queue, nullptr, QXHEAD_DEFAULT, 4, 4, QX_CALLER_ESCAPED);
    return qxtext_put_whole(stream, device, queue, symbols, head, static_cast<int64_t>(std::strlen(head)), -1,
                            QX_CALLER_ESCAPED);
}

int QXGetFunction(link_record *link, const char **head, int *count)
{
    if (head)
        *head = nullptr;
    qxtoken::get_parts p;
    if (!qxtoken::begin_parts_get(link, p))
        return 0;
    if (!head)
        return finish(link, fail(p.stream, QXERR_INTERNAL));
    int64_t n = INT64_MIN;
    const int64_t code = QXGetFunction_(p.pool, p.stream, p.device, p.stack, head, &n, link, p.symbols);
    if (count && n != INT64_MIN)
        *count = clamp_int(n);
    return finish(link, code);
}

int QXCheckFunction(link_record *link, const char *name, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = -1;
    return check_export(link, name, -1, count, nullptr);
}

int QXCheckFunctionWithArgCount(link_record *link, const char *name, int64_t *count)
{
    int64_t ignored = -1;
    if (!count)
        count = &ignored;
    return check_export(link, name, *count, count, nullptr);
}

int QXTestHead(link_record *link, const char *name, int *count)
{
    int64_t n = -1;
    bool entered = false;
    const int r = check_export(link, name, -1, &n, &entered);
    if (count && entered)
        *count = clamp_int(n);
    return r;
}

int QXCheckString(link_record *link, const char *text) { return check_atom(link, QXTK_STRING, text, false); }

int QXCheckSymbol(link_record *link, const char *name) { return check_atom(link, QXTK_SYMBOL, name, true); }

int QXPutFunction(link_record *link, const char *head, int count)
{
    write_stream *stream = qxtoken::begin_put(link);
    if (!stream)
        return 0;
    return finish(link, QXPutFunction_(stream, link->device, link->queues.bottom, head, count, link->symbols));
}

} // extern "C"
