// An environment with devices off, as most link tests begin one: the
// parameters in the caller's record, the environment begun from them.
#ifndef VELOTRIX_TESTS_SUPPORT_DEVICES_OFF_H
#define VELOTRIX_TESTS_SUPPORT_DEVICES_OFF_H

#include "link/env/environment.h"
#include "link/env/parameters.h"

namespace testsupport {

// Writes parameters for an environment with devices off, on the allocators
// given (the library's own when allocate is NULL), and begins it; NULL when
// either step fails.
inline environment_record *begin_devices_off(QXParameters &parameters, qxallocate_fn allocate = nullptr,
                                             qxrelease_fn release = nullptr)
{
    if (QXNewParameters(&parameters, 21, 16) != 21u)
        return nullptr;
    QXSetDeviceParameter(&parameters, "");
    if (allocate)
        QXSetAllocParameter(&parameters, allocate, release);
    return QXBegin(&parameters);
}

// The same owned by a record: the environment ends with it.
struct DevicesOff {
    QXParameters parameters;
    environment_record *env = nullptr;
    explicit DevicesOff(qxallocate_fn allocate = nullptr, qxrelease_fn release = nullptr)
        : env(begin_devices_off(parameters, allocate, release))
    {
    }
    ~DevicesOff()
    {
        if (env)
            QXEnd(env);
    }
    DevicesOff(const DevicesOff &) = delete;
    DevicesOff &operator=(const DevicesOff &) = delete;
};

} // namespace testsupport

#endif
