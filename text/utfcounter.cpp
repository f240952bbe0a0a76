// The staging counter's record and its queue, made and destroyed together.
#include "text/utfcounter.h"

#include "link/bytes/queue.h"

extern "C" {

qxutfcounter *qxutfcounter_new(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *counter = static_cast<qxutfcounter *>(allocate(sizeof(qxutfcounter)));
    if (!counter)
        return nullptr;
    counter->allocate = allocate;
    counter->release = release;
    for (int64_t &c : counter->counters)
        c = 0;
    counter->queue = qxqueue_new_with_allocators(allocate, release, nullptr, 0, nullptr, nullptr);
    // The record already exists when the queue cannot be made, so it is given back before NULL is
    // returned.
    if (!counter->queue) {
        release(counter);
        return nullptr;
    }
    return counter;
}

void qxutfcounter_destroy(qxutfcounter *counter)
{
    if (!counter)
        return;
    // The queue goes first: its pointer is kept in the record, which the next line frees through
    // the release function stored in that same record.
    qxqueue_destroy(counter->queue);
    counter->release(counter);
}

} // extern "C"
