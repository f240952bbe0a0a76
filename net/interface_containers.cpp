// The interface table of the interface container (interface name ->
// interface), whole, with its iterator.
#include "net/interface.h"
#include "runtime/QXHashTables/hashtable_members.h"

#include <string>

template class QXHashTables::QXHashTableEntry_Iterator<std::string, QXNetwork::QXInterface>;
template class QXHashTables::QXHashTable<std::string, QXNetwork::QXInterface,
                                         QXHashTables::QXGenericHashFunction<std::string>>;
