// Channels between a benchmark and a peer process that is this same program
// started again: the link (each message one raw token and a packet end) and
// a pair of raw pipes, with the commands the peer answers on each. On
// either, a command is 9 bytes, an operation and a 64-bit size:
//   'R' k   ping-pong: echo packets until the packet "QUIT!!"
//   'S' n   sink: take n bytes, answer one byte
//   'G' n   generate: send n bytes
//   'A' n / 'F' n   take n bytes of bulk arrays (see receive_framed_bulk)
// The ping-pong packet is an integer token, as QXPutInteger writes it; the
// raw ping-pong sends the same number of bytes the link puts on the wire
// for it. Used by the pipe, shared-memory and TCP/IP benchmarks.
#ifndef VELOTRIX_BENCH_LINK_CHANNELS_H
#define VELOTRIX_BENCH_LINK_CHANNELS_H

#include "tests/devices/link_calls.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace benchlink {

inline constexpr size_t kChunk = 64 * 1024;

// A channel is either the link or the raw pair. A message is sent with
// send and flush and arrives whole with receive.
struct channel {
    virtual ~channel() = default;
    virtual bool send(const void *bytes, size_t n) = 0; // queued; flush() sends
    virtual bool flush() = 0;
    virtual bool receive(void *bytes, size_t n) = 0; // exactly n bytes
    virtual bool drain(size_t n) = 0;                // n bytes into a scratch buffer
    virtual bool send_bulk(uint64_t n) = 0;          // n payload bytes, flushed
    // Ping-pong: one small packet out, the same back.
    virtual bool ping() = 0;
    // The peer's side of ping(): false at the end packet.
    virtual bool pong() = 0;
    virtual void quit() = 0;
    // Bulk arrays ('A' on a link, 'F' framed by hand on raw pipes): the
    // peer's side takes n bytes of them. Channels without them answer false.
    virtual bool send_framed_bulk(uint64_t) { return false; }
    virtual bool receive_framed_bulk(uint64_t) { return false; }
};

inline const std::vector<char> &payload();

// The link: each send is one token of the bytes, each flush a packet end
// and a flush.
struct framed_channel : channel {
    qxlink::link &link;
    std::vector<unsigned char> scratch;
    explicit framed_channel(qxlink::link &l) : link(l) {}
    bool send(const void *bytes, size_t n) override { return link.put(bytes, n); }
    bool flush() override { return link.end_packet() && link.flush(); }
    // One token of exactly n bytes, got straight into the caller's buffer.
    bool receive(void *bytes, size_t n) override
    {
        int left = 0;
        if (QXGetNext(link.handle) == 0 || !QXRawBytesToGet(link.handle, &left) || static_cast<size_t>(left) != n)
            return false;
        auto *to = static_cast<unsigned char *>(bytes);
        while (left > 0) {
            int got = 0;
            if (!QXGetRawData(link.handle, to, left, &got) || !QXRawBytesToGet(link.handle, &left))
                return false;
            to += got;
        }
        return true;
    }
    bool drain(size_t n) override
    {
        if (scratch.size() < n)
            scratch.resize(n);
        return receive(scratch.data(), n);
    }
    bool send_bulk(uint64_t n) override
    {
        const std::vector<char> &bytes = payload();
        if (n > INT_MAX || !QXPutType(link.handle, qxlink::kBytesToken) ||
            !QXPutRawSize(link.handle, static_cast<int>(n)))
            return false;
        while (n > 0) {
            size_t take = n < bytes.size() ? static_cast<size_t>(n) : bytes.size();
            if (!QXPutRawData(link.handle, reinterpret_cast<const unsigned char *>(bytes.data()),
                              static_cast<int>(take)))
                return false;
            n -= take;
        }
        return flush();
    }
    bool ping() override
    {
        static const unsigned char number[] = {'4', '2'};
        unsigned char back[2];
        return QXPutType(link.handle, qxlink::kIntegerText) && QXPutRawSize(link.handle, 2) &&
               QXPutRawData(link.handle, number, 2) && flush() && QXGetNext(link.handle) == qxlink::kIntegerText &&
               receive_rest(back, 2);
    }
    bool pong() override
    {
        unsigned char number[16];
        const int type = QXGetNext(link.handle);
        int left = 0;
        if (type == 0 || !QXRawBytesToGet(link.handle, &left) || left <= 0 ||
            static_cast<size_t>(left) > sizeof number)
            return false;
        const int n = left;
        if (!receive_rest(number, static_cast<size_t>(n)) || type != qxlink::kIntegerText)
            return false;
        return QXPutType(link.handle, type) && QXPutRawSize(link.handle, n) && QXPutRawData(link.handle, number, n) &&
               flush();
    }
    void quit() override { link.put("quit"); }

