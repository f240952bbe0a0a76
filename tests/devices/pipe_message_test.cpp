// Out-of-band messages of pipe devices: message words on message pipes,
// signals for links without them, the signaled device, and delivery to the
// handlers of launched devices.
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <sys/prctl.h>

namespace {

using pipetest::raw_pipe;

// Takes the code and argument by value and lends the device their addresses, so a call cannot
// change the caller's words. The device's result comes back untouched: 0 for a word that was sent,
// or an error such as QXERR_MESSAGE_NOT_SENT for the tests to compare.
int64_t write_message(pipelink::link &link, int64_t code, int64_t argument)
{
    return link.call(QXDEVICE_WRITE_MESSAGE, &code, &argument);
}

// Folds two answers into one number: the waiting flag when the call succeeds, the negated error
// when it fails. A test that expects 0 or 1 therefore also fails on an error, without a second
// check.
int64_t message_waiting(pipelink::link &link)
{
    // Neither 0 nor 1, so a call that answers success without setting the flag fails the
    // comparison.
    int64_t waiting = -7;
    int64_t r = link.call(QXDEVICE_HAS_MESSAGE, nullptr, &waiting);
    return r == 0 ? waiting : -r;
}

// The device gets one end of each of four pipes and the test keeps the other ends, playing the
// peer in raw bytes. That pins down the byte layout itself, which two linked devices could both
// get wrong in the same way.
TEST(PipeMessages, WordsOnMessagePipes)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipetest::ignore_sigio();
        raw_pipe data_in, data_out, messages_in, messages_out;
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        pipelink::link link;
        // The order is data read, data write, message read, message write, as seen from the
        // device. So what the device sends is read from messages_out.read, and what it is to
        // receive is written to messages_in.write.
        const std::string protocol = "Pipes:" + std::to_string(data_in.read) + "," + std::to_string(data_out.write) +
                                     "," + std::to_string(messages_in.read) + "," + std::to_string(messages_out.write);
        ASSERT_EQ(link.make(world, protocol, DEVICE_MODE_PARENT_CONNECT, ""), 0);

        // A word is eight bytes: the code, then the argument, four bytes each with the most
        // significant first. The last row sets the top bit of both, which must come back in the
        // 64-bit variables as 4294967295 and 2147483648, not as negative numbers.
        const struct {
            int64_t code, argument;
            const char *bytes;
        } words[] = {
            {1, 0, "\x00\x00\x00\x01\x00\x00\x00\x00"},
            {7, 9, "\x00\x00\x00\x07\x00\x00\x00\x09"},
            {0x01020304, 0x0A0B0C0D, "\x01\x02\x03\x04\x0A\x0B\x0C\x0D"},
            {0xFFFFFFFF, 0x80000000, "\xFF\xFF\xFF\xFF\x80\x00\x00\x00"},
        };
        for (const auto &w : words) {
            // The length must be given: the bytes contain zeros, and a string built from the
            // pointer alone would stop at the first one, leaving the first row empty.
            const std::string bytes(w.bytes, 8);
            // Out: the word as sent.
            EXPECT_EQ(write_message(link, w.code, w.argument), 0);
            EXPECT_EQ(pipetest::read_exactly(messages_out.read, 8), bytes);
            // In: nothing waits until the word is there.
            EXPECT_EQ(message_waiting(link), 0);
            int64_t code = -1, argument = -1;
            EXPECT_EQ(link.call(QXDEVICE_READ_MESSAGE, &code, &argument), QXERR_NO_MESSAGE);
            ASSERT_TRUE(pipetest::write_all(messages_in.write, bytes));
            // Asking does not take the word: the read that follows must still find it.
            EXPECT_EQ(message_waiting(link), 1);
            EXPECT_EQ(link.call(QXDEVICE_READ_MESSAGE, &code, &argument), 0);
            EXPECT_EQ(code, w.code);
            EXPECT_EQ(argument, w.argument);
        }
        link.destroy();
        // The four descriptors went with the device, so the pipe objects must forget them. The
        // ends the test kept are still theirs.
        data_in.read = data_out.write = messages_in.read = messages_out.write = -1;
    }));
}

