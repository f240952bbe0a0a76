// The socket device's make and connect answers, its name parsing, the rule
// of who may reach a local-only listener, its information answers and its
// signal handlers.
#include "base/signals.h"
#include "devices/socket/socket_internal.h"
#include "support/child.h"
#include "tests/devices/socket_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <set>

namespace {

using sockettest::link;
using sockettest::world;

// ---- Make and connect ------------------------------------------------------

// What a case gives to make; the port fields are filled in by the test.
enum class port_from { none, free_port, in_use };

struct make_case {
    // Shown in the trace when a check of this row fails.
    const char *label;
    const char *protocol;
    int64_t mode;
    const char *name; // "<port>" is replaced by the case's port
    const char *host;
    const char *authentication;
    port_from port;
    int64_t make_result;
    int64_t connect_result; // checked when the make succeeds and this is not -99
};

// Marks rows whose connect step is skipped, so it must differ from any answer a row expects from
// connect.
constexpr int64_t kNotConnected = -99;
// The case table below stores c_str() pointers into these strings. They must be defined above it
// in this same file, since dynamic initialisation within one file follows the order of definition.
const std::string kLongHost(101, 'h');
const std::string kLongName(150, '5');
// At 60 characters it is far shorter than the 101 refused as a host, so the last row tests name
// and host together: 150 + 1 + 60 characters when joined by "@".
const std::string kSixtyHost(60, 'a');

// Each row is one make and, where a connect result is given, one connect. Bad ports and protocols
// must fail in make already, while a closed port or a host that is no address passes make with 0
// and fails only when connecting. The row with 70000 lies just outside the 16-bit limit of 65535.
const make_case kMakeCases[] = {
    {"an empty name binds a port the system chooses", "TCP", DEVICE_MODE_LISTEN, "", "", "", port_from::none, 0,
     kNotConnected},
    {"the protocol in any case", "tcp", DEVICE_MODE_LISTEN, "", "", "", port_from::none, 0, kNotConnected},
    {"an empty protocol is TCP here", "", DEVICE_MODE_LISTEN, "", "", "", port_from::none, 0, kNotConnected},
    {"another protocol", "TCPX", DEVICE_MODE_LISTEN, "", "", "", port_from::none, QXERR_PROTOCOL_UNAVAILABLE,
     kNotConnected},
    {"a descriptor that is not a number", "TCP:x", DEVICE_MODE_LISTEN, "", "", "", port_from::none,
     QXERR_PROTOCOL_UNAVAILABLE, kNotConnected},
    {"a descriptor followed by text", "TCP:7x", DEVICE_MODE_LISTEN, "", "", "", port_from::none,
     QXERR_PROTOCOL_UNAVAILABLE, kNotConnected},
    {"neither Listen nor Connect", "TCP", DEVICE_MODE_LAUNCH, "5000", "", "", port_from::none,
     QXERR_MODE_UNAVAILABLE, kNotConnected},
    {"a port with a letter", "TCP", DEVICE_MODE_LISTEN, "50a0", "", "", port_from::none, QXERR_NAME_MALFORMED,
     kNotConnected},
    {"a port beyond 16 bits", "TCP", DEVICE_MODE_LISTEN, "70000", "", "", port_from::none, QXERR_NAME_MALFORMED,
     kNotConnected},
    {"a port in use", "TCP", DEVICE_MODE_LISTEN, "<port>", "", "", port_from::in_use, QXERR_NAME_IN_USE,
     kNotConnected},
    {"an authentication cannot be checked", "TCP", DEVICE_MODE_LISTEN, "", "", "key", port_from::none,
     QXERR_MODE_UNAVAILABLE, kNotConnected},
    {"a closed local port refuses", "TCP", DEVICE_MODE_CONNECT, "<port>", "127.0.0.1", "", port_from::free_port, 0,
     QXERR_CANNOT_ACCEPT},
    {"mode 0 with a name connects", "TCP", 0, "<port>", "127.0.0.1", "", port_from::free_port, 0,
     QXERR_CANNOT_ACCEPT},
    {"a host that is no address cannot be reached", "TCP", DEVICE_MODE_CONNECT, "5000", "10.0.x.7", "",
     port_from::none, 0, QXERR_UNREACHABLE},
    {"a host longer than its field", "TCP", DEVICE_MODE_CONNECT, "5000", kLongHost.c_str(), "", port_from::none,
     QXERR_UNREACHABLE, kNotConnected},
    {"a name and host longer than the name field", "TCP", DEVICE_MODE_CONNECT, kLongName.c_str(),
     kSixtyHost.c_str(), "", port_from::none, QXERR_NAME_MALFORMED, kNotConnected},
};

TEST(SocketMake, MakeAndConnectCases)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        world w;
        ASSERT_EQ(w.start(), 0);
        for (const make_case &c : kMakeCases) {
            SCOPED_TRACE(c.label);
            // Lives for one pass of the loop, so its port is given back before the next case.
            link holder; // holds the port of an in-use case
            uint16_t port = 0;
            if (c.port == port_from::free_port)
                port = sockettest::free_port();
            if (c.port == port_from::in_use) {
                // An empty name lets the system pick the port, and the holder keeps listening on
                // it. Put in place of "<port>", that number makes the second listener collide with
                // the first.
                ASSERT_EQ(holder.make(w, "TCP", DEVICE_MODE_LISTEN, ""), 0);
                port = holder.transport()->port;
            }
            std::string name = c.name;
            if (name == "<port>")
                name = std::to_string(port);
            link l;
            EXPECT_EQ(l.make(w, c.protocol, c.mode, name, 0, c.host, c.authentication), c.make_result);
            // Rows refused by make have no link to connect, and the marker value skips those where
            // only the make matters.
            if (c.make_result != 0 || c.connect_result == kNotConnected)
                continue;
            EXPECT_EQ(l.connect(), c.connect_result);
            // A failed attempt must leave no descriptor behind, yet the state must remember that
            // it took place, so that the next connect is refused instead of tried again.
            EXPECT_EQ(l.transport()->data_fd, -1);
            EXPECT_EQ(l.transport()->state, SOCKET_STATE_ATTEMPTED);
            EXPECT_EQ(l.connect(), QXERR_LOST) << "a failed attempt is final";
        }
    }));
}

