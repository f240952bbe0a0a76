// Activation: the greeting a peer sends, read on a link made unconnected.
//
// Input: one byte choosing the read sizes of the pieces, then the peer's
// bytes. The greeting runs twice, once reading the bytes whole and once in
// small reads, and a token is asked for after it. Properties: both runs give
// the same answers; no allocation beyond the bound.
#include "peer.h"

#include <cstring>

namespace {

std::string activate(const std::string &peer, fuzzpeer::Reads reads)
{
    fuzzpeer::PeerDevice device;
    device.input = peer;
    device.reads = reads;
    int64_t error = 0;
    link_record *link = QXCreate0(fuzzpeer::environment(), &device, &fuzzpeer::PeerDevice::main, &error);
    if (!link)
        return "no link";
    std::string record = "connect " + std::to_string(QXConnect(link)) + " error " + std::to_string(QXError(link));
    const int type = QXGetType(link);
    record += " type " + std::to_string(type) + " error " + std::to_string(QXError(link));
    if (type != 0) {
        const char *s = nullptr;
        if (QXGetString(link, &s)) {
            record += std::string(" string ") + s;
            QXReleaseString(link, s);
        }
    }
    QXClose(link);
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    const std::string peer(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string whole = activate(peer, fuzzpeer::Reads{});
    const std::string pieces = activate(peer, fuzzpeer::reads_from(data[0] ? data[0] : 1));
    if (whole != pieces)
        fuzzpeer::violated("a greeting read whole and in pieces gives different answers",
                           "whole: " + whole + "\npieces: " + pieces);
    return 0;
}
