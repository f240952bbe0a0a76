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
    counter->queue = nullptr;
    qxqueue_memstruct *memstruct = qxqueue_new_memstruct(allocate, release);
    if (memstruct) {
        counter->queue = qxqueue_new(memstruct, nullptr, 0, nullptr, nullptr);
        qxqueue_destroy_memstruct(memstruct);
    }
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
    qxqueue_destroy(counter->queue);
    counter->release(counter);
}

} // extern "C"
