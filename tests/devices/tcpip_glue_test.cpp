// The TCP/IP device's entry function: which selectors it answers and how
// it refuses what it cannot take, the codes of a refused make, the text
// answers, the names of listeners, and the signal-handler records of
// selectors 29 and 30. Tests that make worlds run in forked children (the
// worlds start threads); servers listen on 127.0.0.1.
#include "base/linklist.h"
#include "base/qxobject.h"
#include "base/signals.h"
#include "devices/tcpip/tcpip_device.h"
#include "devices/tcpip/tcpip_world.h"
#include "link/velotrix.h"
#include "net/linux_interface_container.h"
#include "runtime/QXExceptions/exceptions.h"
#include "tests/devices/tcpip_test_util.h"
#include "tests/support/alloc.h"
#include "tests/support/child.h"
#include "tests/support/exact_buffer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tcpiptest::request;

// Both callbacks serve only as addresses to store and read back; the tests compare the pointers,
// so what the bodies do has no effect on any expectation.
int yield_never(void *, yield_data *) { return 0; }
void handler_none(void *, int32_t, int32_t) {}

// Refusals are checked in three groups: no object at all, a live object with a required argument
// missing, and a live object with a selector that has no answer. The last two use a real listener,
// so -1 cannot be put down to a missing object.
TEST(TCPIPGlue, RefusesNullObjectsNullArgumentsAndUnknownSelectors)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Without any object: every selector but 5 answers -1 (30 uses none,
        // but its list is required).
        for (uint64_t selector : {0, 1, 2, 3, 4, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30})
            EXPECT_EQ(tcpip_main(nullptr, selector, nullptr, nullptr), -1) << selector;
        EXPECT_EQ(tcpip_main(nullptr, QXDEVICE_WRITE_ACKNOWLEDGED, nullptr, nullptr), 0);

        tcpiptest::world world;
        ASSERT_EQ(world.init_result, 0);
        void *device = nullptr;
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1"), &device), 0);
        ASSERT_NE(device, nullptr);
        // These give an entry of the table a non-null argument where it needs one, so that the
        // null beside it is what gets refused.
        int64_t out = 0, other = 0;
        char text[64];
        // Required arguments left null: -1, with nothing called.
        struct Case {
            // The object differs by selector: device calls take the device, a make takes the world
            // held in the slot, and the signal-handler query takes the address of that slot. The
            // value of device is copied into the entries when the table is built, so the entry
            // that passes &device as the place for a result cannot change the object of the later
            // ones.
            void *object;
            uint64_t selector;
            void *a, *b;
        } nulls[] = {
            {world.slot, QXDEVICE_WORLD_MAKE, nullptr, request("TCPIP", "2", "").data()},
            {world.slot, QXDEVICE_WORLD_MAKE, &device, nullptr},
            {device, QXDEVICE_CONNECT_READY, nullptr, nullptr},
            {device, QXDEVICE_WRITE_WINDOW, nullptr, &out},
            {device, QXDEVICE_WRITE, &other, nullptr},
            {device, QXDEVICE_HAS_DATA, nullptr, nullptr},
            {device, QXDEVICE_READ, nullptr, &out},
            {device, QXDEVICE_READ_COMPLETE, text, nullptr},
            {device, QXDEVICE_WRITE_MESSAGE, &out, nullptr},
            {device, QXDEVICE_HAS_MESSAGE, nullptr, &out},
            {device, QXDEVICE_READ_MESSAGE, &out, nullptr},
            {device, QXDEVICE_SET_YIELDER, nullptr, nullptr},
            {device, QXDEVICE_GET_YIELDER, nullptr, &other},
            {device, QXDEVICE_SET_HANDLER, nullptr, nullptr},
            {device, QXDEVICE_GET_HANDLER, nullptr, &other},
            {&world.slot, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, nullptr, &out},
            {&world.slot, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &other, nullptr},
            {nullptr, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, nullptr, nullptr},
            {device, QXDEVICE_INFO_GET_TYPE, nullptr, &out},
            {device, QXDEVICE_INFO_GET_NAME, text, nullptr},
            {device, QXDEVICE_INFO_GET_NAME, nullptr, &out},
            {device, QXDEVICE_INFO_GET_NAME_SIZE, nullptr, &out},
            {device, QXDEVICE_INFO_GET_FD, nullptr, &out},
            {device, QXDEVICE_INFO_WORLD_GET_MODES, nullptr, &out},
            {device, QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, text, nullptr},
            {device, QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, nullptr, &out},
            {device, QXDEVICE_INFO_WORLD_GET_WORLD_ID, nullptr, &out},
        };
        for (const Case &c : nulls)
            EXPECT_EQ(tcpip_main(c.object, c.selector, c.a, c.b), -1) << std::hex << c.selector;

        // Selectors it does not answer.
        int64_t size = sizeof text;
        // Both arguments are valid here, a 64-byte buffer and its size, so -1 can come only from
        // the selector.
        for (uint64_t selector : {6ull, 15ull, 31ull,
                                  0x80000100ull, 0x80000201ull, 0x80000500ull, 0xC0000001ull, 0xC0000006ull})
            EXPECT_EQ(tcpip_main(device, selector, text, &size), -1) << std::hex << selector;
        // After all the refusals the device still answers, with the same 0 that this selector
        // gives without an object.
        EXPECT_EQ(tcpip_main(device, QXDEVICE_WRITE_ACKNOWLEDGED, nullptr, nullptr), 0);
        tcpiptest::destroy(device);
    }));
}

