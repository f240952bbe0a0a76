// Sockets whose cores or handed-out addresses cannot be allocated: the
// message names what was not made, and no descriptor is left open.
#include "loopback.h"
#include "net/end_point.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <unistd.h>

using namespace QXNetwork;

namespace {

// The clients below are opened as AF_INET, so entry 0 of the table has to be the IPv4 loopback.
const nettest::Loopback &v4 = nettest::loopbacks[0];

// The n-th allocation through the object hooks from now fails.
void fail_object_allocation(int64_t n) { testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + n; }

// Each operation with one of its allocations failing.
void each_allocation_failing()
{
        // Comes before the first socket, so that the cores and addresses made below pass through
        // the recording hooks that the last check reads.
        runtimetest::install_recording_hooks();
        {
            // Everything that holds an object allocation lives in this inner block. It is all
            // destroyed before the check after the block asks whether every allocation was
            // released.
            nettest::Listener listener(v4);
            QXSocket udp = nettest::bound_datagram(v4);
            QXIPAddress udp_address = nettest::at_port(v4, nettest::local_port(udp));
            QXEndPoint server(listener.socket, listener.address);
            // Keeps each waiting client open until the block ends. The vector grows only in a
            // row's setup, never while an operation is being measured.
            std::vector<QXSocket> clients;
            // A peer waiting to be accepted, a datagram waiting to be read.
            const auto peer = [&] {
                clients.emplace_back(AF_INET, SOCK_STREAM, 0);
                clients.back().Connect(listener.address);
                // A failed ASSERT returns from this lambda only, so the row's operation would
                // still run after it.
                ASSERT_TRUE(listener.socket.HasConnectionQ(2000000));
            };
            const auto datagram = [&] {
                ASSERT_EQ(udp.Write(udp_address, "d", 1, 0), 1);
                ASSERT_TRUE(udp.HasDataToReadQ(2000000));
            };
            const auto nothing = [] {};

            const struct {
                const char *operation;
                // Counted from 1 within the operation. Accepting with an address allocates the
                // core first and the address second, so 1 fails the core and 2 fails the address.
                int failing; // which allocation of the operation fails
                const char *message;
                std::function<void()> before, operation_call;
            } rows[] = {
                {"the default core", 1, "Unable to allocate space for new socket core.", nothing, [] { QXSocket(); }},
                {"a new socket's core", 1, "Unable to allocate space for new socket core.", nothing,
                 [] { QXSocket(AF_INET, SOCK_STREAM, 0); }},
                {"an assigned descriptor's core", 2, "Unable to allocate new socket core.", nothing,
                 [] {
                     // The handle's own default core is allocation 1, which succeeds. Allocation 2
                     // is the core made for the assigned descriptor, hence the 2 in this row.
                     QXSocket handle;
                     const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
                     try {
                         handle = descriptor;
                     } catch (...) {
                         close(descriptor); // not adopted: still the caller's
                         throw;
                     }
                 }},
                {"an accepted core", 1, "Unable to allocate space for new socket core.", peer,
                 [&] { listener.socket.Accept(nullptr); }},
                {"the peer's address", 2, "Unable to allocate new QXAddress.", peer,
                 [&] {
                     QXAddress *address = nullptr;
                     listener.socket.Accept(&address);
                 }},
                {"the incoming end point's peer", 2, "Unable to allocate new QXAddress.", peer,
                 [&] { server.GetIncomingConnection(); }},
                {"a duplicate's core", 1, "Unable to allocate space for new socket core.", nothing,
                 [&] { listener.socket.Duplicate(); }},
                {"the sender's address", 1, "Unable to create new QXAddress.", datagram,
                 [&] {
                     QXAddress *address = nullptr;
                     char byte;
                     udp.Read(&address, &byte, 1, 0);
                 }},
                {"the local address", 1, "Unable to allocate new address.", nothing, [&] { udp.GetName(); }},
            };
            for (const auto &row : rows) {
                SCOPED_TRACE(row.operation);
                row.before();
                // Taken after the setup, because a waiting peer leaves a client socket open for
                // good. Taken earlier, it would count that client as a leak.
                const int next = nettest::next_descriptor();
                // Armed last, so that allocations of the setup are not counted. The target is an
                // absolute call number: with 40 calls made so far and a failing value of 2, call
                // 42 fails.
                fail_object_allocation(row.failing);
                try {
                    row.operation_call();
                    ADD_FAILURE() << "nothing thrown";
                } catch (const QXExceptions::QXOutOfMemoryException &e) {
                    EXPECT_EQ(e.message, row.message);
                }
                // Disarmed before the next row. An operation that never reached its failing
                // allocation would otherwise pass the failure on to the next row's setup.
                testsupport::alloc_stats().fail_at = 0;
                // The system hands out the lowest free number. A descriptor left open by the
                // operation would hold the number noted before it, and a different one would come
                // up here.
                EXPECT_EQ(nettest::next_descriptor(), next) << "a descriptor was left open";
            }
        }
        EXPECT_TRUE(runtimetest::every_allocation_released());
}

TEST(SocketMemory, AFailedAllocationLeavesNoDescriptorOpen)
{
    // In a child: the object hooks are process-wide.
    EXPECT_CHILD_OK(testsupport::run_in_child_void(each_allocation_failing));
}

} // namespace
