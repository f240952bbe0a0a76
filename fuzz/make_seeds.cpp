// Writes the seed corpora of the fuzz targets, made by the library's own put
// calls: make_seeds <folder> fills <folder>/<target>/ with one file a seed.
#include "peer.h"

#include "link/session/greeting.h"

#include "framed_stream_fake.h"

#include "devices/message_word.h"
#include "devices/shm/shm_segment.h"
#include "devices/tcpip/device_header.h"
#include "devices/tcpip/tcpip_world.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

std::string folder;

void write(const std::string &target, int n, const std::string &bytes)
{
    const std::string dir = folder + "/" + target;
    mkdir(folder.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/seed-" + std::to_string(n), std::ios::binary) << bytes;
}

// What a loopback link holds after the puts, as its peer would read it.
std::string put_on(const std::function<void(link_record *)> &puts, const char *features = nullptr)
{
    int64_t error = 0;
    link_record *link = features ? QXLoopbackOpen0(fuzzpeer::environment(), features, &error)
                                 : QXLoopbackOpen(fuzzpeer::environment(), &error);
    if (!link)
        return "";
    puts(link);
    QXFlush(link);
    std::string out;
    int n = 0;
    // Move the bytes to a device link's writer, whose device keeps them.
    fuzzpeer::PeerDevice device;
    link_record *carrier = fuzzpeer::device_link(device);
    if (carrier) {
        QXTransferToEndOfLoopbackLink(carrier, link);
        QXFlush(carrier);
        out = device.written;
        QXClose(carrier);
    }
    (void)n;
    QXClose(link);
    return out;
}

// What a framed stream opened with `mode` writes to a peer of the given
// role word and request marker: its greeting, `payload` in frames, the
// answer to one frame of the peer's, and its end pair.
std::string framed_wire(int64_t mode, const char *peer_word, char peer_request, const std::string &payload)
{
    fake::Harness h(mode);
    h.device.push(std::string(peer_word) + " ");
    if (h.make_result != 0 || h.call(QXDEVICE_CONNECT) != 0)
        return "";
    fake::Harness::Window w = h.window();
    for (size_t at = 0; at < payload.size() && w.data; at += static_cast<size_t>(w.size))
        w = h.write(w, payload.substr(at, static_cast<size_t>(w.size)));
    h.device.push(std::string("x\\") + peer_request);
    h.read();
    h.destroy();
    return h.device.wire;
}

// Little-endian fields, as this machine writes them.
template <class T> void put(std::string &bytes, T value)
{
    bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void pad(std::string &bytes)
{
    while (bytes.size() % 4)
        bytes += '\0';
}

// A route attribute and a netlink message, as the kernel lays them out.
std::string attribute(uint16_t type, const std::string &payload)
{
    std::string a;
    put<uint16_t>(a, static_cast<uint16_t>(4 + payload.size()));
    put<uint16_t>(a, type);
    a += payload;
    pad(a);
    return a;
}

std::string netlink_message(uint16_t type, uint32_t sequence, const std::string &body)
{
    std::string m;
    put<uint32_t>(m, static_cast<uint32_t>(16 + body.size()));
    put<uint16_t>(m, type);
    put<uint16_t>(m, NLM_F_MULTI);
    put<uint32_t>(m, sequence);
    put<uint32_t>(m, 0);
    m += body;
    pad(m);
    return m;
}

std::string link_message(int32_t index, const std::string &name)
{
    std::string body(4, '\0');
    body[2] = 1; // ARPHRD_ETHER
    put<int32_t>(body, index);
    put<uint32_t>(body, 0x11043);
    put<uint32_t>(body, 0);
    body += attribute(IFLA_MTU, std::string("\xdc\x05\0\0", 4));
    body += attribute(IFLA_IFNAME, name + '\0');
    return netlink_message(RTM_NEWLINK, 1, body);
}

std::string address_message(int32_t index, const std::string &address)
{
    std::string body;
    body += static_cast<char>(address.size() == 4 ? AF_INET : AF_INET6);
    body += static_cast<char>(address.size() == 4 ? 24 : 64);
    body += '\x80';
    body += '\0';
    put<int32_t>(body, index);
    body += attribute(IFA_ADDRESS, address);
    if (address.size() == 4)
        body += attribute(IFA_LOCAL, address);
    return netlink_message(RTM_NEWADDR, 2, body);
}

std::string datagram(const std::string &bytes)
{
    std::string d;
    put<uint16_t>(d, static_cast<uint16_t>(bytes.size()));
    return d + bytes;
}

// A segment's first records as a creator leaves them, with a ring of
// ring_size bytes (the header written by the library, the ring size and the
// segment size then changed to the small ring's).
std::string segment_image(uint32_t ring_size)
{
    std::string image(SHM_HEADER_SIZE + SHM_CONTROL_SIZE + SHM_DIRECTION_SIZE, '\0');
    shm_segment_header_write(image.data());
    shm_segment_header header;
    std::memcpy(&header, image.data(), sizeof header);
    if (ring_size != header.ring_size) {
        header.ring_size = ring_size;
        header.segment_size = SHM_HEADER_SIZE + SHM_CONTROL_SIZE + 2 * (SHM_DIRECTION_SIZE + ring_size);
        std::memcpy(image.data(), &header, sizeof header);
    }
    return image;
}

// The header a TCP/IP device writes, with the payload given, as the bytes
// that reach its peer.
std::string tcpip_header(const std::string &payload)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return "";
    std::string bytes;
    try {
        QXNetwork::QXEndPoint end_point(QXNetwork::QXSocket(ends[0], AF_UNIX, QXNetwork::QXStreamSocket, 0),
                                        QXNetwork::QXIPAddress());
        QXDevices::QXTCPIPDeviceHeader header(QXDevices::QXTCPIPWorld::version, nullptr, nullptr);
        std::string copy = payload;
        header.PayloadSize = static_cast<int32_t>(copy.size());
        header.Payload = copy.empty() ? nullptr : copy.data();
        header.WriteHeader(end_point);
        header.Payload = nullptr; // not the header's to free
        char buffer[256];
        const ssize_t n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            bytes.assign(buffer, static_cast<size_t>(n));
    } catch (...) {
    }
    close(ends[1]);
    return bytes;
}

std::string message_words(std::initializer_list<std::pair<int64_t, int64_t>> words)
{
    std::string bytes;
    for (const auto &[code, argument] : words) {
        uint8_t word[MESSAGE_WORD_SIZE];
        message_word_pack(word, code, argument);
        bytes.append(reinterpret_cast<const char *>(word), code == 9 ? 4 : sizeof word);
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    folder = argv[1];
    const float floats[] = {1.0f / 3, 0x1p41f, 2.0f / 3};
    const double doubles[] = {0.1, -2.5e300, 1e-320};
    const long double extended[] = {1.0L / 3, -0.0L};
    const int64_t integers[] = {1, -2, INT64_MAX};
    const int dims[] = {2, 3};
    const double grid[] = {1, 2, 3, 4, 5, 6};
    const char *heads[] = {"List", "List"};
    const uint32_t unicode[] = {'a', 0xE9, 0x20AC, 0x1F600};
    const int cube[] = {1, 2, 2, 1};
    const short shorts[] = {1, -2, 300, -32768};
    const char *cube_heads[] = {"List", "f", "List", "g"};
    const int empty_dims[] = {3, 0};
    const std::vector<std::function<void(link_record *)>> expressions = {
        [](link_record *l) { QXPutString(l, "ab\\[Alpha]c\\:00E9\\n"); },
        [](link_record *l) { QXPutSymbol(l, "Global`x"); },
        [](link_record *l) { QXPutInteger64(l, -1234567890123); },
        [](link_record *l) { QXPutReal64(l, 0.1); },
        [](link_record *l) { QXPutReal128(l, 1.0L / 3); },
        [&](link_record *l) { QXPutReal32List(l, floats, 3); },
        [&](link_record *l) { QXPutReal64List(l, doubles, 3); },
        [&](link_record *l) { QXPutReal128List(l, extended, 2); },
        [&](link_record *l) { QXPutInteger64List(l, integers, 3); },
        [&](link_record *l) { QXPutReal64Array(l, grid, dims, heads, 2); },
        [&](link_record *l) { QXPutUTF32String(l, unicode, 4); },
        [&](link_record *l) { QXPutInteger16Array(l, shorts, cube, cube_heads, 4); },
        [&](link_record *l) { QXPutReal64Array(l, grid, empty_dims, heads, 2); },
        [](link_record *l) {
            QXPutFunction(l, "f", 3);
            QXPutInteger32(l, 1);
            QXPutString(l, "a");
            QXPutFunction(l, "g", 1);
            QXPutReal64(l, 2.5);
        },
    };
    // Link walks: read pattern, seed, the expression's bytes (and all of
    // them at once), in several feature sets.
    int n = 0;
    std::string all;
    for (const char *features : {static_cast<const char *>(nullptr), "VeloTrix 4 -decoders 0",
                                 "VeloTrix 4 -textid 'Feb 23 2011, 18:22:53' -formats 1 -decoders 65536",
                                 "VeloTrix 4 -textid 'Feb 23 2011, 18:22:53' -formats 7 -decoders 0"}) {
        for (const auto &put : expressions) {
            const std::string bytes = put_on(put, features);
            all += bytes;
            write("link_walk", n, std::string("\x25\x01\x02\x03\x04", 5) + bytes);
            write("link_walk", n + 1000, std::string("\x00\x07\x00\x00\x00", 5) + bytes);
            ++n;
        }
    }
    write("link_walk", 9999, std::string("\x93\x11\x22\x33\x44", 5) + all);
    // Text tokens after their letter, for the cook converters.
    const char *bodies[] = {"~Cabc", "~E\\:00E9x\\n", "~D\xC3\xA9\xE2\x82\xAC", "~B\xFF\x01", "~\x42\x00\x61\x00\x62",
                            "~\x41\x61\x00\x00\x00", "~12 abcdefghijkl", "abc"};
    int k = 0;
    for (const char *body : bodies)
        for (int letter = 0; letter < 7; ++letter, ++k)
            write("text_cook", k, std::string(1, static_cast<char>(letter + 7 * (k % 6))) + "\x10\x25" + body);
    // Greetings: what a link of this library sends.
    for (int style = 0; style < 2; ++style) {
        fuzzpeer::PeerDevice device;
        int64_t error = 0;
        link_record *link = QXCreate0(fuzzpeer::environment(), &device, &fuzzpeer::PeerDevice::main, &error);
        if (link) {
            QXConnect(link);
            QXClose(link);
        }
        write("greeting", style, std::string(1, static_cast<char>(style ? 0x5A : 0)) + device.written +
                                     put_on(expressions[0]));
    }
    // A whole greeting of the newest version, and one of the second style.
    write("greeting", 2,
          std::string("\x13") + QXGREETING_WORD " 4" QXGREETING_VERSION2_LINE
              "-numericsid boxer -tokens 161 226 228 230 244 246 248 -textid 'Feb 23 2011, 18:22:53' "
              "-formats 1 2 3 4 5 6 7\n-envid fuzz\n" + put_on(expressions[0]));
    write("greeting", 3, std::string("\x00") + QXGREETING_STYLE2_WORD "\t3\n" + put_on(expressions[2]));
    // Framed streams, for a reader of each role (the second byte: role, and
    // frames of its own), as a stream of the matching role writes them.
    struct Pairing {
        uint8_t reader; // the target's role number
        int64_t writer_mode;
        const char *reader_word;
        char reader_request;
    };
    const Pairing pairings[] = {{0, 0, "Neuter", 'N'},
                                {1, DEVICE_MODE_CONNECT, "in", 'C'},
                                {2, DEVICE_MODE_LISTEN, "ang", 'P'}};
    int f = 0;
    for (const Pairing &p : pairings)
        for (const std::string &payload : {put_on(expressions[0]), put_on(expressions[9]), std::string("a\\b\\\\c")}) {
            const std::string wire = framed_wire(p.writer_mode, p.reader_word, p.reader_request, payload);
            for (uint8_t frames = 0; frames < 3; ++frames)
                write("framed_stream", f++, std::string(1, static_cast<char>(0x1B * frames)) +
                                                static_cast<char>(p.reader | frames << 2) + wire);
        }
    // Number text, as the number writers make it.
    const char *numbers[] = {"1.5e10", "-0.1000000000000000055511", "12", "-32768", "1.5`16*^10", "2*^-3",
                             "INF", "-nan", "0x1p3", "99999999999999999999", "1e-400"};
    int m = 0;
    for (const char *number : numbers)
        for (int code = 0; code < 28; code += 5)
            write("number_text", m++, std::string(1, static_cast<char>(code)) + number);
    // The socket device's preamble: what each side sends.
    const char *preambles[] = {"need_msg_portY", "msg_port=40123Y", "Y", "msg_port= +7Y", "a,need_msg_port,bY",
                               "msg_port=70000Y\\Bin "};
    int p = 0;
    for (const char *preamble : preambles)
        write("socket_preamble", p++, preamble);
    // Segments: the flags (mapping from the header; set up as a creator),
    // the image's length, the image, then steps (write to ring A and read it
    // back, the same on B, a peer's rewrite and a read after it).
    const std::string steps("\x00\x05\x41\x04\x03\x01\x07\x62\x05\x02\x08\x01\x40\x00\x00\x00\x04\x00"
                            "\x08\x02\x00\x00\x00\x00\x04\x01",
                            26);
    int s = 0;
    for (uint32_t ring : {uint32_t{16}, uint32_t{7}, uint32_t{SHM_RING_SIZE}})
        for (uint8_t flags : {3, 1, 0}) {
            std::string image = segment_image(ring);
            if (flags == 0)
                image.resize(std::min<size_t>(image.size(), 200)); // a mapping as large as the image
            std::string seed(1, static_cast<char>(flags));
            put<uint16_t>(seed, static_cast<uint16_t>(image.size()));
            write("shm_segment", s++, seed + image + steps);
        }
    // Netlink answers to a link dump (sequence 1) and an address dump (2).
    const std::string done1 = netlink_message(NLMSG_DONE, 1, std::string(4, '\0'));
    const std::string done2 = netlink_message(NLMSG_DONE, 2, std::string(4, '\0'));
    const std::string v6("\xfe\x80\0\0\0\0\0\0\x02\x11\x22\xff\xfe\x33\x44\x55", 16);
    write("netlink_answers", 0,
          std::string(1, '\0') + datagram(link_message(1, "lo") + link_message(2, "eth0") + done1) +
              datagram(address_message(1, std::string("\x7f\0\0\x01", 4)) +
                       address_message(2, std::string("\x0a\0\0\x07", 4))) +
              datagram(done2));
    write("netlink_answers", 1,
          std::string(1, '\1') + datagram(link_message(3, "eth1")) + datagram(done1) +
              datagram(address_message(3, v6) + done2));
    std::string error_reply;
    put<int32_t>(error_reply, -EPERM);
    error_reply += netlink_message(RTM_GETLINK, 1, std::string(4, '\0'));
    write("netlink_answers", 2, std::string(1, '\0') + datagram(netlink_message(NLMSG_ERROR, 1, error_reply)));
    // The TCP/IP device's handshakes: the two-port client's preambles and
    // the server's replies, the one-port header (with and without a
    // payload), message words.
    int t = 0;
    for (const char *preamble : {"need_msg_portY", "need_msg_portNbytes", "Yneed_msg_port", "need_msg_por"})
        write("tcpip_handshake", t++, std::string(1, '\0') + preamble);
    // The two-port server's replies, to a client that asks (first byte 3)
    // and to one that knows the message port (7).
    for (const char *reply : {"\x03msg_port=40123Y", "\x03msg_port=40123Yafter", "\x07OKY", "\x03msg_port=0Y"})
        write("tcpip_handshake", t++, reply);
    write("tcpip_handshake", t++, std::string(1, '\1') + tcpip_header(""));
    write("tcpip_handshake", t++, std::string(1, '\1') + tcpip_header("abcde") + "after");
    write("tcpip_handshake", t++, std::string(1, '\2') + message_words({{2, 0}, {1, 7}, {0x12345678, -1}, {9, 0}}));
    return 0;
}
