/*
 * Base broker that hands the two record functions from one object to another and answers each
 * record operation with 0 or null, touching no file.
 */
#include "runtime/QXObjectBrokers/system_object_name_broker.h"

namespace QXObjectBrokers {

QXSystemObjectNameBroker::QXSystemObjectNameBroker(QXRecordFunction valid, QXRecordFunction destroy,
                                                   std::string const &list)
    : namevalidq(valid), destroyname(destroy), listname(list)
{
}

// The threadable base is built afresh, not copied, so thread state stays with the other object.
QXSystemObjectNameBroker::QXSystemObjectNameBroker(QXSystemObjectNameBroker const &other)
    : QXThreads::QXThreadableObject(), namevalidq(other.namevalidq), destroyname(other.destroyname)
{
}

// The target keeps its own list name, whereas a copy-constructed broker starts with an empty one.
QXSystemObjectNameBroker &QXSystemObjectNameBroker::operator=(QXSystemObjectNameBroker const &other)
{
    namevalidq = other.namevalidq;
    destroyname = other.destroyname;
    return *this;
}

int QXSystemObjectNameBroker::RecordName(std::string &) { return 0; }
int QXSystemObjectNameBroker::RecordName(char const *) { return 0; }
int QXSystemObjectNameBroker::DeleteRecord(std::string &) { return 0; }
int QXSystemObjectNameBroker::DeleteRecord(char const *) { return 0; }
int QXSystemObjectNameBroker::DeleteRecords() { return 0; }
// Null means no list at all, so a caller tests the answer before walking it.
QXLists::QXList<std::string> *QXSystemObjectNameBroker::GetNames() { return nullptr; }

} // namespace QXObjectBrokers
