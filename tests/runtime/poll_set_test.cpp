#include "runtime/QXUtilities/poll_set.h"

#include "expect_thrown.h"
#include "failing_runs.h"
#include "object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <unistd.h>

namespace {

using QXUtilities::QXERROREVENT;
using QXUtilities::QXPollSet;
using QXUtilities::QXREADEVENT;
using QXUtilities::QXWRITEEVENT;

// A pipe whose ends the test closes when it goes, unless closed before.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    Pipe(const Pipe &) = delete;
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void put(const char *bytes = "x") { ASSERT_GT(write(write_end, bytes, strlen(bytes)), 0); }
    void drain()
    {
        char buffer[64];
        while (read(read_end, buffer, sizeof buffer) > 0) {
        }
    }
    void close_read()
    {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

std::vector<QXPollSet::_handle_status> members_of(const QXPollSet &set)
{
    std::vector<QXPollSet::_handle_status> members;
    for (auto *n = set.members.head; n && !n->is_end; n = n->next)
        members.push_back(n->value);
    return members;
}

TEST(PollSetTimeout, MicrosecondsBecomeMilliseconds)
{
    const std::pair<long, int> cases[] = {
        {-1, -1},     // no limit
        {0, 0},       // no wait
        {1, 1},       {999, 1},   {1000, 1}, {1999, 1}, {2500, 2},
        {-5, 1},      // other negatives wait 1 ms
        {LONG_MIN, 1},
        {2147483647000, INT_MAX},
        {LONG_MAX, INT_MAX}, // saturates instead of wrapping
    };
    for (auto [microseconds, milliseconds] : cases)
        EXPECT_EQ(QXPollSet::TimeoutInMilliseconds(microseconds), milliseconds) << microseconds;
}

TEST(PollSet, ConstructorsAndMembersInOrder)
{
    QXPollSet empty;
    EXPECT_EQ(empty.default_event, 0);
    EXPECT_TRUE(members_of(empty).empty());

    const QXPollSet one(7, QXWRITEEVENT);
    auto m = members_of(one);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].descriptor, 7);
    EXPECT_EQ(m[0].event, QXWRITEEVENT);
    EXPECT_FALSE(m[0].follows_default);
    EXPECT_FALSE(m[0].marked);
    EXPECT_EQ(m[0].ready, 0);
    EXPECT_EQ(one.default_event, 0);

    int descriptors[] = {5, 3, 5};
    QXPollSet three(descriptors, 3, QXERROREVENT);
    m = members_of(three);
    ASSERT_EQ(m.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m[i].descriptor, descriptors[i]);
        EXPECT_EQ(m[i].event, QXERROREVENT);
        EXPECT_FALSE(m[i].follows_default);
    }
    three.Add(9);
    three.Add(9, QXWRITEEVENT | QXERROREVENT);
    m = members_of(three);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(m[3].follows_default);
    EXPECT_EQ(m[3].event, 0);
    EXPECT_EQ(m[4].event, QXWRITEEVENT | QXERROREVENT);
    three.Clear();
    EXPECT_TRUE(members_of(three).empty());
}

TEST(PollSet, ReadWriteAndErrorMarks)
{
    Pipe p;
    {
        // Readable: the mark with ready bits 0.
        p.put();
        QXPollSet set;
        set.Add(p.read_end);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_TRUE(set.SetQ(p.read_end));
        EXPECT_TRUE(set.SetQ(p.read_end, QXREADEVENT));
        EXPECT_FALSE(set.SetQ(p.read_end, QXWRITEEVENT));
        EXPECT_FALSE(set.SetQ(p.read_end, QXERROREVENT));
        EXPECT_FALSE(set.SetQ(p.write_end));
        p.drain();
    }
    {
        // Writable, asked for.
        QXPollSet set;
        set.Add(p.write_end, QXWRITEEVENT);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_TRUE(set.SetQ(p.write_end, QXWRITEEVENT));
        EXPECT_TRUE(set.SetQ(p.write_end, QXREADEVENT));
        EXPECT_FALSE(set.SetQ(p.write_end, QXERROREVENT));
        EXPECT_EQ(members_of(set)[0].ready, QXWRITEEVENT);
    }
    {
        // Writable, not asked for: no mark, and no answer unless another
        // member is marked.
        QXPollSet set;
        set.Add(p.write_end);
        EXPECT_FALSE(set.ReadyQ(0));
        EXPECT_FALSE(set.SetQ(p.write_end));
        p.put();
        set.Add(p.read_end);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_FALSE(set.SetQ(p.write_end));
        EXPECT_TRUE(set.SetQ(p.read_end));
        p.drain();
    }
    {
        // Hang-up: marked only when the member asks for errors.
        Pipe q;
        q.close_write();
        QXPollSet set;
        set.Add(q.read_end);
        EXPECT_FALSE(set.ReadyQ(0));
        set.Add(q.read_end, QXERROREVENT);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_TRUE(set.SetQ(q.read_end, QXERROREVENT));
        EXPECT_FALSE(set.SetQ(q.read_end, QXWRITEEVENT));
        const auto m = members_of(set);
        EXPECT_FALSE(m[0].marked);
        EXPECT_TRUE(m[1].marked);
        EXPECT_EQ(m[1].ready, QXERROREVENT);
    }
    {
        // Readable and hung up: readable first resets the bits, then the
        // error bit.
        Pipe q;
        q.put();
        q.close_write();
        QXPollSet set(q.read_end, QXERROREVENT);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_EQ(members_of(set)[0].ready, QXERROREVENT);
    }
    {
        // A write end whose reader has gone: writable and in error.
        Pipe q;
        q.close_read();
        QXPollSet set(q.write_end, QXWRITEEVENT | QXERROREVENT);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_TRUE(set.SetQ(q.write_end, QXWRITEEVENT));
        EXPECT_TRUE(set.SetQ(q.write_end, QXERROREVENT));
        EXPECT_EQ(members_of(set)[0].ready, QXWRITEEVENT | QXERROREVENT);
    }
}

