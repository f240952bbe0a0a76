// Connecting socket devices: the listener's accept and the connector's
// connect, the preamble on the data connection, and the message connection
// it sets up.
#include "devices/socket/socket_internal.h"

#include "devices/descriptor_io.h"
#include "devices/socket_shim.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace velotrix::socket;

constexpr int64_t kConnectSleepUs = 18;
// A listener without a yield function waits for its connection in polls of
// this length; with one it polls without waiting and calls it.
constexpr int64_t kAcceptPollUs = 300000;
// Polls while the listener waits for the message connection it offered.
constexpr int64_t kMessagePollUs = 100000;
constexpr int64_t kMessageYieldPollUs = 1000;

constexpr char kAsk[] = "need_msg_port";
constexpr char kOffer[] = "msg_port=";
constexpr unsigned char kLast = 'Y';
constexpr unsigned char kNext = ',';

void reset_connect_yield(socket_device *device)
{
    QXNewYieldData(&device->yield);
    QXSetSleepYP(QXResetYieldData(&device->yield, QXYIELD_REASON_CONNECT), kConnectSleepUs);
}

bool stopped_by_yield_function(socket_device *device)
{
    return device->yielder && QXCallYieldFunction(device->yielder, device->yield_cookie, &device->yield) != 0;
}

// Keepalive on, and small writes sent at once: the framed stream writes its
// acknowledgements and frame ends as short pieces that the peer waits for,
// which a delayed send would hold back for a delayed acknowledgement.
void tune_data_connection(int fd)
{
    qxsock___keepalive(fd);
    int on = 1;
    qxsock__setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_text(socket_device *device, const char *text, size_t length)
{
    return socket_write(device, text, static_cast<int64_t>(length)) == static_cast<int64_t>(length);
}

// A new listening socket on a port the system chooses, any local address,
// with its port in *port; -1 when one cannot be made.
int listen_on_free_port(uint16_t *port)
{
    int s = qxsock__socket();
    if (s < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = qxsock__htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (qxsock___reuseaddr(s) != 0 || qxsock___closeonexec(s) < 0 ||
        qxsock__bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        qxsock__listen(s, 1) != 0 || qxsock__getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        qxsock__closesocket(s);
        return -1;
    }
    *port = qxsock__ntohs(address.sin_port);
    return s;
}

// Waits until the listening socket has a connection: 1 there is one, -1 the
// poll failed, -2 the yield function stopped the wait.
int wait_for_connection(socket_device *device, int listening)
{
    for (;;) {
        int r = qxsock__select(listening, -1, -1, device->yielder ? 0 : kAcceptPollUs);
        if (r < 0 && errno == EINTR)
            r = 0; // an interrupted poll counts as a timeout
        if (r > 0)
            return 1;
        if (r < 0)
            return -1;
        if (stopped_by_yield_function(device))
            return -2;
    }
}

// The message connection the listener offered: the first connection that
// comes from the data connection's peer address within the wait (others are
// closed), or -1 when none comes, the yield function stops the wait or the
// poll fails.
int accept_message_connection(socket_device *device, int listening)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(SOCKET_MESSAGE_WAIT_US);
    while (std::chrono::steady_clock::now() < until) {
        int r = qxsock__select(listening, -1, -1, device->yielder ? kMessageYieldPollUs : kMessagePollUs);
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0) {
            int offered = qxsock__accept(listening, nullptr, nullptr);
            if (offered >= 0) {
                uint32_t address = 0;
                uint16_t port = 0;
                if (peer_of(offered, &address, &port) && address == device->peer_address)
                    return offered;
                qxsock__closesocket(offered);
            }
        }
        if (stopped_by_yield_function(device))
            return -1;
    }
    return -1;
}

