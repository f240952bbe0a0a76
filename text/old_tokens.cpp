// Old-form text tokens: the header written in front of an old-string
// payload gathered in a block list, and reading such a payload into each
// caller encoding.
#include "text/coder.h"

#include "link/bytes/queue.h"
#include "text/coder_internal.h"
#include "text/escaped.h"
#include "text/oldstring.h"
#include "text/staged_text.h"
#include "text/utf_staging.h"
#include "text/utf.h"
#include "text/utfcounter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace qxcoder;

namespace {

// The bytes an old-string character starting with b takes.
int old_char_length(uchar b)
{
    switch (b) {
    case 0xF8:
    case 0xF9:
    case 0xFA: return 2;
    case 0xFB: return 3;
    default: return 1;
    }
}

int64_t old_chars_in(const uchar *p, int64_t n)
{
    int64_t chars = 0;
    for (int64_t i = 0; i < n; i += old_char_length(p[i]))
        ++chars;
    return chars;
}

// A real number's text ends at its first byte outside 33..254: the block
// holding that byte loses it and the rest, every later block is emptied.
// The header room at the front of the list is not looked at.
void cut_real_text(cs_state *s)
{
    int64_t skip = kHeaderRoom;
    for (cs_block *b = s->pending.blocks; b; b = b->next) {
        uchar *data = reinterpret_cast<uchar *>(b + 1);
        const int64_t payload_start = std::min(b->length, b->read + skip);
        skip -= payload_start - b->read;
        int64_t i = payload_start;
        for (; i < b->length; ++i) {
            if (data[i] < 33 || data[i] > 254)
                break;
        }
        if (i == b->length)
            continue;
        b->count = old_chars_in(data + payload_start, i - payload_start);
        b->length = i;
        for (cs_block *later = b->next; later; later = later->next) {
            later->length = later->read;
            later->count = 0;
        }
        return;
    }
}

// Characters left in an old string from the iterator's place on.
int64_t old_chars_from(const old_string_pos &pos)
{
    old_string_pos walk = pos;
    int64_t n = 0;
    while (walk.more) {
        ++n;
        QXOldStringNextPosFun(&walk);
    }
    return n;
}

// Bytes of a payload that are delivered as they stand, by caller encoding.
bool plain_for(uint8_t caller, uchar b)
{
    if (caller == QX_CALLER_ESCAPED)
        return b >= 32 && b <= 126 && b != '\\';
    return b >= 1 && b <= 247;
}

old_record *record_of(cs_state *s)
{
    return s->pending_kind == CS_PENDING_OLD_RECORD ? static_cast<old_record *>(s->pending.record) : nullptr;
}

// Delivery from the iterator straight into the caller's buffer.
int64_t deliver_direct(cs_state *s, uchar **caller, uchar *caller_end, uchar **, uchar *)
{
    old_record *rec = record_of(s);
    if (!rec)
        return cook_fail(s, CS_FLAG_NONE);
    while (rec->pos.more) {
        const int64_t n = put_caller_code(s, s->caller_encoding, QXOldStringCharFun(&rec->pos), caller, caller_end);
        if (n == 0)
            return CS_STEP_CALLER_USED_UP;
        s->bytes_delivered += n;
        --s->chars_left;
        QXOldStringNextPosFun(&rec->pos);
    }
    release_owned(s);
    return get_done(s);
}

// UTF-8 and UTF-16: the whole text into the staging counter first; the
// record goes once it is converted.
int64_t cook_old_staged(cs_state *s, uchar **caller, uchar *caller_end, uchar **, uchar *, utf_caller t)
{
    if (s->state == CS_AT_ENTER) {
        old_record *rec = record_of(s);
        if (!rec)
            return cook_fail(s, CS_FLAG_NONE);
        take_counter(s); // the stream's counter, emptied
        if (!s->counter)
            return cook_fail(s, CS_FLAG_MEMORY);
        qxutfcounter *counter = s->counter;
        bool staged = true;
        {
            // The sink commits before a failure releases the counter.
            stage_sink out(counter);
            for (; staged && rec->pos.more; QXOldStringNextPosFun(&rec->pos)) {
                const auto code = static_cast<uint32_t>(QXOldStringCharFun(&rec->pos));
                staged = !is_surrogate(code) && cook_code(s, t, code, out) == 0;
            }
            staged = out.close() && staged;
        }
        if (!staged)
            return cook_fail(s, CS_FLAG_NONE);
        s->env->release(rec);
        s->pending.record = nullptr;
        s->pending_kind = CS_PENDING_NONE;
        s->bytes_delivered = counter->counters[0];
        s->chars_left = counter->counters[1];
        s->state = CS_AT_STAGED_OUT;
    }
    // The sizes are settled; characters left falls as the text goes out.
    const staged_delivery d = {t == utf_caller::utf8 ? staged_form::utf8 : staged_form::units16,
                               staged_count::characters, true};
    return deliver_staged(s, caller, caller_end, d);
}

} // namespace