TEST(TCPIPGlue, MakeAnswersTheCodeOfWhatStoppedIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        tcpiptest::world world;
        ASSERT_EQ(world.init_result, 0);
        // This listener holds a port for the whole test. The rows for a port in use collide with
        // it, and the client rows name it as their data port, so it must outlive the loop.
        void *listener = nullptr;
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1"), &listener), 0);
        // The port is read from the socket, since the request left the choice to the system; it
        // goes into the rows as decimal text because request takes its fields as strings.
        const std::string taken = std::to_string(tcpiptest::bound_port(tcpiptest::fd_of(listener)));

        struct Case {
            const char *what;
            std::vector<char> block;
            int64_t result;
        } cases[] = {
            {"another protocol", request("SharedMemory", "2", "", "127.0.0.1"), 34},
            {"the socket device's protocol", request("TCP", "2", "", "127.0.0.1"), 34},
            {"Launch", request("TCPIP", "8", "", "127.0.0.1"), 35},
            {"Loopback", request("TCPIP", "1", "", "127.0.0.1"), 35},
            {"an authentication", request("TCPIP", "2", "", "127.0.0.1", "key"), 35},
            {"a port in use", request("TCPIP", "2", taken.c_str(), "127.0.0.1"), 40},
            {"a port in use, one-port connection",
             request("TCPIP", "2", taken.c_str(), "127.0.0.1", "", "1048576"), 40},
            {"a client without a data port", request("TCPIP", "4", "@127.0.0.1"), 42},
            {"mode 0 without a name: a client, and without a data port", request("TCPIP", "0", "", "127.0.0.1"), 42},
            {"a host only after the message port", request("TCPIP", "2", "5000,5001@127.0.0.1"), 42},
            {"a listener in lower case", request("tcpip", "2", "", "127.0.0.1"), 0},
            {"an empty protocol", request("", "2", "", "127.0.0.1"), 0},
            {"mode 0 with a name: a server", request("TCPIP", "0", "@127.0.0.1"), 0},
            {"a client", request("TCPIP", "4", taken.c_str(), "127.0.0.1"), 0},
            {"a one-port client", request("TCPIP", "4", taken.c_str(), "127.0.0.1", "", "1048576"), 0},
        };
        for (Case &c : cases) {
            // A non-null start value makes the null check below mean something: a refused make has
            // to write null itself, not just leave the variable alone.
            void *device = reinterpret_cast<void *>(1);
            EXPECT_EQ(world.make(c.block, &device), c.result) << c.what;
            // A device that was made is destroyed before the next row, so its sockets do not stay
            // open while later rows are tried.
            if (c.result != 0)
                EXPECT_EQ(device, nullptr) << c.what;
            else if (device)
                tcpiptest::destroy(device);
        }
        tcpiptest::destroy(listener);
    }));
}

