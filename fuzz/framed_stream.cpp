// The framed stream's unescaping: the greeting and the control pairs and
// payload of a peer's byte stream, over the tests' in-memory transport.
//
// Input: one byte choosing the read sizes of the pieces, one choosing the
// stream's role (bits 0-1) and how many frames of our own go out before the
// peer's bytes are read (bits 2-3, at most the two that may wait), then the
// peer's bytes: its greeting, then its stream. The stream is read twice, its
// bytes arriving whole and in small transport reads. Properties, each
// checked against a model of the wire grammar:
//   - the greeting is accepted or refused as the model says;
//   - the payload handed out is the model's unescaped payload, whole and in
//     pieces, and the read ends as the model says (the peer's end pair, or
//     the lost transport);
//   - every acknowledgement request of the peer is answered once, our own
//     frames count as acknowledged as the model counts the peer's answers,
//     and nothing else reaches the wire;
//   - the reads end within a bound proportional to the input; no
//     allocation beyond the bound.
#include "peer.h"

#include "framed_stream_fake.h"

#include <cstring>

namespace {

constexpr char kEscape = '\\';
constexpr char kEnd = 0x04;

struct Role {
    int64_t mode;
    const char *word;
    char request;
    char answer;
};

constexpr Role kRoles[] = {
    {0, "Neuter", 'N', 'n'},
    {DEVICE_MODE_LISTEN, "in", 'C', 'c'},
    {DEVICE_MODE_CONNECT, "ang", 'P', 'p'},
};

const Role *role_named(const std::string &word)
{
    if (word.empty())
        return &kRoles[0];
    for (const Role &r : kRoles)
        if (word == r.word)
            return &r;
    return nullptr;
}

// What the stream should make of the peer's bytes.
struct Expected {
    bool connected = false;
    std::string payload;
    bool ended = false;       // the peer's end pair arrived
    int acknowledgements = 0; // answers we owe the peer
    int answered = 0;         // of our frames, those the peer acknowledged
};

// The greeting: a word up to a blank or comma (a kept word of at most 16
// bytes), words after a comma ignored, the whole greeting within 256 bytes.
size_t model_greeting(const std::string &peer, const Role **peer_role)
{
    constexpr size_t kMaxWord = 16, kMaxGreeting = 256;
    size_t at = 0;
    bool first = true;
    for (;;) {
        std::string word;
        for (;;) {
            if (at == kMaxGreeting || at == peer.size())
                return std::string::npos;
            const char c = peer[at++];
            if (c == ' ' || c == ',') {
                if (first) {
                    *peer_role = role_named(word);
                    if (!*peer_role)
                        return std::string::npos;
                    first = false;
                }
                if (c == ' ')
                    return at;
                break;
            }
            if (first && word.size() == kMaxWord)
                return std::string::npos;
            word += c;
        }
    }
}

Expected model(const std::string &peer, const Role &own, int frames)
{
    Expected e;
    const Role *peer_role = nullptr;
    const size_t start = model_greeting(peer, &peer_role);
    if (start == std::string::npos)
        return e;
    e.connected = true;
    bool escape = false;
    for (size_t i = start; i < peer.size() && !e.ended; ++i) {
        const char c = peer[i];
        if (!escape) {
            if (c == kEscape)
                escape = true;
            else
                e.payload += c;
            continue;
        }
        escape = false;
        if (c == own.answer) {
            if (e.answered < frames)
                ++e.answered;
        } else if (c == peer_role->request)
            ++e.acknowledgements;
        else if (c == kEnd)
            e.ended = true;
        else if (c == kEscape)
            e.payload += c;
    }
    return e;
}

// Our frame number i: its payload, and the payload as it leaves.
std::string own_payload(int i) { return i == 0 ? std::string("a\\b") : std::string("\\\\x"); }

std::string escaped(const std::string &payload)
{
    std::string out;
    for (char c : payload) {
        out += c;
        if (c == kEscape)
            out += c;
    }
    return out;
}

struct Run {
    std::string record;
    std::string wire;
};

Run run(const std::string &peer, fuzzpeer::Reads reads, const Role &own, int frames)
{
    fake::Harness h(own.mode);
    if (h.make_result != 0)
        fuzzpeer::violated("the stream cannot be made");
    // The peer's bytes, cut into the transport reads.
    if (reads.sizes.size() == 1 && reads.sizes[0] == 0)
        h.device.push(peer);
    else
        for (size_t at = 0; at < peer.size();) {
            const auto n = std::min(peer.size() - at, static_cast<size_t>(reads.take()));
            h.device.push(peer.substr(at, n));
            at += n;
        }
    Run r;
    const int64_t connected = h.call(QXDEVICE_CONNECT);
    r.record = "connect " + std::to_string(connected) + "\n";
    if (connected != QXERR_OK) {
        r.wire = h.device.wire;
        return r;
    }
    // Our frames leave before anything of the peer's stream is read.
    fake::Harness::Window w = h.window();
    for (int i = 0; i < frames; ++i) {
        if (w.result != 0 || !w.data || w.size < 3)
            fuzzpeer::violated("no window for a frame of our own");
        w = h.write(w, own_payload(i));
    }
    std::string payload;
    int64_t result = 0;
    const size_t bound = 2 * peer.size() + 16;
    size_t step = 0;
    for (; step < bound; ++step) {
        const fake::Harness::Chunk c = h.read();
        result = c.result;
        if (result != QXERR_OK)
            break;
        if (c.bytes.size() > 1024)
            fuzzpeer::violated("a chunk larger than the read buffer");
        payload += c.bytes;
    }
    if (step == bound)
        fuzzpeer::violated("reads that never end");
    r.record += "payload " + payload + "\nresult " + std::to_string(result) + "\n";
    r.record += "acknowledged " + std::to_string(h.call(QXDEVICE_WRITE_ACKNOWLEDGED)) + "\n";
    if (result == QXERR_PEER_CLOSED && h.window().result != QXERR_PEER_CLOSED)
        fuzzpeer::violated("a window after the peer ended the stream");
    if (result == QXERR_PEER_CLOSED)
        r.record += "window 11\n";
    h.destroy();
    r.wire = h.device.wire;
    return r;
}

// The record and the wire the model gives.
Run expected_run(const std::string &peer, const Role &own, int frames)
{
    const Expected e = model(peer, own, frames);
    Run r;
    r.wire = std::string(own.word) + " ";
    if (!e.connected) {
        r.record = "connect " + std::to_string(QXERR_LOST) + "\n";
        return r;
    }
    r.record = "connect 0\npayload " + e.payload + "\nresult " +
               std::to_string(e.ended ? QXERR_PEER_CLOSED : QXERR_LOST) + "\nacknowledged " +
               std::to_string(e.answered == frames ? QXERR_OK : QXERR_UNACKNOWLEDGED) + "\n";
    if (e.ended)
        r.record += "window 11\n";
    for (int i = 0; i < frames; ++i)
        r.wire += escaped(own_payload(i)) + kEscape + own.request;
    const Role *peer_role = nullptr;
    model_greeting(peer, &peer_role);
    for (int i = 0; i < e.acknowledgements; ++i)
        r.wire += std::string(1, kEscape) + peer_role->answer;
    if (!e.ended)
        r.wire += std::string(1, kEscape) + kEnd;
    return r;
}

std::string shown(const Run &r) { return r.record + "wire " + r.wire + "\n"; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    const Role &own = kRoles[(data[1] & 3) % 3];
    const int frames = (data[1] >> 2) & 3;
    if (frames > 2)
        return 0;
    const std::string peer(reinterpret_cast<const char *>(data + 2), size - 2);
    const Run want = expected_run(peer, own, frames);
    const Run whole = run(peer, fuzzpeer::Reads{}, own, frames);
    if (shown(whole) != shown(want))
        fuzzpeer::violated("the stream read whole differs from the wire grammar",
                           "want:\n" + shown(want) + "got:\n" + shown(whole));
    const Run pieces = run(peer, fuzzpeer::reads_from(data[0] ? data[0] : 1), own, frames);
    if (shown(pieces) != shown(want))
        fuzzpeer::violated("the stream read in pieces differs from the wire grammar",
                           "want:\n" + shown(want) + "got:\n" + shown(pieces));
    return 0;
}
