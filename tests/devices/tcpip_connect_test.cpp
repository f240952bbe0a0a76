// The TCP/IP device's connections against raw peers that the test plays on
// loopback: the bytes of both handshakes, the data that follows, and bad
// peers, each of which fails the connect with its code and never hangs.
// Every test runs in a forked child (the world's threads and its signal
// handlers are process-wide); the raw peer is a thread of that child.
#include "devices/tcpip/tcpip_device.h"
#include "devices/tcpip/tcpip_world.h"
#include "support/child.h"
#include "tests/devices/tcpip_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/time.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tcpiptest::request;

// A raw TCP connection to 127.0.0.1:port, made from the address `from`
// when one is given, whose reads give up after 10 s.
struct raw {
    // Becomes -1 again when the connect fails; the destructor then closes nothing, and send and
    // take fail at once instead of waiting.
    int fd = -1;
    explicit raw(int port, const char *from = nullptr)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{10, 0};
        // The limit holds for a single read, not for a whole take: bytes that trickle in start the
        // 10 s afresh each time.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from, &source.sin_addr);
            bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    raw(const raw &) = delete;
    ~raw()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send(const std::string &bytes) const
    {
        // One write, with no loop for the rest: a short count is reported as false. The messages
        // sent here are small enough for that.
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes, or what came before the end or the time limit.
    std::string take(size_t n) const
    {
        // Sized for the full request, then cut to what arrived, so a caller sees a short read by
        // the length; an empty result means that no byte came.
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd, out.data() + got, n - got);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
};

std::string header_bytes(int32_t major, int32_t minor, int32_t revision, int32_t payload)
{
    // The words go out as they lie in memory, in host byte order, unlike the big-endian message
    // words further down. Four words of 4 bytes make the 16 bytes that the peers take as the
    // server's header.
    const int32_t words[] = {major, minor, revision, payload};
    return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

// The ports a listening device reports: data, and message (0 without one).
std::pair<int, int> ports_of(void *device)
{
    const std::string name = tcpiptest::name_of(device);
    const size_t comma = name.find(',');
    return {std::atoi(name.c_str()), comma == std::string::npos ? 0 : std::atoi(name.c_str() + comma + 1)};
}

// The message connections raise SIGIO and SIGURG; without an environment
// nobody handles them here, and these tests read no messages.
int64_t connect_device(void *device)
{
    // Must come before the connect: the default action of SIGIO on Linux ends the process. A test
    // that wants messages handled calls tcpip_main itself, since this call would replace its
    // handlers.
    signal(SIGIO, SIG_IGN);
    signal(SIGURG, SIG_IGN);
    return tcpip_main(device, QXDEVICE_CONNECT, nullptr, nullptr);
}

// Puts the bytes through selectors 0 and 1; the result of the last call.
int64_t put_bytes(void *device, const std::string &bytes)
{
    char *window = nullptr;
    unsigned long size = 0;
    int64_t result = tcpip_main(device, QXDEVICE_WRITE_WINDOW, &window, &size);
    // The device's own error goes through unchanged; -2 is this helper's mark for a window smaller
    // than the bytes, which would otherwise be overrun by the copy.
    if (result != 0 || size < bytes.size())
        return result == 0 ? -2 : result;
    std::memcpy(window, bytes.data(), bytes.size());
    // Until here size held the room in the window; the write call takes it as the number of bytes
    // to send.
    size = bytes.size();
    return tcpip_main(device, QXDEVICE_WRITE, &window, &size);
}

// A listening server of the given options, played against by `peer`, which
// gets the two ports; the connect's result.
int64_t serve(const char *options, const std::function<void(int data, int message)> &peer,
              const std::function<void(void *)> &after = nullptr)
{
    tcpiptest::world world;
    void *device = nullptr;
    // -100 is a value that no test expects, so a device that could not be made never passes for a
    // connect result. No thread runs yet, so there is nothing to join.
    if (world.make(request("TCPIP", "2", "", "127.0.0.1", "", options), &device) != 0)
        return -100;
    const auto [data, message] = ports_of(device);
    // The peer needs its own thread because the connect below blocks this one until the handshake
    // ends. The ports are captured by copies with names of their own, as C++17 does not let a
    // lambda capture structured bindings directly.
    std::thread player([&, data = data, message = message] { peer(data, message); });
    const int64_t result = connect_device(device);
    // Runs before the join, while the peer is still there: a peer waiting in take for data gets it
    // from the put made here. It runs after a failed connect too.
    if (after)
        after(device);
    // Joining first means that the peer's last reads see a live device, and that callers can read
    // the strings the peer filled without a lock.
    player.join();
    tcpiptest::destroy(device);
    return result;
}

constexpr const char *kOld = "0";
// As a number this is 2 to the power 20, a single bit, passed as decimal text like the other
// request fields.
constexpr const char *kNew = "1048576"; // QXUseNewTCPIPConnection

TEST(TcpipConnect, OldServerAnswersBothPreamblesThenCarriesBareData)
{
    struct row {
        const char *label;
        bool ask;
    };
    for (const row &r : {row{"asks for the message port", true}, row{"knows it", false}}) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([r] {
            std::string reply, data_bytes;
            const int64_t result = serve(
                kOld,
                [&](int data, int message) {
                    raw link(data);
                    link.send(std::string("need_msg_port") + (r.ask ? "Y" : "N"));
                    // The exact length matters: taking more would swallow the start of "hello",
                    // taking less would leave reply bytes in front of it. With port 40000 the
                    // reply is 9 + 5 + 1 = 15 bytes.
                    const std::string expected = r.ask ? "msg_port=" + std::to_string(message) + "Y" : "OKY";
                    reply = link.take(expected.size());
                    // Opened on the port from the device's name in both rows, so the row that
                    // sends "N" can do without being told. It stays open until the data has been
                    // read.
                    raw messages(message);
                    data_bytes = link.take(5);
                },
                [](void *device) { EXPECT_EQ(put_bytes(device, "hello"), 0); });
            EXPECT_EQ(result, 0) << r.label;
            EXPECT_EQ(reply.substr(0, r.ask ? 9 : 3), r.ask ? "msg_port=" : "OKY") << r.label;
            EXPECT_EQ(data_bytes, "hello") << r.label;
        }));
    }
}