TEST(TCPIPGlue, ListenersReportThePortsTheSystemChose)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        tcpiptest::world world;
        ASSERT_EQ(world.init_result, 0);
        void *old_style = nullptr, *new_style = nullptr;
        // The empty port field leaves the port to the system, which is why the expected names are
        // built from the bound sockets and not from constants.
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1"), &old_style), 0);
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1", "", "1048576"), &new_style), 0);

        // The void pointer is turned back into the base class first and then cast down. Going
        // straight to the derived class would skip any pointer adjustment between the two.
        auto *device = static_cast<QXDevices::QXTCPIPDevice *>(static_cast<QXDevices::QXDevice *>(old_style));
        const int data = tcpiptest::bound_port(tcpiptest::fd_of(old_style));
        // fd_of reaches the data socket only, so the message socket is taken from the device's own
        // Mesg end point.
        const int mesg = tcpiptest::bound_port(device->Mesg.GetSocket().GetRawSocket());
        ASSERT_NE(data, 0);
        ASSERT_NE(mesg, 0);
        EXPECT_NE(data, mesg);
        EXPECT_EQ(tcpiptest::name_of(old_style),
                  std::to_string(data) + "@127.0.0.1," + std::to_string(mesg) + "@127.0.0.1");
        // Side is 1 for a listener and 0 for a client. Closed and Connected are separate flags: a
        // listener nobody has joined yet is closed and not connected, though its sockets already
        // accept peers.
        EXPECT_EQ(device->Side, 1);
        EXPECT_TRUE(device->Closed);
        EXPECT_FALSE(device->Connected);
        EXPECT_TRUE(tcpiptest::accepts_connection(data));
        EXPECT_TRUE(tcpiptest::accepts_connection(mesg));

        const int port = tcpiptest::bound_port(tcpiptest::fd_of(new_style));
        ASSERT_NE(port, 0);
        EXPECT_EQ(tcpiptest::name_of(new_style), std::to_string(port) + "@127.0.0.1");

        // A listener answers that a peer waits once one does.
        int64_t ready = -1;
        // Unlike the two ports of old_style, this one has not been probed with accepts_connection
        // beforehand: a probe left in the listen queue could count as a waiting peer and spoil the
        // expected 0.
        EXPECT_EQ(tcpip_main(new_style, QXDEVICE_CONNECT_READY, nullptr, &ready), 0);
        EXPECT_EQ(ready, 0);
        const int peer = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection from the listen queue, so connect returns although
        // nobody accepts it, and one thread can play both sides.
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(tcpip_main(new_style, QXDEVICE_CONNECT_READY, nullptr, &ready), 0);
        EXPECT_EQ(ready, 1);
        close(peer);

        tcpiptest::destroy(old_style);
        tcpiptest::destroy(new_style);
        // The port number was saved as an integer earlier, because the socket it came from is gone
        // by now.
        EXPECT_FALSE(tcpiptest::accepts_connection(data)) << "destroying a device closes its listeners";
    }));
}

