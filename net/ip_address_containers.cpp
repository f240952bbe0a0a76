// The containers of addresses: the hash functor of the tables keyed by
// address, and the address table (address -> interface name) and address
// list of the interface container, whole.
#include "net/ip_address.h"
#include "runtime/QXHashTables/hashtable_members.h"
#include "runtime/QXLists/list_members.h"

#include <string>

namespace QXNetwork {

unsigned long QXIPAddressHashFunction::operator()(const QXIPAddress &address, unsigned long size) const
{
    return QXHashTables::QXGenericHashFunction<std::string>()(address.GetPresentationName(), size);
}

} // namespace QXNetwork

template class QXHashTables::QXHashTable<QXNetwork::QXIPAddress, std::string, QXNetwork::QXIPAddressHashFunction>;
template class QXHashTables::QXHashTableEntry_Iterator<QXNetwork::QXIPAddress, std::string>;
template class QXLists::QXList<QXNetwork::QXIPAddress>;
template class QXLists::QXListNode_Iterator<QXNetwork::QXIPAddress>;
