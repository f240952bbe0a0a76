/*
 * Checks the red-black tree dictionary at two levels: the qxrbt__ calls that work with keys and
 * values, and the node functions beneath them. Each test builds a Tree, changes it and calls
 * check(), which walks all nodes and verifies colours, black heights, parent links and key order.
 * Tree's destructor empties the dictionary and compares the counting allocator's live total, so a
 * leaked node fails whichever test made it. The last test plays random operations against a
 * std::multimap as the model.
 */
#include "base/rbtree.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;
using Entries = std::vector<std::pair<int64_t, void *>>;

// Turns a small number into a pointer that is compared but never followed. The tests use numbers
// from 1 up, because 0 would be a null pointer and look like "not found".
void *as_value(intptr_t id) { return reinterpret_cast<void *>(id); }

// A tree made with the counting allocator. Checks on destruction that only
// the record was left and that releasing it leaves nothing.
struct Tree {
    qxrbt_dict *t;
    Tree()
    {
        // The reset comes before the record is allocated, so that the record itself counts as one
        // live block in the tests below.
        reset_alloc();
        t = qxrbt__newdict(testsupport::test_allocate, testsupport::test_release);
    }
    ~Tree()
    {
        // deleteone answers the removed value and null once the tree is empty. A stored null value
        // would end this loop early, which is one more reason to store only non-null values.
        while (qxrbt__deleteone(t)) {
        }
        EXPECT_EQ(t->root, &t->sentinel);
        qxrbt__freedict(t);
        EXPECT_EQ(alloc_stats().live, 0);
    }
    // The sentinel sits inside the record and stands for every missing child and for the root's
    // parent. Links are therefore compared with this address, not with nullptr.
    qxrbt_node *nil() { return &t->sentinel; }

    // The walk's callback has no argument for context, so the target vector is passed through this
    // static pointer. It must be set before each walk, and only one walk can be collected at a
    // time.
    static inline Entries *walked = nullptr;
    static void collect(qxrbt_dict *, int64_t key, void *value) { walked->emplace_back(key, value); }
    Entries walk()
    {
        Entries out;
        walked = &out;
        inorder_tree_walk(t, collect);
        return out;
    }

    // Checks the red-black invariants, the parent links and the key order;
    // answers the black height.
    int check(qxrbt_node *n, int64_t lo, int64_t hi)
    {
        // The sentinel counts as one black node, so an empty tree has black height 1 and a lone
        // black root has 2.
        if (n == nil())
            return 1;
        EXPECT_TRUE(n->colour == QXRBT_RED || n->colour == QXRBT_BLACK);
        // Both bounds are inclusive because a rotation can put an equal key on either side of its
        // twin.
        EXPECT_LE(lo, n->key);
        EXPECT_LE(n->key, hi);
        // Only real children are asked for their parent. The one sentinel is shared by many nodes,
        // so its parent link cannot match each of them.
        if (n->left != nil()) {
            EXPECT_EQ(n->left->parent, n);
        }
        if (n->right != nil()) {
            EXPECT_EQ(n->right->parent, n);
        }
        if (n->colour == QXRBT_RED) {
            EXPECT_EQ(n->left->colour, QXRBT_BLACK);
            EXPECT_EQ(n->right->colour, QXRBT_BLACK);
        }
        // Each subtree inherits the bounds, narrowed by this key. With 20 above 10, the left child
        // of 10 must lie in [INT64_MIN, 10] and its right child in [10, 20].
        int left = check(n->left, lo, n->key);
        int right = check(n->right, n->key, hi);
        EXPECT_EQ(left, right) << "black heights differ under key " << n->key;
        return left + (n->colour == QXRBT_BLACK ? 1 : 0);
    }
    int check()
    {
        EXPECT_EQ(t->sentinel.colour, QXRBT_BLACK);
        EXPECT_EQ(t->sentinel.left, nil());
        EXPECT_EQ(t->sentinel.right, nil());
        EXPECT_EQ(t->sentinel.key, 0);
        EXPECT_EQ(t->sentinel.value, nullptr);
        EXPECT_EQ(t->root->colour, QXRBT_BLACK);
        if (t->root != nil()) {
            EXPECT_EQ(t->root->parent, nil());
        }
        return check(t->root, INT64_MIN, INT64_MAX);
    }
    // Counts nodes on the longest path without the sentinel, whereas check() counts the sentinel
    // as well.
    int height(qxrbt_node *n) { return n == nil() ? 0 : 1 + std::max(height(n->left), height(n->right)); }
};

