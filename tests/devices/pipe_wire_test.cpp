// The pipe device's bytes on the wire, with the test playing the peer over
// raw pipes: the "Y" exchange, the role words, frames, acknowledgements and
// the end pair.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/uio.h>
#include <vector>

#include "devices/framed_stream.h"
#include "devices/pipe/pipe_internal.h"
#include "link/session/yield.h"
#include <thread>
#include <string>

namespace {

using pipetest::raw_pipe;
using pipetest::read_exactly;
using pipetest::write_all;

// A parent device over two raw pipes: the test writes what the device
// reads (to_device) and reads what it writes (from_device).
struct raw_parent {
    raw_pipe to_device, from_device;
    pipelink::world world;
    pipelink::link link;

    int64_t make(const std::string &extra = "")
    {
        if (int64_t r = world.start(); r != 0)
            return r;
        std::string protocol = "Pipes:" + std::to_string(to_device.read) + "," + std::to_string(from_device.write) + extra;
        int64_t r = link.make(world, protocol, DEVICE_MODE_PARENT_CONNECT, "");
        if (r == 0) {
            // The device owns these ends now.
            to_device.read = -1;
            from_device.write = -1;
        }
        return r;
    }
};

TEST(PipeWire, ParentConversationFromYToEndPair)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        // Bytes before the peer's "Y" are dropped; the greeting follows it.
        ASSERT_TRUE(write_all(p.to_device.write, "noiseYin "));
        ASSERT_EQ(p.link.connect(), 0);
        EXPECT_EQ(read_exactly(p.from_device.read, 5), "Yang ");

        // A frame: backslashes doubled, ended by this side's request marker.
        ASSERT_EQ(p.link.send("a\\b"), 0);
        ASSERT_EQ(p.link.flush(), 0);
        EXPECT_EQ(read_exactly(p.from_device.read, 6), "a\\\\b\\P");
        EXPECT_EQ(p.link.call(QXDEVICE_WRITE_ACKNOWLEDGED), QXERR_UNACKNOWLEDGED);

        // The peer acknowledges it and sends a frame of its own, which the
        // device acknowledges with the peer's answer marker.
        ASSERT_TRUE(write_all(p.to_device.write, "\\phi\\C"));
        EXPECT_EQ(p.link.read_some(), 0);
        EXPECT_EQ(p.link.inbox, "hi");
        EXPECT_EQ(p.link.call(QXDEVICE_WRITE_ACKNOWLEDGED), 0);
        EXPECT_EQ(read_exactly(p.from_device.read, 2), "\\c");

        // Destroying a connected device sends the end pair and closes its ends.
        p.link.destroy();
        EXPECT_EQ(read_exactly(p.from_device.read, 3), "\\\x04");
    }));
}

// The peer's frames and acknowledgements in the reads of a parent device
// without a yield function (its reads wait in the read itself): what is
// handed out, and the acknowledgements the device writes back, in order.
TEST(PipeWire, FramesAndAcknowledgementsAcrossReads)
{
    struct Row {
        const char *what;
        bool own_frame;                     // the device sends a frame first
        std::vector<std::string> writes;    // the peer's writes, one read_some after each
        bool close_after;                   // then the peer closes its end
        std::string inbox;
        std::string answers;                // written by the device
        int64_t last;                       // the last read_some's answer
        int64_t unacknowledged;
    };
    const Row rows[] = {
        {"two frames in one write", false, {"ab\\Ccd\\C"}, false, "abcd", "\\c\\c", 0, 0},
        {"a frame with the answer to ours", true, {"\\pyz\\C"}, false, "yz", "\\c", 0, 0},
        {"a request split across writes", false, {"ab\\", "C"}, false, "ab", "\\c", 0, 0},
        {"an answer alone hands out nothing", true, {"\\p"}, false, "", "", 0, 0},
        {"a peer gone mid-frame", false, {"ab"}, true, "ab", "", QXERR_PEER_CLOSED, 0},
        {"a peer gone after its end pair", false, {"ab\\C\\\x04"}, true, "ab", "\\c", QXERR_PEER_CLOSED, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&row] {
            raw_parent p;
            ASSERT_EQ(p.make(), 0);
            ASSERT_TRUE(write_all(p.to_device.write, "Yin "));
            ASSERT_EQ(p.link.connect(), 0);
            ASSERT_EQ(read_exactly(p.from_device.read, 5), "Yang ");
            if (row.own_frame) {
                ASSERT_EQ(p.link.send("x"), 0);
                ASSERT_EQ(p.link.flush(), 0);
                ASSERT_EQ(read_exactly(p.from_device.read, 3), "x\\P");
            }
            int64_t last = 0;
            for (const std::string &w : row.writes) {
                ASSERT_TRUE(write_all(p.to_device.write, w));
                last = p.link.read_some();
            }
            if (row.close_after) {
                close(p.to_device.write);
                p.to_device.write = -1;
                last = p.link.read_some();
            }
            EXPECT_EQ(p.link.inbox, row.inbox);
            EXPECT_EQ(last, row.last);
            EXPECT_EQ(p.link.call(QXDEVICE_WRITE_ACKNOWLEDGED), row.unacknowledged);
            EXPECT_EQ(read_exactly(p.from_device.read, row.answers.size()), row.answers);
            // Nothing more was written.
            ASSERT_EQ(fcntl(p.from_device.read, F_SETFL, O_NONBLOCK), 0);
            char extra;
            EXPECT_EQ(read(p.from_device.read, &extra, 1), -1);
        }));
    }
}