// The listener's steps once a data connection is there: the preamble, the
// message connection when the peer asks for one. listening is the socket the
// listener accepted on (or -1), closed here whatever happens.
int finish_listener(socket_device *device, int listening)
{
    preamble words;
    if (!read_preamble(device, &words))
        goto fail;
    if (asks_for_message_port(words)) {
        uint16_t port = 0;
        int message_listening = listen_on_free_port(&port);
        if (listening >= 0)
            qxsock__closesocket(listening);
        listening = message_listening; // takes the place of the listening socket
        if (message_listening >= 0) {
            char offer[sizeof kOffer + 8];
            int length = std::snprintf(offer, sizeof offer, "%s%u%c", kOffer, unsigned{port}, kLast);
            if (!send_text(device, offer, static_cast<size_t>(length)))
                goto fail;
            device->port = port;
            device->message_fd = accept_message_connection(device, message_listening);
        } else if (!send_text(device, "Y", 1)) {
            goto fail; // no message connection can be offered: go on without
        }
    } else if (!send_text(device, "Y", 1)) {
        goto fail;
    }
    if (watchsignal(SIGPIPE, SIG_IGN) == WATCHSIGNAL_FAILED)
        goto fail;
    unix_arrange_to_get_msgs(device->message_fd, device->data_fd);
    device->state = SOCKET_STATE_CONNECTED;
    register_handler(device);
    if (listening >= 0)
        qxsock__closesocket(listening);
    qxsock___closeonexec(device->data_fd);
    if (device->message_fd >= 0)
        qxsock___closeonexec(device->message_fd);
    return 1;
fail:
    if (listening >= 0)
        qxsock__closesocket(listening);
    close_data_socket(device);
    if (device->message_fd >= 0)
        qxsock__closesocket(device->message_fd);
    device->message_fd = -1;
    return 0;
}

int connect_listener(socket_device *device)
{
    if (device->inherited_fd >= 0) {
        // The adopted descriptor is the accepted connection.
        device->state = SOCKET_STATE_ATTEMPTED;
        uint32_t address = 0;
        uint16_t port = 0;
        if (peer_of(device->data_fd, &address, &port)) {
            device->peer_address = address;
            device->peer_port = port;
        }
        return finish_listener(device, -1);
    }
    // The copy keeps the listening socket while the data descriptor's number
    // comes to name the accepted connection.
    int listening = dup(device->data_fd);
    if (listening < 0) {
        close_data_socket(device);
        return 0;
    }
    qxsock___closeonexec(listening);
    qxsock___closeonexec(device->data_fd);
    for (;;) {
        int waited = wait_for_connection(device, listening);
        if (waited == -2) {
            qxsock__closesocket(listening);
            return -2; // the listening socket stays under the data descriptor
        }
        device->state = SOCKET_STATE_ATTEMPTED;
        if (waited < 0)
            break;
        int accepted = qxsock__accept(listening, nullptr, nullptr);
        if (accepted < 0)
            break;
        int moved = dup2(accepted, device->data_fd);
        qxsock__closesocket(accepted);
        if (moved < 0)
            break;
        uint32_t address = 0;
        uint16_t port = 0;
        bool known = peer_of(device->data_fd, &address, &port);
        if (!device->any_host && !(known && address_is_this_machine(address))) {
            // Not from this machine: the listening socket goes back under
            // the data descriptor, which closes the connection.
            if (dup2(listening, device->data_fd) < 0)
                break;
            device->state = SOCKET_STATE_NEW;
            continue;
        }
        const uint32_t network = qxsock__htonl(address);
        const hostent *entry = known ? qxsock__gethostbyaddr(&network, sizeof network, AF_INET) : nullptr;
        copy_bounded(device->host, sizeof device->host, entry && entry->h_name ? entry->h_name : "");
        device->peer_address = address;
        device->peer_port = port;
        tune_data_connection(device->data_fd);
        return finish_listener(device, listening);
    }
    qxsock__closesocket(listening);
    close_data_socket(device);
    return 0;
}

// The host's IPv4 address in host order: its first address as the resolver
// gives it, else the host read as four dotted octets; 0 when neither.
uint32_t resolve(const char *host)
{
    const hostent *entry = qxsock__gethostbyname(host);
    if (entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list &&
        entry->h_addr_list[0]) {
        uint32_t network;
        std::memcpy(&network, entry->h_addr_list[0], sizeof network);
        return qxsock__ntohl(network);
    }
    uint32_t address = 0;
    int parts = 0;
    const char *at = host;
    for (;;) {
        int digits = 0;
        uint32_t octet = 0;
        for (; *at >= '0' && *at <= '9' && digits < 4; ++at, ++digits)
            octet = octet * 10 + static_cast<uint32_t>(*at - '0');
        if (digits == 0 || digits > 3 || octet > 255)
            return 0;
        address = (address << 8) | octet;
        ++parts;
        if (*at == '\0')
            return parts == 4 ? address : 0;
        if (*at != '.' || parts == 4)
            return 0;
        ++at;
    }
}

