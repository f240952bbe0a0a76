/*
 * Checks what handlers see of the class library's exceptions, and how its objects get and return
 * their memory. The family tests throw table entries or hand-made exceptions and compare dynamic
 * type, message and code in the handler. The hook tests run in a child process, because they
 * install allocation hooks and reset a static counter that other tests in this program would
 * otherwise share.
 */
#include "net/exceptions.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXHashTables/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"
#include "runtime/QXLists/exceptions.h"
#include "runtime/QXMemoryAllocator/make_object.h"
#include "runtime/QXObjectStreams/exceptions.h"
#include "runtime/QXThreads/exceptions.h"
#include "runtime/QXTimes/exceptions.h"

#include "expect_thrown.h"
#include "object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace {

using QXExceptions::QXException;
using QXExceptions::QXOSAPIException;

// One row per member of the family: how to throw it, and the class it is.
struct Member {
    const char *name;
    std::function<void()> raise;
    // A reference is enough, since the object typeid yields lives until the program ends.
    const std::type_info &type;
};

// For QXLists and QXListEmptyException this gives the name "QXLists::QXListEmptyException" and a
// lambda throwing the message "text of QXListEmptyException". The trailing comma lets expansions
// follow one another in an initializer list.
#define QXTEST_MEMBER(Namespace, Name) \
    Member{#Namespace "::" #Name, [] { throw Namespace::Name("text of " #Name); }, typeid(Namespace::Name)},
// The list macros apply their argument to one class name at a time, so these adapters fix the
// namespace beforehand.
#define QXTEST_EXCEPTIONS(Name) QXTEST_MEMBER(QXExceptions, Name)
#define QXTEST_LIB(Name) QXTEST_MEMBER(QXLibExceptions, Name)
#define QXTEST_NETWORK(Name) QXTEST_MEMBER(QXNetwork, Name)
#define QXTEST_STREAMS(Name) QXTEST_MEMBER(QXObjectStreams, Name)

// Every message-only member, from the lists that declare them, and the three
// namespaces of one member each.
const std::vector<Member> &message_only_members()
{
    static const std::vector<Member> members{
        QXEXCEPTIONS_EXCEPTIONS(QXTEST_EXCEPTIONS)
        QXLIBEXCEPTIONS_EXCEPTIONS(QXTEST_LIB)
        QXNETWORK_EXCEPTIONS(QXTEST_NETWORK)
        QXOBJECTSTREAMS_EXCEPTIONS(QXTEST_STREAMS)
        QXTEST_MEMBER(QXHashTables, QXHashTableException)
        QXTEST_MEMBER(QXLists, QXListEmptyException)
        QXTEST_MEMBER(QXThreads, QXConditionWaitException)
        QXTEST_MEMBER(QXTimes, QXTimeException)
    };
    return members;
}

TEST(ExceptionFamily, EveryMemberIsCaughtByTheRootWithItsMessage)
{
    // The family of the class library has 37 classes: the root,
    // QXOSAPIException, QXNetworkAPIException and these.
    EXPECT_EQ(message_only_members().size(), 34u);
    for (const Member &m : message_only_members()) {
        SCOPED_TRACE(m.name);
        // The operating-system handler has to come first: the root handler would also match such
        // an exception and hide the mistake.
        try {
            m.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const QXOSAPIException &) {
            ADD_FAILURE() << "caught as an operating-system failure";
        } catch (const QXException &e) {
            // typeid of the reference gives the class actually thrown, so a member that is merely
            // some other descendant of the root fails here.
            EXPECT_EQ(typeid(e), m.type);
            const std::string name = m.name;
            // For "QXLists::QXListEmptyException" find gives 7, so the class name starts at 9.
            EXPECT_EQ(e.message, "text of " + name.substr(name.find("::") + 2));
        }
    }
}

TEST(ExceptionFamily, OperatingSystemFailuresCarryTheirCode)
{
    static_assert(std::is_base_of_v<QXOSAPIException, QXNetwork::QXNetworkAPIException>);
    static_assert(std::is_same_v<decltype(QXOSAPIException::code), uint32_t>);
    try {
        // Thrown as the derived class and caught by its base, to show that the code and the exact
        // type both survive.
        throw QXNetwork::QXNetworkAPIException("Connect error.", 111);
    } catch (const QXOSAPIException &e) {
        EXPECT_EQ(typeid(e), typeid(QXNetwork::QXNetworkAPIException));
        EXPECT_EQ(e.message, "Connect error.");
        EXPECT_EQ(e.code, 111u);
    }
    // Destructors of the class library may throw, so none is noexcept.
    static_assert(!std::is_nothrow_destructible_v<QXException>);
    static_assert(!std::is_nothrow_destructible_v<QXExceptions::QXIteratorException>);
    static_assert(!std::is_nothrow_destructible_v<QXNetwork::QXNetworkAPIException>);
}

// A clean-up step that changes errno on its way out, as closing or
// unlinking after a failed call does.
struct ErrnoClobberingCleanup {
    // Closing descriptor -1 always fails and sets errno to EBADF.
    ~ErrnoClobberingCleanup() { close(-1); }
};

void failing_open_with_cleanup()
{
    ErrnoClobberingCleanup cleanup;
    // The missing directory makes open set ENOENT. The throw expression reads errno while building
    // the exception, before unwinding destroys the cleanup object; reading it in a handler would
    // give EBADF instead.
    if (open("/nonexistent-velotrix-directory/file", O_RDONLY) < 0)
        throw QXOSAPIException("Open error.", static_cast<uint32_t>(errno));
}

TEST(ExceptionFamily, TheCodeIsErrnoRightAfterTheFailingCall)
{
    try {
        failing_open_with_cleanup();
        FAIL() << "nothing thrown";
    } catch (const QXOSAPIException &e) {
        EXPECT_EQ(errno, EBADF); // the clean-up ran after the exception was made
        EXPECT_EQ(e.code, static_cast<uint32_t>(ENOENT));
    }
}

TEST(ExceptionFamily, ACopyOfACaughtExceptionOwnsItsMessage)
{
    // Storing by the base type slices off the derived class, so only what the base holds, the
    // message included, can be checked later.
    std::vector<QXException> kept;
    std::vector<QXOSAPIException> kept_os;
    for (int i = 0; i < 2; ++i) {
        try {
            // The temporary string is gone before the checks below run, so a message that merely
            // pointed into it would dangle. The two rounds use 'a' and 'b' to tell the copies
            // apart.
            throw QXExceptions::QXObjectNotReadyException(std::string(40, char('a' + i)).c_str());
        } catch (const QXException &e) {
            kept.push_back(e);
        }
        try {
            throw QXOSAPIException("Pthread_create error.", 11 + i);
        } catch (const QXOSAPIException &e) {
            kept_os.push_back(e);
        }
    }
    EXPECT_EQ(kept[0].message, std::string(40, 'a'));
    EXPECT_EQ(kept[1].message, std::string(40, 'b'));
    EXPECT_EQ(kept_os[1].message, "Pthread_create error.");
    EXPECT_EQ(kept_os[1].code, 12u);
}

// A small hook-allocated object that counts how often its constructor runs.
struct Probe : QXMemoryAllocator::QXObject {
    static inline int constructed = 0;
    explicit Probe(int v) : value(v) { ++constructed; }
    int value;
};

TEST(ObjectHooks, EachObjectTakesOneAllocationAndGivesBackTheSamePointer)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        auto *e = new QXExceptions::QXBadArgumentException("Argument cannot be NULL.");
        auto *p = QXMemoryAllocator::MakeObject<Probe>("Unable to allocate probe.", 4);
        // Two objects, two allocations: anything further taken through the hooks, such as for the
        // message, would raise this count.
        ASSERT_EQ(runtimetest::hook_record().handed_out.size(), 2u);
        EXPECT_EQ(runtimetest::hook_record().handed_out[0], static_cast<void *>(e));
        EXPECT_EQ(p->value, 4);
        // Deleting through the base must still hand the hooks the address they gave out.
        delete static_cast<QXMemoryAllocator::QXObject *>(e);
        delete p;
        EXPECT_EQ(runtimetest::hook_record().taken_back,
                  (std::vector<void *>{static_cast<void *>(e), static_cast<void *>(p)}));
    }));
}

TEST(ObjectHooks, ANullAllocationRunsNoConstructorAndTheCreatorThrows)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks(1, true);
        Probe::constructed = 0;
        // When a non-throwing operator new returns null, the new expression skips the constructor
        // and yields null itself, so the counter stays at 0.
        EXPECT_EQ(new Probe(5), nullptr); // the class operator new gives null
        // MakeObject turns the same null into an exception carrying the caller's text.
        runtimetest::expect_thrown<QXExceptions::QXOutOfMemoryException>(
            "Unable to allocate probe.", [] { QXMemoryAllocator::MakeObject<Probe>("Unable to allocate probe.", 4); });
        EXPECT_EQ(Probe::constructed, 0);
    }));
}

} // namespace
