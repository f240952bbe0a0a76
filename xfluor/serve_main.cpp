// The program's process-wide state and its entry points: start the
// environment, open the link, install, serve, close, end.
#include "serve.h"

#include <cstdlib>
#include <cstring>

namespace {

int exit_status() { return QXDone.load() ? 0 : 1; }

} // namespace

extern "C" {

environment_record *stdenv = nullptr;
link_record *stdlink = nullptr;
yield_function stdyielder = nullptr;
message_handler stdhandler = nullptr;

static_assert(std::atomic<int>::is_always_lock_free, "the message flags are written in signal context");
std::atomic<int> QXAbort{0};
std::atomic<int> QXDone{0};

char *far_argv[XFLUOR_FAR_ARGV_SIZE] = {};

int _QXMain(char **first, char **last, const char *commandline)
{
    if (!stdenv)
        stdenv = QXInitialize(nullptr);
    if (!stdenv)
        return exit_status();
    if (!stdhandler)
        stdhandler = QXDefaultHandler;

    int64_t error = QXERR_OK;
    link_record *link = nullptr;
    if (commandline) {
        link = QXOpenString(stdenv, commandline, &error);
    } else {
        long count = first && last && last > first ? static_cast<long>(last - first) : 0;
        link = QXOpenArgcArgv(stdenv, static_cast<int>(count), first, &error);
    }

    if (!link) {
        QXAlert(stdenv, QXErrorString(stdenv, error));
    } else {
        if (stdyielder)
            QXSetYieldFunction(link, stdyielder);
        if (stdhandler)
            QXSetMessageHandler(link, stdhandler);
        if (QXInstall(link)) {
            // A ResumePacket: the peer asks this program to be its front end.
            while (QXAnswer(link) == QXPKT_RESUME && refuse_to_be_a_frontend(link)) {
            }
        }
        QXClose(link);
    }

    QXDeinitialize(stdenv);
    stdenv = nullptr;
    return exit_status();
}

int QXMain(int argc, char **argv)
{
    return _QXMain(argv, argv && argc > 0 ? argv + argc : argv, nullptr);
}

int QXMainArgv(char **first, char **last)
{
    long count = first && last && last > first ? static_cast<long>(last - first) : 0;
    // A vector longer than far_argv gets one of its own instead of running
    // past the end of far_argv. Either way a NULL follows the last argument
    // when there is room for it.
    char **vector = far_argv;
    char **allocated = nullptr;
    if (count > XFLUOR_FAR_ARGV_SIZE) {
        allocated = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
        if (!allocated)
            return exit_status();
        vector = allocated;
    }
    if (count > 0)
        std::memcpy(vector, first, static_cast<size_t>(count) * sizeof(char *));
    if (count < XFLUOR_FAR_ARGV_SIZE || allocated)
        vector[count] = nullptr;
    int status = _QXMain(vector, vector + count, nullptr);
    std::free(allocated);
    return status;
}

int QXMainString(const char *commandline)
{
    return _QXMain(nullptr, nullptr, commandline);
}

} // extern "C"
