/*
 * Checks a doubly linked list that ends in a sentinel node, looking at its values, its links and
 * the identity of its nodes. One helper walks the list and verifies each link before it hands back
 * the elements; another records node addresses, so a test can tell kept nodes from new ones. A
 * table of cases covers the edges, a random run is compared with std::list, and the sort with
 * std::sort. The last tests make allocations and element copies fail in a child process, and then
 * expect the same nodes and the same number of live blocks.
 */
#include "runtime/QXLists/list_members.h"

#include "brittle.h"
#include "expect_thrown.h"
#include "object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Texts = QXLists::QXList<std::string>;
using Node = Texts::Node;
using Position = Texts::Iterator;
using runtimetest::Brittle;
constexpr auto expect_oom = runtimetest::expect_thrown<QXExceptions::QXOutOfMemoryException>;

// Builds a list with push_back alone, so each case that starts from it depends on push_back
// keeping the order.
Texts make(const std::vector<std::string> &elements)
{
    Texts list;
    for (const auto &e : elements)
        list.push_back(e);
    return list;
}

// Collects node addresses without checking the links. An empty list has a null head rather than
// one that points at the sentinel, so the loop tests for null before it reads is_end. The
// addresses serve for comparison even after the nodes are gone, as long as nobody follows them.
template <class T>
std::vector<QXLists::QXListNode<T> *> nodes_of(const QXLists::QXList<T> &list)
{
    std::vector<QXLists::QXListNode<T> *> nodes;
    for (auto *n = list.head; n && !n->is_end; n = n->next)
        nodes.push_back(n);
    return nodes;
}

// The elements, after checking every link of the list's shape.
template <class T>
std::vector<T> elements_of(const QXLists::QXList<T> &list)
{
    std::vector<T> elements;
    // The checks here are EXPECT macros, because the ASSERT forms cannot be used in a function
    // that returns a value.
    EXPECT_NE(list.end_node, nullptr);
    EXPECT_TRUE(list.end_node->is_end);
    EXPECT_EQ(list.end_node->next, nullptr);
    // Emptiness has to show in three places at once: empty(), a null head and a sentinel without a
    // predecessor.
    EXPECT_EQ(list.empty(), list.head == nullptr);
    EXPECT_EQ(list.empty(), list.end_node->prev == nullptr);
    const QXLists::QXListNode<T> *previous = nullptr;
    // A null head on an empty list ends the loop at once. After the first element, a null still
    // enters the body, where it is reported as a broken chain instead of passing for the end.
    for (auto *n = list.head; n != list.end_node && (n || !elements.empty()); n = n->next) {
        // The size bound ends the walk if the links form a cycle.
        if (!n || elements.size() > static_cast<size_t>(list.size())) {
            ADD_FAILURE() << "the walk from head misses the sentinel";
            return elements;
        }
        EXPECT_FALSE(n->is_end);
        EXPECT_EQ(n->prev, previous);
        elements.push_back(n->value);
        previous = n;
    }
    // The sentinel's back link must name the last element, or be null when the loop found none.
    EXPECT_EQ(list.end_node->prev, previous);
    EXPECT_EQ(static_cast<int64_t>(elements.size()), list.size());
    return elements;
}

// What happens to the nodes of a case's list.
enum class Nodes {
    Kept,    // every node after was there before, in the same order
    Renewed, // no node after was there before
    Either,
};

// One row: a list is built from before, operation runs on it, and the result is compared with
// after. A row with a message expects an exception, and its after repeats its before.
struct ListCase {
    const char *name;
    std::vector<std::string> before;
    std::function<void(Texts &)> operation;
    std::vector<std::string> after;
    const char *message; // thrown, the list then unchanged; null for none
    Nodes nodes;
};

// Built during static initialisation, before a test installs its hooks. The allocation tests can
// therefore assign from it without its own nodes entering their counts.
const Texts other_three = make({"x", "y", "z"});

