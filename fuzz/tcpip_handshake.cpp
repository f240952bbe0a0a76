// The TCP/IP device's decoders of a peer's bytes, each read by the device's
// own code: the two-port server's preamble (on loopback connections made
// before the server accepts them), the two-port client's reading of the
// server's reply (from a loopback server on a thread of its own), the
// one-port connection's header and the message words (on a socket pair that
// holds the peer's bytes and then its end).
//
// Input: one byte choosing the decoder (bits 0-1: preamble, header, message
// words, old client; for the old client, bit 2 set: its link name gave the
// message port), then the peer's bytes.
// Properties, each checked against a model of the wire:
//   - preamble: fewer than 14 bytes fail the connect as a lost peer, 14
//     without "need_msg_port" as a bad preamble; otherwise the answer is
//     "msg_port=" and the message port when a "Y" was among the 14, "OK"
//     without, then "Y", and the device is connected; nothing after the 14
//     bytes is read;
//   - old client's reply: read up to its "Y" within 255 bytes, else
//     refused; an asking client takes the port after the first "=", which
//     must be 1 to 5 digits of 1 to 65535, else it refuses; it sends
//     "need_msg_port" and "Y" (asking) or "N"; nothing after the "Y" is
//     read;
//   - header: the four words and as much payload as the size says are
//     taken, nothing after them; a header or payload cut short fails as a
//     lost peer, a size above the limit is refused before any payload is
//     read;
//   - message words: each word is the code and the parameter, big-endian;
//     the close word (code 9) ends the reading without a parameter, and a
//     word cut short reads as the close word;
//   - every read ends (the handshake's waits are bounded); no allocation
//     beyond the bound.
#include "peer.h"

#include "devices/tcpip/tcpip_device.h"
#include "net/exceptions.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace {

using QXNetwork::QXEndPoint;

// What was left unread on a descriptor, without waiting.
std::string unread(int fd)
{
    std::string rest;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return rest;
        rest.append(buffer, static_cast<size_t>(n));
    }
}

// A stream pair whose far end holds the peer's bytes and then its end; the
// near end as an end point.
struct PeerPair {
    int near = -1, far = -1;
    explicit PeerPair(const std::string &peer)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            fuzzpeer::violated("no socket pair");
        near = ends[0];
        far = ends[1];
        if (!peer.empty() && send(far, peer.data(), peer.size(), 0) != static_cast<ssize_t>(peer.size()))
            fuzzpeer::violated("the pair did not take the peer's bytes");
        shutdown(far, SHUT_WR);
    }
    ~PeerPair() { close(far); }
    QXEndPoint end_point() const
    {
        return QXEndPoint(QXNetwork::QXSocket(near, AF_UNIX, QXNetwork::QXStreamSocket, 0), QXNetwork::QXIPAddress());
    }
};

// A raw TCP connection to 127.0.0.1:port that resets when it closes, so
// that no connection is left waiting out its time.
int raw_connection(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // A signal (libFuzzer's timer) may cut the call short: the connect
        // goes on, and its end is awaited.
        pollfd ready{fd, POLLOUT, 0};
        int pending = errno;
        socklen_t length = sizeof pending;
        if (pending != EINTR || poll(&ready, 1, 5000) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
            fuzzpeer::violated("no loopback connection", std::strerror(pending));
    }
    return fd;
}

QXEndPoint listener()
{
    QXEndPoint end_point(QXNetwork::QXIPV4Protocol, QXNetwork::QXTCPTransport, std::string("127.0.0.1"),
                         std::string("0"));
    end_point.SetForListening();
    return end_point;
}