TEST(TcpipConnect, NewServerExchangesHeadersAndAcceptsAnyVersion)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        std::string header, data_bytes;
        const int64_t result = serve(
            kNew,
            [&](int data, int) {
                raw link(data);
                // With the new handshake both connections go to the same port and their order
                // tells them apart: the first carries data, the second messages.
                raw messages(data);
                link.send(header_bytes(4, 1, 2, 0));
                header = link.take(16);
                data_bytes = link.take(3);
            },
            [](void *device) {
                // Goes through the base class because a cast from void* adjusts no address, while
                // the step from base to derived does so where needed.
                auto *tcpip = static_cast<QXDevices::QXTCPIPDevice *>(static_cast<QXDevices::QXDevice *>(device));
                // The peer announced 4.1.2 while the server's own header says 3.0.0; the connect
                // succeeds all the same and the peer's version is kept.
                EXPECT_EQ(tcpip->peerheader.Version.major_version, 4);
                EXPECT_EQ(put_bytes(device, "abc"), 0);
            });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(header, header_bytes(3, 0, 0, 0));
        EXPECT_EQ(data_bytes, "abc");
    }));
}

// A message connection from another address than the data connection's
// peer is closed, and the server goes on to take the real one.
TEST(TcpipConnect, MessageConnectionIsTakenOnlyFromTheDataPeer)
{
    for (const char *options : {kOld, kNew}) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([options] {
            // Starts as "?" so that the empty string expected below can come from nothing but the
            // read on the stray connection.
            std::string stray_read = "?", data_bytes, message_peer;
            const bool old = std::strcmp(options, kOld) == 0;
            const int64_t result = serve(
                options,
                [&](int data, int message) {
                    raw link(data);
                    if (old) {
                        link.send("need_msg_portY");
                        // Takes the whole reply off the data connection, so that the later take(2)
                        // starts at "ok".
                        link.take(std::string("msg_port=" + std::to_string(message) + "Y").size());
                    }
                    // The old handshake has a separate message port; the new one takes the message
                    // connection on the data port, so the stray knocks there.
                    raw stray(old ? message : data, "127.0.0.2");
                    // Gives the server time to meet the stray while no other message connection is
                    // waiting.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    raw messages(old ? message : data);
                    if (!old) {
                        link.send(header_bytes(3, 0, 0, 0));
                        link.take(16);
                    }
                    stray_read = stray.take(1);
                    data_bytes = link.take(2);
                },
                [&](void *device) {
                    auto *tcpip = static_cast<QXDevices::QXTCPIPDevice *>(static_cast<QXDevices::QXDevice *>(device));
                    sockaddr_in peer{};
                    socklen_t length = sizeof peer;
                    // Asks the system who is at the other end of the socket the device kept, which
                    // shows that the stray was not the one taken.
                    getpeername(tcpip->Mesg.GetSocket().GetRawSocket(), reinterpret_cast<sockaddr *>(&peer), &length);
                    char text[INET_ADDRSTRLEN] = "";
                    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                    message_peer = text;
                    EXPECT_EQ(put_bytes(device, "ok"), 0);
                });
            EXPECT_EQ(result, 0) << options;
            EXPECT_EQ(message_peer, "127.0.0.1") << options;
            EXPECT_EQ(stray_read, "") << options;
            EXPECT_EQ(data_bytes, "ok") << options;
        }));
    }
}