TEST(TCPIPGlue, TextAnswersFitTheirBufferOrAnswer8)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        tcpiptest::world world;
        ASSERT_EQ(world.init_result, 0);
        void *device = nullptr;
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1"), &device), 0);
        const std::string name = tcpiptest::name_of(device);
        const int64_t length = static_cast<int64_t>(name.size());
        int64_t size_answer = 0, unused = 0;
        ASSERT_EQ(tcpip_main(device, QXDEVICE_INFO_GET_NAME_SIZE, &size_answer, &unused), 0);
        // The size selector counts a terminating zero that the name selector does not insist on: a
        // 31-character name answers 32 here, yet a buffer of 31 is accepted below.
        EXPECT_EQ(size_answer, length + 1);

        struct Case {
            uint64_t selector;
            std::string text;
        } texts[] = {
            {QXDEVICE_INFO_GET_NAME, name},
            {QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, "TCPIP"},
            {QXDEVICE_INFO_WORLD_GET_WORLD_ID, "TCPIP Device: version(3.0.0) built(Feb 23 2011:18:22:32)"},
        };
        for (const Case &c : texts) {
            const int64_t n = static_cast<int64_t>(c.text.size());
            // One byte short, and a negative size: 8, the buffer untouched.
            for (int64_t size : {n - 1, int64_t{-1}, INT64_MIN}) {
                // The buffer is longer than the text and filled with 'x', so even a partial copy
                // made before the refusal would show in the comparison.
                std::vector<char> buffer(static_cast<size_t>(n + 4), 'x');
                int64_t room = size;
                EXPECT_EQ(tcpip_main(device, c.selector, buffer.data(), &room), 8) << c.text << " " << size;
                EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(static_cast<size_t>(n + 4), 'x'));
            }
            // Exactly its length: the characters alone, in a buffer that
            // has no byte more.
            testsupport::ExactBuffer<char> exact(static_cast<size_t>(n));
            int64_t room = n;
            EXPECT_EQ(tcpip_main(device, c.selector, exact.data(), &room), 0) << c.text;
            // No terminator is written when the text fills the buffer, so the string is built from
            // pointer and length; reading it as a C string would run past the end.
            EXPECT_EQ(std::string(exact.data(), exact.size()), c.text);
            // Room to spare: zeros after the text, all of the buffer.
            std::vector<char> roomy(static_cast<size_t>(n + 4), 'x');
            room = n + 4;
            EXPECT_EQ(tcpip_main(device, c.selector, roomy.data(), &room), 0);
            EXPECT_EQ(std::string(roomy.data()), c.text);
            // The comparison starts at the first byte after the text and takes in the four spare
            // bytes, so one terminator followed by leftover 'x' would fail.
            EXPECT_EQ(std::string(roomy.begin() + n, roomy.end()), std::string(4, '\0'));
        }

        // The numbers.
        uint64_t type = 0, capacity = 99;
        int64_t modes = 0, capacity_size = 0;
        int32_t fd = -1;
        // The size argument may be null for the numeric selectors used here, unlike the text ones,
        // which need it to know how much room there is.
        EXPECT_EQ(tcpip_main(device, QXDEVICE_INFO_GET_TYPE, &type, nullptr), 0);
        EXPECT_EQ(type, 12u);
        EXPECT_EQ(tcpip_main(device, QXDEVICE_INFO_WORLD_GET_MODES, &modes, nullptr), 0);
        // 6 is 2 + 4, the mode numbers the requests in these tests use for a listener and for a
        // client. Modes 1 and 8 are not in it, and a make asking for them is refused.
        EXPECT_EQ(modes, 6);
        EXPECT_EQ(tcpip_main(device, QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, &capacity, nullptr), 0);
        EXPECT_EQ(capacity, 0u);
        // Set back to 99 so that the second 0 has to be written by the call and is not left over
        // from the first.
        capacity = 99;
        EXPECT_EQ(tcpip_main(device, QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, &capacity, &capacity_size), 0);
        EXPECT_EQ(capacity, 0u);
        // When a size is passed, it comes back as the byte count of the answer, 8 for a 64-bit
        // number.
        EXPECT_EQ(capacity_size, 8);
        EXPECT_EQ(tcpip_main(device, QXDEVICE_INFO_GET_DEVICE_ID, &fd, nullptr), 0);
        EXPECT_EQ(fd, tcpiptest::fd_of(device));
        EXPECT_NE(tcpiptest::bound_port(fd), 0);
        tcpiptest::destroy(device);
    }));
}

