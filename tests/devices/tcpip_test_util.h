// Helpers of the TCP/IP device tests: request blocks, a world made and ended
// through the entry function, devices made through it, and what the system
// says about their sockets. Servers listen on 127.0.0.1 only.
#ifndef VELOTRIX_TESTS_DEVICES_TCPIP_TEST_UTIL_H
#define VELOTRIX_TESTS_DEVICES_TCPIP_TEST_UTIL_H

#include "devices/device.h"

#include <arpa/inet.h>
#include <cstdint>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tcpiptest {

// The request block of the six fields.
inline std::vector<char> request(const char *protocol, const char *mode, const char *name, const char *host = "",
                                 const char *authentication = "", const char *options = "0")
{
    const device_request_fields fields{protocol, mode, name, host, authentication, options};
    std::vector<char> block(static_cast<size_t>(device_request_build(nullptr, 0, &fields)));
    device_request_build(block.data(), static_cast<int64_t>(block.size()), &fields);
    return block;
}

// A world made with selector 16 and ended with 17.
struct world {
    void *slot = nullptr;
    int64_t init_result = tcpip_main(&slot, QXDEVICE_WORLD_INIT, nullptr, nullptr);
    world() = default;
    world(const world &) = delete;
    world &operator=(const world &) = delete;
    ~world() { end(); }
    void end()
    {
        if (slot)
            tcpip_main(slot, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
        slot = nullptr;
    }
    // Selector 18: the result, the device in *device.
    int64_t make(std::vector<char> block, void **device) const
    {
        return tcpip_main(slot, QXDEVICE_WORLD_MAKE, device, block.data());
    }
};

inline void destroy(void *device) { tcpip_main(device, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr); }

// The name through get_name_size and get_name, as the link core asks it.
inline std::string name_of(void *device)
{
    int64_t size = 0, capacity = 8;
    if (tcpip_main(device, QXDEVICE_INFO_GET_NAME_SIZE, &size, &capacity) != 0 || size < 1)
        return "?";
    std::string name(static_cast<size_t>(size), '\0');
    int64_t room = size;
    if (tcpip_main(device, QXDEVICE_INFO_GET_NAME, name.data(), &room) != 0)
        return "?";
    return name.substr(0, static_cast<size_t>(size - 1));
}

inline int fd_of(void *device)
{
    int32_t fd = -1;
    int64_t size = 4;
    tcpip_main(device, QXDEVICE_INFO_GET_FD, &fd, &size);
    return fd;
}

// The local port a socket is bound to, 0 when none.
inline int bound_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Whether a plain connection to 127.0.0.1:port is accepted by a listener.
inline bool accepts_connection(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The threads of this process.
inline int thread_count()
{
    int n = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                ++n;
        closedir(tasks);
    }
    return n;
}

} // namespace tcpiptest

#endif
