// The hash tables over the standard key and value types, with the members
// their users call.
#include "runtime/QXHashTables/hashtable_members.h"

#include <string>

namespace QXHashTables {

using StringHash = QXGenericHashFunction<std::string>;
using IntHash = QXGenericHashFunction<int>;

// Interface names by host text (the interface container).
using TextToText = QXHashTable<std::string, std::string, StringHash>;
// Every line of this kind is an explicit instantiation: the compiler emits this member for these
// types from its definition in hashtable_members.h. A user that sees only the declaration links
// against that code, so calling a further member elsewhere needs a new line here, or the link
// fails.
template TextToText::QXHashTable();
template TextToText::QXHashTable(const TextToText &);
template TextToText::~QXHashTable();
template void TextToText::clear();
template TextToText::Entry *TextToText::lookup(const std::string &, unsigned long) const;
template bool TextToText::has_key(const std::string &) const;
template TextToText::Entry *TextToText::get(const std::string &) const;
template void TextToText::insert(const std::string &, const std::string &);
template std::string &TextToText::operator[](const std::string &);
// The const and non-const forms of begin and end are separate members, and instantiating one does
// not provide the other. This table gets the const pair, TextToFlag the non-const pair.
template TextToText::Iterator TextToText::begin() const;
template TextToText::Iterator TextToText::end() const;

// Resolver error texts by error code.
using IntToText = QXHashTable<int, std::string, IntHash>;
// No begin, end or iterator is instantiated for this table, so its users fill it and look codes up
// but do not walk it.
template IntToText::QXHashTable();
template IntToText::~QXHashTable();
template IntToText::Entry *IntToText::lookup(const int &, unsigned long) const;
template IntToText::Entry *IntToText::get(const int &) const;
template void IntToText::insert(const int &, const std::string &);
template std::string &IntToText::operator[](const int &);

// Domain names already seen.
using TextToFlag = QXHashTable<std::string, bool, StringHash>;
template TextToFlag::QXHashTable();
template TextToFlag::~QXHashTable();
template TextToFlag::Entry *TextToFlag::lookup(const std::string &, unsigned long) const;
template bool TextToFlag::has_key(const std::string &) const;
template TextToFlag::Entry *TextToFlag::get(const std::string &) const;
// The signature has to match the template's declaration with the types put in, so the flag is
// taken as const bool & and not by value.
template void TextToFlag::insert(const std::string &, const bool &);
template bool &TextToFlag::operator[](const std::string &);
template TextToFlag::Iterator TextToFlag::begin();
template TextToFlag::Iterator TextToFlag::end();

// Their iterators.
template bool QXHashTableEntry_Iterator<std::string, std::string>::operator==(
    const QXHashTableEntry_Iterator &) const;
template bool QXHashTableEntry_Iterator<std::string, std::string>::operator!=(
    const QXHashTableEntry_Iterator &) const;
template QXHashTableEntry_Iterator<std::string, std::string> &
QXHashTableEntry_Iterator<std::string, std::string>::operator++(int);
template std::string &QXHashTableEntry_Iterator<std::string, std::string>::operator*() const;
template const std::string &QXHashTableEntry_Iterator<std::string, std::string>::GetKey() const;

// The iterator over flags gets no operator* here, so a walk reads the keys alone.
template bool QXHashTableEntry_Iterator<std::string, bool>::operator==(const QXHashTableEntry_Iterator &) const;
template bool QXHashTableEntry_Iterator<std::string, bool>::operator!=(const QXHashTableEntry_Iterator &) const;
template QXHashTableEntry_Iterator<std::string, bool> &QXHashTableEntry_Iterator<std::string, bool>::operator++(int);
template const std::string &QXHashTableEntry_Iterator<std::string, bool>::GetKey() const;

} // namespace QXHashTables