TEST(RedBlackTree, NewTreeIsEmpty)
{
    Tree tree;
    ASSERT_NE(tree.t, nullptr);
    EXPECT_EQ(tree.t->root, tree.nil());
    EXPECT_EQ(tree.t->sentinel.parent, tree.nil());
    EXPECT_EQ(qxrbt__search(tree.t, 0), nullptr);
    EXPECT_EQ(qxrbt__minimum(tree.t), nullptr);
    EXPECT_EQ(qxrbt__deleteone(tree.t), nullptr);
    EXPECT_EQ(qxrbt__delete(tree.t, 3), nullptr);
    EXPECT_TRUE(tree.walk().empty());
    EXPECT_EQ(tree_minimum(tree.t, tree.t->root), tree.nil());
    EXPECT_EQ(tree_maximum(tree.t, tree.t->root), tree.nil());
    EXPECT_EQ(tree_successor(tree.t, tree.nil()), tree.nil());
    EXPECT_EQ(tree_search(tree.t, 7), tree.nil());
    EXPECT_EQ(alloc_stats().live, 1);
}

TEST(RedBlackTree, NewTreeFailsCleanly)
{
    reset_alloc(1);
    EXPECT_EQ(qxrbt__newdict(testsupport::test_allocate, testsupport::test_release), nullptr);
    EXPECT_EQ(qxrbt__newdict(nullptr, testsupport::test_release), nullptr);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(RedBlackTree, IncreasingInsertsStayBalanced)
{
    Tree tree;
    for (int64_t k = 1; k <= 1000; ++k) {
        ASSERT_NE(qxrbt__insert(tree.t, k, as_value(k)), nullptr);
        tree.check();
    }
    int black_height = tree.check();
    // No red node has a red child, so at most every second node on a path is red and the height
    // cannot exceed twice the black height.
    EXPECT_LE(tree.height(tree.t->root), 2 * black_height);
    // For 1000 keys log2(1001) is about 9.97, cut to 9, which makes the limit 2 * 9 + 2 = 20.
    // Inserting rising keys without rebalancing would give a height of 1000.
    EXPECT_LE(tree.height(tree.t->root), 2 * static_cast<int>(std::log2(1001.0)) + 2);
    EXPECT_EQ(alloc_stats().live, 1 + 1000);
    // The keys are 32 bits wide here because qxrbt__delete takes that width. The fixed seed keeps
    // the order of deletion repeatable from run to run.
    std::vector<int32_t> order(1000);
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int32_t k : order) {
        EXPECT_EQ(qxrbt__delete(tree.t, k), as_value(k));
        tree.check();
    }
    EXPECT_EQ(tree.t->root, tree.nil());
    EXPECT_EQ(alloc_stats().live, 1);
}

TEST(RedBlackTree, EqualKeysKeepInsertionOrder)
{
    Tree tree;
    qxrbt__insert(tree.t, 5, as_value(0xa));
    qxrbt__insert(tree.t, 5, as_value(0xb));
    EXPECT_EQ(qxrbt__search(tree.t, 5), as_value(0xa));
    EXPECT_EQ(tree.walk(), (Entries{{5, as_value(0xa)}, {5, as_value(0xb)}}));
    EXPECT_EQ(qxrbt__delete(tree.t, 5), as_value(0xa));
    EXPECT_EQ(qxrbt__delete(tree.t, 5), as_value(0xb));
    EXPECT_EQ(qxrbt__delete(tree.t, 5), nullptr);

    // The third equal key would form a chain of three, so the tree has to rotate. The walk must
    // still give the values in the order they were inserted.
    for (intptr_t v = 1; v <= 6; ++v)
        qxrbt__insert(tree.t, 9, as_value(v));
    Entries want;
    for (intptr_t v = 1; v <= 6; ++v)
        want.emplace_back(9, as_value(v));
    EXPECT_EQ(tree.walk(), want);
    tree.check();
}

TEST(RedBlackTree, DeletingANodeWithTwoChildrenMovesItsSuccessor)
{
    Tree tree;
    // This order of inserts fills three levels without a rotation: 20 at the root, 10 and 30 below
    // it, then 5, 15, 25 and 35.
    for (int64_t k : {20, 10, 30, 5, 15, 25, 35})
        qxrbt__insert(tree.t, k, as_value(k * 10));
    // Taken before the delete, this pointer stays valid: 25, the smallest key on the right, moves
    // its entry into this node and its own old node is the one released. A pointer kept to the
    // node of 25 would dangle.
    qxrbt_node *node = tree_search(tree.t, 20);
    ASSERT_NE(node->left, tree.nil());
    ASSERT_NE(node->right, tree.nil());
    EXPECT_EQ(qxrbt__delete(tree.t, 20), as_value(200));
    EXPECT_EQ(node->key, 25); // the successor's entry now lives in that node
    EXPECT_EQ(node->value, as_value(250));
    EXPECT_EQ(qxrbt__search(tree.t, 25), as_value(250));
    EXPECT_EQ(qxrbt__search(tree.t, 20), nullptr);
    tree.check();
    EXPECT_EQ(tree.walk(), (Entries{{5, as_value(50)},
                                    {10, as_value(100)},
                                    {15, as_value(150)},
                                    {25, as_value(250)},
                                    {30, as_value(300)},
                                    {35, as_value(350)}}));
}

