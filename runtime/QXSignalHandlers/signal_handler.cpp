/*
 * Builds signal handler records, runs them and prints them. Constructors given a bare function go
 * through MakeAction, while those given a sigaction copy it whole. From then on the SA_SIGINFO bit
 * in sa_flags alone decides the form: CallHandler picks the call signature by it and
 * PrintSignalHandler the tag, so flags and function have to change together.
 */
#include "runtime/QXSignalHandlers/signal_handler.h"

#include <cstring>

namespace QXSignalHandlers {

namespace {

struct sigaction MakeAction(void *handler, int flags)
{
    struct sigaction action;
    // Members not assigned below would otherwise hold indeterminate stack bytes, which the record
    // would then copy along.
    std::memset(&action, 0, sizeof action);
    // Both forms share one handler word.
    action.sa_handler = reinterpret_cast<QXSignalHandler::Function>(handler);
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return action;
}

} // namespace

// Number 0 fails the registry's range check of 1 to 60, so an empty record cannot be registered or
// installed by mistake.
QXSignalHandler::QXSignalHandler()
    : number(0), sa(MakeAction(nullptr, 0)), preexists(false), external(false), valid(false)
{
}

QXSignalHandler::QXSignalHandler(int signal, const struct sigaction &action, bool preexists_mark,
                                 bool external_mark)
    : QXSignalHandler(signal, action, preexists_mark, external_mark, true)
{
}

QXSignalHandler::QXSignalHandler(int signal, const struct sigaction &action, bool preexists_mark,
                                 bool external_mark, bool valid_mark)
    : number(signal), sa(action), preexists(preexists_mark), external(external_mark), valid(valid_mark)
{
}

QXSignalHandler::QXSignalHandler(int signal, Function function, bool preexists_mark, bool external_mark)
    : number(signal), sa(MakeAction(reinterpret_cast<void *>(function), 0)), preexists(preexists_mark),
      external(external_mark), valid(true)
{
}

QXSignalHandler::QXSignalHandler(int signal, SiginfoFunction function, bool preexists_mark, bool external_mark)
    : number(signal), sa(MakeAction(reinterpret_cast<void *>(function), SA_SIGINFO)), preexists(preexists_mark),
      external(external_mark), valid(true)
{
}

QXSignalHandler::~QXSignalHandler() noexcept(false) {}

void *QXSignalHandler::GetHandlerFunction() const { return reinterpret_cast<void *>(sa.sa_handler); }

void QXSignalHandler::CallHandler(void *info, void *context) const
{
    // These constants are markers, not addresses of code, so they must not be jumped to. The valid
    // mark is not tested here: callers filter on it first, as the registry does when it fills its
    // copies.
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)
        return;
    if (IsSiginfoHandlerQ())
        sa.sa_sigaction(number, static_cast<siginfo_t *>(info), context);
    else
        sa.sa_handler(number);
}

bool QXSignalHandler::operator==(const QXSignalHandler &other) const
{
    return number == other.number && GetHandlerFunction() == other.GetHandlerFunction() && valid == other.valid;
}

bool QXSignalHandler::operator!=(const QXSignalHandler &other) const { return !(*this == other); }

std::ostream &QXSignalHandler::PrintSignalHandler(std::ostream &stream) const
{
    const char *form = IsSiginfoHandlerQ() ? "Sigaction" : "Handler";
    // The marks are turned into 1 or 0 by hand, so a stream set to boolalpha still prints digits.
    return stream << "<QXSignalHandler>"
                  << "<Number>" << number << "</Number>"
                  << "<Sa>"
                  << "<" << form << ">" << (GetHandlerFunction() != nullptr ? 1 : 0) << "</" << form << ">"
                  << "<Flags>" << sa.sa_flags << "</Flags>"
                  << "</Sa>"
                  << "<Preexists>" << (preexists ? 1 : 0) << "</Preexists>"
                  << "<External>" << (external ? 1 : 0) << "</External>"
                  << "<Valid>" << (valid ? 1 : 0) << "</Valid>"
                  << "</QXSignalHandler>";
}

std::ostream &operator<<(std::ostream &stream, const QXSignalHandler &handler)
{
    return handler.PrintSignalHandler(stream);
}

} // namespace QXSignalHandlers