void preamble(const std::string &peer)
{
    QXDevices::QXTCPIPDevice device;
    device.Side = 1;
    device.Data = listener();
    device.Mesg = listener();
    const unsigned short message_port = device.Mesg.GetPort();
    const int data = raw_connection(device.Data.GetPort());
    if (!peer.empty() && send(data, peer.data(), peer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(peer.size()))
        fuzzpeer::violated("the connection did not take the peer's bytes");
    shutdown(data, SHUT_WR);
    const int message = raw_connection(message_port);

    std::string failure;
    try {
        device.OldConnectServer();
    } catch (QXLibExceptions::QXDeadException &) {
        failure = "dead";
    } catch (QXLibExceptions::QXUnknownException &) {
        failure = "bad preamble";
    }
    const std::string first = peer.substr(0, 14);
    const std::string expected_failure = peer.size() < 14                                      ? "dead"
                                         : first.find("need_msg_port") == std::string::npos ? "bad preamble"
                                                                                            : "";
    if (failure != expected_failure)
        fuzzpeer::violated("the preamble's outcome against the model", failure + " / " + expected_failure);
    if (failure.empty()) {
        const bool asks = first.find('Y') != std::string::npos;
        const std::string answer = (asks ? "msg_port=" + std::to_string(message_port) : std::string("OK")) + "Y";
        if (unread(data) != answer)
            fuzzpeer::violated("the server's answer against the model");
        if (!device.Connected || device.SndMsgPort != asks)
            fuzzpeer::violated("the server's state after the preamble");
        if (unread(device.Data.GetSocket().GetRawSocket()) != peer.substr(14))
            fuzzpeer::violated("the server read past the preamble");
    }
    device.Connected = false; // nothing to tell the raw peer
    close(message);
    close(data);
}

// The raw server of an old-protocol client: a loopback listener whose one
// connection a thread takes, gives the reply and closes for writing.
struct RawServer {
    int listener = -1;
    int connection = -1;
    std::string reply;
    unsigned short port = 0;
    std::thread thread;
    RawServer()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            fuzzpeer::violated("no loopback listener", std::strerror(errno));
        port = ntohs(address.sin_port);
    }
    void answer(const std::string &bytes)
    {
        reply = bytes;
        thread = std::thread([this] {
            pollfd waiting{listener, POLLIN, 0};
            if (poll(&waiting, 1, 5000) != 1)
                return;
            connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            if (!reply.empty())
                send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            shutdown(connection, SHUT_WR);
        });
    }
    // Once the client is done: the connection's bytes are then all there.
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    // The connection closed with a reset, before the client closes its end,
    // so that neither end is left waiting out its time.
    void reset()
    {
        join();
        if (connection >= 0) {
            const linger now{1, 0};
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            close(connection);
            connection = -1;
        }
    }
    ~RawServer()
    {
        reset();
        close(listener);
    }
};

