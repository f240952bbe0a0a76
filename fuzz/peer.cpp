/*
 * Gives fuzz targets their links and plays the far end of a device link from memory. A link made
 * by device_link sends its device calls to PeerDevice::main, which hands out slices of the input
 * in the sizes its Reads script and gathers what the link writes. Apart from that, AllocationBound
 * sets one process-wide limit that the sanitizer's malloc hook compares with each request; a limit
 * of zero turns the check off.
 */
#include "peer.h"

#include "link/env/parameters.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELOTRIX_FUZZ_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELOTRIX_FUZZ_HOOKS 1
#endif
#ifdef VELOTRIX_FUZZ_HOOKS
// The sanitizers' allocation hooks (declared here: not every compiler
// installs the sanitizer headers).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace fuzzpeer {

environment_record *environment()
{
    static environment_record *env = [] {
        // Static because QXBegin is given its address, which thus stays valid for the whole
        // process.
        static QXParameters parameters;
        QXNewParameters(&parameters, 21, 16);
        QXSetDeviceParameter(&parameters, "");
        return QXBegin(&parameters);
    }();
    return env;
}

// Each pair of bits, lowest first, gives one size; the even turns yield 1, 3, 5 or 7 and the odd
// ones 2, 4, 6 or 8. Pattern 0x1B gives 7, 6, 3, 2.
Reads reads_from(uint8_t pattern)
{
    Reads r;
    if (pattern == 0)
        return r;
    r.sizes.clear();
    for (int i = 0; i < 4; ++i)
        r.sizes.push_back(1 + ((pattern >> (2 * i)) & 3) * 2 + (i & 1));
    return r;
}

int64_t PeerDevice::main(void *object, device_selector selector, void *a, void *b)
{
    auto *d = static_cast<PeerDevice *>(object);
    auto word = [](void *p) -> int64_t & { return *static_cast<int64_t *>(p); };
    switch (selector) {
    case QXDEVICE_WRITE:
        if (a && b && *static_cast<uint8_t **>(a))
            d->written.append(reinterpret_cast<const char *>(*static_cast<uint8_t **>(a)),
                              static_cast<size_t>(word(b)));
        // A write also answers with the next window, which is the same buffer again, so the bytes
        // have to be copied out first.
        [[fallthrough]];
    case QXDEVICE_WRITE_WINDOW:
        if (a)
            *static_cast<uint8_t **>(a) = d->window.data();
        if (b)
            word(b) = static_cast<int64_t>(d->window.size());
        return 0;
    case QXDEVICE_HAS_DATA:
        if (b)
            word(b) = d->at < d->input.size() ? 1 : 0;
        return 0;
    case QXDEVICE_READ: {
        if (d->at >= d->input.size())
            return QXERR_ABORTED;
        const int64_t size = d->reads.take();
        const size_t left = d->input.size() - d->at;
        const size_t n = size <= 0 ? left : std::min(left, static_cast<size_t>(size));
        // The reader gets a pointer into input itself, not a copy, so input must not change while
        // a link is using it.
        if (a)
            *static_cast<const uint8_t **>(a) = reinterpret_cast<const uint8_t *>(d->input.data() + d->at);
        if (b)
            word(b) = static_cast<int64_t>(n);
        d->at += n;
        return 0;
    }
    case QXDEVICE_READ_COMPLETE:
    case QXDEVICE_WRITE_ACKNOWLEDGED:
    case QXDEVICE_CONNECT:
    case QXDEVICE_DEVICE_DESTROY:
    case QXDEVICE_SET_YIELDER:
    case QXDEVICE_SET_HANDLER:
        return 0;
    case QXDEVICE_CONNECT_READY:
        if (b)
            word(b) = 1;
        return 0;
    default:
        return -1;
    }
}

// The link keeps calling main with this device's address, so the device must outlive it.
link_record *device_link(PeerDevice &device)
{
    environment_record *env = environment();
    int64_t error = 0;
    link_record *link = QXCreate0(env, &device, &PeerDevice::main, &error);
    if (!link)
        return nullptr;
    if (QXEstablish(link, &env->features) != 1) {
        QXClose(link);
        return nullptr;
    }
    return link;
}

link_record *loopback_link()
{
    int64_t error = 0;
    return QXLoopbackOpen(environment(), &error);
}

std::string without_continuations(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash is taken together with the character after it, so in two backslashes and a
        // line feed the line feed stays. A lone backslash at the end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] != '\n' && text[i + 1] != '\r')
                out.append(text, i, 2);
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

namespace {

std::atomic<uint64_t> g_bound{0};

#ifdef VELOTRIX_FUZZ_HOOKS
void on_malloc(const volatile void *, size_t size)
{
    const uint64_t bound = g_bound.load(std::memory_order_relaxed);
    if (bound != 0 && size > bound) {
        // Cleared first, because reporting may itself allocate and would enter this hook again.
        g_bound = 0;
        char line[128];
        std::snprintf(line, sizeof line, "an allocation of %zu bytes, above the bound %llu", size,
                      static_cast<unsigned long long>(bound));
        violated("allocation bound", line);
    }
}
void on_free(const volatile void *) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

} // namespace

// An input of 1000 bytes gets 8388608 + 64000 = 8452608 bytes. The limit is per request, not a
// running total.
AllocationBound::AllocationBound(size_t size) { g_bound = kAllocationSlack + kAllocationPerByte * size; }
AllocationBound::~AllocationBound() { g_bound = 0; }

} // namespace fuzzpeer