  private:
    // The current token's n bytes.
    bool receive_rest(unsigned char *to, size_t n)
    {
        int left = 0;
        if (!QXRawBytesToGet(link.handle, &left) || static_cast<size_t>(left) != n)
            return false;
        while (left > 0) {
            int got = 0;
            if (!QXGetRawData(link.handle, to, left, &got) || !QXRawBytesToGet(link.handle, &left))
                return false;
            to += got;
        }
        return true;
    }
};

// n bytes of 64-bit reals, kept for the run.
inline const double *reals(uint64_t n)
{
    static std::vector<double> values;
    if (values.size() < n / sizeof(double)) {
        values.resize(n / sizeof(double));
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<double>(i) * 0.5;
    }
    return values.data();
}

// One array of 64-bit reals got from the link and released: whether it
// held n bytes.
inline bool get_real_array(link_record *link, uint64_t n)
{
    double *data = nullptr;
    int *dims = nullptr;
    char **heads = nullptr;
    int depth = 0;
    if (!QXGetReal64Array(link, &data, &dims, &heads, &depth))
        return false;
    const bool whole = depth == 1 && static_cast<uint64_t>(dims[0]) * sizeof(double) == n;
    QXReleaseReal64Array(link, data, dims, heads, depth);
    return whole;
}

// The link whose bulk arrays ('A') are put and got as arrays of 64-bit
// reals.
struct array_link_channel : framed_channel {
    using framed_channel::framed_channel;
    bool send_framed_bulk(uint64_t n) override
    {
        const int dims[] = {static_cast<int>(n / sizeof(double))};
        return QXPutReal64Array(link.handle, reals(n), dims, nullptr, 1) && flush();
    }
    bool receive_framed_bulk(uint64_t n) override { return get_real_array(link.handle, n); }
};

