// The list of the class library: a doubly linked list of copies of T with
// an end sentinel.
//
//   head -> n1 <-> n2 <-> ... <-> nk -> end_node     (head null when empty)
//           prev of n1 is null     end_node's prev is nk (null when empty),
//                                  its next is null, its is_end is set
//
// Every constructor makes the sentinel, and the list owns it and every node
// between. Nodes are made one at a time through the object hooks; a node's
// value is default-constructed and then assigned the element, so T must be
// default-constructible and assignable; `remove` and `count` need T's ==,
// list equality T's ==, and `sort` T's < and ==.
//
// Iterators are bare node positions. The first position of an empty list is
// a null position, which compares equal to any end (Iterator equality in
// list_members.h). Removing an iterator's node, `clear`, assignment, `sort`,
// `merge` and the list's destruction end it.
//
// This header declares the templates; list_members.h defines their members,
// and each user's instantiation file instantiates the members it needs
// (list_std.cpp for std::string).
#ifndef VELOTRIX_RUNTIME_QXLISTS_LIST_H
#define VELOTRIX_RUNTIME_QXLISTS_LIST_H

#include "base/qxobject.h"

#include <cstdint>

namespace QXLists {

template <class T>
class QXListNode : public QXMemoryAllocator::QXObject {
public:
    QXListNode() = default;
    explicit QXListNode(const T &element) { value = element; }

    T value{};                  // in the sentinel, a default value
    QXListNode *next = nullptr; // the last element's points at the sentinel
    QXListNode *prev = nullptr; // in the sentinel, the last element's node
    bool is_end = false;        // set in the sentinel only
};

template <class T>
class QXListNode_Iterator : public QXMemoryAllocator::QXObject {
public:
    QXListNode_Iterator() = default;
    explicit QXListNode_Iterator(QXListNode<T> *position) : node(position) {}

    bool operator==(const QXListNode_Iterator &other) const;
    bool operator!=(const QXListNode_Iterator &other) const;
    // The only increment: to the next node; the sentinel advances to a null
    // position, and a null position stays null.
    QXListNode_Iterator &operator++(int);
    // The node's value (the sentinel's default value at the end).
    T &operator*() const;

    QXListNode<T> *node = nullptr;
};

template <class T>
class QXList : public QXMemoryAllocator::QXObject {
public:
    using Node = QXListNode<T>;
    using Iterator = QXListNode_Iterator<T>;

    QXList();
    QXList(const QXList &other);
    ~QXList() noexcept(false) override;

    void push_front(const T &element);
    void push_back(const T &element);
    // A new node before the position; the iterator is at it.
    Iterator insert(Iterator position, const T &element);
    // The elements from first up to last, in order, before the position.
    void insert(Iterator position, Iterator first, Iterator last);
    // Deletes the first node equal to the element, when there is one.
    void remove(const T &element);
    T &front();
    int64_t size() const;
    bool empty() const;
    // Deletes every node but the sentinel.
    void clear();
    int64_t count(const T &element) const;
    Iterator begin();
    Iterator end();
    Iterator begin() const;
    Iterator end() const;
    // The same size and equal elements pair by pair.
    bool operator==(const QXList &other) const;
    bool operator!=(const QXList &other) const;
    // The other list's elements in new nodes; a list assigned to itself is
    // left as it is.
    QXList &operator=(const QXList &other);
    // Ascending order. A list of two or more equal elements keeps its
    // nodes; any other list gets new ones.
    void sort();
    // The other list's elements go in at the front, then the list is sorted.
    void merge(const QXList &other);

    Node *head;         // the first node; null when the list is empty
    Node *end_node;     // the sentinel, never null
    int64_t node_count; // nodes, the sentinel not counted

private:
    static Node *make_node(const T &element, const char *failure);
    // Replaces every node by `count` new ones holding element(0) to
    // element(count - 1); when one cannot be made, the list is as it was.
    template <class Element>
    void replace_nodes(int64_t count, Element element);
};

// Swaps two values through a temporary copy.
template <class T>
void exch(T &a, T &b);

// Sorts a[l] to a[r] inclusive: three-way partitioning around a[r], so that
// the elements equal to it gather beside it and take no part in the two
// recursive calls.
template <class T>
void quicksort(T *a, int64_t l, int64_t r);

} // namespace QXLists

#endif
