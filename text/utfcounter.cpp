#include "text/utfcounter.h"

#include "link/bytes/queue.h"

namespace {

// The counter's block data: a spare block when it has one, else new memory.
int64_t spare_block_alloc(qxqueue *queue, uint8_t **data, void **context)
{
    auto *counter = static_cast<qxutfcounter *>(queue->user_value);
    *context = counter;
    if (counter->spare) {
        *data = static_cast<uint8_t *>(counter->spare);
        counter->spare = *static_cast<void **>(counter->spare);
        --counter->spare_count;
    } else {
        *data = static_cast<uint8_t *>(counter->allocate(static_cast<uint64_t>(queue->block_size)));
    }
    return *data ? queue->block_size : -2;
}

// A finished block's data goes back among the spares while there is room.
void spare_block_free(qxqueue_block *, uint8_t *data, void *context)
{
    auto *counter = static_cast<qxutfcounter *>(context);
    if (!data)
        return;
    if (counter->spare_count < QXUTFCOUNTER_SPARE_BLOCKS) {
        *reinterpret_cast<void **>(data) = counter->spare;
        counter->spare = data;
        ++counter->spare_count;
    } else {
        counter->release(data);
    }
}

} // namespace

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
    counter->spare = nullptr;
    counter->spare_count = 0;
    qxqueue_memstruct *memstruct = qxqueue_new_memstruct(allocate, release);
    if (memstruct) {
        const qxqueue_block_ops ops{spare_block_alloc, spare_block_free, nullptr, counter};
        counter->queue = qxqueue_new(memstruct, &ops, 0, nullptr, nullptr);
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
    while (counter->spare) {
        void *next = *static_cast<void **>(counter->spare);
        counter->release(counter->spare);
        counter->spare = next;
    }
    counter->release(counter);
}

} // extern "C"
