// The name broker: a list of name records (one line "<pid>-<kind>-<name>"
// per named object) shared by every process of the machine, kept in
// "/tmp/VeloTrix" and guarded there by the lock file "sysname". The
// helpers of named objects record each object they create and delete the
// record when they remove it; a watcher thread removes the objects whose
// creator has died.
//
// This class holds the two tests a broker applies to a record and does
// nothing with records itself: its record operations answer 0 (GetNames
// null). QXUnixSystemObjectNameBroker keeps the list.
#ifndef VELOTRIX_RUNTIME_QXOBJECTBROKERS_SYSTEM_OBJECT_NAME_BROKER_H
#define VELOTRIX_RUNTIME_QXOBJECTBROKERS_SYSTEM_OBJECT_NAME_BROKER_H

#include "runtime/QXLists/list.h"
#include "runtime/QXThreads/threadable_object.h"

#include <string>

namespace QXObjectBrokers {

// A test on one record: the owner is alive, or the object was destroyed.
using QXRecordFunction = bool (*)(std::string &record);

class QXSystemObjectNameBroker : public QXThreads::QXThreadableObject {
public:
    QXSystemObjectNameBroker(QXRecordFunction valid, QXRecordFunction destroy, std::string const &list);
    // Takes the two functions; `listname` stays empty.
    QXSystemObjectNameBroker(QXSystemObjectNameBroker const &other);
    ~QXSystemObjectNameBroker() noexcept(false) override {}

    // Copies the two functions only.
    virtual QXSystemObjectNameBroker &operator=(QXSystemObjectNameBroker const &other);
    // 1 when the record was appended to the list.
    virtual int RecordName(std::string &record);
    virtual int RecordName(char const *record);
    // 1 when one record equal to the argument is gone from the list.
    virtual int DeleteRecord(std::string &record);
    virtual int DeleteRecord(char const *record);
    // 1 when the objects of dead owners were destroyed and the list emptied.
    virtual int DeleteRecords();
    // A new list of the records, the last read first; the caller owns it.
    virtual QXLists::QXList<std::string> *GetNames();

    QXRecordFunction namevalidq;  // whether a record's owner is alive
    QXRecordFunction destroyname; // removes a record's object
    std::string listname;         // the list file's name in "/tmp/VeloTrix"
};

} // namespace QXObjectBrokers

#endif
