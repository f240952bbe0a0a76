// Operating-system names of named objects, and the two tests the name
// broker applies to a name record ("<pid>-<kind>-<name>", kinds "sm"
// semaphore mutex, "sc" semaphore condition, "fm" lock-file mutex, "fc"
// FIFO condition).
#ifndef VELOTRIX_RUNTIME_QXTHREADS_SYNC_NAMES_H
#define VELOTRIX_RUNTIME_QXTHREADS_SYNC_NAMES_H

#include <string>

namespace QXThreads {

// "/" + name: semaphores and FIFOs.
std::string makeIPCName(std::string const &name);
std::string makeSemaphoreIPCName(std::string const &name);
std::string makeFIFOIPCName(std::string const &name);
// "/tmp/VeloTrix/" + name: lock files.
std::string makeFileLockingIPCName(std::string const &name);

// Whether the process that made the record is alive. False for a record
// without "-" and for one whose text before the first "-" is not a decimal
// process id above 0; QXOSAPIException "Strotl error." when strtol reports
// EINVAL.
bool NameValidQ(std::string &record);

// Removes the record's object, only when it is the effective user's own
// object of the recorded kind and the record's process id text is a valid
// one: "fm" a regular file in "/tmp/VeloTrix" named by one path component;
// "fc" a FIFO at "/" + name, a path without ".." components; "sm" and "sc"
// the semaphore "/" + name of one path component. Never a directory. True
// when the object was removed, and for a kind that names nothing.
bool DestroyName(std::string &record);

// Whether a name is made of digits alone: in "/tmp/VeloTrix" such a name
// is a per-process record file of the base services.
bool DigitsOnlyQ(std::string const &name);

} // namespace QXThreads

#endif
