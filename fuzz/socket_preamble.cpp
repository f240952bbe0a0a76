// The socket device's preamble: the words a peer sends on the data
// connection before the framed stream begins, read off a pipe that holds
// the peer's bytes, and what each side makes of them.
//
// Input: the peer's bytes. Properties, each checked against a model of the
// word grammar (bytes up to "Y" or a comma, at most SOCKET_PREAMBLE_WORD
// bytes a word and SOCKET_PREAMBLE_WORDS words, the word ended by "Y" the
// last):
//   - the words are accepted or refused as the model says, and are the
//     model's words;
//   - no byte after the "Y" is read (it belongs to the framed stream);
//   - the listener's question and the connector's message port are the
//     model's;
//   - no allocation beyond the bound.
#include "peer.h"

#include "devices/socket/socket_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

struct Model {
    bool accepted = false;
    std::vector<std::string> words; // as C texts: cut at a NUL byte
    size_t used = 0;                // bytes of the preamble, its "Y" included
};

Model model(const std::string &peer)
{
    Model m;
    std::string word;
    for (size_t at = 0; at < peer.size(); ++at) {
        const char c = peer[at];
        if (c == 'Y' || c == ',') {
            if (m.words.size() == SOCKET_PREAMBLE_WORDS)
                return m;
            m.words.push_back(word.substr(0, word.find('\0')));
            word.clear();
            if (c == 'Y') {
                m.accepted = true;
                m.used = at + 1;
                return m;
            }
            continue;
        }
        if (m.words.size() == SOCKET_PREAMBLE_WORDS || word.size() == SOCKET_PREAMBLE_WORD)
            return m;
        word += c;
    }
    return m;
}

// The port a "msg_port=" word offers: its remainder as a decimal number
// after white space and a sign; none (0) outside 1 to 65535.
uint16_t model_port(const std::vector<std::string> &words)
{
    static const std::string offer = "msg_port=";
    for (const std::string &w : words) {
        if (w.compare(0, offer.size(), offer) != 0)
            continue;
        size_t at = offer.size();
        while (at < w.size() && (w[at] == ' ' || (w[at] >= '\t' && w[at] <= '\r')))
            ++at;
        bool negative = false;
        if (at < w.size() && (w[at] == '+' || w[at] == '-'))
            negative = w[at++] == '-';
        long long value = 0;
        for (; at < w.size() && w[at] >= '0' && w[at] <= '9'; ++at)
            value = value > 100000 ? value : value * 10 + (w[at] - '0');
        if (negative)
            value = -value;
        return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A pipe holds the peer's bytes whole (its buffer is far larger).
    if (size > 16384)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    const std::string peer(reinterpret_cast<const char *>(data), size);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fuzzpeer::violated("no pipe");
    if (size > 0 && write(ends[1], data, size) != static_cast<ssize_t>(size))
        fuzzpeer::violated("the pipe took less than the input");
    close(ends[1]);

    socket_device device{};
    device.data_fd = ends[0];
    device.message_fd = -1;
    device.inherited_fd = -1;
    device.state = SOCKET_STATE_ATTEMPTED;
    velotrix::socket::preamble words;
    const bool accepted = velotrix::socket::read_preamble(&device, &words);

    const Model m = model(peer);
    if (accepted != m.accepted)
        fuzzpeer::violated("the preamble accepted or refused against the model", accepted ? "accepted" : "refused");
    if (accepted) {
        if (words.count != static_cast<int>(m.words.size()))
            fuzzpeer::violated("a word count that is not the model's");
        for (int i = 0; i < words.count; ++i)
            if (m.words[static_cast<size_t>(i)] != words.words[i])
                fuzzpeer::violated("a word that is not the model's", words.words[i]);
        // What follows the "Y" stays for the framed stream.
        std::string rest(size - m.used, '\0');
        const ssize_t got = rest.empty() ? 0 : read(ends[0], rest.data(), rest.size());
        if (got != static_cast<ssize_t>(rest.size()) || rest != peer.substr(m.used))
            fuzzpeer::violated("bytes after the preamble were read");
        bool asks = false;
        for (const std::string &w : m.words)
            asks = asks || w == "need_msg_port";
        if (velotrix::socket::asks_for_message_port(words) != asks)
            fuzzpeer::violated("the listener's question against the model");
        const uint16_t port = velotrix::socket::offered_message_port(words);
        if (port != model_port(m.words))
            fuzzpeer::violated("the offered message port against the model", std::to_string(port));
    }
    close(ends[0]);
    return 0;
}