TEST(List, EdgeCases)
{
    // Some rows pin results that are easy to change by accident: sorting three equal values keeps
    // the nodes while sorting a single one replaces it, and begin() of an empty list is a null
    // position that insert accepts, although a null position in a non-empty list is refused.
    const ListCase cases[] = {
        {"front of an empty list", {}, [](Texts &l) { l.front(); }, {}, "Unable to return front value.", Nodes::Kept},
        {"front", {"a", "b"}, [](Texts &l) { EXPECT_EQ(l.front(), "a"); }, {"a", "b"}, nullptr, Nodes::Kept},
        {"push_front into an empty list", {}, [](Texts &l) { l.push_front("a"); }, {"a"}, nullptr, Nodes::Either},
        {"push_front", {"b"}, [](Texts &l) { l.push_front("a"); }, {"a", "b"}, nullptr, Nodes::Either},
        {"insert at the null first position of an empty list", {},
         [](Texts &l) { EXPECT_EQ(*l.insert(l.begin(), "a"), "a"); }, {"a"}, nullptr, Nodes::Either},
        {"insert at the end of an empty list", {}, [](Texts &l) { l.insert(l.end(), "a"); }, {"a"}, nullptr,
         Nodes::Either},
        {"insert at end appends", {"a", "b"}, [](Texts &l) { EXPECT_EQ(*l.insert(l.end(), "c"), "c"); },
         {"a", "b", "c"}, nullptr, Nodes::Either},
        {"insert at begin prepends", {"a", "b"}, [](Texts &l) { l.insert(l.begin(), "z"); }, {"z", "a", "b"},
         nullptr, Nodes::Either},
        {"insert before the second node", {"a", "c"},
         [](Texts &l) {
             Position at = l.begin();
             at++;
             l.insert(at, "b");
         },
         {"a", "b", "c"}, nullptr, Nodes::Either},
        {"insert at a null position into a non-empty list", {"a"}, [](Texts &l) { l.insert(Position(), "b"); },
         {"a"}, "Iterator not valid for insertion.", Nodes::Kept},
        {"insert a range at a null position into a non-empty list", {"a"},
         [](Texts &l) { l.insert(Position(), other_three.begin(), other_three.end()); }, {"a"},
         "Iterator not valid for insertion.", Nodes::Kept},
        {"insert a range into an empty list", {},
         [](Texts &l) { l.insert(l.begin(), other_three.begin(), other_three.end()); }, {"x", "y", "z"}, nullptr,
         Nodes::Either},
        {"insert a range before a node", {"a", "b"},
         [](Texts &l) {
             Position at = l.begin();
             at++;
             l.insert(at, other_three.begin(), other_three.end());
         },
         {"a", "x", "y", "z", "b"}, nullptr, Nodes::Either},
        {"insert an empty range", {"a"}, [](Texts &l) { l.insert(l.begin(), l.end(), l.end()); }, {"a"}, nullptr,
         Nodes::Kept},
        {"remove the first of two equal values", {"a", "b", "a"}, [](Texts &l) { l.remove("a"); }, {"b", "a"},
         nullptr, Nodes::Kept},
        {"remove the last", {"a", "b"}, [](Texts &l) { l.remove("b"); }, {"a"}, nullptr, Nodes::Kept},
        {"remove an absent value", {"a", "b"}, [](Texts &l) { l.remove("c"); }, {"a", "b"}, nullptr, Nodes::Kept},
        {"remove the only element", {"a"}, [](Texts &l) { l.remove("a"); }, {}, nullptr, Nodes::Kept},
        {"remove from an empty list", {}, [](Texts &l) { l.remove("a"); }, {}, nullptr, Nodes::Kept},
        {"count", {"a", "b", "a"}, [](Texts &l) { EXPECT_EQ(l.count("a"), 2); EXPECT_EQ(l.count("c"), 0); },
         {"a", "b", "a"}, nullptr, Nodes::Kept},
        {"clear", {"a", "b"}, [](Texts &l) { l.clear(); }, {}, nullptr, Nodes::Kept},
        {"sort two", {"b", "a"}, [](Texts &l) { l.sort(); }, {"a", "b"}, nullptr, Nodes::Renewed},
        {"sort all equal keeps the nodes", {"x", "x", "x"}, [](Texts &l) { l.sort(); }, {"x", "x", "x"}, nullptr,
         Nodes::Kept},
        {"sort one gives a new node", {"a"}, [](Texts &l) { l.sort(); }, {"a"}, nullptr, Nodes::Renewed},
        {"sort an empty list", {}, [](Texts &l) { l.sort(); }, {}, nullptr, Nodes::Kept},
        {"sort in unsigned byte order", {"\xC3\xA9t\xC3\xA9", "b", "ab", "z", "a", "B"},
         [](Texts &l) { l.sort(); }, {"B", "a", "ab", "b", "z", "\xC3\xA9t\xC3\xA9"}, nullptr, Nodes::Renewed},
        {"sort with duplicates", {"c", "a", "c", "b", "a", "c"}, [](Texts &l) { l.sort(); },
         {"a", "a", "b", "c", "c", "c"}, nullptr, Nodes::Renewed},
        {"merge c into b, a", {"b", "a"}, [](Texts &l) { l.merge(make({"c"})); }, {"a", "b", "c"}, nullptr,
         Nodes::Renewed},
        {"merge a into a", {"a"}, [](Texts &l) { l.merge(make({"a"})); }, {"a", "a"}, nullptr, Nodes::Either},
        {"merge into an empty list", {}, [](Texts &l) { l.merge(make({"b", "a"})); }, {"a", "b"}, nullptr,
         Nodes::Renewed},
        {"merge a list into itself", {"b", "a"}, [](Texts &l) { l.merge(l); }, {"a", "a", "b", "b"}, nullptr,
         Nodes::Renewed},
        {"assign three to an empty list", {},
         [](Texts &l) {
             l = other_three;
             // Assignment must copy, so the source still has its elements and sound links
             // afterwards.
             EXPECT_EQ(elements_of(other_three), (std::vector<std::string>{"x", "y", "z"}));
         },
         {"x", "y", "z"}, nullptr, Nodes::Renewed},
        {"assign over elements", {"a", "b", "c", "d"}, [](Texts &l) { l = make({"q"}); }, {"q"}, nullptr,
         Nodes::Renewed},
        {"assign an empty list", {"a"}, [](Texts &l) { l = Texts(); }, {}, nullptr, Nodes::Kept},
        {"assign to itself", {"a", "b"},
         [](Texts &l) {
             Texts &same = l;
             // Source and target are one object here. An assignment that emptied the target first
             // would lose both elements.
             l = same;
         },
         {"a", "b"}, nullptr, Nodes::Kept},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        Texts list = make(c.before);
        // The addresses are recorded before the operation, as the checks below compare identity
        // and not values.
        const auto before = nodes_of(list);
        try {
            c.operation(list);
            EXPECT_EQ(c.message, nullptr) << "nothing thrown";
        } catch (const QXExceptions::QXException &e) {
            ASSERT_NE(c.message, nullptr) << e.message;
            EXPECT_EQ(e.message, c.message);
            // A refused operation must leave the very same nodes, not merely equal values.
            EXPECT_EQ(nodes_of(list), before);
        }
        // Runs after a throw as well, so the links are also checked on the failure path.
        EXPECT_EQ(elements_of(list), c.after);
        const auto after = nodes_of(list);
        if (c.nodes == Nodes::Kept) {
            // `after` is `before` with some nodes left out.
            auto from = before.begin();
            for (Node *n : after) {
                // The search goes on from the last hit, so order counts: with n1, n2 before and
                // n2, n1 after, n2 is found at the second place and n1 is then missing.
                from = std::find(from, before.end(), n);
                ASSERT_NE(from, before.end()) << "a node that was not there, or out of order";
            }
        }
        if (c.nodes == Nodes::Renewed) {
            // The addresses can be compared because new nodes are made while the old ones still
            // exist; were the old ones released first, the allocator could hand out the same
            // address again.
            for (Node *n : after)
                EXPECT_EQ(std::find(before.begin(), before.end(), n), before.end());
        }
    }
}