// Polls the link for a message for up to five seconds.
bool await_link_message(qxlink::link &link)
{
    for (int i = 0; i < 5000; ++i) {
        if (QXMessageReady(link.handle))
            return true;
        usleep(1000);
    }
    return false;
}

// The test installs no SIGIO action of its own: each message word raises
// SIGIO on both sides, and the pipe world of a devices-on environment takes
// it.
TEST(PipeMessages, WordsBetweenALaunchedChildAndItsParent)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        // The descriptor list appears twice, inside the helper's command and as the protocol for
        // the launching side. The two must agree, so change them together.
        ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(pipetest::helper() + " message-echo Pipes:0,1,3,4",
                                                                      "Pipes:0,1,3,4")))
            << link.open_error;
        // The child's id and the child table are fetched while the link is open, because they are
        // needed after link.close() to check how the child ended.
        const pid_t child = link.child();
        qxchild_table *children = pipetest::children_of(link);
        ASSERT_TRUE(link.connect()) << link.error();
        // Codes 5 and 8 carry the link's byte count in place of the argument.
        for (int32_t i = 0; i < 3; ++i) {
            // The child answers with the code raised by 100 and the argument raised by 1: 10 and
            // 60 come back as 110 and 61, and the last round sends 12 and 62 for 112 and 63. The
            // changed values show that the answer came from the child and is not the parent's own
            // word read back.
            ASSERT_EQ(QXPutMessageWithArg(link.handle, 10 + i, 60 + i), 1);
            ASSERT_TRUE(await_link_message(link));
            int32_t code = 0, argument = 0;
            ASSERT_EQ(QXGetMessage(link.handle, &code, &argument), 1);
            EXPECT_EQ(code, 110 + i);
            EXPECT_EQ(argument, 61 + i);
        }
        EXPECT_EQ(QXMessageReady(link.handle), 0);
        // The child ends once its message pipe is closed.
        link.close();
        EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0));
    }));
}

// This link has no message pipes, so a message can only travel as a signal. The child reports each
// signal it gets as one byte on the data pipe, with the message code as its value.
TEST(PipeMessages, SignalsToALaunchedChild)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(pipetest::helper() + " signaled")))
            << link.open_error;
        const pid_t child = link.child();
        qxchild_table *children = pipetest::children_of(link);
        std::string got;
        // Without this wait, a signal could reach the child before its handlers exist, and the
        // default action would end it.
        ASSERT_EQ(link.get(got), qxlink::kBytesToken) << link.error();
        ASSERT_EQ(got, "r"); // the child's handlers are in place

        // Rows that send nothing come before one that does, so that a stray
        // message would show as a wrong byte.
        const struct {
            // Only codes 1 to 3 with argument 0 go out: {2, 5} is refused for its argument, {4, 0}
            // and {0, 0} for their codes. If {2, 5} did go out, its byte could satisfy the {2, 0}
            // row, but the extra 2 would then spoil a later one.
            int32_t code, argument;
            int sent;
        } rows[] = {
            {1, 0, 1}, {2, 5, 0}, {2, 0, 1}, {4, 0, 0}, {0, 0, 0}, {3, 0, 1},
        };
        for (const auto &row : rows) {
            // Puts both values into one number for the failure text: {2, 5} shows as 205.
            SCOPED_TRACE(row.code * 100 + row.argument);
            ASSERT_EQ(QXPutMessageWithArg(link.handle, row.code, row.argument), row.sent);
            // A refused row produces no byte, so reading here would wait for something that is not
            // coming.
            if (!row.sent)
                continue;
            ASSERT_EQ(link.get(got), qxlink::kBytesToken) << link.error();
            EXPECT_EQ(got, std::string(1, static_cast<char>(row.code)));
        }
        link.close();
        EXPECT_TRUE(pipetest::await_child_end(children, child).exited_with(0));
    }));
}

