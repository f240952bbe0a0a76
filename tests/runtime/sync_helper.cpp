// The program the name broker tests launch. The first argument picks what
// it does:
//   watch          starts the process's name broker and its watcher (the
//                  first pass runs at once), writes "ready\n" to standard
//                  output, waits until standard input ends, then returns
//                  from main, so that exit stops the watcher
//   lockfile name  creates the lock-file handle name, writes "ready\n",
//                  waits until standard input ends, then deletes it
// Exit status 0 on success, 2 for a bad command line, 3 when the broker or
// the handle could not be made.
#include "runtime/QXObjectBrokers/system_object_name_broker.h"
#include "runtime/QXThreads/pthread_mutex.h"
#include "runtime/QXThreads/threads_factory.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

void ready()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

void wait_for_end_of_input()
{
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
}

int watch()
{
    // Any helper makes the process broker; a record operation starts it.
    QXThreads::QXPthreadMutexHandle first("unused");
    QXObjectBrokers::QXSystemObjectNameBroker *broker = QXThreads::QXUnixSyncObject::SONBHelper.broker;
    if (!broker)
        return 3;
    delete broker->GetNames();
    ready();
    wait_for_end_of_input();
    return 0;
}

int lockfile(char const *name)
{
    QXThreads::QXThreadsFactory factory;
    std::unique_ptr<QXThreads::QXMutexHandle> handle(factory.CreateHandle(name, QXThreads::QXFILELOCKINGMUTEX));
    if (!handle || !handle->OkQ())
        return 3;
    ready();
    wait_for_end_of_input();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc == 2 && std::strcmp(argv[1], "watch") == 0)
            return watch();
        if (argc == 3 && std::strcmp(argv[1], "lockfile") == 0)
            return lockfile(argv[2]);
    } catch (...) {
        return 3;
    }
    return 2;
}
