/*
 * Checks a linked list whose nodes are changed by writers while walks read it. A writer takes
 * nodes out and hands them to free_node only when no walk is running; until then they stay counted
 * as retired. free_node records each freed value in g_freed, which both tests clear first, so the
 * checks can tell when a node went and in what order.
 */
#include "devices/handler_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Node {
    Node *next = nullptr;
    int value = 0;
    Node *retired_next = nullptr;
};

using list_type = velotrix::devices::signal_safe_list<Node>;

std::vector<int> g_freed;
void free_node(Node *n)
{
    g_freed.push_back(n->value);
    delete n;
}

std::vector<int> walk_values(list_type &list)
{
    std::vector<int> values;
    list_type::walk w(list);
    for (Node *n = w.first(); n; n = list_type::walk::next(n))
        values.push_back(n->value);
    return values;
}

TEST(SignalSafeList, ChangesKeepOrderAndPlace)
{
    g_freed.clear();
    list_type list;
    {
        list_type::writer w(list, free_node);
        // Each push goes to the front, so pushing 1, 2, 3 reads back as 3, 2, 1.
        for (int v : {1, 2, 3})
            w.push_front(new Node{nullptr, v});
    }
    EXPECT_EQ(walk_values(list), (std::vector<int>{3, 2, 1}));
    {
        list_type::writer w(list, free_node);
        Node *two = w.find([](const Node &n) { return n.value == 2; });
        ASSERT_NE(two, nullptr);
        w.replace(two, new Node{nullptr, 20});
        w.remove(w.find([](const Node &n) { return n.value == 3; }));
        EXPECT_EQ(w.find([](const Node &n) { return n.value == 3; }), nullptr);
    }
    EXPECT_EQ(walk_values(list), (std::vector<int>{20, 1}));
    // Node 2 was retired before node 3 but is freed after it: the latest retired goes first.
    EXPECT_EQ(g_freed, (std::vector<int>{3, 2}));
    {
        list_type::writer w(list, free_node);
        // The first node is fetched anew each round, because n is out of the list after remove.
        while (Node *n = w.first())
            w.remove(n);
    }
    EXPECT_EQ(walk_values(list), std::vector<int>{});
    EXPECT_EQ(list.retired_count(), 0);
}

TEST(SignalSafeList, RetiredRecordsOutliveTheWalkThatCanSeeThem)
{
    g_freed.clear();
    list_type list;
    {
        list_type::writer w(list, free_node);
        w.push_front(new Node{nullptr, 1});
        w.push_front(new Node{nullptr, 2});
    }
    {
        // A walk stands on the first record (as a handler interrupted there
        // would) while a writer removes both records.
        list_type::walk walk(list);
        Node *at = walk.first();
        ASSERT_EQ(at->value, 2);
        {
            list_type::writer w(list, free_node);
            w.remove(at);
            w.remove(w.first());
        }
        EXPECT_TRUE(g_freed.empty()) << "nothing is freed while a walk runs";
        EXPECT_EQ(list.retired_count(), 2);
        // The walk can still go on through the retired records.
        EXPECT_EQ(at->value, 2);
        // Removing a node leaves its next pointer as it was, so node 2 still leads to node 1.
        Node *following = list_type::walk::next(at);
        ASSERT_NE(following, nullptr);
        EXPECT_EQ(following->value, 1);
        EXPECT_FALSE(list.reclaim(free_node));
    }
    // The walk ended with its scope, so this call can free both nodes.
    EXPECT_TRUE(list.reclaim(free_node));
    EXPECT_EQ(g_freed.size(), 2u);
    EXPECT_EQ(walk_values(list), std::vector<int>{});
}

} // namespace
