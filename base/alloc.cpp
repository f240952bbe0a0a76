/*
 * Wraps the C heap functions and keeps a list of live blocks per tracker, while the caller does
 * the actual allocating. The caller allocates the size _alloc_preflight answers and passes the
 * block to _alloc_postflight, whose result goes to the user; on release, _free_preflight turns
 * that pointer back into the address to free. alloc_init must run first, because insertion follows
 * the tracker's own links. Nothing here locks, so threads sharing a tracker must serialise their
 * calls.
 */
#include "base/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

void *qxstd_clib_allocator(uint64_t size) { return std::malloc(size); }
void qxstd_clib_deallocator(void *memory) { std::free(memory); }
void *qxstd_clib_reallocator(void *memory, uint64_t size) { return std::realloc(memory, size); }

void *qxallocator(uint64_t size) { return std::malloc(size); }
void qxdeallocator(void *memory) { std::free(memory); }

static constexpr uint64_t kHeaderSize = 40;
static constexpr uint64_t kGuardSize = 2;

static qxalloc_header *as_node(qxalloc_tracker *tracker)
{
    static_assert(sizeof(qxalloc_tracker) == sizeof(qxalloc_header));
    static_assert(offsetof(qxalloc_tracker, first) == offsetof(qxalloc_header, next));
    static_assert(offsetof(qxalloc_tracker, last) == offsetof(qxalloc_header, previous));
    return reinterpret_cast<qxalloc_header *>(tracker);
}

void alloc_init(qxalloc_tracker *tracker, qxalloc_report_fn report)
{
    tracker->next_serial = 0;
    tracker->first = as_node(tracker);
    tracker->last = as_node(tracker);
    tracker->live_count = 0;
    tracker->report = report;
}

uint64_t _alloc_preflight(qxalloc_tracker *, uint64_t size) { return size + kHeaderSize + kGuardSize; }

// total_size must be the _alloc_preflight result, not the user's size: for 10 user bytes it is 52,
// putting the user at offsets 40 to 49 and the guards at 50 and 51.
void *_alloc_postflight(qxalloc_tracker *tracker, void *block, uint64_t total_size, uint64_t tag)
{
    if (!block)
        return nullptr;
    auto *header = static_cast<qxalloc_header *>(block);
    qxalloc_header *head = as_node(tracker);
    header->serial = tracker->next_serial++;
    header->total_size = total_size;
    header->tag = tag;
    header->next = head->next;
    header->previous = head;
    // Must precede the next line: head->next still names the former newest block, or the tracker
    // itself when the list is empty.
    head->next->previous = header;
    head->next = header;
    tracker->live_count++;
    auto *bytes = static_cast<unsigned char *>(block);
    bytes[total_size - 2] = '<';
    bytes[total_size - 1] = '>';
    return bytes + kHeaderSize;
}

// Needs a pointer from _alloc_postflight that is still linked; the neighbours are reached through
// its header, without a search.
void *_free_preflight(qxalloc_tracker *tracker, void *user_address)
{
    auto *header = reinterpret_cast<qxalloc_header *>(static_cast<unsigned char *>(user_address) - kHeaderSize);
    header->previous->next = header->next;
    header->next->previous = header->previous;
    tracker->live_count--;
    return header;
}

uint64_t alloc_check(qxalloc_tracker *tracker, uint64_t tag)
{
    uint64_t count = 0;
    qxalloc_header *head = as_node(tracker);
    for (qxalloc_header *h = head->next; h && h != head; h = h->next)
        if (h->tag == tag)
            count++;
    return count;
}

void alloc_deinit(qxalloc_tracker *tracker)
{
    if (!tracker->report)
        return;
    int64_t scratch = 0;
    // A zero answer to phase 0 skips the walk; scratch carries the callback's running value
    // through all phases.
    if (tracker->report(0, &scratch, nullptr) == 0)
        return;
    qxalloc_header *head = as_node(tracker);
    // The callback must not free h, whose next link is read afterwards.
    for (qxalloc_header *h = head->next; h && h != head; h = h->next)
        tracker->report(1, &scratch, h);
    tracker->report(2, &scratch, nullptr);
}

/* Writes "VeloTrix assertion failed: <file>, line <line>\n\t<expression>\n"
 * to standard error; answers the character count written. */
int __velotrix__assert(const char *expression, const char *file, const char *line)
{
    return std::fprintf(stderr, "VeloTrix assertion failed: %s, line %s\n\t%s\n", file, line, expression);
}

void qxmemcpy_does_nothing(void) {}

} // extern "C"
