// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// The array meter (the odometer of an array in transit), the small bump
// area of the temporary heads reader, and the size and product helpers of
// the array calls.
#include "link/values/array_engine.h"

#include "link/values/machine_numbers.h"

#include <cstdint>

namespace {

// Levels the meter drives: up to and including the first zero dimension,
// since nothing below an empty level ever begins.
int64_t meter_depth(const array_state *state)
{
    const int64_t depth = state->depth;
    for (int64_t i = 0; i < depth; ++i) {
        if (state->dims[i] == 0)
            return i + 1;
    }
    return depth;
}

} // namespace

extern "C" {

// ---- Small bump area ------------------------------------------------------------

void mk__init(mk_area *area, void *buffer, uint64_t size)
{
    if (!area)
        return;
    area->next = static_cast<uint8_t *>(buffer);
    area->end = area->next ? area->next + size : nullptr;
}

void *mk__push(mk_area *area, uint64_t size, uint64_t alignment)
{
    if (!area || !area->next)
        return nullptr;
    if (alignment == 0)
        alignment = 1;
    const auto at = reinterpret_cast<uintptr_t>(area->next);
    const uintptr_t aligned = (at + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
    const auto end = reinterpret_cast<uintptr_t>(area->end);
    if (aligned < at || aligned > end || size > end - aligned)
        return nullptr;
    area->next = reinterpret_cast<uint8_t *>(aligned + size);
    return reinterpret_cast<void *>(aligned);
}

void mk__pop(mk_area *area, void *address)
{
    if (area && address)
        area->next = static_cast<uint8_t *>(address);
}

void *little_alloc(void *area, uint64_t size) { return mk__push(static_cast<mk_area *>(area), size, 8); }

void little_dealloc(void *, void *) {}

// ---- Helpers ----------------------------------------------------------------------

int64_t array_leaf_size(numeric_dispatch_fn dispatch, int64_t code)
{
    if (code < 0x80 || code > 0xFF)
        return 0;
    if (code >= 0xC0 && code <= 0xDF) {
        if (!dispatch)
            return 0;
        int64_t n = 1;
        const int64_t size = dispatch(static_cast<uint64_t>(code), nullptr, nullptr, &n);
        return size > 0 && size <= 16 ? size : 0;
    }
    return machine_number_wire_size(code);
}

int array_multiply(int64_t a, int64_t b, int64_t *product)
{
    int64_t ignored = 0;
    if (!product)
        product = &ignored;
    if (a < 0 || b < 0)
        return 0;
    int64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p))
        return 0;
    *product = p;
    return 1;
}

// ---- The meter ------------------------------------------------------------------

void am__construct(array_state *state, array_level_fn level_function)
{
    if (!state)
        return;
    int64_t leaves = 1;
    bool zero = false;
    for (int64_t i = 0; i < state->depth; ++i) {
        const int64_t d = state->dims[i];
        if (zero) {
            state->odometer[i] = 0;
            continue;
        }
        state->odometer[i] = d;
        if (d == 0)
            zero = true;
        if (!array_multiply(leaves, d, &leaves))
            leaves = INT64_MAX; // refused before, where dimensions come in
    }
    state->leaves_left = zero ? 0 : leaves;
    state->level_function = level_function;
    state->magic = QXARRAY_STATE_MAGIC;
}

int am_carry(array_state *state, int64_t k)
{
    int64_t *odometer = state->odometer;
    // The highest level whose counter does not roll over.
    int64_t j = k;
    while (j > 0) {
        if (odometer[j - 1] > 0)
            odometer[j - 1]--;
        if (odometer[j - 1] > 0)
            break;
        --j;
    }
    if (j == 0)
        return 0; // the outermost level is done: the end
    // Levels j..k begin a new sub-array, outer level first.
    for (int64_t level = j; level <= k; ++level) {
        odometer[level] = state->dims[level];
        if (state->level_function && !state->level_function(state, level, 1, odometer))
            return 0;
    }
    return 1;
}

int64_t am__movedata(array_state *state, void *position, int64_t n, array_leaf_fn leaf_function)
{
    if (!state || n < 0)
        return n < 0 ? 0 : n;
    const int64_t depth = meter_depth(state);
    int64_t single = state->leaves_left > 0 ? 1 : 0; // the counter of a rank-0 array
    int64_t *q = depth > 0 ? &state->odometer[depth - 1] : &single;
    const int64_t last = depth > 0 ? depth - 1 : 0;
    int64_t moved = 0;
    for (;;) {
        if (*q <= 0) {
            if (depth == 0 || !am_carry(state, last))
                break;
            continue;
        }
        if (n == 0 || state->leaves_left - moved <= 0)
            break;
        void *next = leaf_function(state, position);
        if (!next)
            break;
        position = next;
        --*q;
        --n;
        ++moved;
    }
    state->leaves_left -= moved;
    return n;
}

void am__spindown(array_state *state, int64_t n)
{
    if (!state || n <= 0)
        return;
    if (n > state->leaves_left)
        n = state->leaves_left;
    const int64_t depth = meter_depth(state);
    int64_t total = 1;
    for (int64_t i = 0; i < depth; ++i)
        array_multiply(total, state->dims[i], &total);
    state->leaves_left -= n;
    if (depth == 0)
        return;
    // The counters are set from the position reached, so that a spin from
    // inside a sub-array borrows like the carries of am__movedata do.
    int64_t position = total - state->leaves_left;
    if (state->leaves_left == 0) {
        for (int64_t i = 0; i < depth; ++i)
            state->odometer[i] = 0;
        return;
    }
    int64_t stride = total;
    for (int64_t i = 0; i < depth; ++i) {
        const int64_t d = state->dims[i];
        stride = d > 0 ? stride / d : 0;
        const int64_t index = stride > 0 ? position / stride : 0;
        state->odometer[i] = d - index;
        position -= index * stride;
    }
}

} // extern "C"
