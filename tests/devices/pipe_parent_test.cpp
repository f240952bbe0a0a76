// ParentConnect: a descriptor list or the standard descriptors, the one
// parent device without message pipes, and the information answers.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "devices/pipe/pipe_internal.h"
#include "link/session/yield.h"

namespace {

using pipetest::raw_pipe;

// Four raw pipes for a parent device's four descriptors.
struct four_pipes {
    raw_pipe data_in, data_out, messages_in, messages_out;
    // The order is the device's own: data read, data write, message read, message write. With
    // data_in.read 5, data_out.write 8, messages_in.read 9 and messages_out.write 12 it gives
    // "Pipes:5,8,9,12". The opposite ends stay with the test as the peer.
    std::string protocol() const
    {
        return "Pipes:" + std::to_string(data_in.read) + "," + std::to_string(data_out.write) + "," +
               std::to_string(messages_in.read) + "," + std::to_string(messages_out.write);
    }
};

// Does nothing. The interrupt test only checks that its address is still installed.
void quiet_handler(int) {}

// Compares device numbers, since a descriptor carries no path. A closed descriptor makes fstat
// fail and so counts as not being /dev/null.
bool is_dev_null(int fd)
{
    struct stat st{}, null_st{};
    return fstat(fd, &st) == 0 && stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

TEST(PipeParent, InformationAnswers)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // This has to come before make, which turns on signal-driven input for that descriptor;
        // the default action of SIGIO would end the process.
        pipetest::ignore_sigio(); // the message read descriptor raises SIGIO
        four_pipes p;
        // Declared before the link, so that at scope end the link is destroyed first and its world
        // after it.
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pipelink::link link;
        ASSERT_EQ(link.make(world, p.protocol(), DEVICE_MODE_PARENT_CONNECT, ""), 0);
        pipe_device *device = link.transport();
        EXPECT_EQ(device->read_fd, p.data_in.read);
        EXPECT_EQ(device->write_fd, p.data_out.write);
        EXPECT_EQ(device->message_read_fd, p.messages_in.read);
        EXPECT_EQ(device->message_write_fd, p.messages_out.write);
        // A parent device records the process that started this one; a launched device has 0 here
        // instead.
        EXPECT_EQ(device->parent, getppid());
        EXPECT_EQ(device->launched, 0);
        EXPECT_EQ(only_signaled_device, nullptr) << "a device with message pipes is not the signaled one";

        // These answers are 8 bytes wide. The name size of 10 is the length of "ParentLink"
        // without a NUL.
        const struct {
            device_info_selector selector;
            int64_t expected;
        } integers[] = {
            {QXDEVICE_INFO_GET_TYPE, 1},
            {QXDEVICE_INFO_GET_NAME_SIZE, 10},
            {QXDEVICE_INFO_WORLD_GET_MODES, 24},
            {QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, 4096},
        };
        for (const auto &row : integers) {
            // No row expects -5, so a call that reports success without writing an answer is
            // caught.
            int64_t value = -5;
            EXPECT_EQ(link.info(row.selector, value), 0) << std::hex << row.selector;
            EXPECT_EQ(value, row.expected) << std::hex << row.selector;
            // Refused below the integer's width.
            int64_t size = 7;
            EXPECT_EQ(link.call(row.selector, &value, &size), -1) << std::hex << row.selector;
        }
        // Descriptors and process ids are 4-byte answers, so a size of 3 is the first one refused.
        // The child id is 0 because a parent device has launched nothing.
        const struct {
            device_info_selector selector;
            int32_t expected;
        } descriptors[] = {
            {QXDEVICE_INFO_GET_PIPE_FD, p.data_in.read},
            {QXDEVICE_INFO_GET_CHILD_PID, 0},
        };
        for (const auto &row : descriptors) {
            int32_t value = -5;
            EXPECT_EQ(link.info(row.selector, value), 0);
            EXPECT_EQ(value, row.expected);
            int64_t size = 3;
            EXPECT_EQ(link.call(row.selector, &value, &size), -1);
        }
        const struct {
            device_info_selector selector;
            const char *expected;
        } texts[] = {
            {QXDEVICE_INFO_GET_NAME, "ParentLink"},
            {QXDEVICE_INFO_GET_DEVICE_ID, "Feb 23 2011, 18:22:29"},
            {QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, "Pipes"},
            {QXDEVICE_INFO_WORLD_GET_HOST_NAME, ""},
            {QXDEVICE_INFO_WORLD_GET_WORLD_ID, "Feb 23 2011, 18:22:29"},
        };
        for (const auto &row : texts)
            EXPECT_EQ(link.text_info(row.selector), row.expected) << std::hex << row.selector;

        // A text is cut to the buffer, without a NUL when it fills it.
        char cut[4] = {'#', '#', '#', '#'};
        // The size goes in as the room in the buffer. "Pipes" has five characters, so with room
        // for 3 only "Pip" is stored and the call still succeeds.
        int64_t size = 3;
        EXPECT_EQ(link.call(QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, cut, &size), 0);
        EXPECT_EQ(size, 3);
        // All four bytes are taken by count, as no NUL ends the text. The '#' that survives shows
        // that nothing was written past the stated size.
        EXPECT_EQ(std::string(cut, 4), "Pip#");
        // get_name_size leaves the size as it was.
        int64_t length = 0;
        // 16 is more than the 8 bytes of the answer, so a size rewritten to the answer's width
        // would show up in the check below.
        size = 16;
        EXPECT_EQ(link.call(QXDEVICE_INFO_GET_NAME_SIZE, &length, &size), 0);
        EXPECT_EQ(size, 16);

        // What a pipe device does not have.
        for (device_info_selector selector : {QXDEVICE_INFO_GET_FD, QXDEVICE_INFO_GET_PEER_ADDRESS,
                                              QXDEVICE_INFO_GET_PORT, QXDEVICE_INFO_GET_WAKEUP_FD,
                                              QXDEVICE_INFO_GET_WAIT_OBJECT}) {
            int64_t value = 0;
            EXPECT_EQ(link.info(selector, value), -1) << std::hex << selector;
        }

        // The first window is the pipe window of 1022 bytes.
        unsigned char *window = nullptr;
        int64_t window_size = 0;
        EXPECT_EQ(link.call(QXDEVICE_WRITE_WINDOW, &window, &window_size), 0);
        EXPECT_NE(window, nullptr);
        EXPECT_EQ(window_size, 1022);

        // A parent device before its connect counts as ready.
        int64_t ready = 0;
        // This selector takes no buffer; the answer comes back through the size argument, which is
        // why it starts at 0.
        EXPECT_EQ(link.call(QXDEVICE_CONNECT_READY, nullptr, &ready), 0);
        EXPECT_EQ(ready, 1);

        // The user data word.
        int marker = 0;
        pipe_setuserdata(device, &marker);
        EXPECT_EQ(pipe_userdata(device), &marker);

        // Destroy closes the four descriptors: the peer ends see their end.
        link.destroy();
        char byte;
        // A read from a pipe returns 0 only when no write end is open any more, so this proves
        // that the device closed its data and message write ends.
        EXPECT_EQ(read(p.data_out.read, &byte, 1), 0);
        EXPECT_EQ(read(p.messages_out.read, &byte, 1), 0);
        // The device has closed these numbers and the system may hand them out again, so the pipes
        // must stop referring to them.
        p.data_in.read = p.data_out.write = p.messages_in.read = p.messages_out.write = -1;
    }));
}

