/*
 * Tests the container of network interfaces and the C functions that list addresses and domain
 * names, first against the live machine and then against containers filled by hand. Tests that
 * need an environment run in a child process, where begin_counted builds one whose allocator
 * counts this thread's live blocks. A test that wants known data then calls install, which must
 * come before the first list call because it expects the environment's slot to be empty. The list
 * functions work from the container in that slot until it reports a change, and the block counts
 * taken around them show who owns what.
 */
#include "fake_resolver.h"
#include "interfaces.h"
#include "link/env/environment.h"
#include "net/exceptions.h"
#include "net/interface_container_record.h"
#include "runtime/expect_thrown.h"
#include "support/thread_alloc.h"
#include "support/child.h"
#include "velotrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using nettest::fill;
using nettest::from_bytes;
using testsupport::watched_live;
using QXNetwork::QXInterfaceContainer;
using QXNetwork::QXLinuxInterfaceContainer;

namespace {

// ---- live, on this machine's netlink

std::unique_ptr<QXInterfaceContainer> make_container()
{
    // The factory hands back a raw pointer, so wrapping it at once makes the caller the sole owner
    // and frees the container even when an ASSERT leaves the test early.
    return std::unique_ptr<QXInterfaceContainer>(QXNetwork::QXInterfaceContainerFactory().MakeContainer());
}

TEST(LiveInterfaces, TheLoadedContainerHoldsLoopbackAndSeesItsOwnChanges)
{
    const std::unique_ptr<QXInterfaceContainer> container = make_container();
    ASSERT_TRUE(container->HasInterfaceQ("lo"));
    EXPECT_EQ(container->GetIPV4AddressFromInterface("lo")->GetPresentationName(), "127.0.0.1");
    EXPECT_STREQ(container->GetInterfaceFromAddress_c_str(from_bytes("127.0.0.1")), "lo");
    EXPECT_STREQ(container->GetInterfaceFromHostname("127.0.0.1"), "lo");
    EXPECT_EQ(container->GetLoopbackInterface()->GetName(), "lo");
    // Unchanged right after a load. The machine's interfaces may change
    // under other programs meanwhile, so a change seen is checked once
    // more against a new load.
    bool changed = container->InterfacesChangedQ();
    std::unique_ptr<QXInterfaceContainer> latest;
    // Up to three new loads follow a reported change, each replacing the one before. The loop ends
    // at the first load that sees no change, so a single change by another program does not fail
    // the test.
    for (int attempt = 0; changed && attempt < 3; ++attempt) {
        latest = make_container();
        changed = latest->InterfacesChangedQ();
    }
    EXPECT_FALSE(changed);
    // Continue with the load that was last checked. The older container may already differ from
    // the machine, and then the change expected below would prove nothing about the added address.
    QXInterfaceContainer &loaded = latest ? *latest : *container;
    // An address more on any interface is a change.
    loaded.AddAddressToInterface("lo", from_bytes("127.255.255.254"));
    // The address was put into the container's own table and not on the machine, so the difference
    // lies on the held side of the comparison.
    EXPECT_TRUE(loaded.InterfacesChangedQ());
}

TEST(LiveInterfaces, ASecondLoadReplacesWhatTheContainerHeld)
{
    const std::unique_ptr<QXInterfaceContainer> container = make_container();
    // The interface made0 and its host name exist in this container alone, so finding either after
    // the reload would mean that old entries were merged instead of replaced.
    container->AddAddressToInterface("made0", from_bytes("10.200.0.1"));
    container->AddHostnameToTable("made0", "made.example");
    // The result is dropped. Asking for the names before the reload means that the zero Length
    // below is checked on a container that has already been asked for them.
    container->GetInterfaceNames();
    EXPECT_TRUE(container->ReloadInterfaces());
    EXPECT_FALSE(container->HasInterfaceQ("made0"));
    EXPECT_TRUE(container->HasInterfaceQ("lo"));
    EXPECT_EQ(container->Length(), 0u);
    // The host name table has to be emptied together with the interfaces, so the lookup must throw
    // and not answer with the stale made0.
    EXPECT_THROW(container->GetInterfaceFromHostname("made.example"), QXNetwork::QXAddressNotFoundException);
}

TEST(LiveInterfaces, LoadsInManyThreadsAtOnceAllSucceed)
{
    constexpr int threads = 8, loads = 5;
    // Each thread waits here until the eighth has arrived, so the loads really overlap instead of
    // running one after another as the threads start.
    std::latch start(threads);
    std::atomic<int> loaded{0};
    // One slot per thread, sized before any thread starts. The threads write to different elements
    // and the vector does not grow, so no lock is needed.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < loads; ++i) {
                try {
                    if (make_container()->HasInterfaceQ("lo"))
                        loaded.fetch_add(1);
                } catch (const QXExceptions::QXException &e) {
                    // The exception has to be caught inside the thread, since one that leaves a
                    // std::thread's function ends the whole process. A later failure in the same
                    // thread overwrites an earlier one.
                    failures[static_cast<size_t>(t)] = e.message;
                }
            }
        });
    // Joining comes before the results are read, which makes the unlocked writes to failures
    // visible here.
    for (std::thread &thread : running)
        thread.join();
    // Eight threads with five loads each must give 40 successes. A load that works but lacks lo
    // leaves the total short without adding a failure text.
    EXPECT_EQ(loaded.load(), threads * loads);
    for (const std::string &failure : failures)
        EXPECT_EQ(failure, "");
}

