// The socket device against a peer that the test plays over plain loopback
// sockets: the preamble's bytes, the role words, frames and their
// acknowledgements, messages as words or urgent bytes, and peers that break
// the preamble. The device runs in a thread of a forked child; the test
// thread is the peer.
#include "devices/socket/socket_internal.h"
#include "support/child.h"
#include "tests/devices/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using sockettest::link;
using sockettest::world;

constexpr int64_t kLocallyVisible = 1;

// A device whose connect runs in a thread; joined by connected().
struct connecting {
    world w;
    link l;
    std::thread thread;
    std::atomic<int64_t> result{-99};

    int64_t make(int64_t mode, const std::string &name, int64_t options = 0, const std::string &host = "")
    {
        if (int64_t r = w.start(); r != 0)
            return r;
        return l.make(w, "TCP", mode, name, options, host);
    }
    // A connector to the peer's data listener on loopback.
    int64_t make_connector(const sockettest::raw_listener &data)
    {
        return make(DEVICE_MODE_CONNECT, std::to_string(data.port), 0, "127.0.0.1");
    }
    void start() { thread = std::thread([this] { result = l.connect(); }); }
    // The listener's peer: starts the connect and connects to the device
    // from `from`; the peer's descriptor, or -1.
    int peer_connects(const char *from = "127.0.0.1")
    {
        start();
        return sockettest::raw_connect(l.transport()->port, from);
    }
    // The connector's peer: starts the connect and takes it on `data`; the
    // peer's descriptor, or -1.
    int peer_accepts(const sockettest::raw_listener &data)
    {
        start();
        return data.accept_one();
    }
    int64_t connected()
    {
        if (thread.joinable())
            thread.join();
        return result;
    }
    ~connecting()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Messages the device's handler was given, as signal context hands them.
std::atomic<int32_t> handled_code{0}, handled_argument{-1};
void record_message(void *, int32_t code, int32_t argument)
{
    handled_argument = argument;
    handled_code = code;
}

// Waits (bounded) for the handler to see a message; its code, or 0.
int32_t handled()
{
    for (int tries = 0; tries < 5000 && handled_code == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return handled_code;
}

void set_recording_handler(link &l)
{
    handled_code = 0;
    handled_argument = -1;
    ASSERT_EQ(l.call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(record_message), nullptr), 0);
}

// Runs the body in a child with the message signals handled and a
// listener made with the options given.
testsupport::ChildResult with_listener(int64_t options, const std::function<void(connecting &)> &body)
{
    return testsupport::run_in_child_void([&] {
        sockettest::handle_message_signals();
        connecting c;
        ASSERT_EQ(c.make(DEVICE_MODE_LISTEN, "", options), 0);
        body(c);
    });
}
testsupport::ChildResult with_listener(const std::function<void(connecting &)> &body) { return with_listener(0, body); }

// The peer's side of the greeting: reads the device's role word and blank,
// sends its own.
void greet(int fd, const std::string &expected_word, const std::string &own_word)
{
    std::string got;
    ASSERT_TRUE(sockettest::read_exact(fd, expected_word.size() + 1, got));
    EXPECT_EQ(got, expected_word + " ");
    ASSERT_TRUE(sockettest::write_all(fd, own_word + " "));
}

TEST(SocketWire, ConnectorAsksForAMessagePortAndConnectsToIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        sockettest::handle_message_signals();
        sockettest::raw_listener data, messages;
        connecting c;
        ASSERT_EQ(c.make_connector(data), 0);
        int fd = c.peer_accepts(data);
        ASSERT_GE(fd, 0);
        std::string got;
        ASSERT_TRUE(sockettest::read_exact(fd, 14, got));
        EXPECT_EQ(got, "need_msg_portY");
        ASSERT_TRUE(sockettest::write_all(fd, "msg_port=" + std::to_string(messages.port) + "Y"));
        int message_fd = messages.accept_one();
        ASSERT_GE(message_fd, 0);
        greet(fd, "ang", "in");
        EXPECT_EQ(c.connected(), 0);
        EXPECT_GE(c.l.transport()->message_fd, 0);
        EXPECT_EQ(c.l.transport()->peer_port, data.port);
        EXPECT_EQ(c.l.transport()->peer_address, 0x7F000001u);

        // A message is one word on the message connection.
        int64_t code = 7, argument = 0x01020304;
        ASSERT_EQ(c.l.call(QXDEVICE_WRITE_MESSAGE, &code, &argument), 0);
        ASSERT_TRUE(sockettest::read_exact(message_fd, 8, got));
        EXPECT_EQ(got, std::string("\0\0\0\x07\x01\x02\x03\x04", 8));

        // Frames: at most 972 payload bytes, each ending with a backslash
        // and "P"; the peer's acknowledgements, backslash and "p".
        std::thread sender([&] {
            EXPECT_EQ(c.l.send(std::string(2000, 'x')), 0);
            EXPECT_EQ(c.l.flush(), 0);
        });
        ASSERT_TRUE(sockettest::read_exact(fd, 974, got));
        EXPECT_EQ(got, std::string(972, 'x') + "\\P");
        ASSERT_TRUE(sockettest::read_exact(fd, 974, got));
        EXPECT_EQ(got, std::string(972, 'x') + "\\P");
        ASSERT_TRUE(sockettest::write_all(fd, "\\p\\p"));
        ASSERT_TRUE(sockettest::read_exact(fd, 58, got));
        EXPECT_EQ(got, std::string(56, 'x') + "\\P");
        sender.join();

        // A frame from the peer is acknowledged with backslash and "c".
        ASSERT_TRUE(sockettest::write_all(fd, "hi\\C"));
        std::string payload;
        EXPECT_EQ(c.l.receive(2, payload), 0);
        EXPECT_EQ(payload, "hi");
        ASSERT_TRUE(sockettest::read_exact(fd, 2, got));
        EXPECT_EQ(got, "\\c");

        // Destroying the connected device ends the stream.
        c.l.destroy();
        ASSERT_TRUE(sockettest::read_exact(fd, 2, got));
        EXPECT_EQ(got, std::string("\\\x04", 2));
        EXPECT_TRUE(sockettest::closed_by_peer(fd));
        EXPECT_TRUE(sockettest::closed_by_peer(message_fd));
        close(fd);
        close(message_fd);
    }));
}