// Stores a function and its cookie through the set selectors and reads them back through the get
// selectors. The yielder and the handler are two separate pairs, and each gets its own function
// and cookie so that a mix-up between them would show.
TEST(TCPIPGlue, KeepsTheCallbackPairs)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        tcpiptest::world world;
        void *device = nullptr;
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1"), &device), 0);
        int cookie_a = 0, cookie_b = 0;
        void *function = nullptr, *cookie = nullptr;
        EXPECT_EQ(tcpip_main(device, QXDEVICE_GET_YIELDER, &function, &cookie), 0);
        // Before anything is set the yielder reads as null, and the call still succeeds.
        EXPECT_EQ(function, nullptr);
        EXPECT_EQ(tcpip_main(device, QXDEVICE_SET_YIELDER, reinterpret_cast<void *>(yield_never), &cookie_a), 0);
        EXPECT_EQ(tcpip_main(device, QXDEVICE_GET_YIELDER, &function, &cookie), 0);
        EXPECT_EQ(function, reinterpret_cast<void *>(yield_never));
        EXPECT_EQ(cookie, &cookie_a);
        // Cleared so that the next read must deliver the function again even with no place given
        // for the cookie.
        function = nullptr;
        EXPECT_EQ(tcpip_main(device, QXDEVICE_GET_YIELDER, &function, nullptr), 0) << "the cookie is optional";
        EXPECT_EQ(function, reinterpret_cast<void *>(yield_never));

        EXPECT_EQ(tcpip_main(device, QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(handler_none), &cookie_b), 0);
        EXPECT_EQ(tcpip_main(device, QXDEVICE_GET_HANDLER, &function, &cookie), 0);
        EXPECT_EQ(function, reinterpret_cast<void *>(handler_none));
        EXPECT_EQ(cookie, &cookie_b);
        tcpiptest::destroy(device);
    }));
}

// The records of selector 29 in list order: their signal numbers.
std::vector<int> signals_of(qxlinklist *list)
{
    std::vector<int> numbers;
    // The list carries its own iteration position, so it is rewound first; otherwise a list
    // already walked could yield fewer records or none. The walk ends at the first null.
    qxlinklist_iterate_reset(list);
    int err = 0;
    while (void *data = qxlinklist_iterate(list, nullptr, nullptr, &err)) {
        auto *record = static_cast<qxsighandler *>(data);
        // The check sits in the helper so that each record is tested for its handler as well as
        // its number. It does not stop the walk, and the caller still gets the full list of
        // numbers.
        EXPECT_EQ(record->action.sa_handler, QXDevices::QXTCPIPSignalHandler);
        numbers.push_back(record->signal);
    }
    return numbers;
}

// Counts allocations to show that the signal-handler records leave nothing behind, first on the
// successful path and then with each allocation of the query failing in turn.
TEST(TCPIPGlue, SignalHandlerRecordsAreAllFreedAgain)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The counting allocators go in before any world exists and the counters are reset after
        // that, so everything the first world allocates through them is also counted when it is
        // freed.
        QXMemoryAllocator::QXObject::SetAllocators(testsupport::test_allocate, testsupport::test_release);
        testsupport::reset_alloc();
        {
            // The inner scope ends the world's life before the count is compared with zero; a
            // world still alive could hold memory of its own.
            tcpiptest::world world;
            ASSERT_EQ(world.init_result, 0);
            qxlinklist *list = nullptr;
            int64_t count = 0;
            ASSERT_EQ(tcpip_main(&world.slot, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count), 0);
            EXPECT_EQ(count, 5);
            EXPECT_EQ(signals_of(list), (std::vector<int>{SIGHUP, SIGBUS, SIGSEGV, SIGURG, SIGIO}));
            // Release works from the list and the count alone, so no object is passed.
            EXPECT_EQ(tcpip_main(nullptr, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count), 0);
        }
        EXPECT_EQ(testsupport::alloc_stats().live, 0);

        // Allocation failing at each call of selector 29: 8, nothing left.
        int64_t refused = 0;
        // Each round refuses one later allocation. If the query makes N of them, rounds 1 to N are
        // refused and round N + 1 succeeds and leaves the loop, so refused ends as N. The limit of
        // 40 only keeps the loop finite.
        for (int64_t fail = 1; fail < 40; ++fail) {
            // A new world for each round, made before the failure is armed, so that the refused
            // allocation falls in the query and not in setting up the world.
            tcpiptest::world world;
            ASSERT_EQ(world.init_result, 0);
            testsupport::AllocStats &stats = testsupport::alloc_stats();
            // The world may hold allocations of its own, so the leak check compares with this
            // count and not with zero.
            const int64_t live = stats.live;
            // fail_at is an absolute call number: with 120 calls made so far and fail at 3, call
            // 123 is the one refused.
            stats.fail_at = stats.calls + fail;
            qxlinklist *list = nullptr;
            int64_t count = 0;
            const int64_t result = tcpip_main(&world.slot, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count);
            // Disarmed straight after the query, before the release and the world's destruction
            // run.
            stats.fail_at = 0;
            if (result == 0) {
                tcpip_main(nullptr, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count);
                EXPECT_EQ(testsupport::alloc_stats().live, live);
                break;
            }
            EXPECT_EQ(result, 8) << "failing call " << fail;
            EXPECT_EQ(testsupport::alloc_stats().live, live) << "failing call " << fail;
            ++refused;
        }
        // One list, one environment and five records make 1 + 1 + 5 = 7. The lower bound leaves
        // room for further allocations, and it also fails if the loop succeeded at once and so
        // tested no failure.
        EXPECT_GE(refused, 7) << "the list, the environment and five records";
    }));
}

