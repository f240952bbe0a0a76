// Links through the library's public calls, for the pipe tests, the helper
// program they launch and the pipe benchmark: a devices-on environment, and
// a link opened from options (QXOpenString, QXOpenArgcArgv) that carries
// payloads as raw tokens. A payload is one token of a user type (0x31): a
// length and the bytes as they are, put with QXPutType, QXPutRawSize and
// QXPutRawData and got back with QXRawBytesToGet and QXGetRawData.
#ifndef VELOTRIX_TESTS_DEVICES_LINK_CALLS_H
#define VELOTRIX_TESTS_DEVICES_LINK_CALLS_H

#include "link/velotrix.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qxlink {

// The token type payloads travel in: a user type, bytes with a length.
constexpr int kBytesToken = 0x31;
// The token type of an integer written as text.
constexpr int kIntegerText = 0x2B;

// Options that launch command over pipes ("Pipes", or a protocol with a
// descriptor list). The command must hold no single quote.
inline std::string launch_options(const std::string &command, const std::string &protocol = "Pipes")
{
    return "-linkprotocol " + protocol + " -linkmode Launch -linkname '" + command + "'";
}

// Options of a parent link over the listed descriptors.
inline std::string parent_options(const std::string &protocol)
{
    return "-linkprotocol " + protocol + " -linkmode ParentConnect";
}

// A devices-on environment, ended with the object.
struct environment {
    environment_record *env = nullptr;

    bool start()
    {
        env = QXInitialize(nullptr);
        return env != nullptr;
    }
    void end()
    {
        if (env)
            QXDeinitialize(env);
        env = nullptr;
    }
    ~environment() { end(); }
};

// One link, closed with the object.
struct link {
    link_record *handle = nullptr;
    int64_t open_error = -1;

    // QXOpenString; false with open_error set when no link was made.
    bool open(environment_record *env, const std::string &options)
    {
        handle = QXOpenString(env, options.c_str(), &open_error);
        return handle != nullptr;
    }

    // QXOpenArgcArgv over the words.
    bool open_words(environment_record *env, const std::vector<std::string> &words)
    {
        std::vector<char *> argv;
        for (const std::string &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        handle = QXOpenArgcArgv(env, static_cast<int>(words.size()), argv.data(), &open_error);
        return handle != nullptr;
    }

    bool connect() { return QXConnect(handle) == 1; }
    int error() const { return QXError(handle); }

    // One token of the given type holding the bytes.
    bool put(const void *bytes, size_t n, int type = kBytesToken)
    {
        if (n > static_cast<size_t>(INT_MAX))
            return false;
        const int count = static_cast<int>(n);
        return QXPutType(handle, type) && QXPutRawSize(handle, count) &&
               (count == 0 || QXPutRawData(handle, static_cast<const unsigned char *>(bytes), count));
    }
    bool put(const std::string &bytes, int type = kBytesToken) { return put(bytes.data(), bytes.size(), type); }

    bool end_packet() { return QXEndPacket(handle) == 1; }
    bool flush() { return QXFlush(handle) == 1; }

    // The bytes as one token and a packet end, sent at once.
    bool send(const std::string &bytes, int type = kBytesToken) { return put(bytes, type) && end_packet() && flush(); }

    // The next token: its type, its bytes in out; 0 when the get failed
    // (the code is in error()).
    int get(std::string &out)
    {
        out.clear();
        const int type = QXGetNext(handle);
        if (type == 0)
            return 0;
        int left = 0;
        if (!QXRawBytesToGet(handle, &left))
            return 0;
        out.resize(static_cast<size_t>(left));
        size_t done = 0;
        while (left > 0) {
            int got = 0;
            if (!QXGetRawData(handle, reinterpret_cast<unsigned char *>(out.data() + done), left, &got))
                return 0;
            done += static_cast<size_t>(got);
            if (!QXRawBytesToGet(handle, &left))
                return 0;
            out.resize(done + static_cast<size_t>(left));
        }
        out.resize(done);
        return type;
    }

    // The next token passed over: its type, its size in *size; 0 on failure.
    // The bytes go through a scratch buffer: a get without buffer can pass
    // over only bytes that have already arrived.
    int skip(int64_t *size = nullptr)
    {
        const int type = QXGetNext(handle);
        if (type == 0)
            return 0;
        int64_t total = 0;
        int left = 0;
        if (!QXRawBytesToGet(handle, &left))
            return 0;
        unsigned char scratch[16384];
        while (left > 0) {
            int got = 0;
            if (!QXGetRawData(handle, scratch, std::min<int>(left, sizeof scratch), &got) ||
                !QXRawBytesToGet(handle, &left))
                return 0;
            total += got;
        }
        if (size)
            *size = total;
        return type;
    }

    // Tokens until their bytes add up to n, appended to out.
    bool receive(size_t n, std::string &out)
    {
        out.clear();
        std::string piece;
        while (out.size() < n) {
            if (get(piece) == 0)
                return false;
            out += piece;
        }
        return out.size() == n;
    }

    // An 8-byte or 4-byte information answer; -1 when the device gives none.
    template <class T>
    T info(device_info_selector selector)
    {
        T value{};
        int64_t size = sizeof value;
        return QXDeviceInformation(handle, selector, &value, &size) == 1 ? value : static_cast<T>(-1);
    }

    std::string text_info(device_info_selector selector)
    {
        char buffer[512] = {};
        int64_t size = sizeof buffer - 1;
        if (QXDeviceInformation(handle, selector, buffer, &size) != 1)
            return "<none>";
        return std::string(buffer, static_cast<size_t>(std::clamp<int64_t>(size, 0, sizeof buffer - 1)));
    }

    // The launched child's process id, from the device.
    pid_t child() { return info<int32_t>(QXDEVICE_INFO_GET_CHILD_PID); }

    void close()
    {
        if (handle)
            QXClose(handle);
        handle = nullptr;
    }
    ~link() { close(); }
};

} // namespace qxlink

#endif