TEST(PollSet, MembersFollowTheDefaultOnlyWhenAddedWithoutAnEvent)
{
    Pipe a, b;
    {
        QXPollSet set;
        set.SetDefaultEvent(QXWRITEEVENT);
        set.Add(a.write_end); // follows: polled for writing
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_TRUE(set.SetQ(a.write_end, QXWRITEEVENT));
    }
    {
        QXPollSet set;
        set.Add(a.write_end); // follows the default 0 for now
        EXPECT_FALSE(set.ReadyQ(0));
        set.SetDefaultEvent(QXWRITEEVENT);
        EXPECT_EQ(members_of(set)[0].event, QXWRITEEVENT);
        EXPECT_TRUE(set.ReadyQ(0));
    }
    {
        QXPollSet set;
        set.SetDefaultEvent(QXWRITEEVENT);
        set.Add(a.write_end);
        set.Add(b.write_end, QXWRITEEVENT);
        set.SetDefaultEvent(0); // stops a, not b
        EXPECT_EQ(set.default_event, 0);
        EXPECT_TRUE(set.ReadyQ(0));
        EXPECT_FALSE(set.SetQ(a.write_end));
        EXPECT_TRUE(set.SetQ(b.write_end, QXWRITEEVENT));
        EXPECT_EQ(set.GetListOfActiveHandles(), std::list<int>{b.write_end});
        set.Clear();
        EXPECT_EQ(set.default_event, 0);
    }
}

TEST(PollSet, MarksStayUntilClear)
{
    Pipe a, b;
    a.put();
    QXPollSet set;
    set.Add(a.read_end);
    set.Add(b.read_end);
    EXPECT_TRUE(set.ReadyQ(0));
    a.drain();
    // Nothing is ready any more: the poll answers nothing and the set says
    // false, but the earlier mark stays.
    EXPECT_FALSE(set.ReadyQ(0));
    EXPECT_TRUE(set.SetQ(a.read_end));
    // Another member's readiness counts the old mark too.
    b.put();
    EXPECT_TRUE(set.ReadyQ(0));
    b.drain();
    EXPECT_EQ(set.GetListOfActiveHandles(), (std::list<int>{a.read_end, b.read_end}));
    set.Clear();
    set.Add(a.read_end);
    set.Add(b.read_end);
    EXPECT_FALSE(set.ReadyQ(0));
    EXPECT_FALSE(set.SetQ(a.read_end));
    EXPECT_TRUE(set.GetListOfActiveHandles().empty());
}

TEST(PollSet, SetQForEachEvent)
{
    Pipe p, hung;
    p.put();
    hung.close_write();
    QXPollSet set;
    set.Add(p.read_end);
    set.Add(p.write_end, QXWRITEEVENT);
    set.Add(hung.read_end, QXERROREVENT);
    set.Add(99); // not a descriptor: never marked
    ASSERT_TRUE(set.ReadyQ(0));
    struct Case {
        int descriptor;
        bool any, read, write, error;
    } cases[] = {
        {p.read_end, true, true, false, false},
        {p.write_end, true, true, true, false},
        {hung.read_end, true, true, false, true},
        {99, false, false, false, false},
        {12345, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.descriptor);
        EXPECT_EQ(set.SetQ(c.descriptor), c.any);
        EXPECT_EQ(set.SetQ(c.descriptor, QXREADEVENT), c.read);
        EXPECT_EQ(set.SetQ(c.descriptor, QXWRITEEVENT), c.write);
        EXPECT_EQ(set.SetQ(c.descriptor, QXERROREVENT), c.error);
    }
}

