#include "fake_resolver.h"
#include "net/addrinfo_errors.h"
#include "support/child.h"
#include "velotrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <netdb.h>
#include <thread>
#include <vector>

using nettest::gai_strerror_codes;
using QXNetwork::AddrInfoErrStrings;

namespace {

// The codes with a text, in the order the start stores them.
const std::vector<int> described_codes{EAI_AGAIN,  EAI_BADFLAGS, EAI_FAIL,     EAI_FAMILY, EAI_MEMORY,
                                       EAI_NONAME, EAI_SERVICE,  EAI_SOCKTYPE, EAI_SYSTEM};

// The gai_strerror calls made since `before` of them had been made.
std::vector<int> calls_since(size_t before)
{
    const std::vector<int> codes = gai_strerror_codes();
    return std::vector<int>(codes.begin() + static_cast<long>(before), codes.end());
}

// The module's start changes the process once, so every test starts it in
// a child of a process that has not.
void expect_not_started()
{
    ASSERT_EQ(AddrInfoErrStrings.used, 0u) << "the network module was started before the child";
}

TEST(NetworkModule, StartFillsTheTextsOnceAndAnswersOneEveryTime)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        expect_not_started();
        const size_t before = gai_strerror_codes().size();
        EXPECT_EQ(QXInitializeNetworkModule(), 1);
        EXPECT_EQ(calls_since(before), described_codes);
        ASSERT_EQ(AddrInfoErrStrings.used, described_codes.size());
        for (int code : described_codes) {
            SCOPED_TRACE(code);
            ASSERT_NE(AddrInfoErrStrings.get(code), nullptr);
            EXPECT_EQ(AddrInfoErrStrings.get(code)->value, gai_strerror(code));
            EXPECT_EQ(QXNetwork::AddrInfoErrorText(code), gai_strerror(code));
        }
        // Codes without a row have no text, and asking stores nothing.
        for (int code : {0, 1, EAI_NODATA, EAI_ADDRFAMILY, -100})
            EXPECT_EQ(QXNetwork::AddrInfoErrorText(code), "") << code;
        EXPECT_EQ(AddrInfoErrStrings.used, described_codes.size());

        const size_t after_first = gai_strerror_codes().size();
        for (int call = 0; call < 3; ++call)
            EXPECT_EQ(QXInitializeNetworkModule(), 1);
        EXPECT_TRUE(calls_since(after_first).empty());
    }));
}

TEST(NetworkModule, ConcurrentFirstCallsFillTheTextsOnce)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        expect_not_started();
        const size_t before = gai_strerror_codes().size();
        constexpr int thread_count = 8;
        std::latch start(thread_count);
        std::atomic<int> answers_of_one{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&] {
                // Every thread calls as soon as all of them are ready.
                start.arrive_and_wait();
                if (QXInitializeNetworkModule() == 1)
                    answers_of_one.fetch_add(1);
            });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(answers_of_one.load(), thread_count);
        EXPECT_EQ(calls_since(before), described_codes);
        EXPECT_EQ(AddrInfoErrStrings.used, described_codes.size());
        EXPECT_EQ(AddrInfoErrStrings.fill, described_codes.size());
    }));
}

TEST(NetworkModule, EnvironmentStartStartsIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        expect_not_started();
        QXParameters parameters;
        ASSERT_EQ(QXNewParameters(&parameters, 21, 16), 21u);
        ASSERT_EQ(QXSetDeviceParameter(&parameters, ""), 0);
        environment_record *env = QXBegin(&parameters);
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(AddrInfoErrStrings.used, described_codes.size());
        QXEnd(env);
        // Ending the environment leaves the module started.
        EXPECT_EQ(AddrInfoErrStrings.used, described_codes.size());
    }));
}

} // namespace
