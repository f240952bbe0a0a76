// The two test points: the number control passed through, and one line
// showing the token structure of a link's next expression.
#include "link/test_points.h"

#include "link/environment.h"
#include "link/link_record.h"
#include "link/text_buffer.h"
#include "link/token_internal.h"
#include "link/token_reader.h"

#include "text/encoding.h"

#include <cstring>

extern "C" {
/* The text module's string get and give-back. Declared weak: they bind
 * when that module is part of the library; without it the text is read as
 * escaped text here. */
int QXGetString(link_record *link, const char **text) __attribute__((weak));
void QXDisownString(link_record *link, const char *text) __attribute__((weak));
}

using namespace qxtoken;

namespace {

// Room of one piece of escaped text read without the text module.
constexpr int64_t kPiece = 256;

// Appends the current text token's characters as escaped 7-bit text,
// reading them through the coder. The buffer, or NULL when the read fails
// or memory runs out (the buffer is then released).
text_buffer *append_escaped_text(environment_record *env, link_record *link, text_buffer *text)
{
    if (link->error != 0 && !read_auto_correct(link)) {
        text_buffer_release(env, text);
        return nullptr;
    }
    read_stream *stream = qxlink_read_stream(link);
    if (!stream_built(stream)) {
        text_buffer_release(env, text);
        return nullptr;
    }
    for (int64_t idle = 0; idle < 4;) {
        unsigned char piece[kPiece];
        unsigned char *cursor = piece;
        int64_t left = 0;
        unsigned mask = QX_CALLER_ESCAPED;
        const token_state before = stream->token;
        const int64_t code =
            QXGetCharacters_(stream, link->device, &link->queues, &left, &cursor, piece + sizeof piece, &mask, '?');
        if (code != 0) {
            link->error = static_cast<int32_t>(code);
            text_buffer_release(env, text);
            return nullptr;
        }
        if (cursor != piece && !(text = text_buffer_append_bytes(env, text, piece, static_cast<uint64_t>(cursor - piece))))
            return nullptr;
        const bool complete = (stream->token.state == QXRSTATE_DATA || stream->token.state == QXRSTATE_TEXT_BYTES) &&
                              stream->token.bytes_left < 0;
        if (left == 0 && complete)
            return text ? text : text_buffer_append(env, text, "");
        const bool moved = cursor != piece || stream->token.state != before.state ||
                           stream->token.bytes_left != before.bytes_left;
        idle = moved ? 0 : idle + 1;
    }
    text_buffer_release(env, text); // a token that neither gives nor ends
    return nullptr;
}

// The outcome of reading one text token onto the line.
enum class Read { done, failed };

// Appends a text token's length, ">" and its text to *line. A failed append
// leaves *line NULL, and the next append starts a new buffer; a failed read
// releases the line and answers failed.
Read append_text_token(environment_record *env, link_record *link, text_buffer **line)
{
    if (QXGetString && QXDisownString) {
        const char *text = nullptr;
        if (!QXGetString(link, &text) || !text)
            return Read::failed;
        *line = text_buffer_append_decimal(env, *line, std::strlen(text));
        *line = text_buffer_append(env, *line, ">");
        *line = text_buffer_append(env, *line, text);
        QXDisownString(link, text);
        return Read::done;
    }
    text_buffer *text = append_escaped_text(env, link, nullptr);
    if (!text)
        return Read::failed;
    *line = text_buffer_append_decimal(env, *line, text->used);
    *line = text_buffer_append(env, *line, ">");
    *line = text_buffer_append_bytes(env, *line, text->text, text->used);
    text_buffer_release(env, text);
    return Read::done;
}

void show_expression(link_record *link)
{
    environment_record *env = QXEnclosingEnvironment(QXLinkEnvironment(link));
    if (!env)
        return;
    text_buffer *line = nullptr;
    for (int64_t remaining = 1; remaining > 0;) {
        const int type = QXGetType(link);
        bool read = type != 0;
        if (read) {
            const char item[3] = {' ', '<', static_cast<char>(type)};
            line = text_buffer_append_bytes(env, line, item, sizeof item);
        }
        if (read && qxtk_is_text_type(type)) {
            read = append_text_token(env, link, &line) == Read::done;
            --remaining;
        } else if (read && type == QXTK_FUNCTION) {
            int count = 0;
            read = QXGetArgCount(link, &count) && count >= 0;
            line = text_buffer_append_decimal(env, line, static_cast<uint64_t>(count));
            line = text_buffer_append(env, line, ">");
            remaining += count; // the head and the arguments take the function's place
        } else {
            read = false; // a token of no other kind is shown
        }
        if (!read) {
            text_buffer_release(env, line);
            return;
        }
    }
    if (line)
        QXAlert(env, text_buffer_terminate(line));
    text_buffer_release(env, line);
}

} // namespace

extern "C" {

int64_t QXTestPoint1(environment_record *env, uint64_t selector, void *a, void *b, int64_t *out)
{
    return QXNumberControl0(env, selector, a, b, out);
}

void QXTestPoint2(link_record *link)
{
    if (!link)
        return;
    try {
        show_expression(link);
    } catch (...) {
    }
}

} // extern "C"
