// The texts of the resolver's error codes, as the address module reports
// them. The table is built empty when the library is loaded, filled once by
// the network module's start (QXInitializeNetworkModule), only read after
// that, and destroyed at process exit.
#ifndef VELOTRIX_NET_ADDRINFO_ERRORS_H
#define VELOTRIX_NET_ADDRINFO_ERRORS_H

#include "runtime/QXHashTables/hashtable.h"

#include <string>

namespace QXNetwork {

using QXAddrInfoErrorTable = QXHashTables::QXHashTable<int, std::string, QXHashTables::QXGenericHashFunction<int>>;

// Resolver error code -> the text the resolver gives for it.
extern QXAddrInfoErrorTable AddrInfoErrStrings;

// Fills AddrInfoErrStrings; true.
bool QXInitializeIPAddressModule();

// The text held for the code; empty for a code without a row.
std::string AddrInfoErrorText(int code);

} // namespace QXNetwork

#endif
