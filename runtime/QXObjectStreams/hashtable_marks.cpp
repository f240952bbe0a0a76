// The mark table of the object stream of char, with the members the
// stream's destructor walks it with.
#include "runtime/QXHashTables/hashtable_members.h"
#include "runtime/QXObjectStreams/object_stream_mark.h"

namespace QXHashTables {

using Mark = QXObjectStreams::QXObjectStreamMark<char>;
using MarkTable = QXHashTable<unsigned long, Mark *, QXGenericHashFunction<unsigned long>>;
// Members are instantiated one by one, so a new use of the mark table from a file that sees only
// the declarations needs its own line here or it fails to link.
template MarkTable::QXHashTable();
template MarkTable::~QXHashTable();
template MarkTable::Entry *MarkTable::lookup(const unsigned long &, unsigned long) const;
template void MarkTable::insert(const unsigned long &, Mark *const &);
template MarkTable::Iterator MarkTable::begin();
template MarkTable::Iterator MarkTable::end();

template bool QXHashTableEntry_Iterator<unsigned long, Mark *>::operator==(const QXHashTableEntry_Iterator &) const;
template bool QXHashTableEntry_Iterator<unsigned long, Mark *>::operator!=(const QXHashTableEntry_Iterator &) const;
// This postfix step returns a reference, where the usual form returns a copy of the old position,
// so use it only to advance.
template QXHashTableEntry_Iterator<unsigned long, Mark *> &QXHashTableEntry_Iterator<unsigned long, Mark *>::operator++(int);
template Mark *&QXHashTableEntry_Iterator<unsigned long, Mark *>::GetValue() const;

} // namespace QXHashTables
