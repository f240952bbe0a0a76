// The factory of conversion states: create, reset, copy, assign, destroy,
// and freeing the module record.
#include "text/coder.h"

#include "link/bytes/queue.h"
#include "text/coder_internal.h"
#include "text/utfcounter.h"

#include <cstddef>
#include <cstring>

namespace {

using namespace qxcoder;

// A new counter with the same counts and saved character whose queue holds
// the same unread bytes; the source's queue is read through a fork, so
// nothing of it is consumed. Between tokens (state below 32) the counter
// is the stream's emptied one, which no resume point owns: the copy makes
// its own when it needs one.
bool copy_counter(cs_state *target, const cs_state *source)
{
    target->counter = nullptr;
    const qxutfcounter *from = source->counter;
    if (!from || source->state < 32)
        return true;
    qxutfcounter *to = qxutfcounter_new(from->allocate, from->release);
    if (!to)
        return false;
    std::memcpy(to->counters, from->counters, sizeof to->counters);
    to->saved = from->saved;
    int error = 0;
    qxqueue *fork = qxqueue_newfork(from->queue, nullptr, &error);
    bool ok = fork != nullptr;
    unsigned char buffer[1024];
    while (ok) {
        const int64_t n = qxqueue_getn(fork, buffer, sizeof buffer);
        if (n <= 0)
            break;
        ok = qxqueue_putn(to->queue, buffer, n) == n;
    }
    qxqueue_destroy(fork);
    if (!ok) {
        qxutfcounter_destroy(to);
        return false;
    }
    target->counter = to;
    return true;
}

const unsigned char *rebase(const unsigned char *p, const unsigned char *from, unsigned char *to)
{
    return p ? to + (p - from) : nullptr;
}

bool copy_state(cs_state *target, const cs_state *source);

// Duplicates what pending holds; the target's pending fields are the raw
// copies of the source's on entry and are replaced.
bool copy_pending(cs_state *target, const cs_state *source)
{
    char_env *env = source->env;
    target->pending.record = nullptr;
    target->tail = nullptr;
    target->pending_kind = CS_PENDING_NONE;
    if (!source->pending.record || !env)
        return true;
    switch (source->pending_kind) {
    case CS_PENDING_BLOCKS:
        if (!clone_blocks(env, &target->pending.blocks, &target->tail, source->pending.blocks))
            return false;
        break;
    case CS_PENDING_OLD_RECORD: {
        const auto *from = static_cast<const old_record *>(source->pending.record);
        const uint64_t size = static_cast<uint64_t>(from->capacity) + kOldRecordExtra;
        auto *to = static_cast<old_record *>(env->allocate(size));
        if (!to)
            return false;
        std::memcpy(to, from, size);
        to->pos.cursor = rebase(from->pos.cursor, from->bytes, to->bytes);
        to->pos.start = rebase(from->pos.start, from->bytes, to->bytes);
        target->pending.record = to;
        break;
    }
    case CS_PENDING_TEXT_RECORD: {
        const auto *from = static_cast<const text_record *>(source->pending.record);
        const uint64_t size = static_cast<uint64_t>(source->aux);
        auto *to = static_cast<text_record *>(env->allocate(size));
        if (!to)
            return false;
        std::memcpy(to, from, size);
        to->cursor = const_cast<unsigned char *>(rebase(from->cursor, from->text, to->text));
        if (!copy_state(&to->nested, &from->nested)) {
            env->release(to);
            return false;
        }
        target->pending.record = to;
        break;
    }
    default:
        return true;
    }
    target->pending_kind = source->pending_kind;
    return true;
}

// Operation 2 on a target that already holds a raw copy of the source.
bool copy_state(cs_state *target, const cs_state *source)
{
    target->step = source->step;
    target->env = source->env;
    // The raw copy's pointers are the source's: the target owns nothing yet.
    target->counter = nullptr;
    target->pending.record = nullptr;
    target->tail = nullptr;
    target->pending_kind = CS_PENDING_NONE;
    if (!copy_counter(target, source))
        return false;
    if (!copy_pending(target, source)) {
        qxutfcounter_destroy(target->counter);
        target->counter = nullptr;
        return false;
    }
    return true;
}

} // namespace

extern "C" int64_t cs__factory(struct char_env *env, int64_t operation, void *target_state,
                               void *source_state, const uint64_t *set)
{
    auto *target = static_cast<cs_state *>(target_state);
    auto *source = static_cast<cs_state *>(source_state);
    switch (operation) {
    case 0: // create
        if (!target)
            return -1;
        std::memset(reinterpret_cast<char *>(target) + offsetof(cs_state, step), 0,
                    sizeof(cs_state) - offsetof(cs_state, step));
        target->env = env;
        if (set) {
            target->mask = static_cast<uint8_t>(1u | (set[0] & 0xFEu));
            target->step = put_start;
        } else {
            target->mask = 0;
            target->step = get_start;
        }
        return 0;
    case 1: // reset
        if (!target)
            return -1;
        release_owned(target);
        target->error_flag = CS_FLAG_NONE;
        target->step = is_put_state(target) ? put_start : get_start;
        return 0;
    case 2: // copy
        if (!target || !source)
            return -1;
        if (target == source)
            return 0;
        if (!copy_state(target, source)) {
            target->error_flag = CS_FLAG_MEMORY;
            return -1;
        }
        return 0;
    case 3: // assign
        if (!target || !source)
            return -1;
        if (target == source)
            return 0;
        // A target that already holds a raw copy must not free the source's.
        if (target->counter == source->counter)
            target->counter = nullptr;
        if (target->pending.record == source->pending.record) {
            target->pending.record = nullptr;
            target->pending_kind = CS_PENDING_NONE;
        }
        release_owned(target);
        std::memcpy(target, source, sizeof(cs_state));
        if (!copy_state(target, source)) {
            target->error_flag = CS_FLAG_MEMORY;
            return -1;
        }
        return 0;
    case 4: // destroy
        if (!target)
            return -1;
        release_owned(target);
        target->step = bang;
        return 0;
    case -1: // free the module
        if (!env)
            return -1;
        env->release(env);
        return 0;
    default:
        return -1;
    }
}