// ---- through an environment

// An environment with devices off and an allocator that counts what this
// thread holds (the library's own threads allocate through it too, and are
// not counted); everything the lists hand out goes through it.
environment_record *begin_counted()
{
    // Watching starts before QXBegin, so the environment's own blocks are counted as well and a
    // count of zero can be expected after QXEnd.
    testsupport::watch_this_thread();
    QXParameters parameters;
    EXPECT_EQ(QXNewParameters(&parameters, 21, 16), 21u);
    QXSetDeviceParameter(&parameters, "");
    QXSetAllocParameter(&parameters, testsupport::watched_allocate, testsupport::watched_release);
    environment_record *env = QXBegin(&parameters);
    EXPECT_NE(env, nullptr);
    return env;
}

// Returns copies, so they stay valid after the list is given back. They are not taken from the
// counting allocator and do not disturb the counts compared around a list.
std::vector<std::string> texts(char **list, unsigned long count)
{
    std::vector<std::string> result;
    for (unsigned long i = 0; i < count; ++i)
        result.emplace_back(list[i]);
    return result;
}

TEST(AddressLists, TheMachinesAddressesInDescendingOrderAndAllGivenBack)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        // The first round finds the slot empty and the second finds the container kept from the
        // first. In both, the count may grow by the list alone.
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            const int64_t before = watched_live();
            unsigned long count = 0;
            char **list = QXGetNetworkAddressList(env, &count);
            ASSERT_NE(list, nullptr);
            const std::vector<std::string> names = texts(list, count);
            // Walking the names backwards must give ascending order. The order is that of the
            // texts, not of the numeric addresses.
            EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend())) << "descending";
            EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());
            // The array and one text per name, nothing else kept.
            EXPECT_EQ(watched_live() - before, static_cast<int64_t>(count) + 1);
            QXReleaseNetworkAddressList(env, list, count);
            EXPECT_EQ(watched_live(), before);
        }
        QXEnd(env);
        EXPECT_EQ(watched_live(), 0);
    }));
}