TEST(ListIterator, NullPositionsAndEnds)
{
    Texts two = make({"a", "b"}), none, one = make({"c"}), also_a = make({"a"});
    // A default-made position has no node. It is a different thing from end(), which stands on the
    // sentinel, though the two compare equal.
    Position null, first = two.begin(), second = two.begin();
    second++;
    // Positions are equal when they share a node or when each is null or an end, whichever list it
    // belongs to. The value plays no part: the "a" nodes of two lists differ.
    struct Pair {
        const char *name;
        Position a, b;
        bool equal;
    } pairs[] = {
        {"two null positions", null, Position(), true},
        {"null and an end", null, two.end(), true},
        {"an end and null", one.end(), null, true},
        {"null and an element", null, first, false},
        {"an element and null", first, null, false},
        {"ends of two lists", two.end(), one.end(), true},
        {"begin and end of an empty list", none.begin(), none.end(), true},
        {"an element and an end", first, two.end(), false},
        {"an end and an element", two.end(), first, false},
        {"the same element", first, two.begin(), true},
        {"two elements", first, second, false},
        {"equal values of two lists", also_a.begin(), first, false},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.a == p.b, p.equal);
        EXPECT_EQ(p.a != p.b, !p.equal);
    }

    Position end = two.end();
    EXPECT_EQ(&end++, &end); // the increment answers the iterator itself
    // The sentinel has no next node, so stepping past it gives a null position. A further step
    // stays there instead of failing.
    EXPECT_EQ(end.node, nullptr);
    EXPECT_TRUE(end == two.end());
    end++;
    EXPECT_EQ(end.node, nullptr);
    EXPECT_EQ(*two.end(), ""); // the sentinel's default value
    EXPECT_EQ(*second, "b");
    // Null and end compare equal but cannot stand in for each other here: the end can be
    // dereferenced, a null position throws.
    runtimetest::expect_thrown<QXExceptions::QXIteratorException>("Iterator not ready for *.", [&] { (void)*null; });

    QXLists::QXList<int *> pointers;
    // The sentinel's value is initialised even for a plain pointer type, so it reads as null and
    // not as an indeterminate value.
    EXPECT_EQ(*pointers.end(), nullptr);
    const Texts &constant = two;
    EXPECT_TRUE(constant.begin() == two.begin());
    EXPECT_TRUE(constant.end() == two.end());
}