TEST(SocketMake, ListenNamesTheLinkWithItsPortAndThisHost)
{
    world w;
    ASSERT_EQ(w.start(), 0);
    char host[SOCKET_HOST_FIELD] = {};
    // One byte less than the array, so the final zero from the initialisation survives and the
    // text is terminated even if the answer fills the space offered.
    int64_t size = sizeof host - 1;
    link probe;
    ASSERT_EQ(probe.make(w, "TCP", DEVICE_MODE_LISTEN, ""), 0);
    // The device itself is asked for the host name, so the expected link name holds on whatever
    // machine the test runs.
    ASSERT_EQ(probe.call(QXDEVICE_INFO_WORLD_GET_HOST_NAME, host, &size), 0);
    const uint16_t port = probe.transport()->port;
    EXPECT_NE(port, 0);
    EXPECT_EQ(probe.text_info(QXDEVICE_INFO_GET_NAME), std::to_string(port) + "@" + host);
    // Ends the first listener before the one with a chosen port is made; destroying it here does
    // not wait for the end of the scope.
    probe.destroy();

    // A port named by the caller is the one bound.
    const uint16_t chosen = sockettest::free_port();
    link named;
    ASSERT_EQ(named.make(w, "TCP", DEVICE_MODE_LISTEN, std::to_string(chosen)), 0);
    EXPECT_EQ(named.transport()->port, chosen);
    EXPECT_EQ(named.text_info(QXDEVICE_INFO_GET_NAME), std::to_string(chosen) + "@" + host);
    EXPECT_EQ(named.transport()->listener, 1);
}

TEST(SocketMake, ConnectNamesTheLinkWithThePeerPortAndHost)
{
    world w;
    ASSERT_EQ(w.start(), 0);
    // The name and host given to make, and the link name expected from them. In the second row the
    // host argument "b" replaces the "a" in the name; in the third the empty argument lets the
    // host in the name stand.
    struct row {
        const char *name, *host, *expected;
    } rows[] = {
        {"5000", "127.0.0.1", "5000@127.0.0.1"},
        {"5000@a", "b", "5000@b"},
        {"5000@127.0.0.1", "", "5000@127.0.0.1"},
    };
    for (const row &r : rows) {
        link l;
        // Only make is called, so nothing has to listen on port 5000 and the hosts "a" and "b"
        // need not exist.
        ASSERT_EQ(l.make(w, "TCP", DEVICE_MODE_CONNECT, r.name, 0, r.host), 0) << r.name;
        EXPECT_EQ(l.text_info(QXDEVICE_INFO_GET_NAME), r.expected);
        EXPECT_EQ(l.transport()->peer_port, 5000);
        EXPECT_EQ(l.transport()->listener, 0);
    }
}