TEST(AddressLists, NullEnvironmentOrCountGivesNullAndLeavesTheCount)
{
    // An arbitrary nonzero value, so that a call that wrote zero to the count on failure would be
    // noticed.
    unsigned long count = 77;
    EXPECT_EQ(QXGetNetworkAddressList(nullptr, &count), nullptr);
    EXPECT_EQ(QXGetDomainNameList(nullptr, &count), nullptr);
    EXPECT_EQ(count, 77u);
    QXReleaseNetworkAddressList(nullptr, nullptr, 3);
    // The pointer passed as a list is really the address of count. The call must therefore stop at
    // the null environment, without reading the pointer as an array or freeing it.
    QXDisownDomainNameList(nullptr, reinterpret_cast<char **>(&count), 3);
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(QXGetNetworkAddressList(env, nullptr), nullptr);
        EXPECT_EQ(QXGetDomainNameList(env, nullptr), nullptr);
        allocator_pair pair;
        // A missing count must be refused before a container is loaded, so the slot is still empty
        // after both calls.
        EXPECT_EQ(*qxenv_interface_container(env, &pair), nullptr) << "nothing made";
        QXEnd(env);
    }));
}

// A hand-filled container that never sees a change, or always does, and
// counts its ends.
int containers_ended = 0;
// Built on the Linux container, so the list functions run on its real tables. The answer about
// changes is the part replaced, which lets a test decide when the environment drops it.
struct HandFilled : QXLinuxInterfaceContainer {
    bool changes;
    HandFilled(const std::vector<nettest::InterfaceSetup> &interfaces, bool changes_ = false) : changes(changes_)
    {
        fill(*this, interfaces);
    }
    // An overriding destructor may not have a looser exception specification than its base, so
    // noexcept(false) compiles because the base destructor permits throwing too.
    ~HandFilled() noexcept(false) override { ++containers_ended; }
    bool InterfacesChangedQ() override { return changes; }
};

// Puts a record holding the container into the environment's slot.
HandFilled *install(environment_record *env, HandFilled *container)
{
    allocator_pair pair;
    qxipinterfacecontainer **slot = qxenv_interface_container(env, &pair);
    // The slot must be empty, because the assignment below overwrites it and would lose a
    // container already there.
    EXPECT_EQ(*slot, nullptr);
    // The record comes from plain malloc and so does not show in the watched count. It takes over
    // the container, which ends when the environment replaces it or ends itself.
    auto *record = static_cast<qxipinterfacecontainer *>(std::malloc(sizeof(qxipinterfacecontainer)));
    *record = {pair.allocate, pair.release, container};
    *slot = record;
    // The pointer is borrowed. It dangles once the environment drops the container, for instance
    // after a list call that saw a change.
    return container;
}

const std::vector<nettest::InterfaceSetup> small_machine{{"lo", {{"127.0.0.1"}, {"::1"}}},
                                                        {"eth0", {{"192.168.1.5"}}}};

TEST(AddressLists, TheEnvironmentsContainerIsKeptUntilItChangesAndEndsWithIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        HandFilled *container = install(env, new HandFilled(small_machine));
        unsigned long count = 0;
        char **list = QXGetNetworkAddressList(env, &count);
        ASSERT_NE(list, nullptr);
        // Descending by text: a colon sorts above the digits, so ::1 comes first, and 192 comes
        // before 127 because 9 is greater than 2 in the second place.
        EXPECT_EQ(texts(list, count), (std::vector<std::string>{"::1", "192.168.1.5", "127.0.0.1"}));
        // This list goes back through the Disown call and the later ones through Release. The zero
        // count after QXEnd covers both.
        QXDisownNetworkAddressList(env, list, count);

        // Kept: an address added shows in the next list.
        container->AddAddressToInterface("eth0", from_bytes("192.168.1.9"));
        list = QXGetNetworkAddressList(env, &count);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(texts(list, count), (std::vector<std::string>{"::1", "192.168.1.9", "192.168.1.5", "127.0.0.1"}));
        QXReleaseNetworkAddressList(env, list, count);
        EXPECT_EQ(containers_ended, 0);

        // A change replaces it with a load of this machine.
        container->changes = true;
        list = QXGetNetworkAddressList(env, &count);
        // The old container was destroyed during the list call, so the local pointer must not be
        // used from here on.
        EXPECT_EQ(containers_ended, 1);
        ASSERT_NE(list, nullptr);
        const std::vector<std::string> names = texts(list, count);
        EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "192.168.1.9"), names.end());
        QXReleaseNetworkAddressList(env, list, count);

        QXEnd(env);
        EXPECT_EQ(watched_live(), 0);

        // The end frees the container: everything the container took
        // through the object hooks, counted here too, is given back.
        QXMemoryAllocator::QXObject::SetAllocators(testsupport::watched_allocate, testsupport::watched_release);
        env = begin_counted();
        ASSERT_NE(env, nullptr);
        const int64_t environment_only = watched_live();
        install(env, new HandFilled(small_machine));
        // Shows that the hooks really count the container's objects. Without this, the zero after
        // QXEnd could hold simply because nothing was counted.
        ASSERT_GT(watched_live(), environment_only);
        const int ended_before = containers_ended;
        QXEnd(env);
        EXPECT_EQ(containers_ended, ended_before + 1);
        EXPECT_EQ(watched_live(), 0) << "the container's objects are given back";
        // The default hooks return once everything taken through the watched pair has been given
        // back, so no block is released by the wrong function.
        QXMemoryAllocator::QXObject::SetAllocators(qxallocator, qxdeallocator);
    }));
}