TEST(ListEquality, SizesAndElementsPairByPair)
{
    EXPECT_TRUE(make({}) == make({}));
    EXPECT_TRUE(make({"a", "b"}) == make({"a", "b"}));
    EXPECT_FALSE(make({"a", "b"}) == make({"b", "a"}));
    EXPECT_FALSE(make({"a"}) == make({"a", "a"}));
    EXPECT_TRUE(make({"a"}) != make({"a", "a"}));
    EXPECT_FALSE(make({"a"}) != make({"a"}));
}

TEST(Quicksort, AgreesWithStdSortOnDuplicates)
{
    std::mt19937 rng(103);
    for (int round = 0; round < 400; ++round) {
        // n may be 0, and the sort is then called with bounds 0 and -1, which must do nothing.
        const int n = static_cast<int>(rng() % 120);
        // Each third round draws from at most three values, so long runs of equal elements meet
        // the partitioning; the other rounds use up to thirty.
        const int range = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 3 : 30));
        std::vector<int> numbers(n);
        for (int &x : numbers)
            x = static_cast<int>(rng() % range);
        std::vector<std::string> texts;
        // Makes short strings with shared prefixes: 5 gives "qf". Different numbers can give the
        // same text, as 0 and 28 both give "a", so the strings repeat more often than the numbers.
        for (int x : numbers)
            texts.push_back(std::string(x % 4, 'q') + char('a' + x % 7));
        std::vector<int> want_numbers = numbers;
        std::vector<std::string> want_texts = texts;
        std::sort(want_numbers.begin(), want_numbers.end());
        std::sort(want_texts.begin(), want_texts.end());
        QXLists::quicksort(numbers.data(), 0, n - 1);
        QXLists::quicksort(texts.data(), 0, n - 1);
        ASSERT_EQ(numbers, want_numbers) << "round " << round;
        ASSERT_EQ(texts, want_texts) << "round " << round;
    }
    // A part of an array: the elements outside stay where they are.
    std::vector<int> part{9, 3, 1, 2, 0};
    // Both bounds are inclusive: 1 and 3 sort the elements 3, 1, 2 and leave 9 and 0 alone.
    QXLists::quicksort(part.data(), 1, 3);
    EXPECT_EQ(part, (std::vector<int>{9, 1, 2, 3, 0}));
    std::string a = "left", b = "right";
    QXLists::exch(a, b);
    EXPECT_EQ(a, "right");
    EXPECT_EQ(b, "left");
}

