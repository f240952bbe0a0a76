// What the synchronisation tests need around the shared directory: names
// that carry the test's process id, the name broker's list ".snolist" read
// and changed under its lock file "sysname" (other processes share it, so a
// test looks only at its own records), and helper processes.
//
// The list functions take the fcntl lock themselves. That lock belongs to
// the process and goes with any close of "sysname" in it, so they are for
// a process that runs no broker: the test runner itself, whose tests make
// their objects in forked children.
#ifndef VELOTRIX_TESTS_RUNTIME_SHARED_LIST_H
#define VELOTRIX_TESTS_RUNTIME_SHARED_LIST_H

#include <string>
#include <vector>

namespace runtimetest {

// "<pid>" + suffix, the pid being the caller's.
std::string own_name(std::string const &suffix);
// "/tmp/VeloTrix/" + name.
std::string shared_path(std::string const &name);

// The records of the list that contain text.
std::vector<std::string> records_with(std::string const &text);
// Appends the records.
void plant_records(std::vector<std::string> const &records);
// Drops every record that contains text.
void drop_records_with(std::string const &text);

// A process id that no process has now: a child that has exited and been
// reaped.
int dead_pid();

bool exists(std::string const &path);
// A regular file made with the text, mode 0644.
void make_file(std::string const &path, std::string const &text);
std::string file_text(std::string const &path);

// A running sync_helper with a pipe to its standard input and one from its
// standard output.
struct Helper {
    int pid = -1;
    int to_helper = -1;   // closing it ends the helper's wait
    int from_helper = -1;
};
// Starts it with the arguments and waits (up to 10 s) for its "ready";
// pid -1 when it did not get ready.
Helper start_helper(std::vector<std::string> const &arguments);
// Closes its input and waits for its exit; the wait status, or -1 when it
// did not end within timeout_ms (it is then killed).
int end_helper(Helper &helper, int timeout_ms = 10000);

} // namespace runtimetest

#endif