// One entry per marked member, in member order: a duplicate member is
// listed each time it is marked.
TEST(PollSet, ActiveHandlesInMemberOrder)
{
    Pipe a, b, idle;
    a.put();
    b.put();
    QXPollSet set;
    set.Add(b.read_end);
    set.Add(idle.read_end);
    set.Add(a.read_end);
    set.Add(b.read_end);
    set.Add(idle.write_end);
    ASSERT_TRUE(set.ReadyQ(0));
    EXPECT_EQ(set.GetListOfActiveHandles(), (std::list<int>{b.read_end, a.read_end, b.read_end}));
}

TEST(PollSet, ReadyQWithEventsPollsCopiesOfTheQualifyingMembers)
{
    Pipe p;
    p.put();
    QXPollSet set;
    set.Add(p.read_end, QXERROREVENT);
    set.Add(p.write_end, QXWRITEEVENT);
    // Only the writer qualifies for QXWRITEEVENT; its copy is marked, the
    // member is not.
    EXPECT_TRUE(set.ReadyQ(0, QXWRITEEVENT));
    EXPECT_FALSE(set.SetQ(p.write_end));
    EXPECT_FALSE(set.SetQ(p.read_end));
    // The reader qualifies for QXERROREVENT and is readable.
    EXPECT_TRUE(set.ReadyQ(0, QXERROREVENT));
    EXPECT_FALSE(set.SetQ(p.read_end));
    // A mark from an earlier full poll is copied and counts, even when the
    // poll itself finds nothing.
    ASSERT_TRUE(set.ReadyQ(0));
    p.drain();
    EXPECT_TRUE(set.ReadyQ(0, QXERROREVENT));
}

// With no qualifying member there is nothing to poll: the answer is false
// at once, whatever the timeout (the child's time limit bounds a wait that
// would not end).
TEST(PollSet, NothingToPollAnswersAtOnce)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            Pipe p;
            p.put();
            QXPollSet set;
            EXPECT_FALSE(set.ReadyQ(-1));
            EXPECT_FALSE(set.ReadyQ(-1, QXWRITEEVENT | QXERROREVENT));
            set.Add(p.read_end);
            set.Add(p.write_end);
            EXPECT_FALSE(set.ReadyQ(-1, QXREADEVENT));
            EXPECT_FALSE(set.ReadyQ(-1, QXWRITEEVENT));
            EXPECT_TRUE(set.ReadyQ(-1));
        },
        10000));
}

TEST(PollSet, AssignmentCopiesTheDefaultAndTheMarkedMembers)
{
    Pipe p;
    p.put();
    QXPollSet set;
    set.SetDefaultEvent(QXERROREVENT);
    set.Add(p.read_end);
    set.Add(p.write_end, QXWRITEEVENT);
    ASSERT_TRUE(set.ReadyQ(0));
    QXPollSet other(3, QXWRITEEVENT);
    other = set;
    EXPECT_EQ(other.default_event, QXERROREVENT);
    EXPECT_EQ(other.GetListOfActiveHandles(), (std::list<int>{p.read_end, p.write_end}));
    const auto m = members_of(other);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[0].follows_default);
    EXPECT_EQ(m[1].ready, QXWRITEEVENT);
    QXPollSet &self = set;
    set = self;
    EXPECT_EQ(members_of(set).size(), 2u);
    EXPECT_EQ(set.default_event, QXERROREVENT);
}

TEST(PollSetAllocation, AMemberThatCannotBeMadeLeavesTheSetAsItWas)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        {
            QXPollSet set;
            set.Add(4);
            runtimetest::failing_runs(
                runtimetest::arm_object_hooks, [&] { set.Add(5, QXWRITEEVENT); },
                [&](const std::string &message) {
                    EXPECT_EQ(message, "Unable to allocate new QXListNode.");
                    EXPECT_EQ(members_of(set).size(), 1u);
                });
            EXPECT_EQ(members_of(set).size(), 2u);
        }
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

// Each allocation of the poll's set-up failing in turn: the answer is
// false and no member changes, until the poll goes through.
TEST(PollSetAllocation, APollThatCannotBeSetUpAnswersFalse)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        Pipe p;
        p.put();
        const std::function<bool(QXPollSet &)> polls[] = {
            [](QXPollSet &set) { return set.ReadyQ(0); },
            [](QXPollSet &set) { return set.ReadyQ(0, QXERROREVENT); },
        };
        for (const auto &poll_once : polls) {
            int64_t n = 1;
            for (;; ++n) {
                QXPollSet set;
                set.Add(p.read_end, QXERROREVENT);
                runtimetest::fail_global_new_at(n);
                const bool ready = poll_once(set);
                runtimetest::fail_global_new_at(0);
                if (ready)
                    break;
                EXPECT_FALSE(set.SetQ(p.read_end)) << n;
                ASSERT_LT(n, 10);
            }
            EXPECT_GT(n, 1); // the set-up allocates
        }
    }));
}

} // namespace