TEST(PipeParent, LaunchedDeviceAnswersItsNameAndChild)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pipelink::link link;
        // The device's name is the whole command line, argument included, not just the program's
        // path.
        const std::string name = pipetest::helper() + " echo";
        ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, name), 0);
        EXPECT_EQ(link.text_info(QXDEVICE_INFO_GET_NAME), name);
        int64_t length = 0;
        EXPECT_EQ(link.info(QXDEVICE_INFO_GET_NAME_SIZE, length), 0);
        EXPECT_EQ(length, static_cast<int64_t>(name.size()));
        pid_t child = pipetest::child_of(link);
        EXPECT_GT(child, 0);
        int32_t fd = -1;
        EXPECT_EQ(link.info(QXDEVICE_INFO_GET_PIPE_FD, fd), 0);
        EXPECT_EQ(fd, link.transport()->read_fd);
        // Close-on-exec keeps this end of the pipe out of programs that are started later.
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(link.transport()->parent, 0);
        link.destroy();
        // The wait comes after destroy because the helper runs until its link ends; waiting first
        // could block for good. The child id was fetched earlier, while the link still existed.
        pipetest::wait_child(child);
    }));
}

TEST(PipeParent, StandardDescriptorsAreTakenOverAndReplacedByDevNull)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        raw_pipe to_device, from_device;
        // A fatal failure inside a called function only leaves that function; the wrapper makes it
        // stop this test too.
        ASSERT_NO_FATAL_FAILURE(pipetest::standard_descriptors_on(to_device, from_device));

        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pipelink::link link;
        ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_PARENT_CONNECT, ""), 0);
        pipe_device *device = link.transport();
        // The device works on numbers above the standard three, which frees 0 and 1 for /dev/null.
        // Ordinary reads and prints of the program then can't disturb the link.
        EXPECT_GT(device->read_fd, 2);
        EXPECT_GT(device->write_fd, 2);
        EXPECT_EQ(device->message_read_fd, -1);
        EXPECT_TRUE(is_dev_null(0));
        EXPECT_TRUE(is_dev_null(1));
        EXPECT_EQ(only_signaled_device, device) << "no message pipes: messages come as signals";

        // The link runs over the original standard descriptors.
        ASSERT_TRUE(pipetest::write_all(to_device.write, "Yin hello\\C"));
        // Connecting uses up "Yin " from the peer and leaves "hello\C" unread, so the receive of 5
        // bytes below gets exactly "hello".
        ASSERT_EQ(link.connect(), 0);
        EXPECT_EQ(pipetest::read_exactly(from_device.read, 5), "Yang ");
        std::string got;
        ASSERT_EQ(link.receive(5, got), 0);
        EXPECT_EQ(got, "hello");

        // A second parent device without message pipes is refused before it
        // touches anything.
        const int open_before = pipetest::open_descriptor_count();
        pipelink::link second;
        EXPECT_EQ(second.make(world, "Pipes", DEVICE_MODE_PARENT_CONNECT, ""), QXERR_PROTOCOL_UNAVAILABLE);
        // A list that names only the two data descriptors also leaves the device without message
        // pipes, so it competes for the same single place.
        EXPECT_EQ(second.make(world, "Pipes:0,1", DEVICE_MODE_PARENT_CONNECT, "second"), QXERR_PROTOCOL_UNAVAILABLE);
        EXPECT_EQ(pipetest::open_descriptor_count(), open_before);
        EXPECT_EQ(only_signaled_device, device);

        // Once the first is gone, the place is free again.
        link.destroy();
        EXPECT_EQ(only_signaled_device, nullptr);
        // Descriptors 0 and 1 are /dev/null by now, and making the device still succeeds: no peer
        // is needed until connect.
        EXPECT_EQ(second.make(world, "Pipes:0,1", DEVICE_MODE_PARENT_CONNECT, "second"), 0);
    }));
}