TEST(PipeWire, LaunchParentSendsInAndItsFrames)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        const std::string record = pipetest::temp_path("record");
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pid_t child = -1;
        {
            pipelink::link link;
            // The child answers with noise, its "Y" and the word "ang".
            ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH,
                                pipetest::helper() + " record " + record + " 'xyzYang '"),
                      0);
            child = pipetest::child_of(link);
            ASSERT_GT(child, 0);
            ASSERT_EQ(link.connect(), 0);
            ASSERT_EQ(link.send("abc"), 0);
            ASSERT_EQ(link.flush(), 0);
        } // destroyed: the end pair, then the child sees the end of its input
        int status = pipetest::wait_child(child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(pipetest::read_file(record), std::string("Yin abc\\C\\\x04"));
        unlink(record.c_str());
    }));
}

int stop_once(void *cookie, yield_data *)
{
    int &calls = *static_cast<int *>(cookie);
    return ++calls == 1 ? 1 : 0;
}

TEST(PipeWire, ConnectStoppedByTheYieldFunctionResumesWithoutASecondY)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        int calls = 0;
        ASSERT_EQ(p.link.call(QXDEVICE_SET_YIELDER, reinterpret_cast<void *>(stop_once), &calls), 0);
        // No "Y" from the peer yet: the first poll finds nothing and the yield
        // function stops the wait.
        EXPECT_EQ(p.link.connect(), QXERR_ABORTED);
        EXPECT_EQ(p.link.transport()->connect_state, PIPE_CONNECT_Y_SENT);
        EXPECT_EQ(read_exactly(p.from_device.read, 1), "Y");

        ASSERT_TRUE(write_all(p.to_device.write, "Yin "));
        EXPECT_EQ(p.link.connect(), 0);
        EXPECT_EQ(read_exactly(p.from_device.read, 4), "ang ");
        EXPECT_TRUE(pipetest::nothing_to_read(p.from_device.read));
        EXPECT_EQ(p.link.transport()->connect_state, PIPE_CONNECT_DONE);
    }));
}

TEST(PipeWire, ExchangeFailuresAreFinal)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The peer goes before sending its "Y".
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        close(p.to_device.write);
        p.to_device.write = -1;
        EXPECT_EQ(p.link.connect(), QXERR_LOST);
        EXPECT_EQ(p.link.connect(), QXERR_LOST);
        EXPECT_EQ(pipe_connect(p.link.transport()), 0);
        EXPECT_EQ(read_exactly(p.from_device.read, 1), "Y");
        EXPECT_TRUE(pipetest::nothing_to_read(p.from_device.read)); // one "Y" only
    }));
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // A role word that is none of the three.
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        ASSERT_TRUE(write_all(p.to_device.write, "Ybogus "));
        EXPECT_EQ(p.link.connect(), QXERR_LOST);
    }));
}