TEST(List, RandomisedAgainstStdList)
{
    std::mt19937 rng(4103);
    Texts list;
    std::list<std::string> model;
    // Six possible letters make duplicates frequent, which matters for remove, count and sort.
    const auto value = [&] { return std::string(1, char('a' + rng() % 6)); };
    // Fills the list and its model with the same zero to four values, drawing each value once and
    // using it for both.
    const auto random_list = [&](std::list<std::string> &into) {
        Texts made;
        for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
            into.push_back(value());
            made.push_back(into.back());
        }
        return made;
    };
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 100);
        if (op < 20) {
            const std::string v = value();
            list.push_back(v);
            model.push_back(v);
        } else if (op < 35) {
            const std::string v = value();
            list.push_front(v);
            model.push_front(v);
        } else if (op < 50) {
            // The index may equal the size, and the walk then ends on the sentinel, where insert
            // appends. It never goes further, since a null position in a non-empty list would be
            // refused.
            const size_t at = rng() % (model.size() + 1);
            Position p = list.begin();
            if (!model.empty())
                for (size_t k = 0; k < at; ++k)
                    p++;
            const std::string v = value();
            EXPECT_EQ(*list.insert(p, v), v);
            model.insert(std::next(model.begin(), static_cast<long>(model.empty() ? 0 : at)), v);
        } else if (op < 70) {
            const std::string v = value();
            list.remove(v);
            // remove() takes out the first equal value only. The model erases one found element
            // for that reason; std::list::remove would erase them all.
            auto found = std::find(model.begin(), model.end(), v);
            if (found != model.end())
                model.erase(found);
        } else if (op < 75) {
            list.sort();
            model.sort();
        } else if (op < 80) {
            std::list<std::string> other;
            const Texts made = random_list(other);
            list.merge(made);
            // The list's merge accepts unsorted input and leaves everything sorted.
            // std::list::merge expects both sides sorted, so the model joins the two and sorts the
            // result.
            model.splice(model.begin(), other);
            model.sort();
        } else if (op < 84) {
            std::list<std::string> other;
            list = random_list(other);
            model = other;
        } else if (op < 86) {
            list.clear();
            model.clear();
        } else {
            const std::string v = value();
            EXPECT_EQ(list.count(v), std::count(model.begin(), model.end(), v));
        }
        // The helper checks the links after each step, so a broken link shows at the operation
        // that caused it and not at some later walk.
        ASSERT_EQ(elements_of(list), std::vector<std::string>(model.begin(), model.end())) << "step " << step;
        const Texts copy(list);
        ASSERT_TRUE(copy == list);
        ASSERT_EQ(list.empty(), model.empty());
    }
}

TEST(ListAllocation, EveryNodeGoesBackThroughTheHooks)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        auto *list = new Texts;
        EXPECT_EQ(runtimetest::hook_record().handed_out.size(), 2u); // the list and its sentinel
        for (const char *v : {"c", "a", "b"})
            list->push_back(v);
        // The list object, its sentinel and three elements.
        EXPECT_EQ(testsupport::alloc_stats().live, 5);
        list->sort();
        list->remove("b");
        // The sort gave back the nodes it replaced and remove gave back one more: the object, the
        // sentinel and two elements remain.
        EXPECT_EQ(testsupport::alloc_stats().live, 4);
        delete list;
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

// Makes the n-th allocation from now fail, keeping the counters.
void fail_allocation(int64_t n)
{
    // fail_at is an absolute call number, so the offset is added to the calls made so far: after 7
    // calls, n = 2 makes the ninth fail.
    testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + n;
}

