// The token reader and the type-driven getters over a peer's bytes.
//
// Input: one byte choosing the read sizes of the pieces, four bytes seeding
// the getters chosen, then the peer's bytes. The bytes are read twice, on
// one link in a single read and on another in small reads; a walk asks each
// token's type and takes it with a getter of its family (now and then one of
// another family), recording every answer. Properties:
//   - the two walks give the same record (a value does not depend on how
//     its bytes arrived);
//   - no allocation beyond a bound proportional to the input;
//   - the walk ends within a number of steps proportional to the input;
//   - after a failed get, QXClearError clears the error (unless the link is
//     lost) and the link goes on with the next packet.
#include "peer.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace {

using fuzzpeer::Choices;

struct Record {
    std::string text;
    void add(const char *what, int64_t v)
    {
        text += what;
        text += ' ';
        text += std::to_string(v);
        text += '\n';
    }
    void bytes(const char *what, const void *p, size_t n)
    {
        text += what;
        text += ' ';
        text.append(static_cast<const char *>(p), n);
        text += '\n';
    }
    void real(const char *what, long double v)
    {
        char line[80];
        if (std::isnan(v))
            std::snprintf(line, sizeof line, "%s %snan\n", what, std::signbit(v) ? "-" : "");
        else
            std::snprintf(line, sizeof line, "%s %La\n", what, v);
        text += line;
    }
};

// The type's family: 1 text, 2 number, 3 composite, 4 other.
int family(int type)
{
    switch (type) {
    case 0x22:
    case 0x23:
        return 1;
    case 0x2A:
    case 0x2B:
        return 2;
    case 0x46:
        return 3;
    default:
        return type >= 0x80 ? 2 : 4;
    }
}

// The pieces of a token's characters, recorded as their concatenation (a
// call may take one character more or less as the bytes arrive) and the
// answer that ended them; a text delivered before a failure is not compared
// (a known gap: how much of it comes first depends on the reads).
template <class F> void characters(Record &r, link_record *link, Choices &c, F get)
{
    const int64_t capacity = 1 + c.next(24);
    std::vector<unsigned char> buffer(static_cast<size_t>(capacity) * 4);
    std::string text;
    for (int call = 0; call < 100000; ++call) {
        int64_t left = -1, written = -1;
        if (!get(buffer.data(), capacity, &left, &written)) {
            r.add("characters failed", QXError(link));
            return;
        }
        if (written < 0 || written > capacity)
            fuzzpeer::violated("units written beyond the capacity");
        text.append(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(written));
        if (written == 0 && left != 0 && capacity >= 16)
            fuzzpeer::violated("a characters get that makes no progress");
        if (left == 0 || written == 0) {
            r.text += "characters " + fuzzpeer::without_continuations(text) + "\n";
            return;
        }
    }
    fuzzpeer::violated("a characters get that never ends");
}

