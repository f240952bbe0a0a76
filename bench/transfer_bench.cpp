// A packet of 1000 mixed leaves moved from one loopback link to another:
// token by token (QXTransferExpression), as raw bytes
// (QXTransferToEndOfLoopbackLink), and, as the baseline, a memcpy of its
// bytes; and a packet of 8 leaves token by token beside a memcpy of its
// bytes. Each round hands the packet's bytes to the source and drops what
// the destination received, in both transfers alike.
#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/bytes/queue.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/transfer.h"

#include "text/encoding.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Times how fast one packet crosses between two loopback links held by a single fixture, against a
// plain copy of the same bytes. The fixture has the source link encode the packet once, takes the
// encoded bytes out of its queue and keeps them, so encoding stays outside the timed loops. Each
// timed round then feeds the saved bytes back into that queue, moves them to the destination and
// drops them there. The copy baselines build the same fixture but use only its saved bytes.
constexpr int kLeaves = 1000;
constexpr int kFewLeaves = 8;

struct Links {
    QXParameters parameters;
    environment_record *env = nullptr;
    link_record *source = nullptr;
    link_record *destination = nullptr;
    std::vector<uint8_t> packet; // the bytes of the packet as the source receives them

    const int leaves;

    // A failed step leaves the later pointers null and the packet empty, so callers must check
    // ok() before using the links. The destructor still runs after the early return, which is why
    // it tests each pointer.
    explicit Links(int n = kLeaves) : leaves(n)
    {
        QXNewParameters(&parameters, 21, 16);
        QXSetDeviceParameter(&parameters, "");
        env = QXBegin(&parameters);
        if (!env)
            return;
        int64_t error = 0;
        source = QXLoopbackOpen(env, &error);
        destination = QXLoopbackOpen(env, &error);
        if (source && destination)
            build_packet();
    }
    // Both links were opened in env, so they are closed before it ends.
    ~Links()
    {
        if (source)
            QXClose(source);
        if (destination)
            QXClose(destination);
        if (env)
            QXEnd(env);
    }
    // An empty packet also stands for an error while building, because build_packet clears it
    // then.
    bool ok() const { return source && destination && !packet.empty(); }

    void put_text(int type, const std::string &text)
    {
        QXPutType(source, type);
        QXPutCharacters_(source->write_stream, source->device, source->queues.bottom, 0, text.data(),
                         text.data() + text.size(), static_cast<int64_t>(text.size()), QX_CALLER_UTF8);
    }

    // List[leaves...]: strings, symbols, number text, machine doubles and
    // raw user tokens in turn; the bytes are taken from the source's queue.
    void build_packet()
    {
        // The composite is announced with its leaf count, so exactly that many leaves must follow
        // the head. The loop below supplies them.
        QXPutComposite(source, leaves);
        put_text(0x23, "List");
        for (int i = 0; i < leaves; ++i) {
            // The five kinds rotate: 1000 leaves give 200 of each, while 8 leaves give two
            // strings, two symbols, two number texts, one double and one user token.
            switch (i % 5) {
            case 0: put_text(0x22, std::string("leaf ").append(std::to_string(i))); break;
            case 1: put_text(0x23, std::string("x").append(std::to_string(i))); break;
            // The digits grow with i: leaf 2 is 15838 and leaf 997, the last of this kind in the
            // long packet, is 7895243, well inside int.
            case 2: put_text(0x2B, std::to_string(i * 7919)); break;
            case 3: {
                const double real = i * 0.25;
                write_stream *w = source->write_stream;
                QXPutType_(w, 0xF6);
                QXPutRawSize_(w, 8);
                QXPutRawData_(w, source->device, source->queues.bottom, &real, 8);
                break;
            }
            default: {
                const uint32_t word = static_cast<uint32_t>(i);
                QXPutType(source, 0x31);
                QXPutRawSize(source, 4);
                QXPutRawData(source, reinterpret_cast<const unsigned char *>(&word), 4);
            }
            }
        }
        QXEndPacket(source);
        // Bytes still held by the writer must reach the queue before it is drained, or the saved
        // packet would lack its tail.
        qxs__flush_(source->device, source->queues.bottom);
        qxqueue *bottom = source->queues.bottom;
        uint8_t chunk[4096];
        for (;;) {
            // The queue is emptied in pieces of up to 4096 bytes, so the packet may be of any
            // length. Draining also leaves no first copy ahead of what feed() puts in.
            const int64_t n = qxqueue_getn(bottom, chunk, sizeof chunk);
            if (n <= 0)
                break;
            packet.insert(packet.end(), chunk, chunk + n);
        }
        QXResetToEnd(source);
        if (QXError(source) != 0)
            packet.clear();
    }

