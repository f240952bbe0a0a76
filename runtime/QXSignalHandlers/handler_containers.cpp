// The registry's table of records by handler address and the list of
// records that the device worlds hand over, with the members their users
// call.
#include "runtime/QXHashTables/hashtable_members.h"
#include "runtime/QXLists/list_members.h"
#include "runtime/QXSignalHandlers/signal_handler_environment.h"

namespace QXHashTables {

using Table = QXSignalHandlers::QXSignalHandlerEnvironment::HandlerTable;
using Record = QXSignalHandlers::QXSignalHandler;
template Table::QXHashTable();
template Table::~QXHashTable();
// The key type is void *, so a const reference to it is written void *const &. The spelling const
// void *& would name another type and match no member.
template Table::Entry *Table::lookup(void *const &, unsigned long) const;
template bool Table::has_key(void *const &) const;
template Table::Entry *Table::get(void *const &) const;
template void Table::insert(void *const &, const Record &);
template void Table::remove(void *const &);
template void Table::clear();
// Even the const begin and end return the plain Iterator, whose GetValue gives a writable record,
// so a const table does not protect its records from change.
template Table::Iterator Table::begin() const;
template Table::Iterator Table::begin();
template Table::Iterator Table::end();
template Table::Iterator Table::end() const;
template std::ostream &Table::WriteTable(std::ostream &) const;
// This is a free function template, which instantiating the table's members does not cover, so it
// needs a line of its own.
template std::ostream &operator<<(std::ostream &, const Table &);

// Only != is provided for this iterator, so loops over the table must test with it and not with
// ==.
template bool QXHashTableEntry_Iterator<void *, Record>::operator!=(const QXHashTableEntry_Iterator &) const;
template QXHashTableEntry_Iterator<void *, Record> &QXHashTableEntry_Iterator<void *, Record>::operator++(int);
template Record &QXHashTableEntry_Iterator<void *, Record>::GetValue() const;

} // namespace QXHashTables

namespace QXLists {

using Records = QXList<QXSignalHandlers::QXSignalHandler>;
template Records::QXList();
template Records::QXList(const Records &);
template Records::~QXList();
template void Records::push_back(const QXSignalHandlers::QXSignalHandler &);
template void Records::push_front(const QXSignalHandlers::QXSignalHandler &);
// The count is signed, so take care when comparing it with an unsigned size.
template int64_t Records::size() const;
template bool Records::empty() const;
template void Records::clear();
template Records::Iterator Records::begin();
template Records::Iterator Records::end();
template Records::Iterator Records::begin() const;
template Records::Iterator Records::end() const;

template bool QXListNode_Iterator<QXSignalHandlers::QXSignalHandler>::operator==(const QXListNode_Iterator &) const;
template bool QXListNode_Iterator<QXSignalHandlers::QXSignalHandler>::operator!=(const QXListNode_Iterator &) const;
// As with the table's iterator, the postfix step returns a reference to an iterator and not a copy
// of the old position.
template QXListNode_Iterator<QXSignalHandlers::QXSignalHandler> &
QXListNode_Iterator<QXSignalHandlers::QXSignalHandler>::operator++(int);
// List iterators reach the record through *, where the table's iterators use GetValue.
template QXSignalHandlers::QXSignalHandler &QXListNode_Iterator<QXSignalHandlers::QXSignalHandler>::operator*() const;

} // namespace QXLists
