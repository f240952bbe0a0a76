// A peer of the xfluor program for tests and benchmarks: it launches the
// built program over pipes, or listens over TCP and starts the program with
// the options that connect it there (as the example peer does), reads
// expressions back as text, sends call packets and collects the program's
// exit status.
//
// Launching blocks SIGCHLD for the whole process (so that the library does
// not reap the child first) and starts an environment with devices on: use
// it in a forked child or in a process of its own.
#ifndef VELOTRIX_TESTS_XFLUOR_XFLUOR_PEER_H
#define VELOTRIX_TESTS_XFLUOR_XFLUOR_PEER_H

#include "link/velotrix.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace xfluortest {

#ifdef XFLUOR_PATH
inline std::string program() { return XFLUOR_PATH; }
#endif

// Token types as the gets report them.
constexpr int kString = 0x22;
constexpr int kSymbol = 0x23;
constexpr int kReal = 0x2A;
constexpr int kInteger = 0x2B;
constexpr int kFunction = 0x46;

// Every wait of the link gives up after this long, so that no test hangs on
// a program that stopped answering.
constexpr auto kWaitLimit = std::chrono::seconds(20);

inline std::chrono::steady_clock::time_point &deadline()
{
    static std::chrono::steady_clock::time_point at;
    return at;
}
inline void arm() { deadline() = std::chrono::steady_clock::now() + kWaitLimit; }
inline int give_up_late(void *, yield_data *) { return std::chrono::steady_clock::now() > deadline(); }

