// Launching a program from a device. See launch.h.
#include "devices/launch.h"

#include "base/files.h"
#include "base/times.h"
#include "link/env/argv_strings.h"
#include "link/velotrix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks that a command names a program that can run, turns it into an argument vector, then forks
// and execs it with its descriptors moved into place. start_child saves the caller's signal mask
// in the plan before forking; the child takes that mask back just before execv. After a successful
// start the parent thread keeps SIGCHLD blocked until restore_mask is called with the same plan.
// watch_child polls for one child's exit, and collect_children drains the child table.
constexpr int kCollectRounds = 256;
const char kShellPath[] = "/bin/sh";
const char kExecPrefix[] = "exec ";

using velotrix::devices::child_plan;
using velotrix::devices::fd_move;

// Moves descriptors to their targets (targets distinct). A descriptor that
// already has its number only loses close-on-exec. While some pending
// target is free, a descriptor goes there; when every pending target is held
// by another pending descriptor, the first pending one steps aside to the
// lowest free number. Async-signal-safe.
bool move_descriptors(fd_move *moves, int count)
{
    for (int i = 0; i < count; ++i)
        if (moves[i].from == moves[i].to && fcntl(moves[i].to, F_SETFD, 0) < 0)
            return false;
    // Swapping 3 and 4 takes three moves: 3 steps aside to, say, 5, then 4 goes to 3 and 5 goes to
    // 4. The next pass finds nothing pending and returns true, well within the bound of 12 passes.
    for (int step = 0; step < 4 * count + 4; ++step) {
        int free_move = -1, first_pending = -1;
        for (int i = 0; i < count && free_move < 0; ++i) {
            if (moves[i].from == moves[i].to)
                continue;
            if (first_pending < 0)
                first_pending = i;
            bool held = false;
            for (int j = 0; j < count; ++j)
                held = held || (j != i && moves[j].from != moves[j].to && moves[j].from == moves[i].to);
            if (!held)
                free_move = i;
        }
        if (first_pending < 0)
            return true;
        if (free_move >= 0) {
            fd_move &m = moves[free_move];
            // dup2 leaves close-on-exec off on the target, so it survives execv. The source is
            // closed next, so no two moves may share one.
            if (dup2(m.from, m.to) < 0)
                return false;
            close(m.from);
            m.from = m.to;
            continue;
        }
        fd_move &m = moves[first_pending];
        // Every pending target is open at this point, so the lowest free number cannot be one of
        // them.
        int aside = fcntl(m.from, F_DUPFD_CLOEXEC, 0);
        if (aside < 0)
            return false;
        close(m.from);
        m.from = aside;
    }
    return false;
}

// Runs with all signals blocked. Failures leave through _exit, which skips the exit handlers and
// stdio buffers copied from the parent; the parent sees only exit status 1.
[[noreturn]] void run_child(child_plan &plan)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // An ignored signal stays ignored across exec, so the new program starts with SIGINT ignored.
    if (plan.own_group) {
        action.sa_handler = SIG_IGN;
        sigaction(SIGINT, &action, nullptr);
    }
    // The parent's handlers must not run here before exec puts the defaults
    // back anyway.
    action.sa_handler = SIG_DFL;
    for (int n = 1; n < NSIG; ++n) {
        struct sigaction now;
        if (n == SIGKILL || n == SIGSTOP || (plan.own_group && n == SIGINT) || sigaction(n, nullptr, &now) != 0)
            continue;
        if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)
            sigaction(n, &action, nullptr);
    }
    if (plan.own_group)
        setpgid(0, 0);
    // Closed before the moves, because a parent end may hold a number that is also a move's
    // target; closing later would shut the descriptor just placed there.
    for (int fd : plan.parent_ends)
        if (fd >= 0)
            close(fd);
    if (!move_descriptors(plan.moves, plan.move_count))
        _exit(1);
    // Must follow the handler reset, since signals that became pending in the child are delivered
    // here.
    sigprocmask(SIG_SETMASK, &plan.run_mask, nullptr);
    execv(plan.path, plan.argv);
    _exit(1);
}

} // namespace