// One get of the token ahead by a getter of the family chosen; false when
// the walk should end (the link is gone).
void get_one(Record &r, link_record *link, int fam, Choices &c)
{
    switch (fam) {
    case 1:
        switch (c.next(9)) {
        case 0: {
            const char *s = nullptr;
            if (QXGetString(link, &s)) {
                r.bytes("string", s, std::strlen(s));
                QXReleaseString(link, s);
            } else
                r.add("string failed", QXError(link));
            return;
        }
        case 1: {
            const unsigned char *s = nullptr;
            int bytes = 0, chars = 0;
            if (QXGetUTF8String(link, &s, &bytes, &chars)) {
                r.bytes("utf8", s, static_cast<size_t>(bytes));
                r.add("chars", chars);
                QXReleaseUTF8String(link, s, bytes);
            } else
                r.add("utf8 failed", QXError(link));
            return;
        }
        case 2: {
            const uint16_t *s = nullptr;
            int units = 0, chars = 0;
            if (QXGetUTF16String(link, &s, &units, &chars)) {
                r.bytes("utf16", s, static_cast<size_t>(units) * 2);
                QXReleaseUTF16String(link, s, units);
            } else
                r.add("utf16 failed", QXError(link));
            return;
        }
        case 3: {
            const uint32_t *s = nullptr;
            int units = 0;
            if (QXGetUTF32String(link, &s, &units)) {
                r.bytes("utf32", s, static_cast<size_t>(units) * 4);
                QXReleaseUTF32String(link, s, units);
            } else
                r.add("utf32 failed", QXError(link));
            return;
        }
        case 4: {
            const unsigned char *s = nullptr;
            int bytes = 0;
            if (QXGetByteString(link, &s, &bytes, '?')) {
                r.bytes("bytes", s, static_cast<size_t>(bytes));
                QXReleaseByteString(link, s, bytes);
            } else
                r.add("bytes failed", QXError(link));
            return;
        }
        case 5: {
            const uint16_t *s = nullptr;
            int units = 0;
            if (QXGetUCS2String(link, &s, &units)) {
                r.bytes("ucs2", s, static_cast<size_t>(units) * 2);
                QXReleaseUCS2String(link, s, units);
            } else
                r.add("ucs2 failed", QXError(link));
            return;
        }
        case 6: {
            const char *s = nullptr;
            if (QXGetSymbol(link, &s)) {
                r.bytes("symbol", s, std::strlen(s));
                QXReleaseSymbol(link, s);
            } else
                r.add("symbol failed", QXError(link));
            return;
        }
        case 7:
            r.add("next", family(QXGetNext(link)));
            characters(r, link, c, [&](unsigned char *b, int64_t cap, int64_t *left, int64_t *w) {
                return QXGet7BitCharacters(link, left, reinterpret_cast<char *>(b), cap, w);
            });
            return;
        default:
            r.add("next", family(QXGetNext(link)));
            characters(r, link, c, [&](unsigned char *b, int64_t cap, int64_t *left, int64_t *w) {
                int l = 0, wr = 0;
                const int ok = QXGetUTF8Characters(link, &l, b, static_cast<int>(cap), &wr);
                *left = l;
                *w = wr;
                return ok;
            });
            return;
        }
    case 2:
        switch (c.next(6)) {
        case 0: {
            int64_t v = 0;
            if (QXGetInteger64(link, &v))
                r.add("int64", v);
            else
                r.add("int64 failed", QXError(link));
            return;
        }
        case 1: {
            short v = 0;
            if (QXGetInteger16(link, &v))
                r.add("int16", v);
            else
                r.add("int16 failed", QXError(link));
            return;
        }
        case 2: {
            double v = 0;
            if (QXGetReal64(link, &v))
                r.real("real64", v);
            else
                r.add("real64 failed", QXError(link));
            return;
        }
        case 3: {
            float v = 0;
            if (QXGetReal32(link, &v))
                r.real("real32", v);
            else
                r.add("real32 failed", QXError(link));
            return;
        }
        case 4: {
            long double v = 0;
            if (QXGetReal128(link, &v))
                r.real("real128", v);
            else
                r.add("real128 failed", QXError(link));
            return;
        }
        default: {
            const char *s = nullptr;
            if (QXGetString(link, &s)) {
                r.bytes("number as string", s, std::strlen(s));
                QXReleaseString(link, s);
            } else
                r.add("number as string failed", QXError(link));
            return;
        }
        }
    case 3:
        switch (c.next(6)) {
        case 5: {
            // Passed on whole to another link, then read there.
            link_record *other = fuzzpeer::loopback_link();
            if (!other)
                return;
            const int ok = QXTransferExpression(other, link);
            r.add("transfer", ok);
            r.add("source error", QXError(link));
            int left = 0;
            if (ok && QXExpressionsToGet(other, &left) && QXGetType(other) != 0) {
                const char *s = nullptr;
                if (QXGetString(other, &s)) {
                    r.bytes("transferred", s, std::strlen(s));
                    QXReleaseString(other, s);
                }
            }
            QXClose(other);
            return;
        }
        case 0: {
            const char *head = nullptr;
            int count = 0;
            if (QXGetFunction(link, &head, &count)) {
                r.bytes("function", head, std::strlen(head));
                r.add("count", count);
                QXReleaseSymbol(link, head);
            } else
                r.add("function failed", QXError(link));
            return;
        }
        case 1: {
            int count = 0;
            r.add("next", family(QXGetNext(link)));
            if (QXGetArgCount(link, &count))
                r.add("count", count);
            else
                r.add("count failed", QXError(link));
            return;
        }
        case 2: {
            double *data = nullptr;
            int count = 0;
            if (QXGetReal64List(link, &data, &count)) {
                for (int i = 0; i < count; ++i)
                    r.real("leaf", data[i]);
                QXReleaseReal64List(link, data, count);
            } else
                r.add("real list failed", QXError(link));
            return;
        }
        case 3: {
            int64_t *data = nullptr;
            int count = 0;
            if (QXGetInteger64List(link, &data, &count)) {
                for (int i = 0; i < count; ++i)
                    r.add("leaf", data[i]);
                QXReleaseInteger64List(link, data, count);
            } else
                r.add("integer list failed", QXError(link));
            return;
        }
        default: {
            double *data = nullptr;
            int64_t *dims = nullptr;
            char **heads = nullptr;
            int64_t depth = 0;
            if (QXGetDoubleArray(link, &data, &dims, &heads, &depth)) {
                int64_t leaves = 1;
                for (int64_t i = 0; i < depth; ++i) {
                    r.add("dim", dims[i]);
                    r.bytes("head", heads[i], std::strlen(heads[i]));
                    leaves *= dims[i];
                }
                for (int64_t i = 0; i < leaves; ++i)
                    r.real("leaf", data[i]);
                QXReleaseBinaryNumberArray(link, data, dims, heads, static_cast<int>(depth));
            } else
                r.add("array failed", QXError(link));
            return;
        }
        }
    default: {
        int n = 0;
        r.add("next", family(QXGetNext(link)));
        if (!QXBytesToGet(link, &n)) {
            r.add("bytes to get failed", QXError(link));
            return;
        }
        std::vector<unsigned char> buffer(64);
        for (int call = 0; call < 1000000; ++call) {
            int got = 0;
            if (!QXGetData(link, buffer.data(), static_cast<int>(buffer.size()), &got)) {
                r.add("data failed", QXError(link));
                return;
            }
            r.bytes("data", buffer.data(), static_cast<size_t>(got));
            if (!QXBytesToGet(link, &n) || n == 0 || got == 0)
                return;
        }
        fuzzpeer::violated("a raw data get that never ends");
    }
    }
}