// The child is killed and collected before the message is written, so the device still holds a
// process id that no longer belongs to its child. The write must be refused instead of signalling
// that id.
TEST(PipeMessages, NoSignalToACollectedChild)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        qxsighandlerenv *signals = world.install_signal_handlers();
        ASSERT_NE(signals, nullptr);
        pipelink::link link;
        ASSERT_EQ(link.make(world, "Pipes", DEVICE_MODE_LAUNCH, pipetest::helper() + " sleep 5000"), 0);
        pid_t child = pipetest::child_of(link);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        ASSERT_TRUE(pipetest::collected_soon(child));
        qxchild_table *children = link.transport()->world->children;
        // The table may learn of the end a little later than the process disappears, so its status
        // is polled for about a second. If it never changes, the check below fails with the status
        // still running.
        for (int i = 0; i < 1000 && qxchild_get_pid_status(children, child) == QXCHILD_RUNNING; ++i)
            usleep(1000);
        EXPECT_EQ(qxchild_get_pid_status(children, child), QXCHILD_KILLED);
        // The id may name another process by now.
        EXPECT_EQ(write_message(link, 1, 0), QXERR_MESSAGE_NOT_SENT);
        link.destroy();
        qxsighandlerenv_deinitialize(signals);
        qxsighandlerenv_destroy(signals);
    }));
}

// A set of signals, one bit for each signal number. On Linux SIGINT is 2, SIGABRT 6 and SIGTERM
// 15, so all three give 4 + 64 + 32768 = 32836. Repeats of a signal do not show.
std::atomic<int> parent_signals{0};
void count_signal(int signal) { parent_signals.fetch_or(1 << signal); }

// A signaled device may signal the parent it recorded when it was made, but only while that
// process is still its parent. D checks the first half and E the second. Both report through their
// exit status, with a different number for each kind of failure.
TEST(PipeMessages, SignalsToTheParentWhileItIsOurs)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // This process is the parent of D, which sends it signals, and the
        // reaper of E, D's child, which tries after D has gone.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        struct sigaction action{};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        // Installed before the fork, since D may signal at once and the default actions would end
        // this process.
        for (int signal : {SIGTERM, SIGINT, SIGABRT})
            sigaction(signal, &action, nullptr);
        // Nothing is written to this pipe. E's read on it ends only when every write end is
        // closed, which makes the end of D visible to E.
        raw_pipe report;
        const pid_t parent = getpid();
        pid_t d = fork();
        ASSERT_GE(d, 0);
        if (d == 0) {
            raw_pipe data;
            pipelink::world world;
            pipelink::link link;
            const std::string protocol = "Pipes:" + std::to_string(data.read) + "," + std::to_string(data.write);
            int failures = 0;
            if (world.start() != 0 || link.make(world, protocol, DEVICE_MODE_PARENT_CONNECT, "") != 0)
                _exit(10);
            if (link.transport()->parent != parent)
                _exit(11);
            // Each comparison adds 1 when the result is wrong, so failures stays 0 only if all
            // three codes were sent.
            for (int64_t code : {1, 2, 3})
                failures += write_message(link, code, 0) != 0;
            // Code 1 was accepted with argument 0 just above. A signal cannot carry the 3, so the
            // word must be refused and not sent without it.
            failures += write_message(link, 1, 3) != QXERR_MESSAGE_NOT_SENT;
            link.destroy(); // E, forked next, makes its own signaled device
            // Carries one byte from E to D once E's device exists. If D left earlier, E's device
            // could record the wrong parent.
            raw_pipe made;
            pid_t e = fork();
            if (e == 0) {
                raw_pipe data2;
                pipelink::world world2;
                pipelink::link link2;
                const std::string p2 = "Pipes:" + std::to_string(data2.read) + "," + std::to_string(data2.write);
                if (world2.start() != 0 || link2.make(world2, p2, DEVICE_MODE_PARENT_CONNECT, "") != 0)
                    _exit(20);
                const pid_t first_parent = getppid();
                if (link2.transport()->parent != first_parent)
                    _exit(22);
                (void)!::write(made.write, "m", 1);
                // E's own copy of the write end has to go first, or the read below would never
                // end.
                close(report.write);
                char byte;
                (void)!read(report.read, &byte, 1); // D is gone once this ends
                // D's descriptors can close a moment before E gets its new parent, so E waits
                // until getppid() changes before it tries to send.
                for (int i = 0; i < 5000 && getppid() == first_parent; ++i)
                    usleep(1000);
                _exit(write_message(link2, 1, 0) == QXERR_MESSAGE_NOT_SENT ? 0 : 21);
            }
            // D goes only once E's device holds D as its parent.
            char byte = 0;
            (void)!read(made.read, &byte, 1);
            _exit(failures == 0 && e > 0 && byte == 'm' ? 0 : 12);
        }
        // This copy would also keep E's read from ending. The -1 stops the pipe object from
        // closing the same number again.
        close(report.write);
        report.write = -1;
        // Waits for D by its id, which leaves E's status for the waitpid below.
        int status = pipetest::wait_child(d);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int i = 0; i < 5000 && parent_signals.load() != ((1 << SIGTERM) | (1 << SIGINT) | (1 << SIGABRT)); ++i)
            usleep(1000);
        EXPECT_EQ(parent_signals.load(), (1 << SIGTERM) | (1 << SIGINT) | (1 << SIGABRT));
        // E, reparented to this process, must not have signalled it.
        parent_signals.store(0);
        int e_status = 0;
        pid_t e = -1;
        // E's id was never passed to this process, so the wait accepts any child. E can be
        // collected here because this process was made a subreaper, which adopts it when D ends.
        for (int i = 0; i < 10000 && e <= 0; ++i) {
            e = waitpid(-1, &e_status, WNOHANG);
            if (e == 0)
                usleep(1000);
        }
        ASSERT_GT(e, 0);
        EXPECT_TRUE(WIFEXITED(e_status) && WEXITSTATUS(e_status) == 0) << e_status;
        EXPECT_EQ(parent_signals.load(), 0);
    }));
}

