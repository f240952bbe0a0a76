/*
 * Gives tests locked access to the shared name list and control over helper processes. Reading,
 * appending and filtering the list are callbacks of one wrapper, which makes sure of the
 * directory, takes a write lock on a separate lock file and passes on the list's path. A helper is
 * forked and executed with two pipes, is waited for until it greets, and is ended by closing its
 * input.
 */
#include "shared_list.h"

#include "base/shared_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace runtimetest {

namespace {

constexpr char kDirectory[] = "/tmp/VeloTrix";

// Runs body with the list's lock held, as the brokers do.
template <class Body>
void with_list_locked(Body body)
{
    int dir = qxshared_dir_open(1);
    ASSERT_GE(dir, 0) << std::strerror(errno);
    close(dir);
    int fd = open("/tmp/VeloTrix/sysname", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The zeroed start and length make the lock cover the whole file, whatever its size.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // A caught signal interrupts the wait, which is then taken up again. Another error leaves the
    // function before body runs.
    while (fcntl(fd, F_SETLKW, &lock) != 0)
        ASSERT_EQ(errno, EINTR);
    // Streams opened in body are closed, and so flushed, when it returns, which is before the lock
    // goes.
    body("/tmp/VeloTrix/.snolist");
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    close(fd);
}

std::vector<std::string> read_records(std::string const &path)
{
    std::ifstream in(path);
    std::vector<std::string> records;
    std::string record;
    // Records are split at white space; a list that does not exist yet reads as empty.
    while (in >> record)
        records.push_back(record);
    return records;
}

} // namespace

std::string own_name(std::string const &suffix) { return std::to_string(getpid()) + suffix; }

std::string shared_path(std::string const &name) { return std::string(kDirectory) + "/" + name; }

std::vector<std::string> records_with(std::string const &text)
{
    // ASSERT needs a function returning void, so results leave the wrapper through a captured
    // vector.
    std::vector<std::string> found;
    with_list_locked([&](std::string const &path) {
        for (std::string const &record : read_records(path))
            if (record.find(text) != std::string::npos)
                found.push_back(record);
    });
    return found;
}

void plant_records(std::vector<std::string> const &records)
{
    with_list_locked([&](std::string const &path) {
        std::ofstream out(path, std::ios::app);
        for (std::string const &record : records)
            out << record << "\n";
    });
}

// Rewrites the file in place, as the brokers do.
void drop_records_with(std::string const &text)
{
    with_list_locked([&](std::string const &path) {
        std::vector<std::string> kept;
        for (std::string const &record : read_records(path))
            if (record.find(text) == std::string::npos)
                kept.push_back(record);
        // Opening truncates the file, so the records to keep must have been read by now.
        std::ofstream out(path, std::ios::in | std::ios::out | std::ios::trunc);
        for (std::string const &record : kept)
            out << record << "\n";
    });
}

int dead_pid()
{
    // The child leaves by _exit, which skips the exit handlers and stream buffers it inherited.
    // Until waitpid reaps it, its number would still be taken.
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int>(child);
}

bool exists(std::string const &path)
{
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link exists too.
    return lstat(path.c_str(), &status) == 0;
}

void make_file(std::string const &path, std::string const &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::string file_text(std::string const &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Helper start_helper(std::vector<std::string> const &arguments)
{
    Helper helper;
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0)
        return helper;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        // If the child kept its copy of input[1], its standard input would never reach the end of
        // file that tells it to finish.
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        std::vector<char *> argv;
        std::string program = SYNC_HELPER_PATH;
        argv.push_back(program.data());
        // execv wants writable strings; the copies own them and are not resized once their
        // addresses are taken.
        std::vector<std::string> copies = arguments;
        for (std::string &each : copies)
            argv.push_back(each.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(input[0]);
    // Without this, the read below would not see the end of output when the helper dies.
    close(output[1]);
    helper.pid = child;
    helper.to_helper = input[1];
    helper.from_helper = output[0];
    // "ready\n", or the end of its output when it fails first.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got != "ready\n" && std::chrono::steady_clock::now() < deadline) {
        char byte;
        // Reads single bytes so that output after the greeting stays in the pipe for the caller.
        ssize_t n = read(helper.from_helper, &byte, 1);
        if (n <= 0)
            break;
        got += byte;
    }
    if (got != "ready\n") {
        end_helper(helper, 1000);
        helper.pid = -1;
    }
    return helper;
}

int end_helper(Helper &helper, int timeout_ms)
{
    if (helper.to_helper >= 0)
        close(helper.to_helper);
    // Marks the descriptor as closed, so that a second call does not close a number that has been
    // given out again.
    helper.to_helper = -1;
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (waitpid(helper.pid, &status, WNOHANG) == helper.pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // After the kill a blocking wait reaps the process; its status is replaced so that the
            // kill is not taken for an exit of its own.
            kill(helper.pid, SIGKILL);
            waitpid(helper.pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (helper.from_helper >= 0)
        close(helper.from_helper);
    helper.from_helper = -1;
    return status;
}

} // namespace runtimetest
