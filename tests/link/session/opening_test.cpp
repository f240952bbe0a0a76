/*
 * Checks how option text or an argument vector becomes a link. The options settle a mode, the mode
 * shapes a request that is put to the environment's worlds, and their answers lead to a link on a
 * device, a link without one, or an error code. The Opening fixture supplies an environment with
 * devices off and registers FakeWorlds through numbered slots; each fake records the requests it
 * gets as text. Scripted dialog functions take their answers from the global dialogs, which SetUp
 * resets, and log their calls there. Tests that change or count process-wide state run in a child
 * process.
 */
#include "link/session/opening.h"

#include "devices/device.h"
#include "link/session/close.h"
#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/env/parameters.h"

#include "support/child.h"
#include "support/devices_off.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using testsupport::FakeDevice;
using testsupport::FakeWorld;

namespace {

// ---- Scripted dialog functions -----------------------------------------------------

struct Dialogs {
    // What scripted_permit returns. It starts at 0, so interaction is refused unless a test sets
    // it to 1.
    int permit = 0;
    int permit_calls = 0;
    std::vector<std::string> alerts;
    std::vector<std::string> argv_answer; // what request-argv fills in
    int argv_calls = 0;
    std::vector<std::string> prompts;
    std::deque<std::string> answers; // for the request function; "" unanswered
};
// Global because the dialog functions receive the environment but nothing that belongs to the
// test.
Dialogs dialogs;

int scripted_permit(environment_record *, int)
{
    dialogs.permit_calls++;
    return dialogs.permit;
}

int scripted_alert(environment_record *, const char *message)
{
    dialogs.alerts.emplace_back(message);
    return 1;
}

// Copies the scripted words into the caller's buffer, one after another.
int scripted_request_argv(environment_record *, char **argv, int64_t capacity, char *buffer, int64_t size)
{
    dialogs.argv_calls++;
    int n = 0;
    char *cursor = buffer;
    for (const std::string &word : dialogs.argv_answer) {
        // Stops while one argv slot is still free, so a capacity of 3 takes two words at most, and
        // before a word whose terminator would not fit in the buffer.
        if (n + 1 >= capacity || cursor + word.size() + 1 > buffer + size)
            break;
        std::memcpy(cursor, word.c_str(), word.size() + 1);
        // The pointer leads into the caller's buffer, not into the script, so the words stay valid
        // as long as that buffer does.
        argv[n++] = cursor;
        cursor += word.size() + 1;
    }
    return n;
}

int scripted_request(environment_record *, const char *prompt, char *response, int64_t size)
{
    dialogs.prompts.emplace_back(prompt);
    // Running out of answers counts as unanswered, just like an empty one; the prompt has been
    // logged by then in both cases.
    if (dialogs.answers.empty())
        return 0;
    // Copied before the pop, which destroys the front element.
    std::string answer = dialogs.answers.front();
    dialogs.answers.pop_front();
    if (answer.empty())
        return 0;
    // Cuts an answer that is too long to the response buffer and always terminates it, given a
    // size above 0.
    std::snprintf(response, static_cast<size_t>(size), "%s", answer.c_str());
    return 1;
}

int quiet_yield(void *, yield_data *) { return 0; }

// An environment with devices off, and fake worlds registered in it on
// request.
class Opening : public ::testing::Test {
protected:
    void SetUp() override
    {
        dialogs = Dialogs{};
        env = testsupport::begin_devices_off(parameters);
        ASSERT_NE(env, nullptr);
        // Dialog functions belong to one environment, so a test that begins a new one and needs
        // them must set them again.
        QXSetDialogFunction(env, QXDIALOG_REQUEST_TO_INTERACT, QXRequestToInteractCast(scripted_permit));
        QXSetDialogFunction(env, QXDIALOG_ALERT, QXAlertCast(scripted_alert));
    }
    void TearDown() override
    {
        // The environment ends while the slots still lead to the fakes. The slots are cleared
        // afterwards because the fakes die with the fixture and later tests use the same slots.
        QXEnd(env);
        for (int slot = 0; slot < testsupport::kFakeWorldSlots; ++slot)
            testsupport::fake_world(slot) = nullptr;
    }
    // The answer is what the fake returns when asked for a device: 0 makes one, and the default 34
    // declines.
    FakeWorld &world(int64_t make_answer = 34)
    {
        // Taken before the new world is added, so the first gets slot 0. Clearing worlds starts
        // the numbering over.
        int slot = static_cast<int>(worlds.size());
        FakeWorld &w = worlds.emplace_back();
        w.make_answer = make_answer;
        testsupport::fake_world(slot) = &w;
        env->worlds = add_world(env->worlds, env->allocate, env->release, testsupport::fake_world_main(slot), nullptr,
                                nullptr, 0, nullptr);
        return w;
    }
    // A world that makes a device with this name.
    FakeDevice &device_world(const std::string &name)
    {
        FakeDevice &d = devices.emplace_back();
        d.name = name;
        world(0).device = &d;
        return d;
    }
    // Presets the error to -7, so a test that then sees 0 knows the call wrote it.
    link_record *open(const char *options, int64_t *error)
    {
        *error = -7;
        return QXOpenString(env, options, error);
    }

