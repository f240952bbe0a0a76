// The list of std::string (names of interfaces, addresses, domain names and
// named objects), with the members its users call.
#include "runtime/QXLists/list_members.h"

#include <string>

namespace QXLists {

using Texts = QXList<std::string>;
template Texts::QXList();
template Texts::QXList(const Texts &);
template Texts::~QXList();
template void Texts::clear();
template int64_t Texts::size() const;
template bool Texts::empty() const;
template void Texts::push_front(const std::string &);
template void Texts::push_back(const std::string &);
template Texts::Iterator Texts::insert(Iterator, const std::string &);
template void Texts::insert(Iterator, Iterator, Iterator);
template Texts::Iterator Texts::begin();
template Texts::Iterator Texts::end();
template Texts::Iterator Texts::begin() const;
template Texts::Iterator Texts::end() const;
template Texts &Texts::operator=(const Texts &);
template void Texts::sort();
template void Texts::merge(const Texts &);

// sort above already uses both functions; naming them guarantees that code for them is emitted for
// files that see only the declarations in list.h.
template void exch<std::string>(std::string &, std::string &);
template void quicksort<std::string>(std::string *, int64_t, int64_t);

// Range loops and the range insert depend on these comparisons to recognise the end, including for
// an empty list.
template bool QXListNode_Iterator<std::string>::operator==(const QXListNode_Iterator &) const;
template bool QXListNode_Iterator<std::string>::operator!=(const QXListNode_Iterator &) const;
template QXListNode_Iterator<std::string> &QXListNode_Iterator<std::string>::operator++(int);
template std::string &QXListNode_Iterator<std::string>::operator*() const;

} // namespace QXLists