TEST(SocketMake, ADescriptorInTheProtocolIsAdoptedAndNotClosed)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        sockettest::raw_listener server;
        // Builds a real connection outside the device: this is the client end, and the accepted
        // end below is the one handed over.
        int peer = sockettest::raw_connect(server.port);
        ASSERT_GE(peer, 0);
        int accepted = server.accept_one();
        ASSERT_GE(accepted, 0);
        world w;
        ASSERT_EQ(w.start(), 0);
        {
            link l;
            // The descriptor's number follows the protocol, so descriptor 7 is passed as "TCP:7".
            // The link takes it as its data connection straight from make, without a connect call.
            ASSERT_EQ(l.make(w, "TCP:" + std::to_string(accepted), DEVICE_MODE_LISTEN, ""), 0);
            EXPECT_EQ(l.transport()->inherited_fd, accepted);
            EXPECT_EQ(l.transport()->data_fd, accepted);
            // An accepted socket has the local port of its listener, which is how the link can
            // know the port without having bound one.
            EXPECT_EQ(l.transport()->port, server.port);
        }
        // F_GETFD fails with -1 on a closed descriptor. The inner scope has already destroyed the
        // link, so success shows that the descriptor was left to its owner, and the test closes it
        // itself.
        EXPECT_GE(fcntl(accepted, F_GETFD), 0) << "still open after destroy";
        close(peer);
        close(accepted);
    }));
}

// ---- Link names -------------------------------------------------------------

struct parse_case {
    // The three inputs, followed by the parts expected and the answer: the separator character
    // that began a third part, 0 when there is none.
    const char *name, *host, *separators;
    const char *name_part, *host_part, *third_part;
    int answer;
};

// The two separators are searched differently. With "@" the host follows the last one, so
// "5000@a@c" gives "c"; with ":" the third part starts after the first one, so "host:x:y" gives
// "host" and "x:y".
const parse_case kParseCases[] = {
    {"5000", "", "@", "5000", "", "", 0},
    {"5000", "host1", "@", "5000", "host1", "", 0},
    {"5000@a", "", "@", "5000", "a", "", 0},
    {"5000@a", "b", "@", "5000", "b", "", 0}, // the host argument wins
    {"5000@a@c", "", "@", "5000", "c", "", 0}, // the host part follows the last separator
    {"5000@host:extra", "", "@:", "5000", "host", "extra", ':'},
    {"5000", "host:x:y", "@:", "5000", "host", "x:y", ':'},
    {"", "", "@", "", "", "", 0},
};

TEST(SocketNames, ParseNameCases)
{
    for (const parse_case &c : kParseCases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.host);
        char buffer[64];
        char *name = nullptr, *host = nullptr, *third = nullptr;
        EXPECT_EQ(qxu_parse_name(c.name, c.host, buffer, sizeof buffer, &name, &host, &third, c.separators),
                  c.answer);
        // All three pointers must be set even when a part is empty, in which case they point to an
        // empty string. The check also keeps the comparisons below from being given a null.
        ASSERT_TRUE(name && host && third);
        EXPECT_STREQ(name, c.name_part);
        EXPECT_STREQ(host, c.host_part);
        EXPECT_STREQ(third, c.third_part);
    }
}

TEST(SocketNames, AJoinedTextLargerThanTheBufferIsRefused)
{
    char buffer[8];
    char *name = nullptr, *host = nullptr, *third = nullptr;
    // "5000" "@" "abc" NUL fills 9 bytes.
    EXPECT_EQ(qxu_parse_name("5000", "abc", buffer, sizeof buffer, &name, &host, &third, "@"), -1);
    // A refused call leaves the caller's pointers as they were, here still null.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(host, nullptr);
    // "5000" NUL and the empty host's NUL: 6 bytes.
    EXPECT_EQ(qxu_parse_name("5000", "", buffer, 6, &name, &host, &third, "@"), 0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(qxu_parse_name("5000", "", buffer, 5, &name, &host, &third, "@"), -1);
}

// ---- Who may reach a local-only listener ------------------------------------

uint32_t address_of(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// An IPv4 address of one of this machine's interfaces that is not a
// loopback address, or 0 when it has none.
uint32_t own_interface_address()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t found = 0;
    for (ifaddrs *at = list; at && !found; at = at->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested first. The cast
        // below is valid only for entries of the IPv4 family.
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(at->ifa_addr)->sin_addr.s_addr);
        if ((a >> 24) != 127)
            found = a;
    }
    // The address was copied out as a number, so the list can be freed before returning.
    freeifaddrs(list);
    return found;
}

