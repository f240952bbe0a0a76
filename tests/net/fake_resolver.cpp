/*
 * Takes the place of the platform's resolver calls: the extern "C" definitions consult the tables
 * behind `active` and pass what those don't cover to the platform through next(). Building a
 * FakeResolver sets that shared pointer and destroying it clears it, so one null check switches
 * between faked and real lookups. Even a faked forward answer is built by the platform, from
 * numeric text.
 */
#include "fake_resolver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace nettest {

namespace {

struct Tables {
    std::vector<FakeName> names;
    std::vector<FakeReverse> reverse;
};

Tables *active = nullptr;

std::mutex strerror_mutex;
std::vector<int> strerror_codes;

// RTLD_NEXT finds the definition that follows this program's own in search order; a plain call by
// name would come back to the override and recurse without end.
template <class F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using GetAddrInfo = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
using GetNameInfo = int (*)(const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int);
using GaiStrError = const char *(*)(int);

// The fake's answer for a held name: one platform answer per numeric
// address, chained in order (the platform frees such a chain node by node).
int answer(const FakeName &entry, const addrinfo *hints, addrinfo **results)
{
    if (entry.error)
        return entry.error;
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    // With this flag the platform parses the text and asks no DNS, and an address outside the
    // hinted family fails.
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo *first = nullptr, **tail = &first;
    for (const std::string &address : entry.addresses) {
        addrinfo *one = nullptr;
        if (next<GetAddrInfo>("getaddrinfo")(address.c_str(), nullptr, &numeric, &one) != 0)
            continue; // not of the asked family
        *tail = one;
        // One address can yield several nodes, such as one per socket type when the hints name
        // none, so the tail moves past them before the next address is appended.
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    *results = first;
    return first ? 0 : EAI_NONAME;
}

} // namespace

FakeResolver::FakeResolver(std::vector<FakeName> names, std::vector<FakeReverse> reverse)
{
    active = new Tables{std::move(names), std::move(reverse)};
}

FakeResolver::~FakeResolver()
{
    delete active;
    active = nullptr;
}

std::vector<int> gai_strerror_codes()
{
    std::lock_guard<std::mutex> lock(strerror_mutex);
    return strerror_codes;
}

} // namespace nettest

using namespace nettest;

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **results)
{
    if (active && node)
        for (const FakeName &entry : active->names)
            if (entry.name == node)
                return answer(entry, hints, results);
    return next<GetAddrInfo>("getaddrinfo")(node, service, hints, results);
}

extern "C" int getnameinfo(const sockaddr *address, socklen_t length, char *host, socklen_t host_length,
                           char *service, socklen_t service_length, int flags)
{
    if (!active)
        return next<GetNameInfo>("getnameinfo")(address, length, host, host_length, service, service_length, flags);
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET && length == sizeof(sockaddr_in))
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6 && length == sizeof(sockaddr_in6))
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    else
        return EAI_FAMILY;
    // The comparison is on inet_ntop's spelling, so an entry must say "::1" and not
    // "0:0:0:0:0:0:0:1". The strict size test leaves room for the terminator: a 7-character name
    // needs a host_length of 8.
    for (const FakeReverse &entry : active->reverse)
        if (entry.address == text && entry.name.size() < host_length && service_length > 1) {
            std::strcpy(host, entry.name.c_str());
            std::strcpy(service, "0");
            return 0;
        }
    return EAI_NONAME;
}

extern "C" const char *gai_strerror(int code) noexcept
{
    {
        std::lock_guard<std::mutex> lock(strerror_mutex);
        strerror_codes.push_back(code);
    }
    return next<GaiStrError>("gai_strerror")(code);
}