// Blocks SIGCHLD in this thread (and in every thread started after it).
inline void block_sigchld()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Waits up to limit for pid; the wait status, or -1 when it did not end in
// time (it is killed then) or cannot be waited for.
inline int wait_status(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        if (got < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One expression read off the link as text: heads with their arguments in
// brackets and separated by commas, strings in double quotes, numbers as
// %.17g. "" on failure.
inline std::string read_expression(link_record *link, int depth = 0)
{
    if (depth > 64)
        return "";
    int type = QXGetType(link);
    switch (type) {
    case kFunction: {
        const char *head = nullptr;
        int count = 0;
        if (!QXGetFunction(link, &head, &count))
            return "";
        std::string text = head;
        QXReleaseSymbol(link, head);
        text += "[";
        for (int i = 0; i < count; ++i) {
            std::string argument = read_expression(link, depth + 1);
            if (argument.empty())
                return "";
            text += (i ? "," : "") + argument;
        }
        return text + "]";
    }
    case kSymbol: {
        const char *name = nullptr;
        if (!QXGetSymbol(link, &name))
            return "";
        std::string text = name;
        QXReleaseSymbol(link, name);
        return text;
    }
    case kString: {
        const char *chars = nullptr;
        if (!QXGetString(link, &chars))
            return "";
        std::string text = std::string("\"") + chars + "\"";
        QXReleaseString(link, chars);
        return text;
    }
    case kInteger: {
        int value = 0;
        return QXGetInteger(link, &value) ? std::to_string(value) : "";
    }
    case kReal: {
        double value = 0;
        if (!QXGetReal(link, &value))
            return "";
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        return buffer;
    }
    default:
        return "";
    }
}

// An argument of a call packet as the test wants it on the wire.
struct argument {
    enum kind_t { real, integer, string } kind;
    double r = 0;
    int i = 0;
    const char *s = "";
    static argument of(double value) { return {real, value, 0, ""}; }
    static argument of_integer(int value) { return {integer, 0, value, ""}; }
    static argument of_string(const char *value) { return {string, 0, 0, value}; }
};

inline bool put_argument(link_record *link, const argument &a)
{
    switch (a.kind) {
    case argument::real: return QXPutReal(link, a.r);
    case argument::integer: return QXPutInteger(link, a.i);
    case argument::string: return QXPutString(link, a.s);
    }
    return false;
}

// The launched program and the link to it.
struct peer {
    environment_record *env = nullptr;
    link_record *link = nullptr;
    pid_t pid = -1;
    int64_t open_error = 0;

    peer() = default;
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;
    ~peer()
    {
        close();
        if (env)
            QXDeinitialize(env);
        if (pid > 0)
            wait_status(pid, std::chrono::seconds(5));
    }

    // Launches the program at path and connects: over "Pipes" or
    // "SharedMemory" (the device launches it), or over "TCP", "TCPIP" or
    // "TCPIPNew" (this side listens on a port the system chooses, for this
    // machine only, and forks and execs the program with Connect options and
    // the name it reports; see listen_road). With keep_exit_status,
    // SIGCHLD is blocked first, so that finish() can collect the status.
    bool launch(const std::string &path, bool keep_exit_status = true, const std::string &protocol = "Pipes")
    {
        if (keep_exit_status)
            block_sigchld();
        env = QXInitialize(nullptr);
        if (!env)
            return false;
        if (const listen_road *road = listen_road_named(protocol))
            return start_listening(*road, path);
        std::string name = "'" + path + "'";
        std::vector<char *> argv = {const_cast<char *>("-linkprotocol"), const_cast<char *>(protocol.c_str()),
                                    const_cast<char *>("-linkmode"),     const_cast<char *>("Launch"),
                                    const_cast<char *>("-linkname"),     name.data(),
                                    nullptr};
        link = QXOpenArgcArgv(env, 6, argv.data(), &open_error);
        if (!link)
            return false;
        QXSetYieldFunction(link, give_up_late);
        int32_t child = 0;
        int64_t size = sizeof child;
        if (QXDeviceInformation(link, QXDEVICE_INFO_GET_CHILD_PID, &child, &size))
            pid = child;
        arm();
        return pid > 0 && QXConnect(link) == 1;
    }

    // The roads that listen here and start the program with Connect
    // options: the protocol word of launch, this side's listen options, and
    // the program's options after "-linkmode Connect -linkname NAME".
    struct listen_road {
        const char *word;
        const char *listen;
        std::vector<std::string> program_options;
    };
    static const listen_road *listen_road_named(const std::string &word)
    {
        static const listen_road roads[] = {
            {"TCP", "-linkprotocol TCP -linkmode Listen -linkoptions QXLocallyVisible", {"-linkprotocol", "TCP"}},
            {"TCPIP", "-linkprotocol TCPIP -linkmode Listen -linkhost 127.0.0.1", {"-linkprotocol", "TCPIP"}},
            {"TCPIPNew", "-linkprotocol TCPIP -linkmode Listen -linkhost 127.0.0.1 -linkoptions QXUseNewTCPIPConnection",
             {"-linkprotocol", "TCPIP", "-linkoptions", "QXUseNewTCPIPConnection"}},
        };
        for (const listen_road &road : roads)
            if (word == road.word)
                return &road;
        return nullptr;
    }

    // A TCP link's name is the port, an at sign and this host's name; a
    // TCPIP link's names the host it listens on, 127.0.0.1.
    bool start_listening(const listen_road &road, const std::string &path)
    {
        link = QXOpenString(env, road.listen, &open_error);
        if (!link)
            return false;
        std::string name = std::string(road.word) == "TCP"
                               ? std::to_string(std::atoi(QXLinkName(link))) + "@127.0.0.1"
                               : std::string(QXLinkName(link));
        std::vector<std::string> words = {path};
        words.insert(words.end(), road.program_options.begin(), road.program_options.end());
        words.insert(words.end(), {"-linkmode", "Connect", "-linkname", name});
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        if (pid < 0)
            return false;
        QXSetYieldFunction(link, give_up_late);
        arm();
        return QXConnect(link) == 1;
    }

    // The three tokens of the installation, each as text, then what follows
    // them: the expected texts are
    //   DefineExternal["Xfluor[E_Real,z_Integer,v_Integer]","{E,z,v}",0]
    //   "Xfluor::usage = \"Xfluor[Energy, Z, v]\""
    //   End
    std::vector<std::string> installation()
    {
        arm();
        std::vector<std::string> tokens;
        for (int i = 0; i < 3; ++i)
            tokens.push_back(read_expression(link));
        return tokens;
    }

    // Sends head[arguments...] as one packet.
    bool send_packet(const char *head, const std::vector<argument> &arguments)
    {
        if (!QXPutFunction(link, head, static_cast<int>(arguments.size())))
            return false;
        for (const argument &a : arguments)
            if (!put_argument(link, a))
                return false;
        return QXEndPacket(link);
    }

    // CallPacket[index, List[arguments...]].
    bool send_call(int index, const std::vector<argument> &arguments)
    {
        if (!QXPutFunction(link, "CallPacket", 2) || !QXPutInteger(link, index) ||
            !QXPutFunction(link, "List", static_cast<int>(arguments.size())))
            return false;
        for (const argument &a : arguments)
            if (!put_argument(link, a))
                return false;
        return QXEndPacket(link);
    }

    // The next packet's expression as text, the packet passed over.
    std::string answer()
    {
        arm();
        std::string text = read_expression(link);
        if (!QXNewPacket(link))
            return "";
        return text;
    }

    // Xfluor[arguments...]: the real answered, NaN for any other answer.
    double call_with(const std::vector<argument> &arguments)
    {
        if (!send_call(0, arguments))
            return __builtin_nan("");
        arm();
        double x = 0;
        if (QXGetType(link) != kReal || !QXGetReal(link, &x) || !QXNewPacket(link))
            return __builtin_nan("");
        return x;
    }

    // Xfluor[E, z, v] with a real E.
    double call(double E, int z, int v)
    {
        return call_with({argument::of(E), argument::of_integer(z), argument::of_integer(v)});
    }

    bool terminate() { return QXPutMessage(link, 1) == 1; }

    void close()
    {
        if (link)
            QXClose(link);
        link = nullptr;
    }

    // Closes the link and waits for the program: its wait status, or -1.
    int finish()
    {
        close();
        int status = pid > 0 ? wait_status(pid) : -1;
        pid = -1;
        return status;
    }
};

} // namespace xfluortest

#endif
