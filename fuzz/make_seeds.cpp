// Writes the seed corpora of the fuzz targets, made by the library's own put
// calls: make_seeds <folder> fills <folder>/<target>/ with one file a seed.
#include "peer.h"

#include "link/session/greeting.h"

#include "framed_stream_fake.h"

#include <sys/stat.h>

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
    return 0;
}