// A peer that resets both connections: the next puts report the closed
// link within a bound, neither hanging nor spinning.
TEST(TcpipConnect, APeerThatResetsGivesTheClosedLinkOnTheNextPut)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        int64_t put = 0;
        const int64_t result = serve(
            kNew,
            [](int data, int) {
                raw link(data);
                raw messages(data);
                link.send(header_bytes(3, 0, 0, 0));
                link.take(16);
                // Linger switched on with a time of 0 makes close send a reset instead of an
                // orderly end. The closes happen when the two raw objects go out of scope at the
                // end of this function.
                const linger reset{1, 0};
                setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                setsockopt(messages.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            },
            [&](void *device) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // A put may still succeed before the loss is noticed, so the loop goes on to the
                // first nonzero result. 2500 tries with 2 ms of sleep bound it at about 5 s plus
                // the puts themselves; put is then still 0 and the check below fails.
                for (int tries = 0; tries < 2500 && put == 0; ++tries) {
                    put = put_bytes(device, std::string(512, 'x'));
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(put, QXERR_PEER_CLOSED);
    }));
}

// Bad peers of a server: each fails the connect with its code.
TEST(TcpipConnect, BadPeersFailTheConnectWithTheirCodes)
{
    struct row {
        const char *label;
        const char *options;
        std::function<void(int, int)> peer;
        int64_t expected;
    };
    // Two outcomes are told apart: QXERR_LOST when the peer ends or stays silent, -1 when its
    // bytes arrive but are refused. "hello, world!!" has 14 bytes, as many as "need_msg_portY", so
    // it is a complete preamble with the wrong content.
    const row rows[] = {
        {"closes before the preamble", kOld, [](int data, int) { raw link(data); }, QXERR_LOST},
        {"a preamble of another kind", kOld, [](int data, int) { raw(data).send("hello, world!!"); }, -1},
        {"a header cut short", kNew,
         [](int data, int) {
             raw link(data);
             raw messages(data);
             // Sends 9 of the 16 header bytes; both connections then close as the function
             // returns.
             link.send(header_bytes(3, 0, 0, 0).substr(0, 9));
         },
         QXERR_LOST},
        {"a huge header payload", kNew,
         [](int data, int) {
             raw link(data);
             raw messages(data);
             // Announces 1 << 30 = 1073741824 payload bytes and sends none, so the server has to
             // decide from the number alone.
             link.send(header_bytes(3, 0, 0, 1 << 30));
             link.take(16);
         },
         -1},
        {"connects and says nothing", kOld,
         [](int data, int) {
             raw link(data);
             // Longer than the 0.5 s bound set below, so the server's own time limit ends the
             // connect, not the peer's close.
             std::this_thread::sleep_for(std::chrono::seconds(2));
         },
         QXERR_LOST},
    };
    for (const row &r : rows) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&r] {
            // 500000 microseconds are 0.5 s. The member is static, but the change stays in this
            // forked child and does not reach the other tests.
            QXDevices::QXTCPIPDevice::handshake_bound_microseconds = 500000;
            EXPECT_EQ(serve(r.options, r.peer), r.expected) << r.label;
        }));
    }
}

