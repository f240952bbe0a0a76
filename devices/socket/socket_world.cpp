// The socket world: this machine's name and address found at start, the
// interface scan behind it, and the signal handlers the world hands over.
#include "devices/socket/socket_internal.h"

#include "base/alloc.h"
#include "devices/message_handlers.h"
#include "devices/signal_list.h"
#include "devices/socket_shim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using velotrix::socket::copy_bounded;

// The interface list is first asked for with this many bytes, then with
// kListGrowth more each time until two answers agree; at most kListRounds
// times.
constexpr int kListStart = 4000;
constexpr int kListGrowth = 400;
// The last round asks for 4000 + 255 * 400 = 106000 bytes.
constexpr int kListRounds = 256;
constexpr size_t kAddressText = 17;

// The interface list of the socket into *list (allocated) and its length;
// false, having printed the failure, when it cannot be read.
bool read_interface_list(int s, qxallocate_fn allocate, qxrelease_fn release, char **list, int *length)
{
    // A last of -1 means that no round has had an answer yet; both the EINVAL test and the check
    // after the loop rely on it.
    int size = kListStart, last = -1;
    char *buffer = nullptr;
    for (int round = 0; round < kListRounds; ++round, size += kListGrowth) {
        // The old buffer goes before the larger one is asked for, so a failed allocation can
        // return without leaking it.
        if (buffer)
            release(buffer);
        buffer = static_cast<char *>(allocate(static_cast<uint64_t>(size)));
        if (!buffer)
            return false;
        std::memset(buffer, 0, static_cast<size_t>(size));
        ifconf conf{};
        conf.ifc_len = size;
        conf.ifc_buf = buffer;
        if (ioctl(s, SIOCGIFCONF, &conf) < 0) {
            if (errno == EINVAL && last < 0)
                continue; // too small for the first answer: grow
            std::fputs("Error running ioctl\n", stdout);
            release(buffer);
            return false;
        }
        // A full buffer can cut the list short without an error, so a length counts as complete
        // once a larger buffer gives the same one. With 4200 bytes of records the answers are
        // 4000, then 4200 of 4400, then 4200 of 4800, and the loop ends.
        if (conf.ifc_len == last)
            break;
        last = conf.ifc_len;
    }
    if (last < 0) {
        release(buffer);
        return false;
    }
    *list = buffer;
    *length = last;
    return true;
}

// Runs the host lookup into the world; false when it cannot run.
bool look_up_host(socket_world *world)
{
    char name[SOCKET_HOST_FIELD] = {};
    // One byte is held back and name starts zeroed, so the text ends in a terminator even if the
    // call fills all the bytes it was given.
    if (qxsock__gethostname(name, sizeof name - 1) != 0)
        return false;
    copy_bounded(world->host_name, sizeof world->host_name, name);
    world->address = 0;
    const hostent *entry = qxsock__gethostbyname(world->host_name);
    // A name without a host entry still counts as a finished lookup: the address stays 0 and
    // ensure_host_lookup will not run it again.
    if (!entry) {
        world->initialised = 1;
        return true;
    }
    uint64_t address = 0;
    if (entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list && entry->h_addr_list[0]) {
        uint32_t network;
        std::memcpy(&network, entry->h_addr_list[0], sizeof network);
        address = qxsock__ntohl(network);
    }
    // An official name too long for the field is passed over, which leaves the name from
    // gethostname in place.
    if (entry->h_name && std::strlen(entry->h_name) < sizeof world->host_name)
        copy_bounded(world->host_name, sizeof world->host_name, entry->h_name);
    if (std::strstr(world->host_name, "localhost.localdomain")) {
        // Only the name is replaced by the address text; the numeric address stays the one from
        // the host entry.
        if (char *text = socket_desparately_find_ip(world->allocate, world->release)) {
            copy_bounded(world->host_name, sizeof world->host_name, text);
            world->release(text);
        }
    }
    world->address = address;
    world->initialised = 1;
    return true;
}

} // namespace

