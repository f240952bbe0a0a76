// The message-handler table and its signal handler.
#include "devices/message_handlers.h"

#include "devices/handler_table.h"
#include "link/session/yield.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>

extern "C" {
void *(*unix_alloc)(size_t size) = std::malloc;
void (*unix_dealloc)(void *memory) = std::free;
}

namespace {

using velotrix::devices::signal_safe_list;
using table_type = signal_safe_list<unix_msghandler_record>;

constinit table_type table;

void release_record(unix_msghandler_record *record) { unix_dealloc(record); }

// Records polled together by the signal handler; a longer table is polled in
// turns. Kept small: the handler may run on a small alternate signal stack.
constexpr int kPollBatch = 32;
constexpr int kPollTries = 10;

// Poll revents that a descriptor set would have reported: readable (data,
// end of file, hang-up, error) for descriptor A, exceptional (urgent data)
// for descriptor B.
constexpr short kReadableEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kExceptionalEvents = POLLPRI;

void deliver(const unix_msghandler_record *record)
{
    if (!record->reader)
        return;
    int64_t code = 0, argument = 0;
    if (record->reader(record->key, &code, &argument) && record->handler)
        QXCallMessageHandler(record->handler, record->cookie, static_cast<int32_t>(code),
                             static_cast<int32_t>(argument));
}

// Polls one batch without waiting and delivers the ready records in list
// order. When the poll fails, every record of the batch is offered, as a
// failed poll over descriptor sets would leave them all set; each reader
// checks its own descriptor.
void serve_batch(unix_msghandler_record *const *records, pollfd *entries, int count)
{
    int r = -1;
    for (int tries = 0; tries < kPollTries; ++tries) {
        r = poll(entries, static_cast<nfds_t>(count), 0);
        if (r >= 0 || errno != EINTR)
            break;
    }
    if (r == 0)
        return;
    bool offer_all = r < 0;
    for (int i = 0; i < count && !offer_all; ++i)
        if (entries[i].revents & POLLNVAL)
            offer_all = true; // a closed descriptor fails a set-based poll as a whole
    for (int i = 0; i < count; ++i) {
        short wanted = records[i]->descriptor_a >= 0 ? kReadableEvents : kExceptionalEvents;
        if (offer_all || (entries[i].revents & wanted))
            deliver(records[i]);
    }
}

} // namespace

extern "C" {

int unix_setmsghandler(void *key, unix_message_reader reader, message_handler handler, void *cookie,
                       int descriptor_a, int descriptor_b)
{
    if (!handler) {
        unix_rmvmsghandler(key);
        return 1;
    }
    auto *record = static_cast<unix_msghandler_record *>(unix_alloc(sizeof(unix_msghandler_record)));
    if (!record)
        return 0;
    *record = unix_msghandler_record{nullptr, key, reader, handler, cookie, descriptor_a, descriptor_b, nullptr};
    try {
        table_type::writer w(table, release_record);
        if (unix_msghandler_record *old = w.find([key](const unix_msghandler_record &r) { return r.key == key; }))
            w.replace(old, record);
        else
            w.push_front(record);
    } catch (...) { // the writers' lock failed; the table is unchanged
        unix_dealloc(record);
        return 0;
    }
    return 1;
}

int unix_getmsghandler(void *key, message_handler *handler, void **cookie)
try {
    table_type::writer w(table, release_record);
    const unix_msghandler_record *record = w.find([key](const unix_msghandler_record &r) { return r.key == key; });
    if (!record)
        return 0;
    if (handler)
        *handler = record->handler;
    if (cookie)
        *cookie = record->cookie;
    return 1;
} catch (...) {
    return 0;
}

int unix_rmvmsghandler(void *key)
try {
    table_type::writer w(table, release_record);
    unix_msghandler_record *record = w.find([key](const unix_msghandler_record &r) { return r.key == key; });
    if (!record)
        return 0;
    w.remove(record);
    return 1;
} catch (...) {
    return 0;
}

void unix_signal_handler(int)
{
    int saved_errno = errno;
    {
        table_type::walk walk(table);
        unix_msghandler_record *batch[kPollBatch];
        pollfd entries[kPollBatch];
        unix_msghandler_record *record = walk.first();
        while (record) {
            int count = 0;
            for (; record && count < kPollBatch; record = table_type::walk::next(record)) {
                if (record->descriptor_a >= 0)
                    entries[count] = pollfd{record->descriptor_a, POLLIN, 0};
                else if (record->descriptor_b >= 0)
                    entries[count] = pollfd{record->descriptor_b, POLLPRI, 0};
                else
                    continue;
                batch[count++] = record;
            }
            if (count > 0)
                serve_batch(batch, entries, count);
        }
    }
    errno = saved_errno;
}

} // extern "C"