void *no_memory(uint64_t) { return nullptr; }

TEST(AddressLists, AContainerThatCannotBeMadeLeavesTheSlotEmptyForTheNextCall)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        // It reports a change at every call, which forces the next list call to drop it and try to
        // make a new one.
        install(env, new HandFilled(small_machine, true));
        const auto allocate = QXMemoryAllocator::QXObject::GetAllocator();
        // Set after the hand-filled container is built, which itself needs memory. The release
        // hook stays as it was, so that container can still be freed.
        QXMemoryAllocator::QXObject::SetAllocator(no_memory);
        runtimetest::expect_thrown<QXExceptions::QXOutOfMemoryException>(
            "Unable to allocate space for new container.", [] { make_container(); });
        // The same failure that the factory reports by throwing has to reach C callers as a null
        // pointer.
        EXPECT_EQ(qxipinterfacecontainer_new(testsupport::watched_allocate, testsupport::watched_release), nullptr);
        unsigned long count = 5;
        EXPECT_EQ(QXGetNetworkAddressList(env, &count), nullptr);
        // On failure the count is left alone, unlike the case of no domain names, where it becomes
        // zero.
        EXPECT_EQ(count, 5u);
        allocator_pair pair;
        EXPECT_EQ(*qxenv_interface_container(env, &pair), nullptr) << "the changed container is gone";
        QXMemoryAllocator::QXObject::SetAllocator(allocate);
        // With memory back, the same environment recovers by itself: the empty slot makes this
        // call load a new container.
        char **list = QXGetNetworkAddressList(env, &count);
        ASSERT_NE(list, nullptr);
        EXPECT_NE(*qxenv_interface_container(env, &pair), nullptr);
        QXReleaseNetworkAddressList(env, list, count);
        QXEnd(env);
        EXPECT_EQ(watched_live(), 0);
    }));
}