// connect(2), finished when a signal interrupted it: true when connected.
bool connect_to(int s, uint32_t address, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = qxsock__htonl(address);
    to.sin_port = qxsock__htons(port);
    if (qxsock__connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return true;
    if (errno != EINTR)
        return false;
    for (;;) {
        pollfd entry{s, POLLOUT, 0};
        int r = poll(&entry, 1, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

// The message connection to the port the listener offered, made from the
// data connection's own local address, so that the listener sees the same
// peer on both; -1 when it cannot be made.
int connect_message_connection(socket_device *device, uint16_t port)
{
    int s = qxsock__socket();
    if (s < 0)
        return -1;
    qxsock___closeonexec(s);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (qxsock__getsockname(device->data_fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
        local.sin_port = 0;
        qxsock__bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    }
    if (!connect_to(s, static_cast<uint32_t>(device->peer_address), port)) {
        qxsock__closesocket(s);
        return -1;
    }
    return s;
}

int connect_connector(socket_device *device)
{
    device->state = SOCKET_STATE_ATTEMPTED;
    const uint32_t address = resolve(device->host);
    if (address == 0) {
        close_data_socket(device);
        return -4;
    }
    device->peer_address = address;
    if (!connect_to(device->data_fd, address, device->peer_port)) {
        close_data_socket(device);
        return -5;
    }
    tune_data_connection(device->data_fd);
    qxsock___closeonexec(device->data_fd);
    preamble words;
    static const char ask[] = "need_msg_portY";
    if (send_text(device, ask, sizeof ask - 1) && read_preamble(device, &words)) {
        if (uint16_t port = offered_message_port(words))
            device->message_fd = connect_message_connection(device, port);
        if (watchsignal(SIGPIPE, SIG_IGN) != WATCHSIGNAL_FAILED) {
            unix_arrange_to_get_msgs(device->message_fd, device->data_fd);
            device->state = SOCKET_STATE_CONNECTED;
            register_handler(device);
            return 1;
        }
    }
    close_data_socket(device);
    if (device->message_fd >= 0)
        qxsock__closesocket(device->message_fd);
    device->message_fd = -1;
    return 0;
}

} // namespace

namespace velotrix::socket {

bool read_preamble(socket_device *device, preamble *words)
{
    words->count = 0;
    for (;;) {
        if (words->count == SOCKET_PREAMBLE_WORDS)
            return false;
        char *word = words->words[words->count];
        size_t length = 0;
        for (;;) {
            unsigned char c = 0;
            if (socket_read(device, &c, 1) != 1)
                return false;
            if (c == kLast || c == kNext) {
                word[length] = '\0';
                ++words->count;
                if (c == kLast)
                    return true;
                break;
            }
            if (length == SOCKET_PREAMBLE_WORD)
                return false;
            word[length++] = static_cast<char>(c);
        }
    }
}

bool asks_for_message_port(const preamble &words)
{
    for (int i = 0; i < words.count; ++i)
        if (std::strcmp(words.words[i], kAsk) == 0)
            return true;
    return false;
}

uint16_t offered_message_port(const preamble &words)
{
    for (int i = 0; i < words.count; ++i) {
        if (std::strncmp(words.words[i], kOffer, sizeof kOffer - 1) != 0)
            continue;
        long port = std::strtol(words.words[i] + sizeof kOffer - 1, nullptr, 10);
        return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    }
    return 0;
}

bool address_is_this_machine(uint32_t address)
{
    if ((address >> 24) == 127)
        return true;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *at = list; at && !found; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in own;
        std::memcpy(&own, at->ifa_addr, sizeof own);
        found = qxsock__ntohl(own.sin_addr.s_addr) == address;
    }
    freeifaddrs(list);
    return found;
}

bool peer_of(int fd, uint32_t *address, uint16_t *port)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return false;
    *address = qxsock__ntohl(peer.sin_addr.s_addr);
    *port = qxsock__ntohs(peer.sin_port);
    return true;
}

} // namespace velotrix::socket

extern "C" int socket_connect(socket_device *device)
{
    if (!device)
        return 0;
    if (device->state == SOCKET_STATE_CONNECTED)
        return 1;
    if (device->state == SOCKET_STATE_ATTEMPTED)
        return 0;
    device->connecting = 1;
    reset_connect_yield(device);
    int result = device->listener ? connect_listener(device) : connect_connector(device);
    device->connecting = 0;
    // A handler set before the connect is registered by the connect itself;
    // only a device without one gets the handler that drops messages.
    if (!device->handler)
        socket_setmsghandler(device, ignore_message, nullptr);
    return result;
}