    QXParameters parameters;
    environment_record *env = nullptr;
    // Both are deques because adding at the end leaves existing elements where they are; the slots
    // and the references given to tests depend on that.
    std::deque<FakeWorld> worlds;
    std::deque<FakeDevice> devices;
};

TEST_F(Opening, LoopbackModeOpensAConnectedLinkDirectly)
{
    FakeWorld &w = world();
    // Option names and mode values match in any case, and a word such as prog that is no link
    // option is passed over.
    for (const char *options : {"-linkmode loopback", "-LINKMODE LoopBack", "prog -linkmode Loopback -linkname here"}) {
        SCOPED_TRACE(options);
        int64_t error;
        link_record *link = open(options, &error);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(QXError(link), 0) << "activated at once";
        // No device function and the loopback flag set: the link is connected to itself.
        EXPECT_EQ(link->device->function, nullptr);
        EXPECT_EQ(link->device->loopback, 1);
        EXPECT_NE(link->write_stream, nullptr);
        if (std::strstr(options, "here")) {
            EXPECT_STREQ(QXLinkName(link), "here");
        }
        QXClose(link);
    }
    EXPECT_TRUE(w.requests.empty()) << "no world is asked";
}

TEST_F(Opening, TheModeRulesShapeTheRequest)
{
    FakeWorld &w = world(34);
    struct Case {
        const char *options;
        // Fields joined by bars: protocol, mode number, name, host, authentication and option
        // bits.
        const char *request;
    };
    // Connect asks with 4, and create and listen with 2. A name with neither mode nor protocol, or
    // with an empty protocol, asks with 8, while a protocol without a mode asks with 0. The two
    // options in the listen row add up to 257, of which QXDontInteract is 256. The DEBUG: prefix
    // is dropped from the protocol, and -linkdevice leaves no trace in the request.
    const Case cases[] = {
        {"-linkname x -linkprotocol TCP", "TCP|0|x|||0"},
        {"-linkname x", "|8|x|||0"},
        {"-linkname x -linkprotocol ''", "|8|x|||0"},
        {"-linkprotocol TCP", "TCP|0||||0"},
        {"-linkcreate -linkname p", "|2|p|||0"},
        {"-linkconnect -linkhost h -linkname 5000 -linkprotocol TCPIP", "TCPIP|4|5000|h||0"},
        {"-linkmode listen -linkoptions QXLocallyVisible,QXDontInteract -linkauthentication key", "|2|||key|257"},
        {"-linkprotocol DEBUG:Pipes -linkmode connect", "Pipes|4||||0"},
        {"-velotrix -linkdevice dev -linkmode read", "|32||||0"},
        {"-linkmode Server -linkprotocol SharedMemory -linkname q", "SharedMemory|128|q|||0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        // Cleared for each row so that the size check proves one request per open.
        w.requests.clear();
        int64_t error;
        EXPECT_EQ(open(c.options, &error), nullptr);
        EXPECT_EQ(error, 34);
        ASSERT_EQ(w.requests.size(), 1u);
        EXPECT_EQ(w.requests[0], c.request);
    }
}

TEST_F(Opening, TheWorldsAnswersDecide)
{
    struct Case {
        const char *what;
        std::vector<int64_t> answers; // one world each
        const char *options;
        int64_t error;
        bool link;
    };
    // An answer of 35 outranks 34, and one that is neither, such as 46, outranks 35. With no
    // worlds the result is 34. Loopback with a protocol opens if a world answers 35 or if the
    // protocol starts with "local" in any case, even when every world declines; "Loc" is too short
    // for that and fails.
    const Case cases[] = {
        {"no world", {}, "-linkprotocol TCP -linkmode connect", 34, false},
        {"all decline the protocol", {34, 34}, "-linkprotocol TCP -linkmode connect", 34, false},
        {"one knows the protocol", {34, 35}, "-linkprotocol TCP -linkmode connect", 35, false},
        {"launch is not offered", {35}, "-linkname prog", 35, false},
        {"a world's own failure", {43}, "-linkprotocol TCP -linkmode connect", 43, false},
        {"the first other answer wins", {46, 35}, "-linkprotocol TCP -linkmode connect", 46, false},
        {"loopback over a known protocol", {35}, "-linkprotocol TCP -linkmode loopback", 0, true},
        {"loopback over a Local protocol", {34}, "-linkprotocol LocalThing -linkmode loopback", 0, true},
        {"loopback over local in any case", {}, "-linkprotocol lOCALx -linkmode loopback", 0, true},
        {"loopback over an unknown protocol", {34}, "-linkprotocol Loc -linkmode loopback", 34, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs an environment without the previous row's worlds. It ends before worlds
        // is cleared, so its entry functions never outlive their fakes.
        QXEnd(env);
        worlds.clear();
        env = QXBegin(&parameters);
        ASSERT_NE(env, nullptr);
        for (int64_t answer : c.answers)
            world(answer);
        int64_t error;
        link_record *link = open(c.options, &error);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(link != nullptr, c.link);
        if (link) {
            EXPECT_EQ(link->device->function, nullptr) << "a link without device";
            // Unlike plain loopback, which reports 0 at once, a loopback link opened with a
            // protocol starts at 10.
            EXPECT_EQ(QXError(link), 10) << "made, not yet connected";
        }
    }
}

TEST_F(Opening, ALinkOnAMadeDevice)
{
    // The device's own name replaces the "elsewhere" asked for in the options.
    FakeDevice &device = device_world("'quoted name'");
    // Must be set before the open, which installs it in the new device with the link as cookie.
    QXSetDefaultYieldFunction(env, quiet_yield);
    int64_t error;
    link_record *link = open("-linkprotocol TCP -linkmode connect -linkname elsewhere", &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(link->device->context, &device);
    EXPECT_EQ(link->device->function, testsupport::fake_world_main(0)) << "the world's entry function";
    EXPECT_STREQ(QXLinkName(link), "quoted name") << "the device's name, without its quotes";
    EXPECT_EQ(device.yielder, &quiet_yield);
    EXPECT_EQ(device.yield_cookie, link);
    EXPECT_TRUE(dialogs.alerts.empty());
    EXPECT_EQ(QXClose(link), 0);
    // Closing the link destroys the device, exactly once.
    EXPECT_EQ(device.destroyed, 1);
}

TEST_F(Opening, ADeviceThatCannotBeNamedIsDestroyed)
{
    // Naming takes two requests, first the size and then the text. Each fails in turn, and in both
    // cases the device's code 19 reaches the caller and the device made so far is destroyed.
    for (uint64_t selector : {QXDEVICE_INFO_GET_NAME_SIZE, QXDEVICE_INFO_GET_NAME}) {
        SCOPED_TRACE(selector);
        QXEnd(env);
        worlds.clear();
        env = QXBegin(&parameters);
        FakeDevice &device = device_world("name");
        device.answer(selector, 19);
        int64_t error;
        EXPECT_EQ(open("-linkprotocol TCP -linkmode connect", &error), nullptr);
        EXPECT_EQ(error, 19);
        EXPECT_EQ(device.destroyed, 1);
    }
}

TEST_F(Opening, ListenWithoutNameAlertsTheChosenName)
{
    // Long enough to show that the alert carries the whole name and is not cut.
    std::string long_name(400, 'n');
    struct Case {
        const char *options;
        std::string device_name;
        bool alert;
    };
    // The last three rows each change one thing from the first: interaction switched off, a name
    // given, or a mode other than listen. Each is enough to keep the alert away.
    const Case cases[] = {
        {"-linkmode listen", "4321@host", true},
        {"-linkmode listen", long_name, true},
        {"-linkmode listen -linkoptions QXDontInteract", "4321@host", false},
        {"-linkmode listen -linkname 99", "99@host", false},
        {"-linkmode connect", "4321@host", false},
    };
    // With permission granted, the silence of the third row can only come from QXDontInteract.
    dialogs.permit = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        dialogs.alerts.clear();
        FakeDevice &device = device_world(c.device_name);
        int64_t error;
        link_record *link = open(c.options, &error);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(error, 0);
        if (c.alert) {
            ASSERT_EQ(dialogs.alerts.size(), 1u);
            EXPECT_EQ(dialogs.alerts[0], "Link created on: " + c.device_name + "\n");
        } else {
            EXPECT_TRUE(dialogs.alerts.empty());
        }
        QXClose(link);
        EXPECT_EQ(device.destroyed, 1);
        // The rebuilt environment has lost its dialog functions, so they are set again for the
        // next row. Doing this at the end of the loop also leaves a live environment for TearDown.
        QXEnd(env);
        worlds.clear();
        env = QXBegin(&parameters);
        QXSetDialogFunction(env, QXDIALOG_REQUEST_TO_INTERACT, QXRequestToInteractCast(scripted_permit));
        QXSetDialogFunction(env, QXDIALOG_ALERT, QXAlertCast(scripted_alert));
    }
}

TEST_F(Opening, NothingGivenAndNoInteractionIsParentConnect)
{
    FakeWorld &w = world(34);
    // Words that are not link options, and link options that name no link, count as nothing given.
    // With permit at 0, all three strings lead to mode 16.
    for (const char *options : {"", "just -some arguments", "-linkoptions QXDontInteract"}) {
        SCOPED_TRACE(options);
        w.requests.clear();
        int64_t error;
        EXPECT_EQ(open(options, &error), nullptr);
        EXPECT_EQ(error, 34);
        ASSERT_EQ(w.requests.size(), 1u);
        // The option bits still reach the world: QXDontInteract gives 256, the others 0.
        const std::string words = std::strstr(options, "QXDontInteract") ? "256" : "0";
        EXPECT_EQ(w.requests[0], "|16||||" + words);
    }
    EXPECT_EQ(dialogs.argv_calls, 0);
    w.requests.clear();
    int64_t error = -7;
    EXPECT_EQ(QXOpenString(env, nullptr, &error), nullptr) << "no string is no options";
    EXPECT_EQ(error, 34);
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests[0], "|16||||0");
}

TEST_F(Opening, NothingGivenAndInteractionAsksTheUser)
{
    FakeWorld &w = world(34);
    QXSetDialogFunction(env, QXDIALOG_REQUEST_ARGV, QXRequestArgvCast(scripted_request_argv));
    dialogs.permit = 1;
    struct Case {
        const char *what;
        const char *options;
        std::vector<std::string> answer;
        int64_t error;
        int asked;
    };
    // Permission is granted here, so nothing given leads to the dialog and not to ParentConnect.
    // QXDontInteract skips the question and ends in 33, the same code as no answer or one without
    // link options. The user is asked once and not again after a useless answer.
    const Case cases[] = {
        {"told not to interact", "-linkoptions QXDontInteract", {"-linkmode", "loopback"}, 33, 0},
        {"no answer", "", {}, 33, 1},
        {"an answer without link options", "", {"foo", "bar"}, 33, 1},
        {"an answer with options", "", {"-linkmode", "LOOPBACK"}, 0, 1},
        {"an answer asking a world", "", {"-linkprotocol", "TCP", "-linkmode", "connect"}, 34, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dialogs.argv_answer = c.answer;
        dialogs.argv_calls = 0;
        int64_t error;
        link_record *link = open(c.options, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(dialogs.argv_calls, c.asked);
        EXPECT_EQ(link != nullptr, c.error == 0);
        if (link)
            QXClose(link);
    }
    // Requests are not cleared between the rows, so this also proves that only the last row
    // reached a world.
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests[0], "TCP|4||||0");
}

TEST_F(Opening, TheBuiltInPromptsGiveListenOrConnect)
{
    FakeWorld &w = world(34);
    // Setting the plain request function and no argv function makes the built-in argv dialog run,
    // which asks through this one.
    QXSetDialogFunction(env, QXDIALOG_REQUEST, QXRequestCast(scripted_request));
    dialogs.permit = 1;
    struct Case {
        std::deque<std::string> answers;
        const char *request;
        int64_t error;
    };
    // The create prompt comes first, and an answer means listen, mode 2, with that name. Left
    // unanswered, it is followed by the connect prompt, whose answer means mode 4. With both
    // unanswered the open fails with 33 before any world is asked.
    const Case cases[] = {
        {{"abc"}, "|2|abc|||0", 34},
        {{"0"}, "|2||||0", 34},       // an answer of 0 is no name
        {{"", "5000"}, "|4|5000|||0", 34},
        {{"", ""}, nullptr, 33},
    };
    for (const Case &c : cases) {
        w.requests.clear();
        dialogs.answers = c.answers;
        int64_t error;
        // A count of 0 with a null vector is allowed and counts as nothing given.
        EXPECT_EQ(QXOpenArgcArgv(env, 0, nullptr, &error), nullptr);
        EXPECT_EQ(error, c.error);
        if (c.request) {
            ASSERT_EQ(w.requests.size(), 1u);
            EXPECT_EQ(w.requests[0], c.request);
        } else {
            EXPECT_TRUE(w.requests.empty());
        }
    }
    ASSERT_GE(dialogs.prompts.size(), 2u);
    // The prompts pile up over all rows: the first comes from row one, the last from row four,
    // where the create prompt went unanswered.
    EXPECT_EQ(dialogs.prompts[0], "Create link: ");
    EXPECT_EQ(dialogs.prompts.back(), "Connect to link: ");
}

TEST_F(Opening, ArgumentVectorsAndTheirRanges)
{
    char prog[] = "prog", mode[] = "-linkmode", loopback[] = "loopback", name[] = "-linkname", n[] = "n";
    char *argv[] = {prog, mode, loopback, name, n, nullptr};
    int64_t error = -7;
    link_record *link = QXOpenArgcArgv(env, 5, argv, &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(QXLinkName(link), "n");
    QXClose(link);
    // Three arguments end right after "loopback", so the name option is never seen.
    link = QXOpenInEnv(env, 3, argv, &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(QXLinkName(link), nullptr) << "only the first three arguments";
    QXClose(link);
    // first up to last: the name is beyond the range.
    link = QXOpenArgv(env, argv + 1, argv + 3, &error);
    // The range holds just "-linkmode" and "loopback". The open succeeds, so its first word is
    // read as an option and not skipped as a program name.
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(QXLinkName(link), nullptr);
    QXClose(link);
    // A name in single quotes is stored without them.
    char local[] = "-linkprotocol", localx[] = "LocalX", quoted[] = "'q n'";
    // A protocol starting with "local" needs no world to open in loopback mode, and none is
    // registered here.
    char *quoted_argv[] = {local, localx, mode, loopback, name, quoted};
    link = QXOpenArgcArgv(env, 6, quoted_argv, &error);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(QXLinkName(link), "q n");
    QXClose(link);
    // A NULL error argument is allowed everywhere.
    link = QXOpenArgv(env, argv, argv + 5, nullptr);
    ASSERT_NE(link, nullptr);
    QXClose(link);
}

TEST_F(Opening, LongStringsSplitWithoutOverflow)
{
    // A name longer than the 512-byte word buffer.
    std::string name(700, 'x');
    std::string options = "-linkname " + name + " -linkmode loopback";
    int64_t error;
    link_record *link = open(options.c_str(), &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(error, 0);
    // All 700 characters come back, so a long word is neither cut nor spilled into the next.
    EXPECT_EQ(QXLinkName(link), name);
    QXClose(link);
    // Words past the 32nd are dropped: the mode's value is lost, so no link
    // option is left and the road is ParentConnect.
    FakeWorld &w = world(34);
    std::string many;
    // The words w0 to w30 are 31, which makes "-linkmode" the 32nd and "loopback" the 33rd.
    for (int i = 0; i < 31; ++i)
        many += "w" + std::to_string(i) + " ";
    many += "-linkmode loopback";
    EXPECT_EQ(open(many.c_str(), &error), nullptr);
    EXPECT_EQ(error, 34);
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests[0], "|16||||0");
}

TEST_F(Opening, NoEnvironmentAndTheStubs)
{
    // Reset to -7 before each open without an environment, so that the 32 is known to come from
    // that call and not the previous one.
    int64_t error = -7;
    EXPECT_EQ(QXOpenString(nullptr, "-linkmode loopback", &error), nullptr);
    EXPECT_EQ(error, 32);
    error = -7;
    EXPECT_EQ(QXOpenArgcArgv(nullptr, 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, 32);
    error = -7;
    EXPECT_EQ(QXLoopbackOpen(nullptr, &error), nullptr);
    EXPECT_EQ(error, 32);
    error = -7;
    EXPECT_EQ(QXLoopbackOpen0(nullptr, "VeloTrix 4", &error), nullptr);
    EXPECT_EQ(error, 32);
    error = -7;
    EXPECT_EQ(open_link_on_device(nullptr, "", 1, "", "", "", "", 0, &error), nullptr);
    EXPECT_EQ(error, 32);
    // Even with a live environment these two give no link, each with its own code: 35 for launch
    // and 39 for parent connect.
    EXPECT_EQ(QXLaunch(env, "prog", &error), nullptr);
    EXPECT_EQ(error, 35);
    EXPECT_EQ(QXParentConnect(env, &error), nullptr);
    EXPECT_EQ(error, 39);
    EXPECT_EQ(QXParentConnect(env, nullptr), nullptr);
}

TEST(OpeningHelpers, DeviceRequests)
{
    char buffer[64];
    // The filler shows where writing stops: byte 16 must still be '#'.
    std::memset(buffer, '#', sizeof buffer);
    // Each field ends in a zero byte, so the lengths are 4, 2, 2, 2, 2 and 4, together 16; the
    // last zero is the literal's own. The pieces are separate literals because "\0" directly
    // followed by the digit 4 would be read as one octal escape.
    const char expected[] = "TCP\0" "4\0" "n\0" "h\0" "a\0" "257";
    EXPECT_EQ(build_device_request(buffer, sizeof buffer, "TCP", 4, "n", "h", "a", 257), 16);
    EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);
    EXPECT_EQ(buffer[16], '#');
    std::memset(buffer, '#', sizeof buffer);
    // One byte short: the needed size comes back all the same, so a caller can tell from a result
    // above its capacity that the buffer is untouched.
    EXPECT_EQ(build_device_request(buffer, 15, "TCP", 4, "n", "h", "a", 257), 16);
    EXPECT_EQ(buffer[0], '#') << "nothing written when it does not fit";
    // Null strings count as empty. Four of them take one byte each and the two zeros written as
    // "0" take two each, which makes 8.
    EXPECT_EQ(build_device_request(nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0), 8);
}

TEST(OpeningHelpers, SingleQuotes)
{
    struct Case {
        const char *text;
        int result;
        const char *inner;
    };
    // Quotes count only as a pair around the whole text. A lone quote cannot be both ends, while
    // two quotes enclose an empty string. On a result of 0 the output is not written.
    const Case cases[] = {{"'abc'", 1, "abc"}, {"''", 1, ""},    {"'", 0, nullptr},
                          {"abc", 0, nullptr}, {"'abc", 0, nullptr}, {"a'b'", 0, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[16] = "untouched";
        EXPECT_EQ(check_for_single_quotes(c.text, out), c.result);
        EXPECT_STREQ(out, c.inner ? c.inner : "untouched");
    }
    EXPECT_EQ(check_for_single_quotes(nullptr, nullptr), 0);
}

TEST_F(Opening, FilteringLinkOptionsToTheFront)
{
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        size_t first_other;
    };
    // Link options move to the front together with their values, and both groups keep their order.
    // In the third row "Sideways" is no known mode, so "-linkmode" moves alone and its value stays
    // with the other words, giving a count of 1.
    const Case cases[] = {
        {{"prog", "-linkname", "x", "-v"}, {"-linkname", "x", "prog", "-v"}, 2},
        {{"prog", "-v", "-LinkMode", "loopback", "x", "-linkname", "n"},
         {"-LinkMode", "loopback", "-linkname", "n", "prog", "-v", "x"},
         4},
        {{"prog", "-linkmode", "Sideways", "y"}, {"-linkmode", "prog", "Sideways", "y"}, 1},
        {{"a", "b"}, {"a", "b"}, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> storage = c.in;
        // The pointers lead into storage, which must not change size while they are in use. The
        // filter reorders the pointers and leaves the text where it is.
        std::vector<char *> argv;
        for (std::string &s : storage)
            argv.push_back(s.data());
        char **first = argv.data();
        char **rest = QXFilterArgv0(env, first, first + argv.size());
        EXPECT_EQ(static_cast<size_t>(rest - first), c.first_other);
        std::vector<std::string> got(argv.begin(), argv.end());
        EXPECT_EQ(got, c.out);
    }
    char a[] = "-linkname", b[] = "x";
    char *argv[] = {a, b};
    // Getting the start of the range back means that no option was moved to the front.
    EXPECT_EQ(QXFilterArgv0(nullptr, argv, argv + 2), argv) << "without an environment nothing is known";
    EXPECT_EQ(QXFilterArgv0(env, argv, argv), argv);
}

// ---- Process-wide state: in a child ------------------------------------------------

TEST(OpeningProcess, NewLoopbackGoesThroughTheWorlds)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXParameters parameters;
        environment_record *env = testsupport::begin_devices_off(parameters);
        ASSERT_NE(env, nullptr);
        // A process-wide switch that would change loopback in later tests, hence the child. With
        // it set, plain loopback asks the worlds with mode 1, so it fails with 34 while none is
        // registered.
        newloopback = 1;
        int64_t error = -7;
        EXPECT_EQ(QXLoopbackOpen(env, &error), nullptr) << "no world: no device to use";
        EXPECT_EQ(error, 34);
        FakeWorld w;
        // The answer 35 is enough: the world makes no device, yet the link opens connected and
        // without a device function.
        w.make_answer = 35;
        testsupport::fake_world(0) = &w;
        env->worlds = add_world(env->worlds, env->allocate, env->release, testsupport::fake_world_main(0), nullptr,
                                nullptr, 0, nullptr);
        link_record *link = QXLoopbackOpen(env, &error);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(QXError(link), 0);
        EXPECT_EQ(link->device->function, nullptr);
        ASSERT_EQ(w.requests.size(), 1u);
        EXPECT_EQ(w.requests[0], "|1||||0");
        // The environment has to end before w goes out of scope, since its world is reached
        // through the slot; the slot is cleared after that.
        QXEnd(env);
        testsupport::fake_world(0) = nullptr;
    }));
}

TEST(OpeningProcess, DefaultEnvironmentsEndWhenTheOpenFails)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The count covers the whole process, so it can be compared with exact numbers only in a
        // child that starts at 0.
        ASSERT_EQ(qxenv_live_count(), 0);
        EXPECT_EQ(QXOpenS("-linkprotocol Nowhere -linkmode connect"), nullptr);
        EXPECT_EQ(qxenv_live_count(), 0) << "the environment made for the link ended";
        char prog[] = "prog", mode[] = "-linkmode", connect[] = "connect", protocol[] = "-linkprotocol", none[] = "No";
        char *argv[] = {prog, mode, connect, protocol, none, nullptr};
        // The form taking a count and a vector makes its own environment too, and ends it when the
        // open fails.
        EXPECT_EQ(QXOpen(5, argv), nullptr);
        EXPECT_EQ(qxenv_live_count(), 0);
        link_record *link = QXOpenS("-linkmode loopback");
        ASSERT_NE(link, nullptr);
        // After a successful open the environment stays alive, because the link lives in it.
        EXPECT_EQ(qxenv_live_count(), 1);
        EXPECT_EQ(QXError(link), 0);
        // The caller never received this environment, so it is found through the link. Ending it
        // brings the count back to 0.
        QXEnd(QXEnclosingEnvironment(QXLinkEnvironment(link)));
        EXPECT_EQ(qxenv_live_count(), 0);
    }));
}

} // namespace
