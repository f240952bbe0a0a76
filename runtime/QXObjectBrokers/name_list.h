// The list file of the name brokers and the two locks around it.
//
// Lock order: QXListProcessLock (a mutex of the process, shared by every
// broker in it) first, then the fcntl lock on "sysname" through the core's
// `listlock`. The fcntl lock belongs to the process and any close of a
// "sysname" descriptor in the process drops it, so descriptors of
// "sysname" are opened and closed under the process lock only.
#ifndef VELOTRIX_RUNTIME_QXOBJECTBROKERS_NAME_LIST_H
#define VELOTRIX_RUNTIME_QXOBJECTBROKERS_NAME_LIST_H

#include <string>
#include <vector>

namespace QXObjectBrokers {

// Holds the process lock for its extent; may block. A fork waits until no
// thread holds it, so that a child never inherits it held.
class QXListProcessLock {
public:
    QXListProcessLock();
    ~QXListProcessLock();
    QXListProcessLock(QXListProcessLock const &) = delete;
    QXListProcessLock &operator=(QXListProcessLock const &) = delete;
};

// An open list file, closed with the object. Opened in "/tmp/VeloTrix"
// without following a symlink and only when it is a regular file; one that
// the open creates gets mode 0666 whatever the umask.
class QXListFile {
public:
    // flags as for open (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND | O_CREAT).
    QXListFile(std::string const &listname, int flags);
    ~QXListFile();
    QXListFile(QXListFile const &) = delete;
    QXListFile &operator=(QXListFile const &) = delete;

    bool OpenQ() const { return fd >= 0; }
    // The white-space-separated records of the whole file, in file order.
    std::vector<std::string> Read();
    // Appends the record and a newline with one write.
    bool Append(std::string const &record);
    // Writes the records in place of the file's text, each followed by a
    // newline, last first.
    bool Rewrite(std::vector<std::string> const &records);

    int fd = -1;
};

} // namespace QXObjectBrokers

#endif