// A raw server for the old client: accepts, reads the preamble, replies.
TEST(TcpipConnect, OldClientReadsTheReplyAndRefusesBadOnes)
{
    struct row {
        const char *label;
        std::string reply; // before the message port; "" sends a good one
        int64_t expected;
    };
    // Each bad row breaks the reply in its own way: 300 bytes hold no "Y" at all, 70000 is above
    // the highest port 65535, and forty nines overflow a 64-bit integer. The last text is 5 + 44 +
    // 6 = 55 bytes long and has a sign, many zeros and letters after the digits.
    const row rows[] = {
        {"a good reply", "", 0},
        {"255 bytes without Y", std::string(300, 'x'), -1},
        {"a port that is not a number", "msg_port=abcY", -1},
        {"a port out of range", "msg_port=70000Y", -1},
        {"a port of many digits", "msg_port=" + std::string(40, '9') + "Y", -1},
        {"a long port text with a sign", "t=-01" + std::string(44, '0') + "23eefY", -1},
    };
    for (const row &r : rows) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&r] {
            QXDevices::QXTCPIPDevice::handshake_bound_microseconds = 2000000;
            const int data_listener = socket(AF_INET, SOCK_STREAM, 0);
            const int message_listener = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The port is still 0 in the address, so the system chooses a different free one for
            // each listener; both are read back below.
            bind(data_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
            bind(message_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
            listen(data_listener, 5);
            listen(message_listener, 5);
            const int data_port = tcpiptest::bound_port(data_listener);
            const int message_port = tcpiptest::bound_port(message_listener);
            std::string preamble;
            std::thread server([&] {
                const int fd = accept(data_listener, nullptr, nullptr);
                timeval limit{10, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                preamble.resize(14);
                size_t got = 0;
                // TCP may deliver the 14 bytes of "need_msg_portY" in pieces, so the read repeats
                // until all are there or the client ends.
                while (got < 14) {
                    const ssize_t n = read(fd, preamble.data() + got, 14 - got);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                // The good reply is built here and not in the table, because the message port is
                // known only once the listener is bound.
                const std::string reply = r.reply.empty() ? "msg_port=" + std::to_string(message_port) + "Y" : r.reply;
                (void)!write(fd, reply.data(), reply.size());
                // Just the good reply leads the client to the message port. In the other rows this
                // accept, which has no time limit, would wait for a connection that never comes.
                if (r.reply.empty()) {
                    const int messages = accept(message_listener, nullptr, nullptr);
                    close(messages);
                }
                // Keeps the data connection open until the client is destroyed, so that a refused
                // reply gives -1 for its content and not an error for a lost link.
                char byte;
                (void)!read(fd, &byte, 1); // until the client ends
                close(fd);
            });
            tcpiptest::world world;
            void *device = nullptr;
            // The client is told the data port alone; that the message port appears in its name
            // below shows it was read from the reply.
            ASSERT_EQ(world.make(request("TCPIP", "4", std::to_string(data_port).c_str(), "127.0.0.1"), &device), 0);
            EXPECT_EQ(connect_device(device), r.expected) << r.label;
            if (r.expected == 0) {
                EXPECT_EQ(tcpiptest::name_of(device), std::to_string(data_port) + "@127.0.0.1," +
                                                          std::to_string(message_port) + "@127.0.0.1");
            }
            tcpiptest::destroy(device);
            // On Linux this wakes an accept still waiting on the listener, so the join below ends
            // even if the client never connected.
            shutdown(data_listener, SHUT_RDWR);
            server.join();
            close(data_listener);
            close(message_listener);
            EXPECT_EQ(preamble, "need_msg_portY") << r.label;
        }));
    }
}

