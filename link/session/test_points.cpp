// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// The two test points: the number control passed through, and one line
// showing the token structure of a link's next expression.
#include "link/session/test_points.h"

#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/values/text_buffer.h"
#include "link/values/text_get.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"

#include "text/encoding.h"

#include <cstring>

using namespace qxtoken;

namespace {

// The outcome of reading one text token onto the line.
enum class Read { done, failed };

// Appends a text token's length, ">" and its text to *line. A failed append
// leaves *line NULL, and the next append starts a new buffer; a failed read
// releases the line and answers failed.
Read append_text_token(environment_record *env, link_record *link, text_buffer **line)
{
    const char *text = nullptr;
    if (!QXGetString(link, &text) || !text)
        return Read::failed;
    *line = text_buffer_append_decimal(env, *line, std::strlen(text));
    *line = text_buffer_append(env, *line, ">");
    *line = text_buffer_append(env, *line, text);
    QXDisownString(link, text);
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
