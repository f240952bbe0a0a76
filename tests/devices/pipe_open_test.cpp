// Pipe links opened with QXOpenString and QXOpenArgcArgv: a launched program
// whose own library opens its parent link, the parent link on the default
// road (no options, standard input not a terminal), the greeting's bytes
// inside frames with a raw peer, the end pair after QXClose, a connect
// stopped by the yield function and tried again, and the information
// answers of a parent link over four listed descriptors.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using pipetest::helper;
using pipetest::payload_of;
using pipetest::raw_pipe;
using pipetest::read_exactly;
using pipetest::write_all;

bool is_dev_null(int fd)
{
    struct stat st{}, null_st{};
    return fstat(fd, &st) == 0 && stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// Everything the descriptor gives until its end (or a quiet second).
std::string read_to_end(int fd)
{
    std::string all, piece;
    while (!(piece = read_exactly(fd, 4096, 1000)).empty())
        all += piece;
    return all;
}

// A peer at protocol version 1 answers the greeting with the greeting word
// and its version; no feature lines follow. Sent by a peer of role "in"
// (request marker C) or "ang" (P), after its "Y" and role word.
const char kInPeer[] = "Yin Velo Trix 1\\C";
const char kAngPeer[] = "Yang Velo Trix 1\\P";

TEST(PipeOpen, LaunchedProgramOpensItsParentLink)
{
    const struct {
        const char *label;
        bool as_string;           // QXOpenString, else QXOpenArgcArgv
        const char *helper_words; // after the helper's path
        const char *protocol;     // "" leaves the protocol out
        const char *mode;         // "" leaves the mode out
        bool explicit_connect;    // QXConnect, else the first put connects
    } cases[] = {
        {"string, the child on its default road", true, " echo", "Pipes", "Launch", false},
        {"argument vector, the child on its default road", false, " echo", "Pipes", "Launch", true},
        {"string, the child names its protocol", true, " echo Pipes", "Pipes", "Launch", true},
        {"argument vector, the first put connects", false, " echo", "Pipes", "Launch", false},
        {"string, a name and a protocol without a mode", true, " echo", "Pipes", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&c] {
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            const std::string command = helper() + c.helper_words;
            std::vector<std::string> words;
            if (*c.protocol)
                words.insert(words.end(), {"-linkprotocol", c.protocol});
            if (*c.mode)
                words.insert(words.end(), {"-linkmode", c.mode});
            words.insert(words.end(), {"-linkname", command});
            qxlink::link link;
            if (c.as_string) {
                std::string options;
                for (const std::string &w : words)
                    options += (options.empty() ? "'" : " '") + w + "'";
                ASSERT_TRUE(link.open(environment.env, options)) << link.open_error;
            } else {
                ASSERT_TRUE(link.open_words(environment.env, words)) << link.open_error;
            }
            EXPECT_EQ(link.open_error, 0);
            EXPECT_EQ(link.error(), 10) << "made, not yet connected";

            // What the device tells about itself.
            const pid_t child = link.child();
            ASSERT_GT(child, 0);
            qxchild_table *children = pipetest::children_of(link);
            ASSERT_NE(children, nullptr);
            EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 1);
            EXPECT_EQ(link.text_info(QXDEVICE_INFO_GET_NAME), command);
            EXPECT_STREQ(QXLinkName(link.handle), command.c_str());
            EXPECT_EQ(link.text_info(QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME), "Pipes");
            EXPECT_EQ(link.info<int32_t>(QXDEVICE_INFO_GET_PIPE_FD), pipetest::transport_of(link.handle)->read_fd);

            if (c.explicit_connect) {
                ASSERT_TRUE(link.connect()) << link.error();
                EXPECT_EQ(link.error(), 0);
            }
            // Payloads around the 1022-byte window, and many windows.
            for (size_t size : {size_t{0}, size_t{1}, size_t{1022}, size_t{1023}, size_t{5000}, size_t{300000}}) {
                SCOPED_TRACE(size);
                const std::string payload = payload_of(size, static_cast<unsigned>(size));
                ASSERT_TRUE(link.send(payload)) << link.error();
                std::string got;
                ASSERT_EQ(link.get(got), qxlink::kBytesToken) << link.error();
                EXPECT_TRUE(got == payload) << got.size();
            }
            link.close();
            EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0)) << "the end pair ended it";
            EXPECT_TRUE(pipetest::collected_soon(child)) << "no zombie is left";
        }));
    }
}

TEST(PipeOpen, ParentLinkOnTheDefaultRoad)
{
    // No link option, standard input a pipe: the link is the parent link
    // over descriptors 0 and 1, which are then reopened on /dev/null. The
    // raw peer answers at version 1 and plays the launching side.
    for (bool as_string : {false, true}) {
        SCOPED_TRACE(as_string ? "QXOpenString" : "QXOpenArgcArgv");
        EXPECT_CHILD_OK(testsupport::run_in_child_void([as_string] {
            raw_pipe to_device, from_device;
            ASSERT_NO_FATAL_FAILURE(pipetest::standard_descriptors_on(to_device, from_device));
            ASSERT_TRUE(write_all(to_device.write, kInPeer));

            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            qxlink::link link;
            if (as_string)
                ASSERT_TRUE(link.open(environment.env, "")) << link.open_error;
            else
                ASSERT_TRUE(link.open_words(environment.env, {"program", "-v", "input.txt"})) << link.open_error;
            EXPECT_TRUE(is_dev_null(0));
            EXPECT_TRUE(is_dev_null(1));
            EXPECT_EQ(link.text_info(QXDEVICE_INFO_GET_NAME), "ParentLink");
            EXPECT_EQ(link.child(), 0);
            EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_WORLD_GET_MODES), 24);

            ASSERT_TRUE(link.connect()) << link.error();
            link.close();
            // "Y" and the role word "ang"; the greeting word in a frame ended by
            // this side's request marker; the answer to the peer's frame; the
            // version in a frame of its own; the end pair from QXClose.
            EXPECT_EQ(read_to_end(from_device.read), std::string("Yang Velo Trix\\P\\c 4\\P\\\x04"));
        }));
    }
}

