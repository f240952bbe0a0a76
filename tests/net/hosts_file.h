// What this machine's hosts file says, for the tests that resolve the names
// it gives (and skip when it lacks the lines they need).
#ifndef VELOTRIX_TESTS_NET_HOSTS_FILE_H
#define VELOTRIX_TESTS_NET_HOSTS_FILE_H

#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nettest {

// Name -> its distinct addresses as written, in file order.
inline std::map<std::string, std::vector<std::string>> hosts_file()
{
    std::map<std::string, std::vector<std::string>> names;
    std::ifstream file("/etc/hosts");
    std::string line;
    for (int lines = 0; lines < 10000 && std::getline(file, line); ++lines) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        unsigned char bytes[16];
        if (!(words >> address) || (inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
                                    inet_pton(AF_INET6, address.c_str(), bytes) != 1))
            continue;
        while (words >> name) {
            std::vector<std::string> &addresses = names[name];
            bool seen = false;
            for (const std::string &known : addresses)
                seen = seen || known == address;
            if (!seen)
                addresses.push_back(address);
        }
    }
    return names;
}

} // namespace nettest

#endif