// Listener answers the connector does not take as a message port: the link
// goes on without a message connection.
TEST(SocketWire, ConnectorGoesOnWithoutAMessagePortItCannotUse)
{
    const char *answers[] = {"Y", "msg_port=70000Y", "msg_port=0Y", "msg_port=textY", "other,msg_port=-5Y"};
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([answer] {
            sockettest::handle_message_signals();
            sockettest::raw_listener data;
            connecting c;
            ASSERT_EQ(c.make_connector(data), 0);
            int fd = c.peer_accepts(data);
            ASSERT_GE(fd, 0);
            std::string got;
            ASSERT_TRUE(sockettest::read_exact(fd, 14, got));
            ASSERT_TRUE(sockettest::write_all(fd, answer));
            greet(fd, "ang", "in");
            EXPECT_EQ(c.connected(), 0);
            EXPECT_EQ(c.l.transport()->message_fd, -1);
            // Messages go as one urgent byte: only codes 1 to 255, argument 0.
            int64_t code = 300, argument = 0;
            EXPECT_EQ(c.l.call(QXDEVICE_WRITE_MESSAGE, &code, &argument), QXERR_MESSAGE_NOT_SENT);
            code = 200;
            EXPECT_EQ(c.l.call(QXDEVICE_WRITE_MESSAGE, &code, &argument), 0);
            unsigned char urgent = 0;
            for (int tries = 0; tries < 5000 && recv(fd, &urgent, 1, MSG_OOB) != 1; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(urgent, 200);
            close(fd);
        }));
    }
}

TEST(SocketWire, ListenerOffersAMessagePortToTheSameAddressOnly)
{
    EXPECT_CHILD_OK(with_listener(kLocallyVisible, [](connecting &c) {
        // Set before the connect: it survives it.
        set_recording_handler(c.l);
        const uint16_t data_port = c.l.transport()->port;
        c.start();
        int fd = sockettest::raw_connect(data_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sockettest::write_all(fd, "need_msg_portY"));
        std::string got;
        ASSERT_TRUE(sockettest::read_until(fd, "Y", got));
        ASSERT_EQ(got.rfind("msg_port=", 0), 0u) << got;
        const auto port = static_cast<uint16_t>(std::atoi(got.c_str() + 9));
        // From another address: closed, and the wait goes on.
        int stranger = sockettest::raw_connect(port, "127.0.0.2");
        ASSERT_GE(stranger, 0);
        EXPECT_TRUE(sockettest::closed_by_peer(stranger));
        close(stranger);
        int message_fd = sockettest::raw_connect(port);
        ASSERT_GE(message_fd, 0);
        greet(fd, "in", "ang");
        EXPECT_EQ(c.connected(), 0);
        ASSERT_GE(c.l.transport()->message_fd, 0);
        EXPECT_EQ(c.l.transport()->port, port);
        EXPECT_EQ(c.l.transport()->peer_address, 0x7F000001u);
        EXPECT_EQ(c.l.text_info(QXDEVICE_INFO_GET_NAME).rfind(std::to_string(data_port) + "@", 0), 0u);
        // A message word from the peer reaches the handler through SIGIO.
        ASSERT_TRUE(sockettest::write_all(message_fd, std::string("\0\0\0\x05\0\0\0\x09", 8)));
        EXPECT_EQ(handled(), 5);
        EXPECT_EQ(handled_argument, 9);
        close(fd);
        close(message_fd);
    }));
}