TEST(RedBlackTree, DeleteOneTakesTheSmallestKey)
{
    Tree tree;
    qxrbt__insert(tree.t, 3, as_value(0xa));
    qxrbt__insert(tree.t, 1, as_value(0xb));
    qxrbt__insert(tree.t, 2, as_value(0xc));
    EXPECT_EQ(qxrbt__minimum(tree.t), as_value(0xb));
    EXPECT_EQ(qxrbt__deleteone(tree.t), as_value(0xb));
    EXPECT_EQ(qxrbt__deleteone(tree.t), as_value(0xc));
    EXPECT_EQ(qxrbt__minimum(tree.t), as_value(0xa));
    EXPECT_EQ(qxrbt__deleteone(tree.t), as_value(0xa));
    EXPECT_EQ(qxrbt__deleteone(tree.t), nullptr);
}

// Search and delete take 32-bit keys: a key beyond that range is stored
// whole but only the walk, the minimum and deleteone reach it.
TEST(RedBlackTree, KeysBeyondThirtyTwoBits)
{
    Tree tree;
    // This is 4294967301, whose low 32 bits are 5. If the tree cut stored keys to 32 bits, the
    // searches for 5 below would find it.
    const int64_t big = (int64_t{1} << 32) + 5;
    qxrbt__insert(tree.t, big, as_value(1));
    qxrbt__insert(tree.t, -1, as_value(2));
    EXPECT_EQ(qxrbt__search(tree.t, 5), nullptr);
    EXPECT_EQ(qxrbt__search(tree.t, static_cast<int32_t>(big)), nullptr);
    EXPECT_EQ(qxrbt__delete(tree.t, 5), nullptr);
    EXPECT_EQ(qxrbt__search(tree.t, -1), as_value(2)); // widened with its sign
    EXPECT_EQ(tree.walk(), (Entries{{-1, as_value(2)}, {big, as_value(1)}}));
    EXPECT_EQ(qxrbt__delete(tree.t, -1), as_value(2));
    EXPECT_EQ(qxrbt__minimum(tree.t), as_value(1));
    EXPECT_EQ(qxrbt__deleteone(tree.t), as_value(1));
}

TEST(RedBlackTree, NodeLevelWalk)
{
    Tree tree;
    // No rotation happens for this order, so 6 keeps 4 and 7 as its children. The subtree checks
    // further down depend on that shape.
    std::vector<int64_t> keys{8, 3, 12, 1, 6, 10, 14, 4, 7};
    for (int64_t k : keys)
        qxrbt__insert(tree.t, k, as_value(k));
    std::sort(keys.begin(), keys.end());
    std::vector<int64_t> seen;
    for (qxrbt_node *n = tree_minimum(tree.t, tree.t->root); n != tree.nil(); n = tree_successor(tree.t, n))
        seen.push_back(n->key);
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(tree_maximum(tree.t, tree.t->root)->key, 14);
    EXPECT_EQ(tree_successor(tree.t, tree_maximum(tree.t, tree.t->root)), tree.nil());
    qxrbt_node *six = tree_search(tree.t, 6);
    EXPECT_EQ(tree_minimum(tree.t, six)->key, 4);
    EXPECT_EQ(tree_maximum(tree.t, six)->key, 7);
    EXPECT_EQ(tree_successor(tree.t, tree.nil()), tree.nil());

    // A node prepared by the caller joins through rb_insert and leaves
    // through rb_delete, which answers the node to release.
    auto *node = static_cast<qxrbt_node *>(testsupport::test_allocate(sizeof(qxrbt_node)));
    // The caller fills in key, value and both children; colour and parent are left to rb_insert,
    // and check() confirms them afterwards. The node comes from the counting allocator, so its
    // release keeps the live count right.
    node->key = 9;
    node->value = as_value(99);
    node->left = node->right = tree.nil();
    rb_insert(tree.t, node);
    tree.check();
    EXPECT_EQ(qxrbt__search(tree.t, 9), as_value(99));
    // The node to release is the one returned, which need not be the one passed in: for a node
    // with two children it is the successor's. Releasing the argument instead would free a node
    // that is still linked.
    qxrbt_node *spliced = rb_delete(tree.t, tree_search(tree.t, 9));
    testsupport::test_release(spliced);
    EXPECT_EQ(qxrbt__search(tree.t, 9), nullptr);
    tree.check();

    Entries part;
    Tree::walked = &part;
    inorder_tree_walk_node(tree.t, six, Tree::collect);
    EXPECT_EQ(part, (Entries{{4, as_value(4)}, {6, as_value(6)}, {7, as_value(7)}}));
}

