// The TCP/IP signal handler in signal context: SIGHUP closes the sockets of
// every device, once, and signals that keep arriving while another thread
// makes and destroys devices never reach a device being destroyed. Each
// test runs in a forked child, since it installs signal actions.
#include "devices/tcpip/tcpip_device.h"
#include "devices/tcpip/tcpip_world.h"
#include "tests/devices/tcpip_test_util.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <vector>

namespace {

using tcpiptest::request;

// The empty mask blocks no further signals while the handler runs, so a different signal may
// interrupt it. SA_RESTART lets many interrupted system calls resume instead of failing with
// EINTR.
void install_tcpip_handler(int signal)
{
    struct sigaction action {};
    action.sa_handler = QXDevices::QXTCPIPSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// The handle is read as a QXDevice pointer first and then cast down, so the compiler can adjust
// the address if the base is not at the start of the object. Nothing checks the type, so pass only
// devices made by the TCP/IP world.
QXDevices::QXTCPIPDevice *tcpip_device(void *device)
{
    return static_cast<QXDevices::QXTCPIPDevice *>(static_cast<QXDevices::QXDevice *>(device));
}

TEST(TCPIPSignals, HangUpClosesEverySocketOnce)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // This has to precede the raise, since the default action of SIGHUP ends the process.
        install_tcpip_handler(SIGHUP);
        tcpiptest::world world;
        ASSERT_EQ(world.init_result, 0);
        std::vector<void *> devices(2, nullptr);
        std::vector<int> ports, fds;
        for (void *&device : devices) {
            ASSERT_EQ(world.make(request("TCPIP", "2", "", "127.0.0.1"), &device), 0);
            // Each device contributes two descriptors, the one it reports and its message socket,
            // so two devices give four. The ports are noted now because a closed descriptor can no
            // longer be asked for its port.
            for (int fd : {tcpiptest::fd_of(device), tcpip_device(device)->Mesg.GetSocket().GetRawSocket()}) {
                fds.push_back(fd);
                ports.push_back(tcpiptest::bound_port(fd));
                EXPECT_TRUE(tcpiptest::accepts_connection(ports.back()));
            }
        }

        // raise returns only after the handler has run on this thread, so the checks below need no
        // waiting.
        raise(SIGHUP);
        for (void *device : devices) {
            EXPECT_TRUE(tcpip_device(device)->Closed);
            EXPECT_FALSE(tcpip_device(device)->Connected);
        }
        for (int port : ports)
            EXPECT_FALSE(tcpiptest::accepts_connection(port)) << port;

        // The freed numbers go to other files; destroying the devices must
        // leave those open.
        auto all_open = [&fds] {
            // F_GETFD fails on a number that is not open, which makes it a test of the descriptor
            // without touching the file.
            for (int fd : fds)
                if (fcntl(fd, F_GETFD) == -1)
                    return false;
            return true;
        };
        std::vector<int> reused;
        // open returns the lowest free number, so repeated opens fill the gaps left by the closed
        // sockets; 256 bounds the attempts.
        for (int i = 0; i < 256 && !all_open(); ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            reused.push_back(fd);
        }
        for (int fd : fds)
            EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was taken again";
        // The old socket numbers now belong to /dev/null files. If the second signal or the
        // destruction closed a socket by its old number again, one of these files would vanish.
        raise(SIGHUP);
        for (void *device : devices)
            tcpiptest::destroy(device);
        for (int fd : reused)
            EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " closed a second time";
        for (int fd : reused)
            close(fd);
    }));
}

TEST(TCPIPSignals, SignalsWhileDevicesComeAndGo)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            for (int signal : {SIGIO, SIGURG, SIGHUP})
                install_tcpip_handler(signal);
            tcpiptest::world world;
            ASSERT_EQ(world.init_result, 0);
            std::atomic<bool> done{false};
            std::atomic<int> made{0};
            std::thread maker([&] {
                for (int i = 0; i < 300; ++i) {
                    void *device = nullptr;
                    // Only devices really made are counted, so the final 300 also proves that no
                    // signal made a creation fail.
                    if (world.make(request("TCPIP", "2", "", "127.0.0.1"), &device) == 0 && device) {
                        ++made;
                        tcpiptest::name_of(device);
                        tcpiptest::destroy(device);
                    }
                }
                done = true;
            });
            const int signals[] = {SIGIO, SIGIO, SIGURG, SIGHUP};
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; !done && std::chrono::steady_clock::now() < give_up; ++i) {
                // kill addresses the whole process, so the handler may run on the maker thread in
                // the middle of making or destroying a device; raise would reach only this thread.
                // The pattern sends SIGIO twice for each SIGURG and SIGHUP.
                kill(getpid(), signals[i % 4]);
                std::this_thread::yield();
            }
            // The deadline ends only the sending of signals. The join waits for the maker's last
            // destroy, so the list can be checked while the world still keeps it alive.
            maker.join();
            EXPECT_EQ(made, 300);
            EXPECT_TRUE(QXDevices::QXTCPIPWorld::devicelist->empty());
        },
        60000));
}

} // namespace