TEST(PipeParent, InterruptsIgnoredOnlyFromTheirDefault)
{
    // Each round runs in a child of its own, so the SIGINT setting of one round can't reach the
    // next.
    for (bool handled : {false, true}) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([handled] {
            pipetest::ignore_sigio();
            struct sigaction action{};
            sigemptyset(&action.sa_mask);
            // The starting state decides the outcome: from SIG_DFL the device switches SIGINT to
            // ignored, while a handler the program installed itself is kept.
            action.sa_handler = handled ? quiet_handler : SIG_DFL;
            sigaction(SIGINT, &action, nullptr);
            four_pipes p;
            pipelink::world world;
            ASSERT_EQ(world.start(), 0);
            pipelink::link link;
            ASSERT_EQ(link.make(world, p.protocol(), DEVICE_MODE_PARENT_CONNECT, ""), 0);
            struct sigaction now{};
            sigaction(SIGINT, nullptr, &now);
            if (handled)
                EXPECT_EQ(now.sa_handler, action.sa_handler);
            else
                EXPECT_EQ(now.sa_handler, SIG_IGN);
            // The message read descriptor signals its input.
            EXPECT_NE(fcntl(p.messages_in.read, F_GETFL) & O_ASYNC, 0);
            // SIGIO goes to the descriptor's owner, so O_ASYNC alone would not bring the signal to
            // this process.
            EXPECT_EQ(fcntl(p.messages_in.read, F_GETOWN), getpid());
            link.destroy();
            p.data_in.read = p.data_out.write = p.messages_in.read = p.messages_out.write = -1;
        }));
    }
}