TEST(RedBlackTree, FailedInsertLeavesTheTree)
{
    Tree tree;
    for (int64_t k = 0; k < 10; ++k)
        qxrbt__insert(tree.t, k, as_value(k + 1));
    Entries before = tree.walk();
    // The failure hits the next allocation, the one for the new node. Key 4 is already present, so
    // the walk would also show an overwritten value or a second entry.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    EXPECT_EQ(qxrbt__insert(tree.t, 4, as_value(100)), nullptr);
    alloc_stats().fail_at = 0;
    EXPECT_EQ(tree.walk(), before);
    EXPECT_EQ(alloc_stats().live, 1 + 10);
    tree.check();
}

// Random inserts, deletes and look-ups against std::multimap, which keeps
// equal keys in insertion order just as the tree does; the invariants are
// checked after every change.
TEST(RedBlackTree, RandomisedAgainstMultimap)
{
    Tree tree;
    std::multimap<int64_t, void *> model;
    std::mt19937 rng(2024);
    // With only 121 possible keys, about 3000 inserts produce many duplicates, and deletes and
    // searches often hit an existing key.
    std::uniform_int_distribution<int32_t> key_of(-60, 60);
    intptr_t next_value = 1;
    // Erases exactly the entry the tree says it removed. Values are handed out once each, so a
    // value identifies its entry even among equal keys; false means that the tree answered a value
    // the model does not hold under that key.
    auto erase_value = [&](int64_t key, void *value) {
        auto [lo, hi] = model.equal_range(key);
        for (auto it = lo; it != hi; ++it)
            if (it->second == value) {
                model.erase(it);
                return true;
            }
        return false;
    };
    for (int step = 0; step < 6000; ++step) {
        // Of ten outcomes 0 to 4 insert, 5 to 7 delete by key, 8 takes the smallest and 9 only
        // looks up.
        unsigned op = rng() % 10;
        int32_t key = key_of(rng);
        if (op < 5) {
            void *value = as_value(next_value++);
            ASSERT_NE(qxrbt__insert(tree.t, key, value), nullptr);
            model.emplace(key, value);
        } else if (op < 8) {
            void *value = qxrbt__delete(tree.t, key);
            if (model.count(key)) {
                ASSERT_TRUE(erase_value(key, value)) << "delete " << key;
            } else {
                ASSERT_EQ(value, nullptr);
            }
        } else if (op < 9) {
            void *value = qxrbt__deleteone(tree.t);
            if (model.empty()) {
                ASSERT_EQ(value, nullptr);
            } else {
                // Stricter than the delete by key above: among equal smallest keys the oldest
                // entry has to come out, which is the model's first.
                ASSERT_EQ(value, model.begin()->second);
                model.erase(model.begin());
            }
        } else {
            void *value = qxrbt__search(tree.t, key);
            auto [lo, hi] = model.equal_range(key);
            // Starts true only if both sides agree that the key is absent. Otherwise the value
            // must be one of those the model holds, and any of the equal entries will do.
            bool found = value == nullptr && lo == hi;
            for (auto it = lo; it != hi; ++it)
                found = found || it->second == value;
            ASSERT_TRUE(found) << "search " << key;
            ASSERT_EQ(qxrbt__minimum(tree.t), model.empty() ? nullptr : model.begin()->second);
            // A look-up changes nothing, so the structure and memory checks are skipped. This can
            // also skip a periodic walk, and the walk after the loop covers the final state.
            continue;
        }
        tree.check();
        ASSERT_EQ(alloc_stats().live, 1 + static_cast<int64_t>(model.size()));
        if (step % 100 == 0) {
            ASSERT_EQ(tree.walk(), Entries(model.begin(), model.end()));
        }
    }
    ASSERT_EQ(tree.walk(), Entries(model.begin(), model.end()));
}

} // namespace
