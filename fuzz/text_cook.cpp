// The text cook converters of every wire encoding, through the reader.
//
// Input: one byte choosing the wire letter ("A" to "G") and the caller
// encoding, one choosing the caller's buffer size, one the read sizes, then
// the token's bytes after its letter (marker, count and payload). The token
// is read twice, its bytes arriving whole and in small reads, into caller
// buffers of one size. Properties: both reads give the same text and the
// same answer; every call fills at most the buffer and, with a buffer of 16
// units or more, makes progress; no allocation beyond the bound; after a
// failure the error clears and the next token reads.
#include "peer.h"

#include "link/tokens/token_reader.h"
#include "text/encoding.h"

#include <cstring>

namespace {

const unsigned kCallers[] = {QX_CALLER_ESCAPED, QX_CALLER_BYTES, QX_CALLER_UCS2,
                             QX_CALLER_UTF8, QX_CALLER_UTF16, QX_CALLER_UTF32};

std::string cook(const std::string &wire, fuzzpeer::Reads reads, unsigned caller, int64_t capacity)
{
    fuzzpeer::PeerDevice device;
    device.input = wire;
    device.reads = reads;
    link_record *link = fuzzpeer::device_link(device);
    if (!link)
        return "no link";
    std::string record;
    if (QXGetNext(link) == 0) {
        record = "type failed " + std::to_string(QXError(link));
    } else {
        read_stream *stream = qxlink_read_stream(link);
        const int width = caller == QX_CALLER_UCS2 || caller == QX_CALLER_UTF16 ? 2
                          : caller == QX_CALLER_UTF32                           ? 4
                                                                                : 1;
        std::vector<unsigned char> buffer(static_cast<size_t>(capacity * width));
        for (int call = 0;; ++call) {
            if (call > 1000000)
                fuzzpeer::violated("a text get that never ends");
            unsigned char *cursor = buffer.data();
            int64_t left = 0;
            unsigned mask = caller;
            const int64_t code = QXGetCharacters_(stream, link->device, &link->queues, &left, &cursor,
                                                  buffer.data() + buffer.size(), &mask, '?');
            const int64_t written = cursor - buffer.data();
            if (written < 0 || written > static_cast<int64_t>(buffer.size()))
                fuzzpeer::violated("a get beyond the caller's buffer");
            record.append(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(written));
            if (code != 0) {
                // The text delivered before a failure is not compared (a
                // known gap: how much of it comes first depends on the
                // reads); the failure is.
                record = "failed " + std::to_string(code);
                break;
            }
            const token_state &t = stream->token;
            if (t.state == QXRSTATE_DATA && t.bytes_left < 0)
                break;
            if (written == 0 && capacity >= 16)
                fuzzpeer::violated("a text get that makes no progress");
            if (written == 0)
                break;
        }
    }
    if (caller == QX_CALLER_ESCAPED)
        record = fuzzpeer::without_continuations(record);
    if (QXError(link) != 0) {
        if (!QXClearError(link) && QXError(link) != QXERR_LOST)
            fuzzpeer::violated("QXClearError leaves an error");
    }
    // The token after it reads.
    const char *next = nullptr;
    if (QXGetString(link, &next)) {
        record += std::string("|next ") + next;
        QXReleaseString(link, next);
    } else {
        record += "|next failed " + std::to_string(QXError(link));
    }
    QXClose(link);
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    const char letter = static_cast<char>('A' + data[0] % 7);
    const unsigned caller = kCallers[(data[0] / 7) % 6];
    const int64_t capacity = 1 + data[1] % 64;
    const std::string body(reinterpret_cast<const char *>(data + 3), size - 3);
    const std::string payload = std::string(1, letter) + body;
    const std::string wire = "\"" + std::to_string(payload.size()) + " " + payload + "\n#DA~Bok\n";
    const std::string whole = cook(wire, fuzzpeer::Reads{}, caller, capacity);
    const std::string pieces = cook(wire, fuzzpeer::reads_from(data[2] ? data[2] : 1), caller, capacity);
    if (whole != pieces)
        fuzzpeer::violated("a text token read whole and in pieces gives different answers",
                           "whole: " + whole + "\npieces: " + pieces);
    return 0;
}
