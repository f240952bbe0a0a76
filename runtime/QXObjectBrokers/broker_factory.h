// Makes name brokers.
#ifndef VELOTRIX_RUNTIME_QXOBJECTBROKERS_BROKER_FACTORY_H
#define VELOTRIX_RUNTIME_QXOBJECTBROKERS_BROKER_FACTORY_H

#include "runtime/QXObjectBrokers/system_object_name_broker.h"

namespace QXObjectBrokers {

class QXSystemObjectNameBrokerFactory : public QXMemoryAllocator::QXObject {
public:
    ~QXSystemObjectNameBrokerFactory() noexcept(false) override {}

    // A new QXUnixSystemObjectNameBroker over the list file listname in
    // "/tmp/VeloTrix", owned by the caller; null when it cannot be
    // allocated.
    QXSystemObjectNameBroker *CreateBroker(QXRecordFunction valid, QXRecordFunction destroy,
                                           std::string const &listname);
    QXSystemObjectNameBroker *CreateBroker(QXRecordFunction valid, QXRecordFunction destroy, char const *listname);
    // A broker that carries only the two functions: its record operations
    // do nothing.
    QXSystemObjectNameBroker CreateBrokerVar(QXRecordFunction valid, QXRecordFunction destroy,
                                             std::string const &listname);
    QXSystemObjectNameBroker CreateBrokerVar(QXRecordFunction valid, QXRecordFunction destroy,
                                             char const *listname);
};

} // namespace QXObjectBrokers

#endif