// What a message handler was last given, and how often it ran. The fields are atomic because they
// are written from inside signal handlers. The argument starts at -1 so that a delivered 0 differs
// from no call.
struct handler_call {
    std::atomic<int> calls{0};
    std::atomic<intptr_t> cookie{0};
    std::atomic<int32_t> code{0};
    std::atomic<int32_t> argument{-1};
    void reset()
    {
        calls = 0;
        cookie = 0;
        code = 0;
        argument = -1;
    }
};
handler_call first_handler, second_handler;

void record_first(void *cookie, int32_t code, int32_t argument)
{
    first_handler.calls++;
    first_handler.cookie = reinterpret_cast<intptr_t>(cookie);
    first_handler.code = code;
    first_handler.argument = argument;
}

void record_second(void *cookie, int32_t code, int32_t argument)
{
    second_handler.calls++;
    second_handler.cookie = reinterpret_cast<intptr_t>(cookie);
    second_handler.code = code;
    second_handler.argument = argument;
}

// The messages that signals become on arrival, with the same pairs as when sending: code 1 goes
// out as SIGTERM and SIGTERM comes in as code 1.
const struct {
    int signal;
    int32_t code;
} kSignalMessages[] = {{SIGTERM, 1}, {SIGINT, 2}, {SIGABRT, 3}};