TEST(PipeWire, PeerEndAnswersPeerClosed)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // An end pair after data: the data first, then 11.
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        ASSERT_TRUE(write_all(p.to_device.write, "Yin last\\C\\\x04"));
        ASSERT_EQ(p.link.connect(), 0);
        std::string got;
        EXPECT_EQ(p.link.receive(4, got), 0);
        EXPECT_EQ(got, "last");
        EXPECT_EQ(p.link.read_some(), QXERR_PEER_CLOSED);
        int64_t size = 0;
        unsigned char *window = nullptr;
        EXPECT_EQ(p.link.call(QXDEVICE_WRITE_WINDOW, &window, &size), QXERR_PEER_CLOSED);
    }));
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The pipe simply ends: 11 as well (a parent has no child to ask).
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        ASSERT_TRUE(write_all(p.to_device.write, "Yin "));
        ASSERT_EQ(p.link.connect(), 0);
        close(p.to_device.write);
        p.to_device.write = -1;
        EXPECT_EQ(p.link.read_some(), QXERR_PEER_CLOSED);
    }));
}

// The frame the device must put on the wire for a payload.
std::string framed(const std::string &payload, char marker)
{
    std::string wire;
    for (char c : payload) {
        wire.push_back(c);
        if (c == '\\')
            wire.push_back('\\');
    }
    return wire + "\\" + marker;
}

TEST(PipeWire, GatheredFramesCarryTheSameBytes)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        std::mt19937 random(23);
        std::string noisy(1022, ' ');
        for (char &c : noisy)
            c = random() % 3 == 0 ? '\\' : static_cast<char>('a' + random() % 26);
        const std::string payloads[] = {
            "x",
            std::string(1022, '\\'),           // a piece per backslash: many gathered calls
            "\\",                              // only a backslash
            "ends with\\",                     // backslash at the end of the payload
            "\\\\starts",                      // backslashes at the start
            std::string(1022, 'p'),            // one run
            noisy,
        };
        raw_parent p;
        ASSERT_EQ(p.make(), 0);
        ASSERT_TRUE(write_all(p.to_device.write, "Yin "));
        ASSERT_EQ(p.link.connect(), 0);
        ASSERT_EQ(read_exactly(p.from_device.read, 5), "Yang ");
        for (const std::string &payload : payloads) {
            ASSERT_EQ(p.link.send(payload), 0);
            ASSERT_EQ(p.link.flush(), 0);
            const std::string expected = framed(payload, 'P');
            EXPECT_EQ(read_exactly(p.from_device.read, expected.size()), expected) << payload.size();
            ASSERT_TRUE(write_all(p.to_device.write, "\\p"));
            ASSERT_EQ(p.link.read_some(), 0);
        }
    }));
}

TEST(PipeWire, GatheredWriteGoesOnWhereAFullPipeCutIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // More than the pipe holds, through a non-blocking write end: writes
        // are cut short, in the middle of pieces, and must go on there.
        raw_parent p;
        ASSERT_EQ(fcntl(p.from_device.write, F_SETFL, fcntl(p.from_device.write, F_GETFL) | O_NONBLOCK), 0);
        ASSERT_EQ(p.make(), 0);
        std::vector<std::string> texts;
        std::vector<iovec> pieces;
        std::string expected;
        for (int i = 0; i < 100; ++i) {
            texts.push_back(std::string(3001 + i, static_cast<char>('A' + i % 26)));
            expected += texts.back();
        }
        for (std::string &t : texts)
            pieces.push_back(iovec{t.data(), t.size()});
        // Empty pieces, first and among the others, carry nothing.
        pieces.insert(pieces.begin(), iovec{nullptr, 0});
        pieces.insert(pieces.begin() + 50, iovec{nullptr, 0});
        std::string wire;
        std::thread reader([&] {
            usleep(20000); // let the pipe fill first
            while (wire.size() < expected.size()) {
                std::string piece = read_exactly(p.from_device.read, std::min<size_t>(777, expected.size() - wire.size()));
                if (piece.empty())
                    break;
                wire += piece;
            }
        });
        EXPECT_EQ(velotrix::pipe::pipe_write_gathered(p.link.transport(), pieces.data(), static_cast<int>(pieces.size())),
                  static_cast<int64_t>(expected.size()));
        reader.join();
        EXPECT_TRUE(wire == expected) << wire.size() << " of " << expected.size();
        // Too many pieces, or a negative count, are refused.
        EXPECT_EQ(velotrix::pipe::pipe_write_gathered(p.link.transport(), pieces.data(), FRAMED_GATHER_PIECES + 1), -1);
        EXPECT_EQ(velotrix::pipe::pipe_write_gathered(p.link.transport(), pieces.data(), -1), -1);
    }));
}