// The port text an asking client takes from a reply read up to its "Y":
// what follows the first "="; a port when it is 1 to 5 digits of 1 to
// 65535.
bool model_port(const std::string &reply, std::string *text)
{
    const size_t equals = reply.find('=');
    *text = equals == std::string::npos ? std::string() : reply.substr(equals + 1);
    if (text->empty() || text->size() > 5 || text->find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::stol(*text);
    return value >= 1 && value <= 65535;
}

void old_client(const std::string &peer, bool asks)
{
    RawServer server;
    QXEndPoint message_listener = listener();
    const std::string message_port = std::to_string(message_listener.GetPort());
    // The reply as the client reads it: up to the first "Y", within its
    // 255 bytes. A port it would take is replaced by the port of our own
    // message listener, so that the client never calls another port.
    std::string reply = peer;
    size_t end = peer.find('Y');
    std::string port_text;
    bool port_ok = end != std::string::npos && asks && model_port(peer.substr(0, end), &port_text);
    if (port_ok) {
        const size_t equals = peer.find('=');
        reply = peer.substr(0, equals + 1) + message_port + peer.substr(end);
        end = equals + 1 + message_port.size();
    }
    const bool answered = end != std::string::npos && end < 255;
    port_ok = port_ok && answered;
    const size_t after = answered ? end + 1 : reply.size();
    server.answer(reply);

    QXDevices::QXTCPIPDevice device;
    device.Side = 0;
    device.NAP.Hostname = "127.0.0.1";
    device.NAP.MesgPort = asks ? std::string() : message_port;
    device.Data = QXEndPoint(QXNetwork::QXIPV4Protocol, QXNetwork::QXTCPTransport, std::string("127.0.0.1"),
                             std::to_string(server.port));
    bool refused = false;
    try {
        device.OldConnectClient();
    } catch (QXLibExceptions::QXOperationFailedException &) {
        refused = true;
    }
    server.join();
    const bool expected_refusal = !answered || (asks && !port_ok);
    if (refused != expected_refusal)
        fuzzpeer::violated("the client's outcome against the model", refused ? "refused" : "connected");
    if (server.connection >= 0 && unread(server.connection) != std::string("need_msg_port") + (asks ? "Y" : "N"))
        fuzzpeer::violated("the client's preamble");
    if (!refused) {
        if (!device.Connected || device.NAP.MesgPort != message_port)
            fuzzpeer::violated("the client's state after the reply");
        if (unread(device.Data.GetSocket().GetRawSocket()) != reply.substr(after))
            fuzzpeer::violated("the client read past the reply");
    }
    device.Connected = false; // nothing to tell the raw peer
    server.reset();
}

int32_t word_at(const std::string &bytes, size_t at)
{
    int32_t w = 0;
    std::memcpy(&w, bytes.data() + at, 4);
    return w;
}

void header(const std::string &peer)
{
    PeerPair pair(peer);
    QXEndPoint end_point = pair.end_point();
    QXDevices::QXTCPIPDeviceHeader h;
    std::string failure;
    try {
        h.ReadHeader(end_point);
    } catch (QXLibExceptions::QXDeadException &) {
        failure = "dead";
    } catch (QXLibExceptions::QXOperationFailedException &) {
        failure = "too large";
    }
    std::string expected_failure;
    size_t used = 16;
    if (peer.size() < 16) {
        expected_failure = "dead";
    } else {
        const int32_t size = word_at(peer, 12);
        if (size > QXDevices::QXTCPIPDeviceHeader::kPayloadLimit)
            expected_failure = "too large";
        else if (size > 0 && peer.size() - 16 < static_cast<size_t>(size))
            expected_failure = "dead";
        else if (size > 0)
            used += static_cast<size_t>(size);
    }
    if (failure != expected_failure)
        fuzzpeer::violated("the header's outcome against the model", failure + " / " + expected_failure);
    if (failure == "too large" && unread(pair.near) != peer.substr(16))
        fuzzpeer::violated("payload read after a size above the limit");
    if (!failure.empty())
        return;
    if (h.Version.major_version != word_at(peer, 0) || h.Version.minor_version != word_at(peer, 4) ||
        h.Version.revision != word_at(peer, 8) || h.PayloadSize != word_at(peer, 12))
        fuzzpeer::violated("header words against the model");
    if (h.PayloadSize > 0 && std::string(h.Payload, static_cast<size_t>(h.PayloadSize)) != peer.substr(16, used - 16))
        fuzzpeer::violated("the payload against the model");
    if (unread(pair.near) != peer.substr(used))
        fuzzpeer::violated("the header read past its payload");
}

uint32_t big_endian_at(const std::string &bytes, size_t at)
{
    uint32_t w = 0;
    for (size_t i = 0; i < 4; ++i)
        w = w << 8 | static_cast<unsigned char>(bytes[at + i]);
    return w;
}

void messages(const std::string &peer)
{
    PeerPair pair(peer);
    QXDevices::QXTCPIPDevice device;
    device.Mesg = pair.end_point();
    device.Connected = true;
    device.Closed = false;
    size_t at = 0;
    for (int word = 0; word <= static_cast<int>(peer.size() / 8) + 1; ++word) {
        unsigned long code = 0, parameter = 0;
        device.ReadMessage(&code, &parameter);
        unsigned long want_code = 9, want_parameter = 0;
        size_t next = peer.size();
        if (peer.size() - at >= 4) {
            want_code = big_endian_at(peer, at);
            next = at + 4;
            if (want_code != 9) {
                if (peer.size() - at >= 8) {
                    want_parameter = big_endian_at(peer, at + 4);
                    next = at + 8;
                } else {
                    want_code = 9; // cut short: the close word
                    next = peer.size();
                }
            }
        }
        if (code != want_code || parameter != want_parameter)
            fuzzpeer::violated("a message word against the model",
                               std::to_string(code) + " " + std::to_string(parameter) + " / " +
                                   std::to_string(want_code) + " " + std::to_string(want_parameter));
        at = next;
        if (code == 9) {
            if (unread(pair.near) != peer.substr(at))
                fuzzpeer::violated("bytes after the close word were read");
            device.Connected = false;
            return;
        }
    }
    fuzzpeer::violated("message words that never end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The peer's bytes fit the sockets' buffers whole.
    if (size < 1 || size > 32768)
        return 0;
    // The handshake's waits are short, and the signals a message connection
    // raises (which the world's signal thread would take) are ignored.
    static const bool bounded = [] {
        QXDevices::QXTCPIPDevice::handshake_bound_microseconds = 200000;
        std::signal(SIGIO, SIG_IGN);
        std::signal(SIGURG, SIG_IGN);
        return true;
    }();
    (void)bounded;
    fuzzpeer::AllocationBound bound(size);
    const std::string peer(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] & 3) {
    case 0: preamble(peer); break;
    case 1: header(peer); break;
    case 2: messages(peer); break;
    default: old_client(peer, (data[0] & 4) == 0); break;
    }
    return 0;
}