namespace velotrix::socket {

// A null world gives false, and a lookup that could not run is tried again on the next call.
bool ensure_host_lookup(socket_world *world) { return world && (world->initialised || look_up_host(world)); }

} // namespace velotrix::socket

extern "C" {

socket_world *socket_init(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *world = static_cast<socket_world *>(qxstd_clib_allocator(sizeof(socket_world)));
    if (!world)
        return nullptr;
    std::memset(world, 0, sizeof *world);
    // The caller's pair is only checked for null. The world comes from the standard allocator and
    // stores that pair, so socket_deinit releases it with the matching function.
    world->allocate = qxstd_clib_allocator;
    world->release = qxstd_clib_deallocator;
    look_up_host(world); // a failed lookup is tried again at make
    return world;
}

void socket_deinit(socket_world *world)
{
    if (world)
        world->release(world);
}

char *socket_desparately_find_ip(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *text = static_cast<char *>(allocate(kAddressText));
    if (!text)
        return nullptr;
    std::memset(text, 0, kAddressText);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        release(text);
        return nullptr;
    }
    char *list = nullptr;
    int length = 0;
    if (read_interface_list(s, allocate, release, &list, &length)) {
        int up = 0;
        bool loopback_seen = false;
        // The bound is on the end of a record, so an incomplete one at the tail is not read.
        for (int at = 0; at + static_cast<int>(sizeof(ifreq)) <= length; at += static_cast<int>(sizeof(ifreq))) {
            ifreq record;
            std::memcpy(&record, list + at, sizeof record);
            if (record.ifr_addr.sa_family != AF_INET)
                continue;
            record.ifr_name[IFNAMSIZ - 1] = '\0';
            // An alias such as eth0:1 is cut to eth0, so the flags asked for below are those of
            // the base interface.
            if (char *colon = std::strchr(record.ifr_name, ':'))
                *colon = '\0';
            sockaddr_in address;
            std::memcpy(&address, &record.ifr_addr, sizeof address);
            // In ifreq the flags share storage with the address, so the request uses a fresh
            // record that holds just the name.
            ifreq flags{};
            std::memcpy(flags.ifr_name, record.ifr_name, IFNAMSIZ);
            if (ioctl(s, SIOCGIFFLAGS, &flags) < 0 || !(flags.ifr_flags & IFF_UP))
                continue;
            ++up;
            if (!loopback_seen && std::strstr(record.ifr_name, "lo")) {
                loopback_seen = true;
                continue;
            }
            if (std::strstr(record.ifr_name, "eth0")) {
                inet_ntop(AF_INET, &address.sin_addr, text, kAddressText);
                break;
            }
        }
        // With lo and eth0 up, up is 2 and the text is eth0's address; with lo alone, up is 1 and
        // loopback is the answer.
        if (loopback_seen && up == 1)
            copy_bounded(text, kAddressText, "127.0.0.1");
        release(list);
    }
    close(s);
    // Empty text covers both a failed scan and one that found no match.
    if (!*text) {
        release(text);
        return nullptr;
    }
    return text;
}

int64_t socket_get_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, qxlinklist **list, int64_t *count)
{
    // Message descriptors raise SIGIO (message words) and SIGURG (urgent
    // bytes); unix_signal_handler drains them.
    static const device_signal_entry handed[] = {
        {SIGIO, unix_signal_handler},    {SIGURG, unix_signal_handler},   {SIGBUS, socket_signal_handler},
        {SIGSEGV, socket_signal_handler}, {SIGHUP, socket_signal_handler},
    };
    return device_signal_list_make(allocate, release, handed, sizeof handed / sizeof handed[0], list, count);
}

int64_t socket_release_signal_handlers(qxallocate_fn, qxrelease_fn, qxlinklist *list)
{
    return device_signal_list_release(list);
}

void socket_signal_handler(int) {}

} // extern "C"
