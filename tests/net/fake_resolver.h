// A resolver for the address tests, so that none of them asks DNS. The test
// program defines getaddrinfo, getnameinfo and gai_strerror itself, and the
// library's calls bind to these definitions:
//
//   getaddrinfo   while a FakeResolver lives, a name it holds answers its
//                 numeric addresses in the listed order (those of the asked
//                 family), or its error; any other name goes to the
//                 platform resolver
//   getnameinfo   while a FakeResolver lives, an address it holds answers
//                 its name, any other address EAI_NONAME; otherwise the
//                 platform resolver
//   gai_strerror  always the platform's text; every call is recorded
//
// Only one FakeResolver lives at a time, made and ended by the test's own
// thread.
#ifndef VELOTRIX_TESTS_NET_FAKE_RESOLVER_H
#define VELOTRIX_TESTS_NET_FAKE_RESOLVER_H

#include <string>
#include <vector>

namespace nettest {

struct FakeName {
    std::string name;
    std::vector<std::string> addresses; // numeric texts, in answer order
    int error = 0;                      // nonzero: the lookup fails with it
};

struct FakeReverse {
    std::string address; // numeric text
    std::string name;
};

class FakeResolver {
public:
    explicit FakeResolver(std::vector<FakeName> names, std::vector<FakeReverse> reverse = {});
    FakeResolver(const FakeResolver &) = delete;
    FakeResolver &operator=(const FakeResolver &) = delete;
    ~FakeResolver();
};

// The codes gai_strerror was called with since the program started, in
// order. Safe to read while other threads call it only after they ended.
std::vector<int> gai_strerror_codes();

} // namespace nettest

#endif