// A container that keeps what it was given: it never finds the machine's
// interfaces changed, so the interface thread never reloads it.
class HandFilledContainer : public QXNetwork::QXLinuxInterfaceContainer {
public:
    bool InterfacesChangedQ() override { return false; }
};

// Replaces the machine's real interfaces with one known interface, so the host chosen for a name
// without one is predictable on any machine.
TEST(TCPIPGlue, AWorldGivenAContainerChoosesTheLocalHostFromIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        tcpiptest::world world;
        ASSERT_EQ(world.init_result, 0);
        auto *tcpip = static_cast<QXDevices::QXTCPIPWorld *>(static_cast<QXDevices::QXDeviceWorld *>(world.slot));
        auto *container = new HandFilledContainer;
        // The address is added before the container is handed over; from then on the interface
        // thread may be using it too.
        container->AddAddressToInterface("lo", QXNetwork::QXIPAddress("127.0.0.1"));
        tcpip->StartInterfaceThread(container);
        EXPECT_TRUE(tcpip->InitializedInterfaceThread);
        // The same pointer comes back, so the world works on this very container and not on a
        // copy.
        EXPECT_EQ(tcpip->GetInterfaceContainer(), container);
        EXPECT_EQ(tcpip->GetInterface().GetName(), "lo") << "a copy of the preferred interface";

        // A server and a client whose names give no host.
        void *server = nullptr, *client = nullptr;
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "", "", "1048576"), &server), 0);
        const int port = tcpiptest::bound_port(tcpiptest::fd_of(server));
        EXPECT_EQ(tcpiptest::name_of(server), std::to_string(port) + "@127.0.0.1");
        ASSERT_EQ(world.make(request("TCPIP", "4", std::to_string(port).c_str(), ""), &client), 0);
        EXPECT_EQ(tcpiptest::name_of(client), std::to_string(port) + "@127.0.0.1");

        // IPv6 asked of a container without IPv6: no such protocol.
        void *none = reinterpret_cast<void *>(1);
        // The option 65536 asks for IPv6, and the container holds a single IPv4 address. The code
        // is the one a request for a foreign protocol gets.
        EXPECT_EQ(world.make(request("TCPIP", "2", "", "", "", "65536"), &none), 34);
        EXPECT_EQ(none, nullptr);
        tcpiptest::destroy(server);
        tcpiptest::destroy(client);
    }));
}

} // namespace

namespace {

// Goes through the public link functions instead of the entry function, so the results read the
// other way round: QXDeviceInformation answers 1 for success, where tcpip_main answers 0.
TEST(TCPIPGlue, ALinkOpenedToListenAnswersItsInformation)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        environment_record *env = QXInitialize(nullptr);
        ASSERT_NE(env, nullptr);
        int64_t error = -1;
        link_record *link = QXOpenString(env, "-linkcreate -linkprotocol TCPIP -linkhost 127.0.0.1", &error);
        ASSERT_NE(link, nullptr) << "error " << error;
        const std::string name = QXName(link);