// A yield function that stops every wait at once, noting each wait's reason.
struct stop_every_wait {
    int calls = 0;
    int64_t last_reason = 0;
    static int yield(void *cookie, yield_data *data)
    {
        auto *self = static_cast<stop_every_wait *>(cookie);
        self->calls++;
        int64_t size = sizeof self->last_reason;
        QXYieldParameter(data, QXYIELD_REASON, &self->last_reason, &size);
        return 1;
    }
};

// Fills the pipe behind a write descriptor that stays blocking: the peer has
// stopped reading.
void fill_pipe(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(fcntl(fd, F_SETFL, flags), 0);
}

void drain_pipe(int fd)
{
    while (!pipetest::nothing_to_read(fd, 0) && !read_exactly(fd, 4096, 0).empty()) {
    }
}

// A peer that stops reading cannot hold the device: its "Y", its writes and
// its gathered writes wait for room calling the yield function, which stops
// them. A "Y" that did not go out goes out with the next connect.
TEST(PipeWire, WritesToAPeerThatStopsReadingWaitWithTheYieldFunction)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            raw_parent p;
            ASSERT_EQ(p.make(), 0);
            stop_every_wait stopper;
            ASSERT_EQ(p.link.call(QXDEVICE_SET_YIELDER, reinterpret_cast<void *>(stop_every_wait::yield), &stopper),
                      0);
            pipe_device *device = p.link.transport();
            fill_pipe(device->write_fd);
            EXPECT_EQ(p.link.connect(), QXERR_ABORTED);
            EXPECT_EQ(stopper.calls, 1);
            EXPECT_EQ(stopper.last_reason, QXYIELD_REASON_CONNECT);
            EXPECT_EQ(device->connect_state, PIPE_CONNECT_NEW) << "no Y went out";

            drain_pipe(p.from_device.read);
            ASSERT_TRUE(write_all(p.to_device.write, "Yin "));
            ASSERT_EQ(p.link.connect(), 0);
            EXPECT_EQ(read_exactly(p.from_device.read, 5), "Yang ");

            fill_pipe(device->write_fd);
            stopper.calls = 0;
            const std::string payload(100000, 'x');
            EXPECT_EQ(pipe_write(device, payload.data(), static_cast<int64_t>(payload.size())), 0);
            EXPECT_EQ(stopper.calls, 1);
            EXPECT_EQ(stopper.last_reason, QXYIELD_REASON_WRITE);
            const iovec pieces[] = {{const_cast<char *>(payload.data()), 10}, {const_cast<char *>(payload.data()), 20}};
            EXPECT_EQ(velotrix::pipe::pipe_write_gathered(device, pieces, 2), 0);
            EXPECT_EQ(stopper.calls, 2);
            EXPECT_EQ(stopper.last_reason, QXYIELD_REASON_WRITE);

            // With room for part of it, a write stopped after some bytes went
            // out fails.
            ASSERT_EQ(read_exactly(p.from_device.read, 3 * 4096).size(), 3u * 4096);
            EXPECT_EQ(pipe_write(device, payload.data(), static_cast<int64_t>(payload.size())), -1);
            drain_pipe(p.from_device.read);
            fill_pipe(device->write_fd);
            ASSERT_EQ(read_exactly(p.from_device.read, 3 * 4096).size(), 3u * 4096);
            std::vector<iovec> many;
            for (int i = 0; i < 20; ++i)
                many.push_back(iovec{const_cast<char *>(payload.data()), 1000});
            EXPECT_EQ(velotrix::pipe::pipe_write_gathered(device, many.data(), static_cast<int>(many.size())), -1);
        },
        10000));
}

} // namespace
