// The members of the list templates and the sort functions, for the files
// that instantiate them (see list.h for the list's shape).
#ifndef VELOTRIX_RUNTIME_QXLISTS_LIST_MEMBERS_H
#define VELOTRIX_RUNTIME_QXLISTS_LIST_MEMBERS_H

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLists/exceptions.h"
#include "runtime/QXLists/list.h"
#include "runtime/QXMemoryAllocator/make_object.h"

#include <memory>
#include <new>

namespace QXLists {

// ---- iterator
//
// Equality of the positions a and b:
//   a null                  equal when b is null or a sentinel
//   a a node, b null        equal when a is a sentinel
//   two sentinels           equal, of whichever lists
//   a sentinel and a node   not equal
//   two element nodes       equal when they are the same node

template <class T>
bool QXListNode_Iterator<T>::operator==(const QXListNode_Iterator &other) const
{
    const QXListNode<T> *a = node, *b = other.node;
    // begin gives a null position for an empty list while end gives the sentinel. This case makes
    // the two equal, so a loop over an empty list stops before its first step.
    if (!a)
        return !b || b->is_end;
    if (!b)
        return a->is_end;
    if (a->is_end || b->is_end)
        return a->is_end && b->is_end;
    return a == b;
}

template <class T>
bool QXListNode_Iterator<T>::operator!=(const QXListNode_Iterator &other) const
{
    return !(*this == other);
}

// Postfix in form only: it moves this iterator and returns it, not a copy of the old position, so
// *it++ reads the element after the current one.
template <class T>
QXListNode_Iterator<T> &QXListNode_Iterator<T>::operator++(int)
{
    if (node)
        node = node->next;
    return *this;
}

template <class T>
T &QXListNode_Iterator<T>::operator*() const
{
    // begin of an empty list is null and ends up here; end has a node, the sentinel, and so does
    // not throw.
    if (!node)
        throw QXExceptions::QXIteratorException("Iterator not ready for *.");
    return node->value;
}

// ---- list

template <class T>
QXListNode<T> *QXList<T>::make_node(const T &element, const char *failure)
{
    return QXMemoryAllocator::MakeObject<Node>(failure, element);
}

template <class T>
QXList<T>::QXList() : head(nullptr), node_count(0)
{
    end_node = QXMemoryAllocator::MakeObject<Node>("Unable to allocate new QXListNode.");
    end_node->is_end = true;
}

// Delegating first makes the list whole, so a failing push_back still runs
// the destructor.
template <class T>
QXList<T>::QXList(const QXList &other) : QXList()
{
    for (const Node *n = other.head; n && !n->is_end; n = n->next)
        push_back(n->value);
}

// clear spares the sentinel and still writes to its prev, so the sentinel has to be deleted after
// it.
template <class T>
QXList<T>::~QXList() noexcept(false)
{
    clear();
    delete end_node;
}

template <class T>
void QXList<T>::push_front(const T &element)
{
    // The node is made before any link changes, so a failed allocation leaves the list as it was.
    Node *n = make_node(element, "Unable to allocate new QXListNode.");
    if (head) {
        n->next = head;
        head->prev = n;
        head = n;
    } else {
        head = n;
        n->next = end_node;
        // push_back finds the last node through the sentinel's prev, so the first element has to
        // be recorded there as well as in head.
        end_node->prev = n;
    }
    ++node_count;
}

template <class T>
void QXList<T>::push_back(const T &element)
{
    Node *n = make_node(element, "Unable to allocate new QXListNode.");
    // The sentinel's prev is null exactly when the list is empty, and then the new node is also
    // the first.
    if (Node *last = end_node->prev) {
        last->next = n;
        n->prev = last;
    } else {
        head = n;
    }
    ++node_count;
    n->next = end_node;
    end_node->prev = n;
}

template <class T>
QXListNode_Iterator<T> QXList<T>::insert(Iterator position, const T &element)
{
    Node *at = position.node;
    // A node with a predecessor can be linked in directly. That includes the sentinel of a
    // non-empty list, where inserting appends.
    if (at && at->prev) {
        Node *n = make_node(element, "Unable to allocate space for new QXListNode during insertion.");
        n->prev = at->prev;
        n->next = at;
        at->prev->next = n;
        at->prev = n;
        ++node_count;
        return Iterator(n);
    }
    // The first node, the sentinel of an empty list, or the null first
    // position of an empty list.
    if (!at && !empty())
        throw QXExceptions::QXIteratorException("Iterator not valid for insertion.");
    push_front(element);
    return Iterator(head);
}

template <class T>
void QXList<T>::insert(Iterator position, Iterator first, Iterator last)
{
    // The check stands ahead of the loop, so a null position in a non-empty list throws even when
    // the range is empty.
    if (!position.node && !empty())
        throw QXExceptions::QXIteratorException("Iterator not valid for insertion.");
    // After each insertion the position returns to the node behind the new one, which keeps the
    // range in order: a and b before x give a x, then a b x. A null position in an empty list
    // becomes the sentinel after the first element.
    for (; first != last; first++)
        position = Iterator(insert(position, *first).node->next);
}

template <class T>
void QXList<T>::remove(const T &element)
{
    for (Node *n = head; n && !n->is_end; n = n->next) {
        if (!(n->value == element))
            continue;
        if (n->prev)
            n->prev->next = n->next;
        else
            head = n->next->is_end ? nullptr : n->next;
        // An element's next is never null. For the last element it is the sentinel, whose prev
        // then names the new last node, or null.
        n->next->prev = n->prev;
        --node_count;
        delete n;
        return;
    }
}

template <class T>
T &QXList<T>::front()
{
    if (!head)
        throw QXListEmptyException("Unable to return front value.");
    return head->value;
}

template <class T>
int64_t QXList<T>::size() const
{
    return node_count;
}

template <class T>
bool QXList<T>::empty() const
{
    return node_count == 0;
}

template <class T>
void QXList<T>::clear()
{
    for (Node *n = head; n && !n->is_end;) {
        Node *next = n->next;
        delete n;
        n = next;
    }
    // head, the count and the sentinel's prev describe emptiness together: empty reads the count,
    // push_front reads head and push_back reads the prev.
    head = nullptr;
    node_count = 0;
    end_node->prev = nullptr;
}

template <class T>
int64_t QXList<T>::count(const T &element) const
{
    int64_t equal = 0;
    for (const Node *n = head; n && !n->is_end; n = n->next)
        equal += n->value == element;
    return equal;
}

template <class T>
QXListNode_Iterator<T> QXList<T>::begin()
{
    return Iterator(head);
}

template <class T>
QXListNode_Iterator<T> QXList<T>::end()
{
    return Iterator(end_node);
}

template <class T>
QXListNode_Iterator<T> QXList<T>::begin() const
{
    return Iterator(head);
}

template <class T>
QXListNode_Iterator<T> QXList<T>::end() const
{
    return Iterator(end_node);
}

template <class T>
bool QXList<T>::operator==(const QXList &other) const
{
    if (node_count != other.node_count)
        return false;
    for (const Node *a = head, *b = other.head; a && b && !a->is_end && !b->is_end; a = a->next, b = b->next)
        if (!(a->value == b->value))
            return false;
    return true;
}

template <class T>
bool QXList<T>::operator!=(const QXList &other) const
{
    return !(*this == other);
}

// The new nodes are all made before the old ones go, so a failed
// allocation (or element copy) leaves the list as it was.
template <class T>
template <class Element>
void QXList<T>::replace_nodes(int64_t count, Element element)
{
    Node *first = nullptr, *last = nullptr;
    try {
        for (int64_t i = 0; i < count; ++i) {
            Node *n = make_node(element(i), "Unable to allocate new QXListNode.");
            n->prev = last;
            (last ? last->next : first) = n;
            last = n;
        }
    } catch (...) {
        // The partial chain is not linked to the list yet and its last next is still null, which
        // ends this loop.
        while (first) {
            Node *next = first->next;
            delete first;
            first = next;
        }
        throw;
    }
    clear();
    if (first) {
        head = first;
        last->next = end_node;
        end_node->prev = last;
    }
    node_count = count;
}

template <class T>
QXList<T> &QXList<T>::operator=(const QXList &other)
{
    if (this == &other)
        return *this;
    const Node *from = other.head;
    // The index is ignored and a cursor moves instead, which relies on replace_nodes asking for
    // each element once and in ascending order.
    replace_nodes(other.node_count, [&from](int64_t) -> const T & {
        const T &element = from->value;
        from = from->next;
        return element;
    });
    return *this;
}

template <class T>
void QXList<T>::sort()
{
    const int64_t n = node_count;
    std::unique_ptr<T[]> a(::new (std::nothrow) T[n]);
    if (!a)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate space for sorting.");
    int64_t i = 0;
    for (const Node *node = head; node && !node->is_end; node = node->next)
        a[i++] = node->value;
    if (n >= 2) {
        bool all_equal = true;
        for (i = 1; i < n && all_equal; ++i)
            all_equal = a[i] == a[i - 1];
        // Returning here keeps the nodes, so iterators into a list such as {a, a} stay valid. A
        // single element does not take this path and gets a new node.
        if (all_equal)
            return;
    }
    // An empty list gives the range 0 to -1, which quicksort returns from at once.
    quicksort(a.get(), 0, n - 1);
    replace_nodes(n, [&a](int64_t k) -> const T & { return a[k]; });
}

template <class T>
void QXList<T>::merge(const QXList &other)
{
    insert(begin(), other.begin(), other.end());
    sort();
}

// ---- sort functions

template <class T>
void exch(T &a, T &b)
{
    T temporary = a;
    a = b;
    b = temporary;
}

// Elements equal to the pivot v are kept at both ends while partitioning
// (a[l..p] and a[q..r-1]) and swapped into the middle afterwards.
template <class T>
void quicksort(T *a, int64_t l, int64_t r)
{
    if (r <= l)
        return;
    const T v = a[r];
    int64_t i = l - 1, j = r, p = l - 1, q = r;
    for (;;) {
        // No bound check is needed on the way up: a[r] holds the pivot and stops the scan. The
        // scan down has no such stop and tests for l itself.
        while (a[++i] < v) {
        }
        while (v < a[--j])
            if (j == l)
                break;
        if (i >= j)
            break;
        exch(a[i], a[j]);
        if (a[i] == v) {
            ++p;
            exch(a[p], a[i]);
        }
        if (a[j] == v) {
            --q;
            exch(a[q], a[j]);
        }
    }
    // The pivot goes to its final place i, then the equal elements are swapped in beside it. With
    // {2, 3, 1, 2} the partition leaves {1, 3, 2, 2}, this swap gives {1, 2, 2, 3}, and the
    // recursive calls get only the 1 and the 3.
    exch(a[i], a[r]);
    j = i - 1;
    i = i + 1;
    for (int64_t k = l; k <= p; ++k, --j)
        exch(a[k], a[j]);
    for (int64_t k = r - 1; k >= q; --k, ++i)
        exch(a[k], a[i]);
    quicksort(a, l, j);
    quicksort(a, i, r);
}

} // namespace QXLists

#endif