std::string walk(const std::string &peer, fuzzpeer::Reads reads, uint64_t seed)
{
    fuzzpeer::PeerDevice device;
    device.input = peer;
    device.reads = reads;
    link_record *link = fuzzpeer::device_link(device);
    if (!link)
        return "no link";
    Record r;
    Choices c(seed);
    const size_t bound = 4 * peer.size() + 16;
    size_t step = 0;
    for (; step < bound; ++step) {
        const int type = QXGetType(link);
        if (type == 0) {
            const int error = QXError(link);
            r.add("type failed", error);
            if (error == QXERR_ABORTED || error == QXERR_LOST || error == QXERR_PEER_CLOSED)
                break;
        } else {
            // Mostly a getter of the token's family, now and then another.
            const int fam = c.next(8) == 0 ? 1 + static_cast<int>(c.next(4)) : family(type);
            get_one(r, link, fam, c);
        }
        const int error = QXError(link);
        if (error == 0)
            continue;
        // Recovery: the error clears (a lost link excepted) and the next
        // packet is read.
        const int cleared = QXClearError(link);
        if (error == QXERR_LOST)
            break;
        if (!cleared || QXError(link) != 0)
            fuzzpeer::violated("QXClearError leaves an error", std::to_string(error));
        r.add("new packet", QXNewPacket(link));
        if (QXError(link) == QXERR_ABORTED)
            break;
        QXClearError(link);
    }
    if (step >= bound)
        fuzzpeer::violated("a walk longer than its bound");
    QXClose(link);
    return r.text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    uint32_t seed = 0;
    std::memcpy(&seed, data + 1, 4);
    const std::string peer(reinterpret_cast<const char *>(data + 5), size - 5);
    const std::string whole = walk(peer, fuzzpeer::Reads{}, seed);
    const std::string pieces = walk(peer, fuzzpeer::reads_from(data[0] ? data[0] : 1), seed);
    if (whole != pieces)
        fuzzpeer::violated("the same bytes whole and in pieces give different answers",
                           "whole:\n" + whole + "pieces:\n" + pieces);
    return 0;
}
