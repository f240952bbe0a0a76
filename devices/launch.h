/* Launching a program from a device: finding it, preparing its command
 * before fork, starting it and watching its first moments, and collecting
 * ended children. The pipe and shared-memory devices launch this way.
 *
 * Everything the child needs (the command, the argument vector, the
 * descriptor moves, the signal mask it runs with) is made before fork: the
 * child of a threaded process may call only async-signal-safe functions, so
 * between fork and exec it uses sigaction, sigprocmask, setpgid, close,
 * dup2, fcntl, execv and _exit and nothing else. */
#ifndef VELOTRIX_DEVICES_LAUNCH_H
#define VELOTRIX_DEVICES_LAUNCH_H

#include "base/alloc.h"
#include "base/child_table.h"

#include <stdint.h>

#ifdef __cplusplus
#include <csignal>
#include <sys/types.h>

extern "C" {
#endif

/* A new text "exec " followed by the command, or NULL. */
char *cmdfix(qxallocate_fn allocate, const char *command);
/* Splits the command into words for running it without a shell: answers the
 * word buffer and stores a NULL-terminated vector and the word count (both
 * allocated through allocate, given back through release); NULL when memory
 * runs out. */
char *noshellcmdfix(qxallocate_fn allocate, qxrelease_fn release, const char *command, char ***argv,
                    int64_t *count);

#ifdef __cplusplus
}

namespace velotrix::devices {

// 0 when the program of the command exists and may be executed: the command
// with one pair of surrounding quotes removed, else its first word (found
// through PATH). Else QXERR_NO_EXECUTABLE, QXERR_NOT_EXECUTABLE or
// QXERR_NO_MEMORY.
int64_t find_program(qxallocate_fn allocate, qxrelease_fn release, const char *command);

// What to execute: "/bin/sh" with "sh", "-c" and "exec " + command, or the
// command's own words with the first as the path.
class launch_command {
public:
    launch_command(qxallocate_fn allocate, qxrelease_fn release) : allocate_(allocate), release_(release) {}
    ~launch_command() { clear(); }
    launch_command(const launch_command &) = delete;
    launch_command &operator=(const launch_command &) = delete;

    // 0, QXERR_NO_MEMORY, or QXERR_NAME_MALFORMED for a command without words.
    int64_t build(const char *command, bool without_shell);
    void clear();
    const char *path() const;
    char *const *argv() const;

private:
    qxallocate_fn allocate_;
    qxrelease_fn release_;
    char *text_ = nullptr;   // shell: the command text; else the word buffer
    char **words_ = nullptr; // without a shell: the argument vector
    const char *shell_argv_[4] = {"sh", "-c", nullptr, nullptr};
};

// One descriptor of the child that must end up as another number.
struct fd_move {
    int from;
    int to;
};

// What the child does between fork and exec, prepared by the parent.
struct child_plan {
    fd_move moves[4];
    int move_count = 0;
    int parent_ends[4] = {-1, -1, -1, -1}; // closed in the child
    bool own_group = false;                // ignore SIGINT and lead a new process group
    const char *path = nullptr;
    char *const *argv = nullptr;
    sigset_t run_mask; // the caller's mask, which the program starts with; set by start_child
};

// Forks the child of the plan. In the parent, the thread's mask is then the
// caller's with SIGCHLD added, so that a handler here does not collect the
// child's end while its first moments are watched; restore_mask puts the
// caller's mask back (true when it did). The child's pid, or -1 (the mask
// already restored) when the mask could not be set or fork failed.
pid_t start_child(child_plan &plan);
bool restore_mask(const child_plan &plan);

// Polls the child without waiting up to rounds times, sleep_us apart: 0
// still running, 1 it ended (*status its wait status), -1 waitpid failed.
int watch_child(pid_t child, int rounds, uint64_t sleep_us, int *status);

// Collects whatever children of the table have ended.
void collect_children(qxchild_table *children);

} // namespace velotrix::devices
#endif

#endif