// The same three signals are raised twice: first with a handler set, which must receive each
// message at once, then without one, when the device must hold the message until it is read.
TEST(PipeMessages, SignaledDeviceDeliversThroughItsHandlerOrKeepsOneMessage)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        raw_pipe data;
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        qxsighandlerenv *signals = world.install_signal_handlers();
        ASSERT_NE(signals, nullptr);
        pipelink::link link;
        const std::string protocol = "Pipes:" + std::to_string(data.read) + "," + std::to_string(data.write);
        ASSERT_EQ(link.make(world, protocol, DEVICE_MODE_PARENT_CONNECT, ""), 0);
        data.read = data.write = -1;
        // Being made without message pipes in parent-connect mode is what registers the device
        // here, where the signal handlers can find it.
        ASSERT_EQ(only_signaled_device, link.transport());

        int cookie = 0;
        ASSERT_EQ(link.call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(record_first), &cookie), 0);
        // The handler is also kept in a global, apart from the device, and the two must agree.
        EXPECT_EQ(signaled_device_handler, record_first);
        message_handler handler = nullptr;
        void *got_cookie = nullptr;
        EXPECT_EQ(link.call(QXDEVICE_GET_HANDLER, &handler, &got_cookie), 0);
        EXPECT_EQ(handler, record_first);
        EXPECT_EQ(got_cookie, &cookie);
        for (const auto &m : kSignalMessages) {
            first_handler.reset();
            // raise() returns only after the signal handler has run in this thread, so the
            // counters can be checked without waiting. Unlike abort(), raising SIGABRT lets the
            // process go on when its handler returns.
            ASSERT_EQ(raise(m.signal), 0);
            EXPECT_EQ(first_handler.calls, 1);
            EXPECT_EQ(first_handler.code, m.code);
            EXPECT_EQ(first_handler.argument, 0);
            EXPECT_EQ(first_handler.cookie, reinterpret_cast<intptr_t>(&cookie));
            EXPECT_EQ(message_waiting(link), 0) << "a delivered message does not wait";
        }

        ASSERT_EQ(link.call(QXDEVICE_SET_HANDLER, nullptr, nullptr), 0);
        for (const auto &m : kSignalMessages) {
            first_handler.reset();
            ASSERT_EQ(raise(m.signal), 0);
            EXPECT_EQ(first_handler.calls, 0);
            EXPECT_EQ(message_waiting(link), 1);
            int64_t code = 0, argument = -1;
            EXPECT_EQ(link.call(QXDEVICE_READ_MESSAGE, &code, &argument), 0);
            EXPECT_EQ(code, m.code);
            EXPECT_EQ(argument, 0);
            EXPECT_EQ(message_waiting(link), 0) << "taken once";
            EXPECT_EQ(link.call(QXDEVICE_READ_MESSAGE, &code, &argument), QXERR_NO_MESSAGE);
        }
        // A message left waiting goes with its device.
        ASSERT_EQ(raise(SIGTERM), 0);
        link.destroy();
        EXPECT_EQ(only_signaled_device, nullptr);
        // Code 0 means that no message is held, so a device made later would not find the old
        // SIGTERM.
        EXPECT_EQ(signaled_device_message.code, 0);
        qxsighandlerenv_deinitialize(signals);
        qxsighandlerenv_destroy(signals);
    }));
}

TEST(PipeMessages, LaunchedDevicesEachDistinctHandlerOnce)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        pipelink::world world;
        ASSERT_EQ(world.start(), 0);
        qxsighandlerenv *signals = world.install_signal_handlers();
        ASSERT_NE(signals, nullptr);
        pipelink::link links[3];
        pid_t children[3];
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(links[i].make(world, "Pipes", DEVICE_MODE_LAUNCH, pipetest::helper() + " sleep 5000"), 0);
            children[i] = pipetest::child_of(links[i]);
        }
        // Two devices share a handler function, the newest has another.
        ASSERT_EQ(links[0].call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(record_first), (void *)1), 0);
        ASSERT_EQ(links[1].call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(record_first), (void *)2), 0);
        ASSERT_EQ(links[2].call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(record_second), (void *)3), 0);
        message_handler handler = nullptr;
        void *cookie = nullptr;
        EXPECT_EQ(links[1].call(QXDEVICE_GET_HANDLER, &handler, &cookie), 0);
        EXPECT_EQ(handler, record_first);
        EXPECT_EQ(cookie, (void *)2);

        for (const auto &m : kSignalMessages) {
            first_handler.reset();
            second_handler.reset();
            ASSERT_EQ(raise(m.signal), 0);
            // Newest device first: the shared handler is called once, with
            // the cookie of the newer of its two devices.
            EXPECT_EQ(first_handler.calls, 1);
            EXPECT_EQ(first_handler.cookie, 2);
            EXPECT_EQ(first_handler.code, m.code);
            EXPECT_EQ(second_handler.calls, 1);
            EXPECT_EQ(second_handler.cookie, 3);
        }

        // A handler taken away, and a device gone, are no longer called.
        ASSERT_EQ(links[2].call(QXDEVICE_SET_HANDLER, nullptr, nullptr), 0);
        // Destroys the newer of the two devices that share record_first. The older one must now
        // supply the call, which is why the expected cookie changes from 2 to 1.
        links[1].destroy();
        first_handler.reset();
        second_handler.reset();
        ASSERT_EQ(raise(SIGTERM), 0);
        EXPECT_EQ(first_handler.calls, 1);
        EXPECT_EQ(first_handler.cookie, 1);
        EXPECT_EQ(second_handler.calls, 0);

        // Covers all three helpers, including the one whose link is already destroyed, so that
        // none sleeps on after the test.
        for (pid_t child : children)
            kill(child, SIGKILL);
        qxsighandlerenv_deinitialize(signals);
        qxsighandlerenv_destroy(signals);
    }));
}

