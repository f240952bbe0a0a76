// The TCP/IP device over 127.0.0.1 between this process and a peer (this
// same program, started again), in both of its connections: the two-port
// one and the one-port one (QXUseNewTCPIPConnection). A small packet each
// way against a raw TCP ping-pong of the same bytes, and arrays of 16 MiB
// and 64 MiB of 64-bit reals to the peer against raw socket writes of the
// same number of bytes, all between the same two processes.
//
// This side listens on two TCPIP links and on a raw socket, and starts the
// peer with their names in the environment; the peer connects to all three
// and serves them at once, one thread each. Channels, commands and loops
// are those of bench/link_channels.h: on the links the ping-pong packet is
// an integer token and a packet end, and an array goes out with
// QXPutReal64Array and is got with QXGetReal64Array ('A'); on the raw
// socket the ping-pong sends the same 6 bytes, and the bulk is plain
// writes the peer reads and acknowledges with one byte ('S').
#include "bench/link_channels.h"
#include "bench/loopback_tcp.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace benchlink;

const char kPeerVariable[] = "VELOTRIX_TCPIP_BENCH_PEER";
const char kListen[] = "-linkprotocol TCPIP -linkmode Listen -linkhost 127.0.0.1";
const char kConnect[] = "-linkprotocol TCPIP -linkmode Connect -linkname ";
const char kNewConnection[] = " -linkoptions QXUseNewTCPIPConnection";
// The ping-pong packet as a TCP/IP link puts it on the wire, "+B42\n]".
constexpr size_t kLinkPacket = 6;

// A connect on either side gives up when the other has not come within 30
// seconds. A link keeps its yield function once it has one; after the
// connect it never asks to stop, and it is asked only in waits.
std::atomic<int64_t> give_up_at{INT64_MAX};
int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }
int give_up_late(void *, yield_data *) { return now_ns() > give_up_at; }

bool connect_in_time(qxlink::link &link)
{
    QXSetYieldFunction(link.handle, give_up_late);
    give_up_at = now_ns() + int64_t{30} * 1000 * 1000 * 1000;
    const bool connected = link.connect();
    give_up_at = INT64_MAX;
    return connected;
}

// Runs the peer when this process was started as one; never returns then.
bool run_peer_if_asked()
{
    const char *asked = std::getenv(kPeerVariable);
    if (!asked)
        return false;
    std::istringstream words(asked);
    std::string old_name, new_name;
    unsigned raw_port = 0;
    if (!(words >> old_name >> new_name >> raw_port) || raw_port == 0 || raw_port > 65535)
        _exit(2);
    const int raw = benchtcp::connect_to_loopback(static_cast<uint16_t>(raw_port));
    if (raw < 0)
        _exit(3);
    std::thread raw_server([raw] {
        raw_channel c(raw, raw, kLinkPacket);
        serve(c);
    });
    {
        qxlink::environment environment;
        qxlink::link old_link, new_link;
        if (environment.start() && old_link.open(environment.env, kConnect + old_name) &&
            connect_in_time(old_link) && new_link.open(environment.env, kConnect + new_name + kNewConnection) &&
            connect_in_time(new_link)) {
            std::thread old_server([&] {
                array_link_channel c(old_link);
                serve(c);
            });
            array_link_channel c(new_link);
            serve(c);
            old_server.join();
        }
    }
    shutdown(raw, SHUT_RDWR);
    raw_server.join();
    _exit(0);
}

[[maybe_unused]] const bool started_as_peer = run_peer_if_asked();

// The peer of this run, started at first use.
struct peer {
    qxlink::environment environment;
    qxlink::link old_link, new_link;
    int raw = -1;
    pid_t child = -1;
    bool ready = false;

    peer()
    {
        uint16_t raw_port = 0;
        const int listener = benchtcp::listen_on_loopback(&raw_port);
        if (listener < 0)
            return;
        if (environment.start() && old_link.open(environment.env, kListen) &&
            new_link.open(environment.env, std::string(kListen) + kNewConnection)) {
            child = benchtcp::start_self(kPeerVariable, std::string(QXLinkName(old_link.handle)) + " " +
                                                            QXLinkName(new_link.handle) + " " +
                                                            std::to_string(raw_port));
            // The peer connects the raw socket first: it waits in the
            // backlog while both links connect.
            ready = child > 0 && connect_in_time(old_link) && connect_in_time(new_link);
            raw = ready ? benchtcp::accept_in_time(listener) : -1;
            ready = ready && raw >= 0;
        }
        close(listener);
    }

    ~peer()
    {
        old_link.close();
        new_link.close();
        if (raw >= 0)
            close(raw);
        if (child > 0)
            waitpid(child, nullptr, 0);
    }

    static peer &get()
    {
        static peer p;
        return p;
    }
};

enum class road { old_connection, new_connection, raw_tcp };

// The channel to the peer on one road, NULL when the peer could not be
// started.
channel *channel_for(road r)
{
    static array_link_channel old_c(peer::get().old_link);
    static array_link_channel new_c(peer::get().new_link);
    static raw_channel raw_c(peer::get().raw, peer::get().raw, kLinkPacket);
    if (!peer::get().ready)
        return nullptr;
    switch (r) {
    case road::old_connection: return &old_c;
    case road::new_connection: return &new_c;
    case road::raw_tcp: break;
    }
    return &raw_c;
}

void BM_TCPIPRoundTrip_OldConnection(benchmark::State &state) { round_trip(state, channel_for(road::old_connection)); }
void BM_TCPIPRoundTrip_NewConnection(benchmark::State &state) { round_trip(state, channel_for(road::new_connection)); }
void BM_TCPIPRoundTrip_RawTcp(benchmark::State &state) { round_trip(state, channel_for(road::raw_tcp)); }

void BM_TCPIPBulkRealsToPeer_OldConnection(benchmark::State &state)
{
    bulk_arrays_out(state, channel_for(road::old_connection), 'A');
}
void BM_TCPIPBulkRealsToPeer_NewConnection(benchmark::State &state)
{
    bulk_arrays_out(state, channel_for(road::new_connection), 'A');
}
void BM_TCPIPBulkRealsToPeer_RawTcp(benchmark::State &state) { bulk_out(state, channel_for(road::raw_tcp)); }

BENCHMARK(BM_TCPIPRoundTrip_OldConnection)->UseRealTime();
BENCHMARK(BM_TCPIPRoundTrip_NewConnection)->UseRealTime();
BENCHMARK(BM_TCPIPRoundTrip_RawTcp)->UseRealTime();
BENCHMARK(BM_TCPIPBulkRealsToPeer_OldConnection)->ArgName("bytes")->Arg(16 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_TCPIPBulkRealsToPeer_NewConnection)->ArgName("bytes")->Arg(16 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_TCPIPBulkRealsToPeer_RawTcp)->ArgName("bytes")->Arg(16 << 20)->Arg(64 << 20)->UseRealTime();

} // namespace
