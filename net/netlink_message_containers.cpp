// The containers of parsed netlink messages: the list of one interface
// index's messages and the response table (index -> messages), with the
// members their users call.
#include "net/netlink_message.h"
#include "runtime/QXHashTables/hashtable_members.h"
#include "runtime/QXLists/list_members.h"

namespace QXLists {

using Messages = QXList<QXNetwork::NLMsgHdr>;
// These explicit instantiations emit the listed members here. Code that sees only their
// declarations links against them, so a member newly used by such code has to be added to the
// list.
template Messages::QXList();
template Messages::QXList(const Messages &);
template Messages::~QXList();
template void Messages::clear();
template int64_t Messages::size() const;
template bool Messages::empty() const;
template void Messages::push_back(const QXNetwork::NLMsgHdr &);
template QXNetwork::NLMsgHdr &Messages::front();
template Messages &Messages::operator=(const Messages &);
template Messages::Iterator Messages::begin() const;
template Messages::Iterator Messages::end() const;

} // namespace QXLists

namespace QXHashTables {

using Response = QXHashTable<int, QXLists::QXList<QXNetwork::NLMsgHdr>, QXGenericHashFunction<int>>;
template Response::QXHashTable();
template Response::~QXHashTable();
// Of the two lookups listed, only get can be called on a const table.
template Response::Entry *Response::get(const int &) const;
template QXLists::QXList<QXNetwork::NLMsgHdr> &Response::operator[](const int &);
// A const and a non-const table choose different overloads of begin and end, so both pairs are
// listed.
template Response::Iterator Response::begin();
template Response::Iterator Response::end();
template Response::Iterator Response::begin() const;
template Response::Iterator Response::end() const;

using ResponseIterator = QXHashTableEntry_Iterator<int, QXLists::QXList<QXNetwork::NLMsgHdr>>;
template bool ResponseIterator::operator==(const ResponseIterator &) const;
template bool ResponseIterator::operator!=(const ResponseIterator &) const;
// The int parameter makes this the postfix form, it++, yet it returns a reference and not the
// usual copy of the old position.
template ResponseIterator &ResponseIterator::operator++(int);
template const int &ResponseIterator::GetKey() const;
// A const iterator still hands out a modifiable list.
template QXLists::QXList<QXNetwork::NLMsgHdr> &ResponseIterator::GetValue() const;

} // namespace QXHashTables