extern "C" {

int64_t old_header(cs_state *s, unsigned char **, unsigned char *, unsigned char **wire,
                   unsigned char *wire_end)
{
    return blocks_behind_header(s, wire, wire_end, [s](cs_block *head, uchar *p) {
        if (s->token_type == 42)
            cut_real_text(s);
        const int64_t payload = blocks_size(head) - kHeaderRoom;
        p = old_ul_to_f(static_cast<uint64_t>(payload), p);
        *--p = static_cast<uchar>(old_type_letter(s->token_type));
        return p;
    });
}

// The whole payload of an old-form token (or of a "G" token after its
// letter) is an old string. Bytes that need no decoding are delivered
// straight from the window when the window and the caller's buffer hold the
// whole payload; the rest is gathered and delivered by the converter of the
// caller encoding.
int64_t cook_oldstring(cs_state *s, unsigned char **caller, unsigned char *caller_end, unsigned char **wire,
                       unsigned char *wire_end)
{
    if (s->state == CS_AT_MARKER) {
        if (!choose_caller(s, QX_TE_OLDSTRING))
            return cook_fail(s, CS_FLAG_NONE);
        s->state = CS_AT_OLD_DIRECT;
    }
    if (s->state == CS_AT_OLD_DIRECT) {
        const int64_t payload = s->bytes_left > 0 ? s->bytes_left : 0;
        const int unit = qx_te_caller_unit(s->caller_encoding);
        const bool utf8 = s->caller_encoding == QX_CALLER_UTF8;
        if (room(wire, wire_end) >= payload && unit > 0 && room(caller, caller_end) / unit >= payload) {
            while (s->bytes_left > 0) {
                const uchar b = **wire;
                if (!plain_for(s->caller_encoding, b))
                    break;
                if (utf8 && room(caller, caller_end) < (b >= 0x80 ? 2 : 1)) {
                    s->chars_left = old_chars_in(*wire, s->bytes_left);
                    return CS_STEP_CALLER_USED_UP;
                }
                if (utf8 && b >= 0x80) {
                    (*caller)[0] = static_cast<uchar>(0xC0 | (b >> 6));
                    (*caller)[1] = static_cast<uchar>(0x80 | (b & 0x3F));
                    *caller += 2;
                    s->bytes_delivered += 2;
                } else if (unit == 1) {
                    **caller = b;
                    *caller += 1;
                    s->bytes_delivered += 1;
                } else if (unit == 2) {
                    const uint16_t u = b;
                    std::memcpy(*caller, &u, 2);
                    *caller += 2;
                    s->bytes_delivered += 2;
                } else {
                    const uint32_t u = b;
                    std::memcpy(*caller, &u, 4);
                    *caller += 4;
                    s->bytes_delivered += 4;
                }
                ++*wire;
                --s->bytes_left;
            }
            if (s->bytes_left <= 0) {
                s->bytes_left = 0;
                return get_done(s);
            }
        }
        // Gather the rest of the payload in a record of its length + 41
        // bytes. The length is the peer's word: the record starts small and
        // grows as the bytes come.
        const int64_t rest = s->bytes_left > 0 ? s->bytes_left : 0;
        const int64_t first = std::min(rest, kOldFirstGather);
        auto *rec = s->env ? static_cast<old_record *>(
                                 s->env->allocate(static_cast<uint64_t>(first + kOldRecordExtra)))
                           : nullptr;
        if (!rec)
            return cook_fail(s, CS_FLAG_MEMORY);
        rec->capacity = first;
        rec->gathered = 0;
        rec->pos = old_string_pos{};
        s->pending.record = rec;
        s->pending_kind = CS_PENDING_OLD_RECORD;
        s->state = CS_AT_RECORD;
    }
    if (s->state != CS_AT_RECORD)
        return cook_fail(s, CS_FLAG_NONE);
    old_record *rec = record_of(s);
    if (!rec)
        return cook_fail(s, CS_FLAG_NONE);
    for (;;) {
        const int64_t n = std::min({std::max<int64_t>(s->bytes_left, 0), room(wire, wire_end),
                                    rec->capacity - rec->gathered});
        if (n > 0) {
            std::memcpy(rec->bytes + rec->gathered, *wire, static_cast<size_t>(n));
            rec->gathered += n;
            *wire += n;
            s->bytes_left -= n;
        }
        if (s->bytes_left <= 0)
            break;
        if (rec->gathered < rec->capacity)
            return CS_STEP_WIRE_USED_UP;
        // Full, with more to come: at most twice what has come.
        const int64_t capacity = std::min(rec->capacity * 2, rec->gathered + s->bytes_left);
        auto *grown = static_cast<old_record *>(s->env->allocate(static_cast<uint64_t>(capacity + kOldRecordExtra)));
        if (!grown)
            return cook_fail(s, CS_FLAG_MEMORY);
        std::memcpy(grown, rec, static_cast<size_t>(rec->gathered) + offsetof(old_record, bytes));
        grown->capacity = capacity;
        s->env->release(rec);
        s->pending.record = rec = grown;
    }
    s->bytes_left = 0;
    rec->bytes[rec->gathered] = 0;
    QXOldStringFirstPosFun(rec->bytes, &rec->pos);
    s->chars_left = old_chars_from(rec->pos);
    const cs_step_fn deliver = choose_caller(s, QX_TE_OLDSTRING);
    if (!deliver)
        return cook_fail(s, CS_FLAG_NONE);
    return enter_converter(s, caller, caller_end, wire, wire_end, deliver);
}

// The gathered old string: straight from the iterator into escaped text,
// bytes, UCS-2 and UTF-32; staged first for UTF-8 and UTF-16.
QX_CONVERTER(cook_oldstring_into_ascii, deliver_direct)
QX_CONVERTER(cook_oldstring_into_bytes, deliver_direct)
QX_CONVERTER(cook_oldstring_into_ucs2, deliver_direct)
QX_CONVERTER(cook_oldstring_into_utf32, deliver_direct)
QX_CONVERTER(cook_oldstring_into_utf8, cook_old_staged, utf_caller::utf8)
QX_CONVERTER(cook_oldstring_into_utf16, cook_old_staged, utf_caller::utf16)

} // extern "C"
