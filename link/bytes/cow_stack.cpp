// Link core, byte transport (queues, the queue stack, the link stream).
//
// Copy-on-write stack: frames shared between copies and reference-counted,
// layers pushed over a frozen parent. See cow_stack.h.
#include "link/bytes/cow_stack.h"

#include "link/velotrix.h"

#include <cstddef>
#include <cstring>

namespace {

// ---- Frames -----------------------------------------------------------------

dk_frame *new_frame(const dk_kit *kit)
{
    auto *f = static_cast<dk_frame *>(kit->frame_allocate(kit->context, sizeof(dk_frame)));
    if (f)
        std::memset(f, 0, sizeof *f);
    return f;
}

void free_frame(const dk_kit *kit, dk_frame *f) { kit->frame_release(kit->context, f); }

int call(dk_payload *p, int operation, dk_stack *source)
{
    return p->callback ? p->callback(operation, p, source) : 0;
}

// Destroying a payload: popped, and destroyed when the callback leaves the
// resources to the stack.
void destroy_payload(dk_payload *p)
{
    if (p->callback && p->callback(DK_OP_POPPED, p, nullptr) != 0)
        p->callback(DK_OP_DESTROY, p, nullptr);
}

void free_spares(const dk_kit *kit, dk_frame *chain)
{
    while (chain) {
        dk_frame *next = chain->next;
        if (chain->payload.callback)
            chain->payload.callback(DK_OP_DESTROY, &chain->payload, nullptr);
        free_frame(kit, chain);
        chain = next;
    }
}

// Drops one reference on a pushed list; frames nobody references any more
// are destroyed, and with them their reference on the frame below.
void drop_list(const dk_kit *kit, dk_frame *f)
{
    while (f) {
        if (--f->refcount > 0)
            return;
        dk_frame *next = f->next;
        destroy_payload(&f->payload);
        free_frame(kit, f);
        f = next;
    }
}

// The former top T leaves the stack; N is the new top (whose spare chain is
// not yet set).
void retire_top(dk_stack *s, dk_frame *t, dk_frame *n)
{
    dk_frame *spares = t->next;
    int answer = t->payload.callback ? t->payload.callback(DK_OP_POPPED, &t->payload, nullptr) : 1;
    if (answer == 0) {
        n->next = spares;
        free_frame(s->kit, t);
    } else if (!s->push_prepared) {
        t->next = spares; // kept, with its payload, as the first spare
        n->next = t;
    } else {
        n->next = spares; // the prepared frame stays first
        if (t->payload.callback)
            t->payload.callback(DK_OP_DESTROY, &t->payload, nullptr);
        free_frame(s->kit, t);
    }
}

void append_spares(dk_frame *top, dk_frame *spares)
{
    if (!spares)
        return;
    dk_frame *rest = top->next;
    top->next = spares;
    if (rest) {
        dk_frame *end = spares;
        while (end->next)
            end = end->next;
        end->next = rest;
    }
}
} // namespace