    // The bytes enter the queue directly, past the token writer, so a round pays for a byte copy
    // here and not for encoding.
    void feed() { qxqueue_putn(source->queues.bottom, packet.data(), static_cast<int64_t>(packet.size())); }

    // What the destination received goes.
    void drop()
    {
        QXFlush(destination);
        QXResetToEnd(destination);
    }
};

void transfer_expression(benchmark::State &state, int leaves)
{
    Links links(leaves);
    if (!links.ok()) {
        state.SkipWithError("no links");
        return;
    }
    for (auto _ : state) {
        links.feed();
        if (!QXTransferExpression(links.destination, links.source)) {
            state.SkipWithError("the transfer failed");
            break;
        }
        // The transfer moves one expression and leaves the packet's end unread. Without this step
        // the next round would start at that end and not at the new List.
        QXNewPacket(links.source); // the packet end
        links.drop();
    }
    // Items are leaves only; the List head and the packet end count in the bytes but not in the
    // items.
    state.SetItemsProcessed(state.iterations() * leaves);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(links.packet.size()));
}

void BM_TransferExpressionOfAPacket(benchmark::State &state) { transfer_expression(state, kLeaves); }
BENCHMARK(BM_TransferExpressionOfAPacket);

void BM_TransferExpressionOfAPacketOfEightLeaves(benchmark::State &state) { transfer_expression(state, kFewLeaves); }
BENCHMARK(BM_TransferExpressionOfAPacketOfEightLeaves);

void BM_TransferToEndOfLoopbackLinkOfAPacket(benchmark::State &state)
{
    Links links;
    if (!links.ok()) {
        state.SkipWithError("no links");
        return;
    }
    for (auto _ : state) {
        links.feed();
        if (!QXTransferToEndOfLoopbackLink(links.destination, links.source)) {
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            state.SkipWithError("the transfer failed");
            break;
        }
        // Unlike the token by token loop, this one has no QXNewPacket on the source, since the raw
        // transfer takes the packet's end along with the rest.
        links.drop();
    }
    state.SetItemsProcessed(state.iterations() * kLeaves);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(links.packet.size()));
}
BENCHMARK(BM_TransferToEndOfLoopbackLinkOfAPacket);

// The baseline: the packet's bytes copied once.
void memcpy_packet(benchmark::State &state, int leaves)
{
    Links links(leaves);
    if (!links.ok()) {
        state.SkipWithError("no links");
        return;
    }
    // Allocated before the loop, so only the copy is timed.
    std::vector<uint8_t> target(links.packet.size());
    for (auto _ : state) {
        std::memcpy(target.data(), links.packet.data(), links.packet.size());
        // Exposing the pointer and then clobbering memory makes the compiler treat the copied
        // bytes as read, so it can't remove the memcpy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * leaves);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(links.packet.size()));
}

void BM_TransferBaselineMemcpyOfThePacketBytes(benchmark::State &state) { memcpy_packet(state, kLeaves); }
BENCHMARK(BM_TransferBaselineMemcpyOfThePacketBytes);

void BM_TransferBaselineMemcpyOfThePacketOfEightLeaves(benchmark::State &state) { memcpy_packet(state, kFewLeaves); }
BENCHMARK(BM_TransferBaselineMemcpyOfThePacketOfEightLeaves);

} // namespace