namespace velotrix::devices {

// Tries the whole command as one file name first, so a path containing spaces can match, and only
// then the program name taken from it. A negative answer from a file check is reported as
// QXERR_NO_MEMORY.
int64_t find_program(qxallocate_fn allocate, qxrelease_fn release, const char *command)
{
    char *program = qxfile_clear_quotes(command, static_cast<int64_t>(std::strlen(command)), allocate, release);
    if (!program)
        return QXERR_NO_MEMORY;
    int exists = qxfile_exists_q(program, allocate, release);
    if (exists == 0) {
        release(program);
        program = qxfile_get_exe_name_from_command(command, allocate, release);
        if (!program)
            return QXERR_NO_MEMORY;
        exists = qxfile_exists_q(program, allocate, release);
    }
    int64_t result = QXERR_OK;
    if (exists < 0) {
        result = QXERR_NO_MEMORY;
    } else if (exists == 0) {
        result = QXERR_NO_EXECUTABLE;
    } else {
        int executable = qxfile_executable_q(program, allocate, release);
        result = executable < 0 ? QXERR_NO_MEMORY : executable == 0 ? QXERR_NOT_EXECUTABLE : QXERR_OK;
    }
    release(program);
    return result;
}

// Nulling the pointers makes a second call harmless and puts path() and argv() back on the shell.
void launch_command::clear()
{
    if (text_)
        release_(text_);
    if (words_)
        release_(words_);
    text_ = nullptr;
    words_ = nullptr;
    shell_argv_[2] = nullptr;
}

// words_ selects the mode: null means the shell runs text_, otherwise words_ is the vector itself.
// On QXERR_NAME_MALFORMED words_ holds only its NULL, so path() is null and must not be launched.
int64_t launch_command::build(const char *command, bool without_shell)
{
    clear();
    if (!without_shell) {
        text_ = cmdfix(allocate_, command);
        shell_argv_[2] = text_;
        return text_ ? QXERR_OK : QXERR_NO_MEMORY;
    }
    int64_t count = 0;
    text_ = noshellcmdfix(allocate_, release_, command, &words_, &count);
    if (!text_)
        return QXERR_NO_MEMORY;
    return count > 0 ? QXERR_OK : QXERR_NAME_MALFORMED;
}

const char *launch_command::path() const { return words_ ? words_[0] : kShellPath; }

char *const *launch_command::argv() const
{
    return words_ ? words_ : const_cast<char *const *>(shell_argv_);
}

pid_t start_child(child_plan &plan)
{
    // Nothing is delivered to this thread across the fork.
    sigset_t all, watching;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &plan.run_mask) != 0)
        return -1;
    watching = plan.run_mask;
    sigaddset(&watching, SIGCHLD);
    const pid_t child = fork();
    if (child == 0)
        run_child(plan);
    // SIGCHLD was blocked throughout the fork and stays so, leaving no gap in which it could reach
    // this thread.
    pthread_sigmask(SIG_SETMASK, &watching, nullptr);
    if (child < 0)
        restore_mask(plan);
    return child;
}

bool restore_mask(const child_plan &plan) { return pthread_sigmask(SIG_SETMASK, &plan.run_mask, nullptr) == 0; }

// Returns 1 once the child is reaped, 0 if it still runs, -1 on a waitpid error. Three rounds mean
// three polls with two sleeps between them; an interrupted call uses up no round.
int watch_child(pid_t child, int rounds, uint64_t sleep_us, int *status)
{
    for (int round = 0; round < rounds;) {
        pid_t r = waitpid(child, status, WNOHANG);
        if (r == child)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (r == 0) {
            if (++round < rounds)
                QXMicroSleep(sleep_us);
        }
    }
    return 0;
}

void collect_children(qxchild_table *children)
{
    // The bound keeps a steady stream of exiting children from holding the caller here.
    for (int i = 0; i < kCollectRounds && qxchild_wait_for_pid(children) == 2; ++i) {
    }
}

} // namespace velotrix::devices

extern "C" {

// With exec, the shell is replaced by a simple command, which keeps the pid fork returned. "ls -l"
// needs 5 + 5 + 1 = 11 bytes.
char *cmdfix(qxallocate_fn allocate, const char *command)
{
    if (!allocate || !command)
        return nullptr;
    size_t prefix = sizeof kExecPrefix - 1, length = std::strlen(command);
    auto *text = static_cast<char *>(allocate(prefix + length + 1));
    if (!text)
        return nullptr;
    std::memcpy(text, kExecPrefix, prefix);
    std::memcpy(text + prefix, command, length + 1);
    return text;
}

// On success the caller owns two blocks, the returned text and the vector in *argv, and releases
// each. On failure both outputs are left untouched.
char *noshellcmdfix(qxallocate_fn allocate, qxrelease_fn release, const char *command, char ***argv,
                    int64_t *count)
{
    if (!allocate || !release || !command || !argv || !count)
        return nullptr;
    size_t length = std::strlen(command);
    auto *words = static_cast<char *>(allocate(length + 1));
    if (!words)
        return nullptr;
    // Vectors of growing size until the words leave an entry free for the
    // terminating NULL.
    for (int64_t capacity = 2; capacity > 0 && static_cast<uint64_t>(capacity) <= length + 2; capacity *= 2) {
        auto **vector = static_cast<char **>(allocate(static_cast<uint64_t>(capacity) * sizeof(char *)));
        if (!vector)
            break;
        int64_t stored = qxas__string_to_argv(command, words, vector, capacity);
        if (stored < capacity) {
            vector[stored] = nullptr;
            *argv = vector;
            *count = stored;
            return words;
        }
        release(vector);
    }
    release(words);
    return nullptr;
}

} // extern "C"