// SIGINT and SIGTERM become messages only while a link of the process takes
// them; otherwise they go where the program had them go, and by default the
// process ends, as Ctrl-C and kill end a launcher.
std::atomic<int> own_calls{0};
void own_handler(int) { own_calls++; }
std::atomic<int> message_calls{0};
std::atomic<int32_t> message_code{0};
void take_message(void *, int32_t code, int32_t)
{
    message_calls++;
    message_code = code;
}

// Each case runs in its own child process, because signal dispositions belong to the whole process
// and half of the cases are meant to end it.
TEST(PipeMessages, InterruptAndTerminateWithoutATakerGoToTheProgramsDisposition)
{
    // The first three describe the disposition that the library finds at start-up. The last is set
    // through the library once it is running.
    enum class Before { default_action, ignored, own_handler, registered };
    enum class Link { none, launched, launched_with_handler };
    struct Case {
        const char *what;
        int signal;
        Before before;
        Link link;
        bool ends_process;
    } const cases[] = {
        {"SIGTERM, no link", SIGTERM, Before::default_action, Link::none, true},
        {"SIGINT, no link", SIGINT, Before::default_action, Link::none, true},
        {"SIGINT, a launched link", SIGINT, Before::default_action, Link::launched, true},
        {"SIGTERM, a launched link", SIGTERM, Before::default_action, Link::launched, true},
        {"SIGTERM ignored before start-up", SIGTERM, Before::ignored, Link::none, false},
        {"SIGINT with a handler of the program's own", SIGINT, Before::own_handler, Link::launched, false},
        {"SIGTERM with a handler registered with the library", SIGTERM, Before::registered, Link::none, false},
        {"SIGTERM, a launched link whose handler takes it", SIGTERM, Before::default_action,
         Link::launched_with_handler, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::ChildResult result = testsupport::run_in_child_void(
            [&] {
                // Must come before environment.start(), so that start-up meets the program's
                // disposition and can preserve it.
                if (c.before == Before::ignored)
                    signal(c.signal, SIG_IGN);
                if (c.before == Before::own_handler)
                    signal(c.signal, own_handler);
                qxlink::environment environment;
                ASSERT_TRUE(environment.start());
                if (c.before == Before::registered) {
                    ASSERT_EQ(QXSetSignalHandler0(nullptr, c.signal, own_handler), 0);
                }
                qxlink::link link;
                if (c.link != Link::none) {
                    ASSERT_TRUE(link.open(environment.env, qxlink::launch_options(pipetest::helper() + " echo")))
                        << link.open_error;
                    if (c.link == Link::launched_with_handler) {
                        ASSERT_EQ(QXSetMessageHandler(link.handle, take_message), 1);
                    }
                }
                ASSERT_EQ(raise(c.signal), 0);
                // In a case that should end the process, raise() does not return, so reaching this
                // line is itself the failure.
                ASSERT_FALSE(c.ends_process) << "still running";
                const bool own = c.before == Before::own_handler || c.before == Before::registered;
                const bool taken = c.link == Link::launched_with_handler;
                EXPECT_EQ(own_calls.load(), own ? 1 : 0);
                EXPECT_EQ(message_calls.load(), taken ? 1 : 0);
                // With a taker, SIGTERM gives code 1 and SIGINT code 2. Without one the code keeps
                // its initial 0.
                EXPECT_EQ(message_code.load(), taken ? (c.signal == SIGTERM ? 1 : 2) : 0);
            },
            10000);
        if (c.ends_process) {
            EXPECT_TRUE(result.signaled()) << result.describe();
            // The exact signal matters: a crash or an abort would also count as ended by a signal.
            EXPECT_EQ(result.signal(), c.signal);
        } else {
            EXPECT_TRUE(result.exited() && result.exit_code() == 0) << result.describe();
        }
    }
}

} // namespace