TEST(ListAllocation, ANodeThatCannotBeMadeLeavesTheListAsItWas)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        {
            Texts list = make({"b", "a"});
            // Serves all the failures below. Each must leave these nodes in place, so the next one
            // starts from the same list.
            const auto nodes = nodes_of(list);
            struct Failing {
                const char *message;
                std::function<void()> op;
            } failing[] = {
                {"Unable to allocate new QXListNode.", [&] { list.push_back("c"); }},
                {"Unable to allocate new QXListNode.", [&] { list.push_front("c"); }},
                {"Unable to allocate new QXListNode.", [&] { list.insert(list.begin(), "c"); }},
                {"Unable to allocate space for new QXListNode during insertion.",
                 [&] { list.insert(list.end(), "c"); }},
                {"Unable to allocate new QXListNode.", [&] { list.sort(); }},
                {"Unable to allocate new QXListNode.", [&] { list = other_three; }},
            };
            for (const Failing &f : failing) {
                SCOPED_TRACE(f.message);
                fail_allocation(1);
                // An operation that fails must give back what it had already taken, so the count
                // of live blocks has to return to this number.
                const int64_t live = testsupport::alloc_stats().live;
                expect_oom(f.message, f.op);
                EXPECT_EQ(nodes_of(list), nodes);
                EXPECT_EQ(elements_of(list), (std::vector<std::string>{"b", "a"}));
                EXPECT_EQ(testsupport::alloc_stats().live, live);
            }
            // Sorting and assigning fail at their second node too.
            for (int at = 2; at <= 3; ++at) {
                // The source has three elements, so one or two new nodes exist when the failure
                // comes. They must go back while the target keeps its own nodes, which means that
                // assignment completes the new chain before it drops the old one.
                const int64_t live = testsupport::alloc_stats().live;
                fail_allocation(at);
                expect_oom("Unable to allocate new QXListNode.", [&] { list = other_three; });
                EXPECT_EQ(nodes_of(list), nodes);
                EXPECT_EQ(testsupport::alloc_stats().live, live);
            }
            fail_allocation(2);
            expect_oom("Unable to allocate new QXListNode.", [&] { list.sort(); });
            EXPECT_EQ(nodes_of(list), nodes);
            testsupport::alloc_stats().fail_at = 0;
        }
        // A list whose sentinel cannot be made is not made.
        runtimetest::install_recording_hooks(1);
        // The list is a local variable here, so its sentinel is the first allocation.
        expect_oom("Unable to allocate new QXListNode.", [] { Texts list; });
        fail_allocation(2); // the list's own memory comes first and goes back
        // When a constructor throws inside a new expression, C++ hands the object's memory to the
        // matching operator delete, so both the list's block and its failed sentinel are accounted
        // for.
        expect_oom("Unable to allocate new QXListNode.", [] { new Texts; });
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

TEST(ListAllocation, AnElementCopyThatThrowsLeavesTheListAsItWas)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        using Brittles = QXLists::QXList<Brittle>;
        {
            Brittles list;
            for (int v : {3, 1, 2})
                list.push_back(Brittle(v));
            const auto nodes = nodes_of(list);
            const int64_t live = testsupport::alloc_stats().live;
            // Brittle(4) is constructed in place, so the first copy is the one made into the new
            // node. The node's memory must go back when that copy throws.
            Brittle::countdown = 1;
            EXPECT_THROW(list.push_back(Brittle(4)), std::runtime_error);
            Brittle::countdown = 2; // the second element of the copy
            // The unfinished copy already holds a sentinel and its first element when the second
            // throws. The live count below shows that both went back.
            EXPECT_THROW(Brittles{list}, std::runtime_error);
            EXPECT_EQ(nodes_of(list), nodes);
            EXPECT_EQ(testsupport::alloc_stats().live, live);

            // Sorting copies the elements into an array, exchanges them and
            // copies them into new nodes: every copy in turn fails once.
            int failures = 0;
            // Ends only when a sort makes fewer copies than the countdown allows. Each failed
            // round leaves 3, 1, 2 in place, so the next repeats the same copies and gets one
            // further.
            for (int failing = 1;; ++failing) {
                Brittle::countdown = failing;
                try {
                    list.sort();
                } catch (const std::runtime_error &) {
                    ++failures;
                    // The old nodes stay linked until the new ones are complete, so a throw at any
                    // stage of the sort finds them untouched.
                    EXPECT_EQ(nodes_of(list), nodes) << failing;
                    EXPECT_EQ(testsupport::alloc_stats().live, live) << failing;
                    continue;
                }
                break;
            }
            // The last round left part of the countdown unused. Reading the elements below copies
            // them, so it is disarmed first.
            Brittle::countdown = 0;
            EXPECT_GE(failures, 9); // three into the array, at least three exchanges, three back
            std::vector<int> sorted;
            for (const Brittle &b : elements_of(list))
                sorted.push_back(b.v);
            EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3}));
        }
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

} // namespace
