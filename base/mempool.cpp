/*
 * Hands out fixed-size blocks through an array of pointers to slots, each slot owning one block
 * and its in-use flag. make_slots builds a range of slots for both creation and growth, and
 * release_slots undoes such a range on failure or at the end. Taking and returning a block only
 * flips the flag, so init runs when a block is made and not when it is reused. No lock is taken,
 * so threads sharing a pool must serialise their calls.
 */
#include "base/mempool.h"

#include <cstring>

namespace {

// Releases the slots from..to-1 of an array, running fini on their blocks.
void release_slots(qxmempool *pool, qxmempool_slot **slots, uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i < to; ++i) {
        if (pool->fini)
            pool->fini(slots[i]->block);
        // The block goes before its slot, since the slot holds the only pointer used to reach it.
        pool->release(slots[i]->block);
        pool->release(slots[i]);
    }
}

// Makes the free slots from..to-1 of an array with their blocks. On a
// failure every slot made here is released again and the answer is false.
bool make_slots(qxmempool *pool, qxmempool_slot **slots, uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i < to; ++i) {
        auto *slot = static_cast<qxmempool_slot *>(pool->allocate(sizeof(qxmempool_slot)));
        void *block = slot ? pool->allocate(pool->block_size) : nullptr;
        // A block whose init fails is released below without fini; fini runs only on blocks that
        // were fully set up.
        bool ok = block && (!pool->init || pool->init(block) == 1);
        if (!ok) {
            if (block)
                pool->release(block);
            if (slot)
                pool->release(slot);
            // Undoes only this call's work: when building 4 to 7 fails at 6, slots 4 and 5 are
            // released and the entries below 4 are not touched.
            release_slots(pool, slots, from, i);
            return false;
        }
        slot->block = block;
        slot->index = i;
        slot->in_use = 0;
        slots[i] = slot;
    }
    return true;
}

qxmempool_slot **allocate_array(qxmempool *pool, uint64_t count)
{
    if (count > UINT64_MAX / sizeof(qxmempool_slot *))
        return nullptr;
    auto **slots = static_cast<qxmempool_slot **>(pool->allocate(count * sizeof(qxmempool_slot *)));
    if (slots)
        std::memset(slots, 0, count * sizeof(qxmempool_slot *));
    return slots;
}

} // namespace

extern "C" {

qxmempool *qxmempool_create(qxallocate_fn allocate, qxrelease_fn release, uint64_t block_size, uint64_t count,
                            qxmempool_init_fn init, qxmempool_release_check_fn release_check,
                            qxmempool_fini_fn fini)
{
    // A pool of no blocks could never grow: doubling 0 stays 0.
    if (!allocate || !release || count == 0)
        return nullptr;
    auto *pool = static_cast<qxmempool *>(allocate(sizeof(qxmempool)));
    if (!pool)
        return nullptr;
    std::memset(pool, 0, sizeof *pool);
    pool->allocate = allocate;
    pool->release = release;
    pool->block_size = block_size;
    pool->init = init;
    pool->release_check = release_check;
    pool->fini = fini;
    pool->slots = allocate_array(pool, count);
    if (!pool->slots) {
        release(pool);
        return nullptr;
    }
    // Relies on the allocator pair, block size and callbacks being stored in the pool already.
    if (!make_slots(pool, pool->slots, 0, count)) {
        release(pool->slots);
        release(pool);
        return nullptr;
    }
    pool->slot_count = count;
    return pool;
}

void qxmempool_destroy(qxmempool *pool)
{
    if (!pool)
        return;
    // The in-use flags are not consulted, so blocks still handed out become invalid here too.
    release_slots(pool, pool->slots, 0, pool->slot_count);
    pool->release(pool->slots);
    pool->release(pool);
}

void *qxmempool_get_free(qxmempool *pool, uint64_t *index)
{
    if (!pool || !index)
        return nullptr;
    const uint64_t n = pool->slot_count;
    // The scan starts at 0 each time, so the lowest free index is reused first and the cost grows
    // with the slot count.
    for (uint64_t i = 0; i < n; ++i) {
        qxmempool_slot *slot = pool->slots[i];
        if (!slot->in_use) {
            slot->in_use = 1;
            *index = i;
            return slot->block;
        }
    }
    if (n > UINT64_MAX / 2)
        return nullptr;
    qxmempool_slot **grown = allocate_array(pool, 2 * n);
    if (!grown)
        return nullptr;
    // New slots are built in the new array while the old one stays in place, so a failure leaves
    // the pool as it was. With 4 slots, indexes 4 to 7 are made here.
    if (!make_slots(pool, grown, n, 2 * n)) {
        pool->release(grown);
        return nullptr;
    }
    // Only slot pointers are copied, which is why blocks keep their addresses and indexes. In the
    // example the caller then receives index 4.
    std::memcpy(grown, pool->slots, n * sizeof(qxmempool_slot *));
    pool->release(pool->slots);
    pool->slots = grown;
    pool->slot_count = 2 * n;
    grown[n]->in_use = 1;
    *index = n;
    return grown[n]->block;
}

void *qxmempool_get(qxmempool *pool, uint64_t index)
{
    if (!pool || index >= pool->slot_count)
        return nullptr;
    return pool->slots[index]->block;
}

int qxmempool_free(qxmempool *pool, uint64_t index)
{
    if (!pool || index >= pool->slot_count)
        return 0;
    qxmempool_slot *slot = pool->slots[index];
    // A refusal leaves the slot in use. The check runs even when the slot is already free.
    if (pool->release_check && pool->release_check(slot->block, index) != 1)
        return 0;
    slot->in_use = 0;
    return 1;
}

} // extern "C"
