// The TCP/IP world: one signal thread and one device list for all the
// worlds of a process, the answers of the world's door, and the signal
// thread's waking. Each test runs in a forked child, since worlds start
// threads and the tests install signal actions.
#include "devices/tcpip/tcpip_world.h"
#include "link/velotrix.h"
#include "tests/devices/tcpip_test_util.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

namespace {

using QXDevices::QXTCPIPWorld;

// Raises the signal over a number that nothing else records, and waits
// (bounded) until the signal thread has taken what the handler recorded:
// only the signal thread sets the number back to 0.
bool signal_taken(int signal = SIGIO)
{
    QXTCPIPWorld::signumber = 99;
    raise(signal);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QXTCPIPWorld::signumber != 0) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void install_tcpip_handler(int signal)
{
    struct sigaction action {};
    action.sa_handler = QXDevices::QXTCPIPSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

TEST(TCPIPWorld, WorldsShareOneSignalThreadThatTheLastOneStops)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        const int before = tcpiptest::thread_count();
        auto *first = new QXTCPIPWorld;
        EXPECT_EQ(tcpiptest::thread_count(), before + 1) << "the first world starts the signal thread";
        QXThreads::QXThread *thread = QXTCPIPWorld::signalthread;
        QXTCPIPWorld::DeviceList *list = QXTCPIPWorld::devicelist;
        ASSERT_NE(thread, nullptr);
        ASSERT_NE(list, nullptr);
        auto *second = new QXTCPIPWorld;
        EXPECT_EQ(tcpiptest::thread_count(), before + 1);
        EXPECT_EQ(QXTCPIPWorld::signalthread, thread);
        EXPECT_EQ(QXTCPIPWorld::devicelist, list);
        EXPECT_EQ(QXTCPIPWorld::numberofworlds, 2);

        // The world the thread was started on ends first: the thread goes on
        // serving the other.
        delete first;
        EXPECT_EQ(tcpiptest::thread_count(), before + 1);
        EXPECT_EQ(QXTCPIPWorld::signalthread, thread);
        install_tcpip_handler(SIGIO);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(signal_taken()) << "pass " << i;
        }

        delete second;
        EXPECT_EQ(tcpiptest::thread_count(), before);
        EXPECT_EQ(QXTCPIPWorld::signalthread, nullptr);
        EXPECT_EQ(QXTCPIPWorld::signalc, nullptr);
        EXPECT_EQ(QXTCPIPWorld::devicelist, nullptr);
        EXPECT_EQ(QXTCPIPWorld::numberofworlds, 0);
        EXPECT_FALSE(QXTCPIPWorld::initializedsignalthread);

        // A later first world starts from scratch.
        auto *third = new QXTCPIPWorld;
        EXPECT_EQ(tcpiptest::thread_count(), before + 1);
        EXPECT_NE(QXTCPIPWorld::signalthread, nullptr);
        EXPECT_TRUE(signal_taken());
        delete third;
        EXPECT_EQ(tcpiptest::thread_count(), before);
    }));
}

TEST(TCPIPWorld, TwoEnvironmentsShareTheWorldsProcessState)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *first = QXInitialize(nullptr);
        ASSERT_NE(first, nullptr);
        QXThreads::QXThread *thread = QXTCPIPWorld::signalthread;
        ASSERT_NE(thread, nullptr);
        environment_record *second = QXInitialize(nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(QXTCPIPWorld::numberofworlds, 2);
        EXPECT_EQ(QXTCPIPWorld::signalthread, thread);
        QXDeinitialize(first);
        EXPECT_EQ(QXTCPIPWorld::numberofworlds, 1);
        EXPECT_EQ(QXTCPIPWorld::signalthread, thread);
        // The process dispatcher reaches the world's handler.
        EXPECT_TRUE(signal_taken());
        QXDeinitialize(second);
        EXPECT_EQ(QXTCPIPWorld::numberofworlds, 0);
        EXPECT_EQ(QXTCPIPWorld::signalthread, nullptr);
    }));
}

TEST(TCPIPWorld, AnswersItsDoor)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXTCPIPWorld world;
        EXPECT_EQ(world.Modes(), 6);
        EXPECT_EQ(world.StreamCapacity(), 0);
        EXPECT_EQ(world.ProtocolName(), "TCPIP");
        std::ostringstream version;
        version << world.GetVersion();
        EXPECT_EQ(version.str(), "3.0.0");
        EXPECT_EQ(world.Id(), "TCPIP Device: version(3.0.0) built(Feb 23 2011:18:22:32)");

        // No device yet: no interface thread, no container.
        std::ostringstream printed;
        world.PrintWorld(printed);
        EXPECT_EQ(printed.str(), "<QXTCPIPWorld><Id>TCPIP Device: version(3.0.0) built(Feb 23 2011:18:22:32)</Id>"
                                 "<InitializedInterfaceThread>0</InitializedInterfaceThread></QXTCPIPWorld>");
        EXPECT_EQ(world.interfacethread, nullptr);
        EXPECT_EQ(world.interfacecontainer, nullptr);

        QXDevices::QXDeviceWorld::SignalHandlerList *handlers = world.GetSignalHandlers();
        ASSERT_NE(handlers, nullptr);
        const int order[] = {SIGIO, SIGURG, SIGSEGV, SIGBUS, SIGHUP};
        int i = 0;
        for (auto it = handlers->begin(); it != handlers->end(); it++, ++i) {
            ASSERT_LT(i, 5);
            EXPECT_EQ((*it).GetNumber(), order[i]);
            EXPECT_EQ((*it).GetHandlerFunction(), reinterpret_cast<void *>(QXDevices::QXTCPIPSignalHandler));
            EXPECT_FALSE((*it).PreexistsQ());
            EXPECT_FALSE((*it).ExternalQ());
            EXPECT_TRUE((*it).ValidQ());
        }
        EXPECT_EQ(i, 5);
        world.ReleaseSignalHandlers(handlers);
        world.ReleaseSignalHandlers(nullptr);

        // The interface thread starts at the first interface question.
        QXNetwork::QXInterfaceContainer *container = world.GetInterfaceContainer();
        EXPECT_NE(container, nullptr);
        EXPECT_TRUE(world.InitializedInterfaceThread);
        EXPECT_NE(world.interfacethread, nullptr);
        EXPECT_EQ(world.GetInterfaceContainer(), container) << "started once";
    }));
}

TEST(TCPIPWorld, SignalsWithoutDevicesOrWithoutAWorldChangeNothing)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        install_tcpip_handler(SIGIO);
        install_tcpip_handler(SIGURG);
        install_tcpip_handler(SIGHUP);
        // No world: nothing recorded, nothing to close.
        raise(SIGIO);
        raise(SIGHUP);
        EXPECT_EQ(QXTCPIPWorld::signumber, 0);

        QXTCPIPWorld world;
        const int threads = tcpiptest::thread_count();
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(signal_taken(i % 2 ? SIGIO : SIGURG)) << "pass " << i;
        raise(SIGHUP);
        EXPECT_EQ(tcpiptest::thread_count(), threads);
        EXPECT_TRUE(QXTCPIPWorld::devicelist->empty());
        EXPECT_NE(QXTCPIPWorld::signalthread, nullptr);
    }));
}

} // namespace