TEST(SocketWire, ListenerWithoutAQuestionAnswersY)
{
    EXPECT_CHILD_OK(with_listener([](connecting &c) {
        set_recording_handler(c.l);
        // From 127.0.0.2: a loopback address, so this machine.
        int fd = c.peer_connects("127.0.0.2");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sockettest::write_all(fd, "hello,worldY"));
        std::string got;
        ASSERT_TRUE(sockettest::read_exact(fd, 1, got));
        EXPECT_EQ(got, "Y");
        greet(fd, "in", "ang,extra");
        EXPECT_EQ(c.connected(), 0);
        EXPECT_EQ(c.l.transport()->message_fd, -1);
        // An urgent byte from the peer is the message code; SIGURG brings it
        // to the handler.
        const unsigned char urgent = 200;
        ASSERT_EQ(send(fd, &urgent, 1, MSG_OOB), 1);
        EXPECT_EQ(handled(), 200);
        EXPECT_EQ(handled_argument, 0);
        close(fd);
    }));
}

// A peer that asks for the message port and never connects to it: the
// listener goes on without a message connection once its wait is over.
TEST(SocketWire, ListenerGoesOnWhenTheMessageConnectionNeverComes)
{
    EXPECT_CHILD_OK(with_listener([](connecting &c) {
        int fd = c.peer_connects();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sockettest::write_all(fd, "need_msg_portY"));
        std::string got;
        ASSERT_TRUE(sockettest::read_until(fd, "Y", got));
        greet(fd, "in", "ang");
        EXPECT_EQ(c.connected(), 0);
        EXPECT_EQ(c.l.transport()->message_fd, -1);
        close(fd);
    }));
}

// Preambles that never end, or end in a word too long: the connect fails
// (link error 1) instead of reading on.
TEST(SocketWire, APreambleWithoutEndFailsTheConnect)
{
    const std::string preambles[] = {
        std::string(5000, 'a'),                  // one word that never ends
        std::string(65, 'a') + "Y",              // a word one byte too long
        [] {                                     // seventeen words
            std::string s;
            for (int i = 0; i < 17; ++i)
                s += "w,";
            return s + "Y";
        }(),
    };
    for (const std::string &preamble : preambles) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&preamble] {
            sockettest::handle_message_signals();
            // As the listener's peer.
            {
                connecting c;
                ASSERT_EQ(c.make(DEVICE_MODE_LISTEN, ""), 0);
                int fd = c.peer_connects();
                ASSERT_GE(fd, 0);
                sockettest::write_all(fd, preamble);
                EXPECT_EQ(c.connected(), QXERR_LOST);
                EXPECT_EQ(c.l.connect(), QXERR_LOST);
                close(fd);
            }
            // As the connector's peer.
            sockettest::raw_listener data;
            connecting c;
            ASSERT_EQ(c.make_connector(data), 0);
            int fd = c.peer_accepts(data);
            ASSERT_GE(fd, 0);
            sockettest::write_all(fd, preamble);
            EXPECT_EQ(c.connected(), QXERR_LOST);
            close(fd);
        }));
    }
}

// A peer that closes during the preamble fails the connect.
TEST(SocketWire, APeerThatLeavesDuringThePreambleFailsTheConnect)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        connecting c;
        ASSERT_EQ(c.make(DEVICE_MODE_LISTEN, ""), 0);
        int fd = c.peer_connects();
        ASSERT_GE(fd, 0);
        sockettest::write_all(fd, "need_msg");
        close(fd);
        EXPECT_EQ(c.connected(), QXERR_LOST);
    }));
}

// A local-only listener decides from the connection's own address; every
// loopback address is this machine.
TEST(SocketWire, ALocalOnlyListenerKeepsLoopbackConnections)
{
    EXPECT_CHILD_OK(with_listener(kLocallyVisible, [](connecting &c) {
        EXPECT_EQ(c.l.transport()->any_host, 0);
        int fd = c.peer_connects("127.0.1.1");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sockettest::write_all(fd, "Y"));
        std::string got;
        ASSERT_TRUE(sockettest::read_exact(fd, 1, got));
        EXPECT_EQ(got, "Y");
        greet(fd, "in", "ang");
        EXPECT_EQ(c.connected(), 0);
        EXPECT_EQ(c.l.transport()->peer_address, 0x7F000101u);
        close(fd);
    }));
}

// A yield function that stops the listener's wait leaves it able to connect
// again.
TEST(SocketWire, AStoppedListenerConnectsLater)
{
    EXPECT_CHILD_OK(with_listener([](connecting &c) {
        yield_function stop = [](void *, yield_data *) { return 1; };
        ASSERT_EQ(c.l.call(QXDEVICE_SET_YIELDER, reinterpret_cast<void *>(stop), nullptr), 0);
        EXPECT_EQ(c.l.connect(), QXERR_ABORTED);
        EXPECT_EQ(c.l.transport()->state, SOCKET_STATE_NEW);
        ASSERT_EQ(c.l.call(QXDEVICE_SET_YIELDER, nullptr, nullptr), 0);
        int fd = c.peer_connects();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sockettest::write_all(fd, "Y"));
        std::string got;
        ASSERT_TRUE(sockettest::read_exact(fd, 1, got));
        greet(fd, "in", "ang");
        EXPECT_EQ(c.connected(), 0);
        close(fd);
    }));
}

} // namespace