TEST(AddressLists, DomainNamesAreTheTextAfterTheFirstDotOnceEach)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Reverse names, each confirmed by its forward lookup; the other
        // addresses have none. No lookup reaches the name service.
        const nettest::FakeResolver resolver(
            {{"host1.lab.example", {"10.0.0.1"}},
             {"host2.lab.example", {"10.0.0.2"}},
             {"gate.lab.example", {"192.0.2.1"}},
             {"box.other.example", {"2001:db8::7"}},
             {"trailing.", {"10.0.0.3"}},
             {"plain", {"10.0.0.4"}}},
            {{"10.0.0.1", "host1.lab.example"},
             {"10.0.0.2", "host2.lab.example"},
             {"192.0.2.1", "gate.lab.example"},
             {"2001:db8::7", "box.other.example"},
             {"10.0.0.3", "trailing."},
             {"10.0.0.4", "plain"}});
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        install(env, new HandFilled({{"eth0", {{"10.0.0.1"}, {"10.0.0.3"}, {"2001:db8::7"}}},
                                     {"eth1", {{"10.0.0.2"}, {"10.0.0.4"}, {"192.0.2.1"}}},
                                     {"lo", {{"127.0.0.1"}}}}));
        unsigned long count = 0;
        const int64_t before = watched_live();
        char **list = QXGetDomainNameList(env, &count);
        ASSERT_NE(list, nullptr);
        // The domains in the reverse of their table's order.
        QXHashTables::QXHashTable<std::string, bool, QXHashTables::QXGenericHashFunction<std::string>> table;
        // The order depends on the hash table, so it is derived from a table with the same keys
        // and not written out. Inserting each key at the front reverses the walk.
        table.insert("lab.example", true);
        table.insert("other.example", true);
        std::vector<std::string> expected;
        for (auto it = table.begin(); it != table.end(); it++)
            expected.insert(expected.begin(), it.GetKey());
        EXPECT_EQ(texts(list, count), expected);
        // Two domains make three blocks. The table and the names used on the way must already be
        // gone.
        EXPECT_EQ(watched_live() - before, static_cast<int64_t>(count) + 1);
        QXReleaseDomainNameList(env, list, count);
        EXPECT_EQ(watched_live(), before);
        QXEnd(env);
    }));
}

TEST(AddressLists, NoDomainNameGivesNullWithACountOfZero)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        const nettest::FakeResolver resolver({}, {});
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        install(env, new HandFilled(small_machine));
        unsigned long count = 99;
        EXPECT_EQ(QXGetDomainNameList(env, &count), nullptr);
        // Null together with zero means that the call worked and found nothing, so the 99 must be
        // overwritten here.
        EXPECT_EQ(count, 0u);
        QXEnd(env);
    }));
}

TEST(AddressLists, GivingBackFreesEveryTextThatIsThereAndTheArray)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *env = begin_counted();
        ASSERT_NE(env, nullptr);
        const int64_t before = watched_live();
        // The list is built by hand with the allocator that the environment was given, since the
        // release call returns the blocks through the matching function.
        auto **list = static_cast<char **>(testsupport::watched_allocate(3 * sizeof(char *)));
        list[0] = static_cast<char *>(testsupport::watched_allocate(4));
        // A gap in the middle must be skipped without ending the walk, or the text at index 2
        // would stay allocated.
        list[1] = nullptr;
        list[2] = static_cast<char *>(testsupport::watched_allocate(4));
        QXReleaseDomainNameList(env, list, 3);
        EXPECT_EQ(watched_live(), before);
        // A null array with a count of 3 must not be walked.
        QXReleaseNetworkAddressList(env, nullptr, 3);
        EXPECT_EQ(watched_live(), before);
        QXEnd(env);
    }));
}

// The C layer answers NULL or 0 for a NULL record.
TEST(AddressLists, TheCLayerAnswersNothingForNothing)
{
    EXPECT_EQ(qxipinterfacecontainer_interfaces_changed(nullptr), 0);
    EXPECT_EQ(qxipinterfacecontainer_get_decimal_names(nullptr), nullptr);
    EXPECT_EQ(qxipinterfacecontainer_get_domain_names(nullptr), nullptr);
    qxipinterfacecontainer_destroy(nullptr);

    qxipinterfacecontainer *record = qxipinterfacecontainer_new(testsupport::watched_allocate, testsupport::watched_release);
    ASSERT_NE(record, nullptr);
    // The list of names belongs to the caller and is destroyed separately from the record it was
    // asked from.
    qxlinklist *names = qxipinterfacecontainer_get_decimal_names(record);
    ASSERT_NE(names, nullptr);
    EXPECT_GT(qxlinklist_length(names), 0u);
    qxlinklist_destroy(names);
    qxipinterfacecontainer_destroy(record);
}

} // namespace