TEST(PipeOpen, LaunchingSideGreetsInsideFramesAndEndsWithTheEndPair)
{
    // The child answers as a version-1 peer of role "ang", acknowledges two
    // frames, and records what it is sent.
    const std::string reply = std::string(kAngPeer) + "\\c\\c";
    const struct {
        const char *label;
        const char *pending; // put, with a packet end, and not flushed before QXClose
        const char *expected;
    } cases[] = {
        {"nothing pending", nullptr, "Yin Velo Trix\\C\\p 4\\C\\\x04"},
        // At version 1 a length is written in decimal and a blank.
        {"a token left unflushed", "unflushed", "Yin Velo Trix\\C\\p 4\\C19 unflushed\n]\\C\\\x04"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            const std::string record = pipetest::temp_path("greeting");
            const std::string command = helper() + " record " + record + " '" + reply + "'";
            qxlink::link link;
            ASSERT_TRUE(link.open_words(environment.env,
                                        {"-linkprotocol", "Pipes", "-linkmode", "Launch", "-linkname", command}))
                << link.open_error;
            const pid_t child = link.child();
            qxchild_table *children = pipetest::children_of(link);
            ASSERT_TRUE(link.connect()) << link.error();
            if (c.pending) {
                ASSERT_TRUE(link.put(c.pending) && link.end_packet());
            }
            link.close();
            EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0));
            EXPECT_EQ(pipetest::read_file(record), c.expected);
            unlink(record.c_str());
        }));
    }
}

int yield_calls = 0;

int stop_the_first_wait(void *, yield_data *)
{
    return ++yield_calls == 1 ? 1 : 0;
}

TEST(PipeOpen, ConnectStoppedByTheYieldFunctionIsTriedAgain)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        raw_pipe to_device, from_device;
        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        const std::string protocol =
            "Pipes:" + std::to_string(to_device.read) + "," + std::to_string(from_device.write);
        ASSERT_TRUE(link.open(environment.env, qxlink::parent_options(protocol))) << link.open_error;
        to_device.read = from_device.write = -1; // the device's now
        ASSERT_EQ(QXSetYieldFunction(link.handle, stop_the_first_wait), 1);

        // Nothing from the peer: the yield function stops the wait for its
        // "Y"; the link stays unconnected.
        EXPECT_EQ(QXConnect(link.handle), 0);
        EXPECT_EQ(link.error(), 10);
        EXPECT_EQ(yield_calls, 1);
        EXPECT_EQ(read_exactly(from_device.read, 1), "Y");
        EXPECT_TRUE(pipetest::nothing_to_read(from_device.read));

        // The next connect waits for the peer's "Y" and goes on from there,
        // writing no second "Y".
        ASSERT_TRUE(write_all(to_device.write, kInPeer));
        EXPECT_EQ(QXConnect(link.handle), 1);
        EXPECT_EQ(link.error(), 0);
        EXPECT_EQ(read_exactly(from_device.read, 21), "ang Velo Trix\\P\\c 4\\P");
        EXPECT_TRUE(pipetest::nothing_to_read(from_device.read));
    }));
}

TEST(PipeOpen, ParentLinkOverFourDescriptorsAnswersThroughTheLink)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        raw_pipe data_in, data_out, messages_in, messages_out;
        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        const std::string protocol = "Pipes:" + std::to_string(data_in.read) + "," + std::to_string(data_out.write) +
                                     "," + std::to_string(messages_in.read) + "," +
                                     std::to_string(messages_out.write);
        ASSERT_TRUE(link.open(environment.env, qxlink::parent_options(protocol))) << link.open_error;
        const int read_fd = data_in.read;
        data_in.read = data_out.write = messages_in.read = messages_out.write = -1; // the device's now

        // Integer answers, and each refused when the buffer is below its width.
        const struct {
            device_info_selector selector;
            int64_t expected;
            int64_t width;
        } integers[] = {
            {QXDEVICE_INFO_GET_TYPE, 1, 8},
            {QXDEVICE_INFO_WORLD_GET_MODES, 24, 8},
            {QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, 4096, 8},
            {QXDEVICE_INFO_GET_PIPE_FD, read_fd, 4},
            {QXDEVICE_INFO_GET_CHILD_PID, 0, 4},
        };
        for (const auto &row : integers) {
            SCOPED_TRACE(std::to_string(row.selector));
            int64_t value = 0;
            int64_t size = row.width;
            ASSERT_EQ(QXDeviceInformation(link.handle, row.selector, &value, &size), 1);
            EXPECT_EQ(row.width == 8 ? value : static_cast<int32_t>(value), row.expected);
            size = row.width - 1;
            EXPECT_EQ(QXDeviceInformation(link.handle, row.selector, &value, &size), 0);
        }
        EXPECT_EQ(link.text_info(QXDEVICE_INFO_GET_NAME), "ParentLink");
        EXPECT_EQ(link.text_info(QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME), "Pipes");
        EXPECT_EQ(link.text_info(QXDEVICE_INFO_GET_DEVICE_ID), "Feb 23 2011, 18:22:29");

        // The link runs over the listed data pipes, not the standard ones.
        ASSERT_TRUE(write_all(data_in.write, kInPeer));
        ASSERT_TRUE(link.connect()) << link.error();
        EXPECT_EQ(read_exactly(data_out.read, 22), "Yang Velo Trix\\P\\c 4\\P");
    }));
}

} // namespace