TEST(SocketLocalRule, LoopbackAndOwnAddressesAreThisMachine)
{
    struct row {
        const char *label;
        uint32_t address;
        bool local;
    } rows[] = {
        {"127.0.0.1", address_of("127.0.0.1"), true},
        {"127.0.1.1, the name of this machine on Debian", address_of("127.0.1.1"), true},
        {"another loopback address", address_of("127.255.0.9"), true},
        {"a documentation address", address_of("192.0.2.1"), false},
        {"no address", 0, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(velotrix::socket::address_is_this_machine(r.address), r.local) << r.label;
    // A machine with nothing but loopback gets 0 and skips this check, since 0 must count as not
    // local.
    if (uint32_t own = own_interface_address()) {
        EXPECT_TRUE(velotrix::socket::address_is_this_machine(own));
    }
}

// ---- Information answers and signal handlers ---------------------------------

TEST(SocketInfo, AnswersOfTheSocketKind)
{
    world w;
    ASSERT_EQ(w.start(), 0);
    link l;
    ASSERT_EQ(l.make(w, "TCP", DEVICE_MODE_LISTEN, ""), 0);
    int64_t number = 0;
    EXPECT_EQ(l.info(QXDEVICE_INFO_GET_TYPE, number), 0);
    EXPECT_EQ(number, 2);
    // Set to the size of number beforehand, to show that this answer does not write the size back.
    int64_t size = 8;
    EXPECT_EQ(l.call(QXDEVICE_INFO_GET_NAME_SIZE, &number, &size), 0);
    EXPECT_EQ(number, 500);
    EXPECT_EQ(size, 8) << "the size is left as it was";
    EXPECT_EQ(l.info(QXDEVICE_INFO_WORLD_GET_MODES, number), 0);
    EXPECT_EQ(number, 6);
    EXPECT_EQ(l.info(QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, number), 0);
    EXPECT_EQ(number, 3896);
    EXPECT_EQ(l.text_info(QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME), "TCP");
    EXPECT_EQ(l.text_info(QXDEVICE_INFO_WORLD_GET_WORLD_ID), "Feb 23 2011, 18:22:29");
    EXPECT_EQ(l.text_info(QXDEVICE_INFO_GET_DEVICE_ID), "Feb 23 2011, 18:22:29");
    // Neither a valid descriptor nor the -1 of an unset one, so a call that wrote nothing cannot
    // pass the comparison.
    int32_t fd = -5;
    EXPECT_EQ(l.info(QXDEVICE_INFO_GET_FD, fd), 0);
    EXPECT_EQ(fd, l.transport()->data_fd);
    // Two bytes cannot hold the 32-bit descriptor, so the call must refuse instead of cutting the
    // number short.
    int16_t small = 0;
    EXPECT_EQ(l.info(QXDEVICE_INFO_GET_FD, small), -1) << "a buffer smaller than the answer";
    // These selectors ask for pipes, a child process or wake-up objects; the socket device has to
    // refuse each of them.
    for (device_info_selector other :
         {QXDEVICE_INFO_GET_PIPE_FD, QXDEVICE_INFO_GET_CHILD_PID, QXDEVICE_INFO_GET_WAKEUP_FD,
          QXDEVICE_INFO_GET_WAIT_OBJECT})
        EXPECT_EQ(l.info(other, fd), -1) << other;
    // The first window: 972 bytes.
    unsigned char *window = nullptr;
    int64_t window_size = 0;
    EXPECT_EQ(l.call(QXDEVICE_WRITE_WINDOW, &window, &window_size), 0);
    EXPECT_EQ(window_size, 972);
}

TEST(SocketInfo, TheWorldHandsOverFiveSignalHandlers)
{
    world w;
    ASSERT_EQ(w.start(), 0);
    qxlinklist *list = nullptr;
    int64_t count = 0;
    ASSERT_EQ(socket_main(&w.object, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count), 0);
    EXPECT_EQ(count, 5);
    // Pairs of signal and handler in a set, so the order of the list does not matter; the count
    // above catches a pair that is listed twice.
    std::set<std::pair<int, void *>> got;
    qxlinklist_iterate_reset(list);
    int err = 0;
    while (void *data = qxlinklist_iterate(list, nullptr, nullptr, &err)) {
        auto *record = static_cast<qxsighandler *>(data);
        got.insert({record->signal, qxsighandler_get_handler(record)});
        EXPECT_EQ(record->action.sa_flags, 0);
    }
    auto *unix_handler = reinterpret_cast<void *>(unix_signal_handler);
    auto *own = reinterpret_cast<void *>(socket_signal_handler);
    const std::set<std::pair<int, void *>> expected = {
        {SIGIO, unix_handler}, {SIGURG, unix_handler}, {SIGBUS, own}, {SIGSEGV, own}, {SIGHUP, own}};
    EXPECT_EQ(got, expected);
    // Comes after the last use of the records, which the world takes back here together with the
    // list.
    EXPECT_EQ(socket_main(&w.object, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count), 0);
}

} // namespace
