// The list of condition pointers that QXMultipleConditionWait takes, with
// the members its callers use.
#include "runtime/QXLists/list_members.h"
#include "runtime/QXThreads/condition.h"

namespace QXLists {

using Conditions = QXList<QXThreads::QXCondition *>;
// These explicit instantiations emit the code of the named members in this object file. Code that
// sees only a member's declaration links against them, so using a further member that way needs
// its own line here.
template Conditions::QXList();
template Conditions::QXList(const Conditions &);
template Conditions::~QXList();
template void Conditions::clear();
template int64_t Conditions::size() const;
template bool Conditions::empty() const;
template void Conditions::push_front(QXThreads::QXCondition *const &);
template void Conditions::push_back(QXThreads::QXCondition *const &);
template void Conditions::remove(QXThreads::QXCondition *const &);
template QXThreads::QXCondition *&Conditions::front();
template Conditions::Iterator Conditions::begin();
template Conditions::Iterator Conditions::end();
// The const overloads return the same Iterator type, whose operator* yields a non-const reference,
// so a const list does not protect its slots from writing.
template Conditions::Iterator Conditions::begin() const;
template Conditions::Iterator Conditions::end() const;

template bool QXListNode_Iterator<QXThreads::QXCondition *>::operator==(const QXListNode_Iterator &) const;
template bool QXListNode_Iterator<QXThreads::QXCondition *>::operator!=(const QXListNode_Iterator &) const;
// This is the postfix form, yet it returns a reference rather than a copy.
template QXListNode_Iterator<QXThreads::QXCondition *> &QXListNode_Iterator<QXThreads::QXCondition *>::operator++(int);
template QXThreads::QXCondition *&QXListNode_Iterator<QXThreads::QXCondition *>::operator*() const;

} // namespace QXLists