// Guards seen, which the signal thread fills through record while the test thread reads it.
std::mutex seen_mutex;
std::vector<std::pair<int, int>> seen;
void record(void *, int code, int argument)
{
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(code, argument);
}

// A raw peer's words reach the handler on the signal thread: a word whose
// two halves come apart with a pause reads whole, a terminate and an
// argument of 9 are ordinary messages, and the close word ends the link
// without a call; then writes report the closed link.
TEST(TcpipConnect, MessageWordsReachTheHandlerWholeAndTheCloseWordEndsTheLink)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        tcpiptest::world world;
        void *device = nullptr;
        ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1", "", kNew), &device), 0);
        struct sigaction action {};
        // Installed before the connect, like the handler below, so that the first word the peer
        // sends already finds both in place.
        action.sa_handler = QXDevices::QXTCPIPSignalHandler;
        sigaction(SIGIO, &action, nullptr);
        sigaction(SIGURG, &action, nullptr);
        auto *handler = reinterpret_cast<void *>(&record);
        ASSERT_EQ(tcpip_main(device, QXDEVICE_SET_HANDLER, handler, nullptr), 0);
        const int port = ports_of(device).first;
        std::thread peer([port] {
            raw link(port);
            raw messages(port);
            link.send(header_bytes(3, 0, 0, 0));
            link.take(16);
            // A message is 8 bytes: the code, then the argument, each 4 bytes with the highest
            // first. This half holds code 5; 300 ms later 0x4d brings the argument 77, and the
            // handler must see one call {5, 77}.
            messages.send(std::string("\0\0\0\5", 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            messages.send(std::string("\0\0\0\x4d", 4));
            // Two messages in a single write, {1, 0} and {2, 9}: the reader has to go on after the
            // first 8 bytes instead of waiting for another signal.
            messages.send(std::string("\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\x09", 16));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Here 9 stands in the place of the code and closes the link; in {2, 9} above it was
            // the argument and meant nothing special.
            messages.send(std::string("\0\0\0\x09\0\0\0\0", 8));
            link.take(1); // until the device closes
        });
        ASSERT_EQ(tcpip_main(device, QXDEVICE_CONNECT, nullptr, nullptr), 0);
        int64_t put = 0;
        // Writing is how the test learns of the close: each try sends a message with code 8, which
        // succeeds while the link is up. 5000 tries of 2 ms give it at least 10 s.
        for (int tries = 0; tries < 5000 && put == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            uint64_t code = 8, argument = 0;
            put = tcpip_main(device, QXDEVICE_WRITE_MESSAGE, &code, &argument);
        }
        EXPECT_EQ(put, QXERR_PEER_CLOSED);
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            // The close word came last on the same stream, so the three messages before it are
            // expected in the order sent, with no entry for code 9.
            EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{5, 77}, {1, 0}, {2, 9}}));
        }
        // Closing the device ends the peer's last take, so it has to come before the join.
        tcpiptest::destroy(device);
        peer.join();
    }));
}

} // namespace