extern "C" {

dk_kit *dk__begin(const dk_kit *kit_template)
{
    if (!kit_template || !kit_template->frame_allocate || !kit_template->frame_release)
        return nullptr;
    auto *kit = static_cast<dk_kit *>(kit_template->frame_allocate(kit_template->context, sizeof(dk_kit)));
    if (!kit)
        return nullptr;
    *kit = *kit_template;
    return kit;
}

void dk__end(dk_kit *kit)
{
    if (kit)
        kit->frame_release(kit->context, kit);
}

dk_alloc_fn dk__context(const dk_kit *kit) { return kit ? kit->layer_allocate : nullptr; }

dk_kit *dk__mempool(const dk_kit *kit, dk_kit *record)
{
    if (!kit || !record)
        return nullptr;
    *record = *kit;
    return record;
}

dk_payload *dk__construct(dk_kit *kit, dk_stack *memory)
{
    if (!memory)
        return nullptr;
    std::memset(memory, 0, sizeof *memory);
    memory->kit = kit;
    dk_frame *top = kit ? new_frame(kit) : nullptr;
    if (!top) {
        memory->error = QXERR_NO_MEMORY;
        return nullptr;
    }
    memory->top = top;
    memory->magic = DK_STACK_MAGIC;
    return &top->payload;
}

dk_payload *dk__copy_construct(dk_stack *memory, dk_stack *source)
{
    if (!memory || !source || !source->top)
        return nullptr;
    std::memset(memory, 0, sizeof *memory);
    memory->kit = source->kit;
    dk_frame *top = new_frame(source->kit);
    if (!top) {
        memory->error = QXERR_NO_MEMORY;
        return nullptr;
    }
    top->payload = source->top->payload;
    int rc = call(&top->payload, DK_OP_COPY, source);
    if (rc != 0) {
        free_frame(source->kit, top);
        memory->error = rc;
        return nullptr;
    }
    memory->top = top;
    memory->pushed = source->pushed;
    if (memory->pushed)
        memory->pushed->refcount++;
    memory->parent = source->parent;
    if (memory->parent)
        memory->parent->share_count++;
    memory->magic = DK_STACK_MAGIC;
    return &top->payload;
}

dk_payload *dk__assign(dk_stack *stack, dk_stack *source)
{
    if (!stack || !source)
        return nullptr;
    if (stack == source)
        return &stack->top->payload;
    if (stack->share_count > 0) {
        // Others hold this record as a layer: it cannot be replaced.
        stack->error = QXERR_INTERNAL;
        return nullptr;
    }
    // The copy is made first, so a failed copy leaves the stack as it was.
    dk_stack copy;
    if (!dk__copy_construct(&copy, source)) {
        stack->error = copy.error;
        return nullptr;
    }
    dk__deconstruct(stack, nullptr);
    *stack = copy;
    return &stack->top->payload;
}

void dk__deconstruct(dk_stack *stack, dk_payload *bottom)
{
    if (!stack || !stack->top)
        return;
    const dk_kit *kit = stack->kit;
    if (stack->share_count >= 2) {
        stack->share_count--;
        free_spares(kit, stack->top->next);
        stack->top->next = nullptr;
        stack->push_prepared = 0;
        if (bottom)
            std::memset(bottom, 0, sizeof *bottom);
        return;
    }
    bool failed = false;
    while (stack->pushed || stack->parent) {
        if (!dk__pop(stack)) {
            failed = true;
            break;
        }
    }
    dk_frame *top = stack->top;
    free_spares(kit, top->next);
    top->next = nullptr;
    if (!failed) {
        if (bottom)
            *bottom = top->payload;
        else
            destroy_payload(&top->payload);
    } else {
        destroy_payload(&top->payload);
        if (bottom)
            std::memset(bottom, 0, sizeof *bottom);
        drop_list(kit, stack->pushed);
        stack->pushed = nullptr;
        if (stack->parent) {
            dk_stack *parent = stack->parent;
            stack->parent = nullptr;
            dk__deconstruct(parent, nullptr);
        }
    }
    free_frame(kit, top);
    stack->top = nullptr;
    stack->push_prepared = 0;
    bool release_record = stack->share_count == 1;
    stack->magic = 0;
    if (release_record)
        kit->layer_release(kit->context, stack);
}

dk_payload *dk__push_preflight(dk_stack *stack)
{
    if (!stack || !stack->top)
        return nullptr;
    dk_frame *top = stack->top;
    if (!top->next) {
        dk_frame *f = new_frame(stack->kit);
        if (!f) {
            stack->error = QXERR_NO_MEMORY;
            return nullptr;
        }
        top->next = f;
    }
    stack->push_prepared = 1;
    return &top->next->payload;
}

dk_payload *dk__push(dk_stack *stack)
{
    if (!stack || !stack->top)
        return nullptr;
    if (!stack->push_prepared || !stack->top->next) {
        stack->error = QXERR_INTERNAL;
        return nullptr;
    }
    dk_frame *old_top = stack->top;
    dk_frame *prepared = old_top->next;
    old_top->next = stack->pushed; // the list's reference moves to old_top
    old_top->refcount = 1;
    stack->pushed = old_top;
    stack->top = prepared;         // keeps the rest of the spares
    stack->push_prepared = 0;
    return &prepared->payload;
}

dk_payload *dk__pushstack(dk_stack *stack, dk_stack **layer)
{
    if (!stack || !stack->top)
        return nullptr;
    const dk_kit *kit = stack->kit;
    auto *frozen = static_cast<dk_stack *>(kit->layer_allocate(kit->context, sizeof(dk_stack)));
    if (!frozen) {
        stack->error = QXERR_NO_MEMORY;
        return nullptr;
    }
    // The child's top: the prepared frame; without one a new zeroed frame,
    // so that a spare kept for reuse is never read as a level.
    dk_frame *spares = stack->top->next;
    dk_frame *child_top;
    if (stack->push_prepared && spares) {
        child_top = spares;
    } else {
        child_top = new_frame(kit);
        if (!child_top) {
            kit->layer_release(kit->context, frozen);
            stack->error = QXERR_NO_MEMORY;
            return nullptr;
        }
        child_top->next = spares;
    }
    *frozen = *stack;
    frozen->top->next = nullptr;
    frozen->push_prepared = 0;
    frozen->share_count = layer ? 2 : 1;
    frozen->error = 0;
    frozen->magic = DK_STACK_MAGIC;

    stack->top = child_top;
    stack->pushed = nullptr;
    stack->parent = frozen;
    stack->push_prepared = 0; // the prepared frame, if any, is the child's top now
    if (layer)
        *layer = frozen;
    return &child_top->payload;
}

dk_payload *dk__pop(dk_stack *stack)
{
    if (!stack || !stack->top)
        return nullptr;
    const dk_kit *kit = stack->kit;
    dk_frame *t = stack->top;
    if (dk_frame *f = stack->pushed) {
        if (f->refcount <= 1) {
            stack->pushed = f->next; // f's reference on the frame below moves to the list
            stack->top = f;
            retire_top(stack, t, f);
        } else {
            // Shared: work on a private copy, made before anything changes.
            dk_frame *g = new_frame(kit);
            if (!g) {
                stack->error = QXERR_NO_MEMORY;
                return nullptr;
            }
            g->payload = f->payload;
            int rc = call(&g->payload, DK_OP_COPY, nullptr);
            if (rc != 0) {
                free_frame(kit, g);
                stack->error = rc;
                return nullptr;
            }
            f->refcount--;
            if (f->next)
                f->next->refcount++;
            stack->pushed = f->next;
            stack->top = g;
            retire_top(stack, t, g);
        }
        return &stack->top->payload;
    }
    dk_stack *parent = stack->parent;
    if (!parent) {
        stack->error = QXERR_INTERNAL;
        return nullptr;
    }
    // Leaving this layer for the parent. When others still use the parent,
    // this stack becomes a copy of it; the copy is made first, so a failed
    // copy leaves the stack as it was.
    dk_frame *copy = nullptr;
    if (parent->share_count >= 2) {
        copy = new_frame(kit);
        if (!copy) {
            stack->error = QXERR_NO_MEMORY;
            return nullptr;
        }
        copy->payload = parent->top->payload;
        int rc = call(&copy->payload, DK_OP_COPY, parent);
        if (rc != 0) {
            free_frame(kit, copy);
            stack->error = rc;
            return nullptr;
        }
    }
    dk_frame *spares = t->next;
    int64_t share_count = stack->share_count;
    int push_prepared = stack->push_prepared;
    destroy_payload(&t->payload);
    free_frame(kit, t);
    if (!copy) {
        *stack = *parent; // takes over the parent's whole state
        kit->layer_release(kit->context, parent);
    } else {
        stack->top = copy;
        stack->pushed = parent->pushed;
        if (stack->pushed)
            stack->pushed->refcount++;
        stack->parent = parent->parent;
        if (stack->parent)
            stack->parent->share_count++;
        parent->share_count--;
    }
    stack->share_count = share_count;
    stack->push_prepared = push_prepared;
    append_spares(stack->top, spares);
    return &stack->top->payload;
}

dk_payload *dk__top(dk_stack *stack) { return stack && stack->top ? &stack->top->payload : nullptr; }

dk_payload *dk__bottom(dk_stack *stack)
{
    if (!stack || !stack->top)
        return nullptr;
    dk_stack *root = stack;
    while (root->parent)
        root = root->parent;
    if (!root->pushed)
        return &root->top->payload;
    dk_frame *f = root->pushed;
    while (f->next)
        f = f->next;
    return &f->payload;
}

int64_t dk__depth(const dk_stack *stack)
{
    if (!stack)
        return 0;
    int64_t depth = 0;
    for (const dk_stack *s = stack; s; s = s->parent) {
        if (s != stack)
            depth++;
        for (const dk_frame *f = s->pushed; f; f = f->next)
            depth++;
    }
    return depth;
}
} // extern "C"