// Moves all n bytes with `move` (a read, write, send or recv of the
// descriptor), going on after EINTR and short moves; false at the end of
// the stream or on an error.
template <class Move>
bool move_fully(char *p, size_t n, Move move)
{
    while (n > 0) {
        ssize_t k = move(p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool write_fully(int fd, const void *bytes, size_t n)
{
    return move_fully(const_cast<char *>(static_cast<const char *>(bytes)), n,
                      [fd](const char *p, size_t k) { return write(fd, p, k); });
}

inline bool read_fully(int fd, void *bytes, size_t n)
{
    return move_fully(static_cast<char *>(bytes), n, [fd](char *p, size_t k) { return read(fd, p, k); });
}

// The integer token and packet end as the pipe link's payload carries them:
// the type byte, the size and a space, the digits and the separator, the
// packet end. A raw channel's ping-pong packet has this size or is shorter.
inline constexpr size_t kPacket = 7;
inline constexpr char kQuit[kPacket] = {'Q', 'U', 'I', 'T', '!', '!', '!'};

struct raw_channel : channel {
    int in, out;
    size_t packet; // bytes of a ping-pong packet, at most kPacket
    raw_channel(int read_fd, int write_fd, size_t packet_bytes = kPacket)
        : in(read_fd), out(write_fd), packet(packet_bytes < kPacket ? packet_bytes : kPacket)
    {
    }
    bool send(const void *bytes, size_t n) override { return write_fully(out, bytes, n); }
    bool flush() override { return true; }
    bool receive(void *bytes, size_t n) override { return read_fully(in, bytes, n); }
    bool send_bulk(uint64_t n) override
    {
        const std::vector<char> &bytes = payload();
        while (n > 0) {
            size_t take = n < bytes.size() ? static_cast<size_t>(n) : bytes.size();
            if (!send(bytes.data(), take))
                return false;
            n -= take;
        }
        return true;
    }
    bool ping() override
    {
        static const char bytes[kPacket] = {'+', '2', ' ', '4', '2', '\n', ']'};
        char back[kPacket];
        return send(bytes, packet) && receive(back, packet);
    }
    bool pong() override
    {
        char bytes[kPacket];
        return receive(bytes, packet) && std::memcmp(bytes, kQuit, packet) != 0 && send(bytes, packet);
    }
    void quit() override { send(kQuit, packet); }
    bool drain(size_t n) override
    {
        static char sink[kChunk];
        while (n > 0) {
            ssize_t k = read(in, sink, n < kChunk ? n : kChunk);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
};

inline const std::vector<char> &payload()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kChunk);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(i * 7 + 1); // a backslash now and then, as reals would have
        return b;
    }();
    return bytes;
}

inline bool command(channel &c, char op, uint64_t size)
{
    char header[9];
    header[0] = op;
    std::memcpy(header + 1, &size, 8);
    return c.send(header, 9) && c.flush();
}

// The peer's side of one channel.
inline void serve(channel &c)
{
    char header[9];
    while (c.receive(header, 9)) {
        uint64_t size;
        std::memcpy(&size, header + 1, 8);
        bool ok = true;
        switch (header[0]) {
        case 'R':
            while (c.pong()) {
            }
            break;
        case 'S': ok = c.drain(size) && c.send("k", 1) && c.flush(); break;
        case 'G': ok = c.send_bulk(size); break;
        case 'A':
        case 'F': ok = c.receive_framed_bulk(size) && c.send("k", 1) && c.flush(); break;
        default: ok = false; break;
        }
        if (!ok)
            break;
    }
}

// The benchmark loops over a peer's channel (NULL: the peer could not be
// launched): a ping-pong, bulk to the peer ('S', acknowledged), bulk from it
// ('G').
inline void round_trip(benchmark::State &state, channel *peer)
{
    if (!peer) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = *peer;
    if (!command(c, 'R', kPacket)) {
        state.SkipWithError("command failed");
        return;
    }
    for (auto _ : state) {
        if (!c.ping()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    c.quit();
    c.flush();
}

// Bulk to the peer per iteration: the command op of the size, send(c,
// size), and the peer's one-byte answer.
template <typename Send> void bulk_to_peer(benchmark::State &state, channel *peer, char op, Send send)
{
    if (!peer) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = *peer;
    const auto size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        char ack;
        if (!command(c, op, size) || !send(c, size) || !c.receive(&ack, 1)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

inline void bulk_out(benchmark::State &state, channel *peer)
{
    bulk_to_peer(state, peer, 'S', [](channel &c, uint64_t n) { return c.send_bulk(n); });
}

inline void bulk_in(benchmark::State &state, channel *peer)
{
    if (!peer) {
        state.SkipWithError("the peer could not be launched");
        return;
    }
    channel &c = *peer;
    const auto size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        if (!command(c, 'G', size) || !c.drain(size)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One bulk array to the peer per iteration, the command op ('A' or 'F')
// first, and its one-byte answer.
inline void bulk_arrays_out(benchmark::State &state, channel *peer, char op)
{
    bulk_to_peer(state, peer, op, [](channel &c, uint64_t n) { return c.send_framed_bulk(n); });
}

} // namespace benchlink

#endif
