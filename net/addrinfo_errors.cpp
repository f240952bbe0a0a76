#include "net/addrinfo_errors.h"

#include <netdb.h>

namespace QXNetwork {

QXAddrInfoErrorTable AddrInfoErrStrings;

namespace {

// The codes with a text, in the order they are stored.
constexpr int described_codes[] = {
    EAI_AGAIN,  EAI_BADFLAGS, EAI_FAIL,     EAI_FAMILY, EAI_MEMORY,
    EAI_NONAME, EAI_SERVICE,  EAI_SOCKTYPE, EAI_SYSTEM,
};

} // namespace

bool QXInitializeIPAddressModule()
{
    for (int code : described_codes)
        AddrInfoErrStrings.insert(code, gai_strerror(code));
    return true;
}

std::string AddrInfoErrorText(int code)
{
    const QXAddrInfoErrorTable::Entry *entry = AddrInfoErrStrings.get(code);
    return entry ? entry->value : std::string();
}

} // namespace QXNetwork