        int32_t fd = -1;
        // The size is passed by address and tells how much room the answer has, so it is set anew
        // before each query to match the variable being filled.
        int64_t size = sizeof fd;
        EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_FD, &fd, &size), 1);
        const int port = tcpiptest::bound_port(fd);
        ASSERT_NE(port, 0);
        // Up to the first comma the name holds the data port, the one whose socket the descriptor
        // query answers.
        EXPECT_EQ(name.substr(0, name.find(',')), std::to_string(port) + "@127.0.0.1");
        EXPECT_EQ(name.substr(name.size() - 10), "@127.0.0.1");

        uint64_t type = 0;
        size = sizeof type;
        EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_TYPE, &type, &size), 1);
        EXPECT_EQ(type, 12u);
        char protocol[16] = {};
        size = sizeof protocol;
        EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, protocol, &size), 1);
        EXPECT_STREQ(protocol, "TCPIP");
        size = 8;
        EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_WORLD_GET_HOST_NAME, protocol, &size), 0);
        // The link is closed before its environment is torn down. The port probe afterwards shows
        // that closing the link also closed its listening socket.
        QXClose(link);
        QXDeinitialize(env);
        EXPECT_FALSE(tcpiptest::accepts_connection(port));
    }));
}

} // namespace

namespace {

using QXDevices::QXTCPIPDevice;

// Calls the device class directly, where a refusal is an exception with a text rather than a
// number. It covers a listener without a peer, a client not yet connected, and then copies and an
// empty device.
TEST(TCPIPDevice, AnswersBeforeAnyConnection)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Declared before the devices, which keep a pointer to it, so that it is destroyed after
        // them.
        QXDevices::QXTCPIPWorld world;
        auto block = request("TCPIP", "2", "", "127.0.0.1");
        QXTCPIPDevice listener(block.data(), &world);
        // Not null but not readable either: the calls that receive it must be refused before they
        // touch the memory.
        char *buffer = reinterpret_cast<char *>(1);
        unsigned long count = 1, code = 0, parameter = 0;
        struct Case {
            const char *what;
            std::function<void(QXTCPIPDevice &)> call;
            std::string message; // empty: no exception
        } cases[] = {
            {"Read", [&](QXTCPIPDevice &d) { d.Read(&buffer, &count); }, "Tcore object does not exist."},
            {"Read without arguments", [&](QXTCPIPDevice &d) { d.Read(nullptr, &count); }, "Arguments cannot be NULL."},
            {"WriteWindow", [&](QXTCPIPDevice &d) { d.WriteWindow(&buffer, &count); }, "Tcore object does not exist."},
            {"Write of nothing", [&](QXTCPIPDevice &d) { d.Write(nullptr, 0); }, ""},
            {"Write", [&](QXTCPIPDevice &d) { d.Write(buffer, 1); }, "Tcore object does not exist."},
            {"ReadComplete without a buffer", [&](QXTCPIPDevice &d) { d.ReadComplete(nullptr, 1); },
             "Buffer cannot be NULL if length > 0."},
            {"WriteMessage", [&](QXTCPIPDevice &d) { d.WriteMessage(2, 0); },
             "::WriteMessage detected that the connection has closed."},
            {"ReadMessage", [&](QXTCPIPDevice &d) { d.ReadMessage(&code, &parameter); },
             "::ReadMessage detected that the connection has closed."},
            {"HasMessageQ", [&](QXTCPIPDevice &d) { d.HasMessageQ(); },
             "::HasMessageQ detected that the connection has closed."},
            {"GetYieldFunction without a cookie",
             [&](QXTCPIPDevice &d) {
                 // The method insists on a place for the cookie, while the same query through the
                 // entry function treats it as optional, so the entry function cannot simply pass
                 // a null on.
                 QXDevices::QXDevice::YieldFunction f;
                 d.GetYieldFunction(&f, nullptr);
             },
             "Arguments cannot be NULL"},
        };
        for (Case &c : cases) {
            try {
                c.call(listener);
                // Reached only when nothing was thrown, so an expected message makes the check
                // fail here. An unexpected exception fails in the handler instead, where its text
                // is compared with the empty one.
                EXPECT_EQ(c.message, "") << c.what;
            } catch (QXExceptions::QXException &e) {
                EXPECT_EQ(e.message, c.message) << c.what;
            }
        }
        EXPECT_EQ(listener.Type(), 12);
        EXPECT_FALSE(listener.HasDataQ()) << "a listener with no peer has nothing to read";
        EXPECT_FALSE(listener.HasConnectionQ());
        // The method counts the characters only; the size selector of the entry function answers
        // one more.
        EXPECT_EQ(listener.NameSize(), listener.Name().size());
        EXPECT_EQ(listener.GetWorld(), &world);
        EXPECT_EQ(listener.GetRawDataSocket(), listener.GetFD());

