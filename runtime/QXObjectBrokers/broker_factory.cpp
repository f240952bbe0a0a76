/*
 * Makes name brokers in two forms: on the heap, one that works on a list file, and by value, a
 * plain base broker that only carries the two record functions. The char const * overloads go
 * through the std::string ones.
 */
#include "runtime/QXObjectBrokers/broker_factory.h"

#include "runtime/QXObjectBrokers/unix_system_object_name_broker.h"

namespace QXObjectBrokers {

QXSystemObjectNameBroker *QXSystemObjectNameBrokerFactory::CreateBroker(QXRecordFunction valid,
                                                                        QXRecordFunction destroy,
                                                                        std::string const &listname)
{
    // The constructor only stores its arguments; the lock file is opened by the first record
    // operation.
    return new QXUnixSystemObjectNameBroker(valid, destroy, listname);
}

QXSystemObjectNameBroker *QXSystemObjectNameBrokerFactory::CreateBroker(QXRecordFunction valid,
                                                                        QXRecordFunction destroy,
                                                                        char const *listname)
{
    // A null name counts as the empty one, since a std::string must not be built from a null
    // pointer.
    return CreateBroker(valid, destroy, std::string(listname ? listname : ""));
}

// Returned as the base class itself, so the overrides of the Unix broker cannot come along.
QXSystemObjectNameBroker QXSystemObjectNameBrokerFactory::CreateBrokerVar(QXRecordFunction valid,
                                                                          QXRecordFunction destroy,
                                                                          std::string const &)
{
    // What a copy keeps: the two functions, no list name.
    return QXSystemObjectNameBroker(valid, destroy, std::string());
}

QXSystemObjectNameBroker QXSystemObjectNameBrokerFactory::CreateBrokerVar(QXRecordFunction valid,
                                                                          QXRecordFunction destroy,
                                                                          char const *listname)
{
    return CreateBrokerVar(valid, destroy, std::string(listname ? listname : ""));
}

} // namespace QXObjectBrokers