TEST(PipeParent, DescriptorListText)
{
    // Commas, blanks and tabs separate words, and a run of them counts as one. Descriptors left
    // out keep the defaults 0, 1, -1, -1, so ":7" gives 7 and 1. A word that is not all digits
    // drops the whole list without an error: ":3,x" gives 0 and 1, not 3 and 1. Words after the
    // fourth are ignored. A number that is too large is refused.
    const struct {
        const char *list;
        int64_t result;
        int32_t fd[4];
        bool given;
    } cases[] = {
        {"", 0, {0, 1, -1, -1}, false},
        {":", 0, {0, 1, -1, -1}, false},
        {":7", 0, {7, 1, -1, -1}, true},
        {":7,8", 0, {7, 8, -1, -1}, true},
        {":7 8\t9,10", 0, {7, 8, 9, 10}, true},
        {":7,,8", 0, {7, 8, -1, -1}, true},
        {":0,1,-1", 0, {0, 1, -1, -1}, false},
        {":3,x", 0, {0, 1, -1, -1}, false},
        {":3,4,5,6,7", 0, {3, 4, 5, 6}, true},
        {":007", 0, {7, 1, -1, -1}, true},
        {":1,99999999999999999999999", QXERR_PROTOCOL_UNAVAILABLE, {0, 1, -1, -1}, false},
        {":1,4000000", QXERR_PROTOCOL_UNAVAILABLE, {0, 1, -1, -1}, false},
        {"long", QXERR_PROTOCOL_UNAVAILABLE, {0, 1, -1, -1}, false},
        {"longest", 0, {1, 2, 3, 4}, true},
    };
    // A list text of 64 bytes or more does not fit the words' area.
    const std::string too_long = ":1,2,3,4" + std::string(57, ' ');
    // ":1,2,3,4" has 8 characters, so 56 blanks make 64, or 63 after the colon, which is just
    // accepted. The text above has one blank more and is refused. The trailing blanks add no
    // words.
    const std::string longest = ":1,2,3,4" + std::string(56, ' ');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // "long" and "longest" in the table are only labels, replaced here by the padded texts.
        std::string list_text = c.list;
        if (list_text == "long")
            list_text = too_long;
        else if (list_text == "longest")
            list_text = longest;
        velotrix::pipe::descriptor_list list;
        // Shows that the call sets the first descriptor itself, even when the list names none.
        list.fd[0] = 55;
        EXPECT_EQ(velotrix::pipe::read_descriptor_list(("Pipes" + list_text).c_str(), &list), c.result);
        // A refused row ends here; the descriptors and the flag in its table entry are not
        // compared.
        if (c.result != 0)
            continue;
        EXPECT_EQ(list.given, c.given);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(list.fd[i], c.fd[i]) << i;
    }
}

TEST(PipeParent, HelpersForWordsAndCommands)
{
    // Writable arrays, because the word vector is made of char pointers, which can't point at
    // string literals.
    char digits[] = "0123", mixed[] = "12a", empty[] = "";
    char *all_digits[] = {digits, digits};
    char *one_mixed[] = {digits, mixed};
    char *one_empty[] = {digits, empty};
    char *one_null[] = {digits, nullptr};
    // The result is 1 when every word is digits, 0 when one has another character, and the third
    // argument when a word is empty or null. Passing 7 tells that last case from the other two.
    // With no words the result is 1, even for a null vector.
    EXPECT_EQ(qxu_allnumeric(2, all_digits, 0), 1);
    EXPECT_EQ(qxu_allnumeric(2, one_mixed, 7), 0);
    EXPECT_EQ(qxu_allnumeric(2, one_empty, 7), 7);
    EXPECT_EQ(qxu_allnumeric(2, one_null, 7), 7);
    EXPECT_EQ(qxu_allnumeric(0, nullptr, 7), 1);

    // With "exec" in front, the shell is replaced by the program instead of staying as its parent,
    // so the process id of the shell becomes that of the program.
    char *command = cmdfix(qxstd_clib_allocator, "prog -x");
    ASSERT_NE(command, nullptr);
    EXPECT_STREQ(command, "exec prog -x");
    qxstd_clib_deallocator(command);

    // Single and double quotes both keep blanks inside a word and are removed from it. A text of
    // blanks alone is no failure: it gives a vector with zero words.
    const struct {
        const char *command;
        std::vector<std::string> words;
    } splits[] = {
        {"prog", {"prog"}},
        {"/bin/prog a 'b c' \"d\"", {"/bin/prog", "a", "b c", "d"}},
        {"p 1 2 3 4 5 6 7 8 9", {"p", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"   ", {}},
    };
    for (const auto &s : splits) {
        char **argv = nullptr;
        int64_t count = -1;
        char *words = noshellcmdfix(qxstd_clib_allocator, qxstd_clib_deallocator, s.command, &argv, &count);
        ASSERT_NE(words, nullptr) << s.command;
        ASSERT_EQ(count, static_cast<int64_t>(s.words.size())) << s.command;
        for (int64_t i = 0; i < count; ++i)
            EXPECT_EQ(argv[i], s.words[static_cast<size_t>(i)]);
        // The exec family of calls finds the end of its arguments by this entry, not by the count.
        EXPECT_EQ(argv[count], nullptr) << "the vector ends with NULL";
        // The vector and the returned text are two allocations, and both must be freed, after the
        // words have been compared.
        qxstd_clib_deallocator(argv);
        qxstd_clib_deallocator(words);
    }

    yield_data data;
    // The data is set up first, then reset for a reason; the sleep value is written through the
    // pointer that the reset returns.
    QXNewYieldData(&data);
    QXSetSleepYP(QXResetYieldData(&data, QXYIELD_REASON_READ), 12);
    // A yield function that returns 0 lets the wait go on; a result of 1 would stop it. The
    // default one never asks to stop here, even without yield data.
    EXPECT_EQ(pipe_defaultyielder(nullptr, &data), 0);
    EXPECT_EQ(pipe_defaultyielder(nullptr, nullptr), 0);
}

} // namespace