        std::ostringstream printed;
        listener.PrintDevice(printed);
        const std::string text = printed.str();
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The middle is checked in pieces because ports and names vary from run to run.
        EXPECT_EQ(text.rfind("<QXTCPIPDevice><World>", 0), 0u) << text;
        for (const char *piece : {"<LinkName>", "<Side>1</Side><Data><QXEndPoint>", "<Connected>0</Connected><Closed>1"
                                  "</Closed><SndMsgPort>0</SndMsgPort><UseAnyAddr>0</UseAnyAddr><Tcore>",
                                  "<BytesRead>0</BytesRead><BytesWrote>0</BytesWrote>",
                                  "<YieldFunction>0</YieldFunction>"})
            EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
        const std::string tail = "<MsgHandler>0</MsgHandler></QXTCPIPDevice>";
        // Keeps the subtraction below from wrapping: with a text shorter than the tail, the
        // unsigned start would be huge and substr would throw.
        ASSERT_GT(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

        // A client has its end points but no connection yet.
        auto client_block = request("TCPIP", "4", std::to_string(tcpiptest::bound_port(listener.GetFD())).c_str(),
                                    "127.0.0.1", "", "1048576");
        QXTCPIPDevice client(client_block.data(), &world);
        EXPECT_EQ(client.Side, 0);
        EXPECT_FALSE(client.HasConnectionQ()) << "Closed until connected";
        // A client answers true here and to HasDataQ before it has connected, whereas the listener
        // above answers false to HasDataQ without a peer.
        EXPECT_TRUE(client.ConnectReady());
        EXPECT_TRUE(client.HasDataQ());
        EXPECT_EQ(client.LinkHostName, "127.0.0.1");

        // Copies share the callbacks and flags, not the names or end points.
        int cookie = 0;
        // Set on the listener first, so that the copy has a non-default pair to take over.
        listener.SetMessageHandler(handler_none, &cookie);
        QXTCPIPDevice copy(listener);
        EXPECT_EQ(copy.MsgHandler, handler_none);
        EXPECT_EQ(copy.MsgCookie, &cookie);
        EXPECT_EQ(copy.Side, 1);
        EXPECT_TRUE(copy.Closed);
        EXPECT_TRUE(copy.LinkName.empty());
        // Without a Tcore the copy has no transport, so it does not share the listener's sockets.
        EXPECT_EQ(copy.Tcore, nullptr);
        QXTCPIPDevice empty;
        EXPECT_TRUE(empty.Closed);
        EXPECT_TRUE(empty.useoldconnection);
        // A default-made device has no world to ask for its modes. Assigning from the listener
        // hands over the world pointer, after which Modes and Id answer from that same world.
        EXPECT_THROW(empty.Modes(), QXExceptions::QXObjectNotReadyException);
        empty = listener;
        EXPECT_EQ(empty.GetWorld(), &world);
        EXPECT_EQ(empty.Modes(), 6);
        EXPECT_EQ(empty.Id(), world.Id());
    }));
}

} // namespace
