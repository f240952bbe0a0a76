/*
 * Checks the dialog calls of an environment in two ways. The Dialogs fixture installs functions
 * that take their answers from a global script and note there what they were asked, so a test
 * fills the script, calls the library and then reads the notes. The built-in argv and confirm
 * dialogs are driven the same way, because they ask through the environment's current request
 * function. The TerminalDialogs tests instead run the built-in versions in a child process with
 * replaced standard descriptors: input is typed into a pseudo-terminal before the dialog is
 * called, and the bytes that came out are compared afterwards.
 */
#include "link/env/dialogs.h"

#include "link/env/environment.h"
#include "support/child.h"
#include "support/devices_off.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Environment = testsupport::DevicesOff;

// ---- Scripted dialog functions -----------------------------------------------------

struct Script {
    // Handed back by scripted_permit. Setting it to 0 sends the dialog calls down their path
    // without permission.
    int permit = 1;
    std::vector<std::string> alerts;
    std::vector<std::string> prompts;      // every request's prompt
    std::vector<std::string> presets;      // the response buffer at each request
    std::deque<std::string> answers;       // a request with none left is unanswered
    std::vector<std::string> questions;
    int confirm_answer = 1;
    int argv_calls = 0;
};
// Global because the dialog functions are plain function pointers and the tests hand them no state
// of their own. SetUp replaces it, and tests with several rounds replace it again between them.
Script script;

int scripted_permit(environment_record *, int) { return script.permit; }
int scripted_alert(environment_record *, const char *message)
{
    script.alerts.emplace_back(message);
    return 1;
}
int scripted_request(environment_record *, const char *prompt, char *response, int64_t size)
{
    // The prompt and the buffer's content are noted before the answers are looked at, so an
    // unanswered request is counted too. With no answer left the buffer stays as the caller preset
    // it.
    script.prompts.emplace_back(prompt);
    script.presets.emplace_back(response);
    if (script.answers.empty())
        return 0;
    std::snprintf(response, static_cast<size_t>(size), "%s", script.answers.front().c_str());
    script.answers.pop_front();
    return 1;
}
int scripted_confirm(environment_record *, const char *question, int)
{
    script.questions.emplace_back(question);
    return script.confirm_answer;
}
int scripted_request_argv(environment_record *, char **argv, int64_t, char *, int64_t)
{
    script.argv_calls++;
    // Fills in only the first word. That is enough to show that the call reached this function,
    // since the caller's array was all null before.
    argv[0] = const_cast<char *>("-linkname");
    return 1;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that answers and notes left by an earlier test cannot reach this one.
        script = Script{};
        ASSERT_NE(e.env, nullptr);
        QXSetDialogFunction(e.env, QXDIALOG_REQUEST_TO_INTERACT, QXRequestToInteractCast(scripted_permit));
        QXSetDialogFunction(e.env, QXDIALOG_ALERT, QXAlertCast(scripted_alert));
        QXSetDialogFunction(e.env, QXDIALOG_REQUEST, QXRequestCast(scripted_request));
        QXSetDialogFunction(e.env, QXDIALOG_CONFIRM, QXConfirmCast(scripted_confirm));
        QXSetDialogFunction(e.env, QXDIALOG_REQUEST_ARGV, QXRequestArgvCast(scripted_request_argv));
    }
    Environment e;
};

TEST_F(Dialogs, CallsGoThroughTheCurrentFunctionsWhenInteractionIsPermitted)
{
    EXPECT_EQ(QXRequestToInteract(e.env, 1), 1);
    EXPECT_EQ(QXAlert(e.env, "note"), 1);
    EXPECT_EQ(script.alerts, std::vector<std::string>{"note"});
    char response[16] = "old";
    script.answers = {"new"};
    EXPECT_EQ(QXRequest(e.env, "Name: ", response, sizeof response), 1);
    EXPECT_STREQ(response, "new");
    // The only scripted answer was used up by the request before, so this one finds the queue
    // empty and its 0 is passed on to the caller.
    EXPECT_EQ(QXRequest(e.env, "Name: ", response, sizeof response), 0) << "unanswered";
    script.confirm_answer = 0;
    EXPECT_EQ(QXConfirm(e.env, "Sure?", 1), 0);
    EXPECT_EQ(script.questions, std::vector<std::string>{"Sure?"});
    char *argv[4] = {};
    char words[8];
    EXPECT_EQ(QXRequestArgv(e.env, argv, 4, words, sizeof words), 1);
    EXPECT_EQ(script.argv_calls, 1);
}

TEST_F(Dialogs, NothingIsAskedWhenInteractionIsNotPermitted)
{
    // Without permission each call has a fixed result: an alert gives 0, a request gives 1 and
    // leaves the buffer as it was, a confirmation gives back its default, and an argv request
    // gives 0.
    script.permit = 0;
    EXPECT_EQ(QXAlert(e.env, "note"), 0);
    char response[16] = "unchanged";
    script.answers = {"answer"};
    EXPECT_EQ(QXRequest(e.env, "Name: ", response, sizeof response), 1);
    EXPECT_STREQ(response, "unchanged");
    EXPECT_EQ(QXConfirm(e.env, "Sure?", 1), 1);
    EXPECT_EQ(QXConfirm(e.env, "Sure?", 0), 0);
    // A pointer that is not null, so that the null found after the call shows that the call itself
    // cleared the first slot.
    char *argv[4] = {reinterpret_cast<char *>(1)};
    char words[8];
    EXPECT_EQ(QXRequestArgv(e.env, argv, 4, words, sizeof words), 0);
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_TRUE(script.alerts.empty());
    EXPECT_TRUE(script.prompts.empty());
    EXPECT_TRUE(script.questions.empty());
    EXPECT_EQ(script.argv_calls, 0);
}

TEST_F(Dialogs, NullArgumentsAndMissingFunctions)
{
    EXPECT_EQ(QXAlert(e.env, nullptr), 0);
    // A null prompt is treated like a request without permission: the result is 1 and the scripted
    // function is not reached, as the empty list of prompts shows further down.
    EXPECT_EQ(QXRequest(e.env, nullptr, nullptr, 0), 1);
    EXPECT_EQ(QXConfirm(e.env, nullptr, 1), 1);
    EXPECT_EQ(QXRequestArgv(e.env, nullptr, 4, nullptr, 0), 0);
    EXPECT_EQ(QXRequestToInteract(nullptr, 1), 0);
    EXPECT_EQ(QXAlert(nullptr, "x"), 0);
    EXPECT_EQ(QXConfirm(nullptr, "x", 1), 1);
    EXPECT_TRUE(script.prompts.empty());

    // NULL removes a function: the calls then answer as without permission.
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_ALERT, nullptr), 1);
    EXPECT_EQ(QXAlert(e.env, "x"), 0);
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_REQUEST, nullptr), 1);
    char response[4] = "abc";
    EXPECT_EQ(QXRequest(e.env, "p", response, sizeof response), 1);
    EXPECT_STREQ(response, "abc");
    // Removed last. With this function gone permission is refused, and the checks above could no
    // longer tell a missing alert or request function from missing permission.
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_REQUEST_TO_INTERACT, nullptr), 1);
    EXPECT_EQ(QXRequestToInteract(e.env, 1), 0);
}

TEST_F(Dialogs, SetDialogFunctionReplacesAndRestores)
{
    EXPECT_EQ(e.env->request, scripted_request);
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_REQUEST, QXDIALOG_DEFAULT), 1);
    EXPECT_EQ(e.env->request, QXRequest_unix);
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_ALERT, QXDIALOG_DEFAULT), 1);
    EXPECT_EQ(e.env->alert, QXAlert_unix);
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_CONFIRM, QXDIALOG_DEFAULT), 1);
    EXPECT_EQ(e.env->confirm, QXConfirm_unix);
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_REQUEST_ARGV, QXDIALOG_DEFAULT), 1);
    EXPECT_EQ(e.env->request_argv, default_request_argv);
    EXPECT_EQ(QXSetDialogFunction(e.env, QXDIALOG_REQUEST_TO_INTERACT, QXDIALOG_DEFAULT), 1);
    EXPECT_EQ(e.env->request_to_interact, QXPermit_unix);
    // Kinds that name no dialog are refused with 0, even though the default marker would be a
    // valid function argument. A null environment is refused as well.
    for (int64_t kind : {0, 6, -1, 100})
        EXPECT_EQ(QXSetDialogFunction(e.env, kind, QXDIALOG_DEFAULT), 0) << kind;
    EXPECT_EQ(QXSetDialogFunction(nullptr, 1, QXDIALOG_DEFAULT), 0);
    // The cast changes only the type; the address stays that of the function passed in.
    EXPECT_EQ(QXAlertCast(scripted_alert), reinterpret_cast<dialog_function>(scripted_alert));
}

// ---- default_request_argv over scripted requests -------------------------------------

std::vector<std::string> words_of(char **argv)
{
    // Stops at the null slot that ends the list, so it may be called only after a request that
    // filled the array. Five words therefore need an array of six.
    std::vector<std::string> out;
    for (char **p = argv; *p; ++p)
        out.emplace_back(*p);
    return out;
}

TEST_F(Dialogs, RequestArgvAsksToCreateThenToConnect)
{
    struct Case {
        std::deque<std::string> answers;
        int result;
        std::vector<std::string> words;
        size_t prompts;
    };
    // The answers "0", " x" and "05" still count as answered, but the link name becomes empty. In
    // all four cases the mode is listen and the second prompt is never reached.
    const Case cases[] = {
        {{"mylink"}, 5, {"-velotrix", "-linkname", "mylink", "-linkmode", "listen"}, 1},
        {{"0"}, 5, {"-velotrix", "-linkname", "", "-linkmode", "listen"}, 1},
        {{" x"}, 5, {"-velotrix", "-linkname", "", "-linkmode", "listen"}, 1},
        {{"05"}, 5, {"-velotrix", "-linkname", "", "-linkmode", "listen"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers.front());
        script = Script{};
        script.answers = c.answers;
        char *argv[6];
        char buffer[64];
        EXPECT_EQ(default_request_argv(e.env, argv, 6, buffer, sizeof buffer), c.result);
        EXPECT_EQ(words_of(argv), c.words);
        EXPECT_EQ(script.prompts.size(), c.prompts);
        EXPECT_EQ(script.prompts[0], "Create link: ");
        EXPECT_EQ(script.presets[0], "") << "the buffer is emptied before the first prompt";
    }
}

TEST_F(Dialogs, RequestArgvFallsBackToConnect)
{
    // "Create link: " unanswered: "Connect to link: " comes preset.
    char *argv[6];
    char buffer[64];
    // With no answers both requests fail, so two prompts are noted, the result is 0 and the first
    // slot is null.
    script.answers = {};
    EXPECT_EQ(default_request_argv(e.env, argv, 6, buffer, sizeof buffer), 0);
    EXPECT_EQ(argv[0], nullptr);
    ASSERT_EQ(script.prompts.size(), 2u);
    EXPECT_EQ(script.prompts[1], "Connect to link: ");
    EXPECT_EQ(script.presets[1], "name@host");

    // A request function that answers only the second prompt.
    struct Second {
        // A static member, so its address is an ordinary function pointer. It turns down the
        // create prompt, which makes the dialog go on to the connect prompt and end with mode
        // connect.
        static int request(environment_record *, const char *prompt, char *response, int64_t size)
        {
            if (std::strcmp(prompt, "Connect to link: ") != 0)
                return 0;
            std::snprintf(response, static_cast<size_t>(size), "8000");
            return 1;
        }
    };
    QXSetDialogFunction(e.env, QXDIALOG_REQUEST, QXRequestCast(Second::request));
    EXPECT_EQ(default_request_argv(e.env, argv, 6, buffer, sizeof buffer), 5);
    EXPECT_EQ(words_of(argv), (std::vector<std::string>{"-velotrix", "-linkname", "8000", "-linkmode", "connect"}));
    // The sixth slot holds the null that words_of relies on.
    EXPECT_EQ(argv[5], nullptr);
}

TEST_F(Dialogs, RequestArgvRefusesStorageTooSmall)
{
    char *argv[6] = {reinterpret_cast<char *>(1)};
    char buffer[64];
    script.answers = {"x"};
    // Five slots would hold the words but not the closing null, so the call is refused. The first
    // slot is cleared all the same.
    EXPECT_EQ(default_request_argv(e.env, argv, 5, buffer, sizeof buffer), 0);
    EXPECT_EQ(argv[0], nullptr);
    // The refused call above cleared the slot, so the marker is set again before the next one.
    argv[0] = reinterpret_cast<char *>(1);
    // The preset "name@host" has 9 characters and needs 10 bytes with its null. The size is
    // checked before the first prompt, even when the create prompt would have been answered.
    EXPECT_EQ(default_request_argv(e.env, argv, 6, buffer, 9), 0) << "no room for the connect preset";
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_EQ(default_request_argv(e.env, argv, 6, nullptr, 64), 0);
    EXPECT_EQ(default_request_argv(e.env, nullptr, 6, buffer, 64), 0);
    EXPECT_TRUE(script.prompts.empty());
    // Ten bytes are just enough. The answer "x" is still in the queue because none of the refused
    // calls asked anything.
    EXPECT_EQ(default_request_argv(e.env, argv, 6, buffer, 10), 5);
}

// ---- QXConfirm_unix over scripted requests -------------------------------------------

TEST_F(Dialogs, ConfirmAsksUntilYesOrNo)
{
    // "maybe" and the empty answer are neither yes nor no, so the question is put again each time.
    // "Yes" on the third round shows that case does not matter.
    script.answers = {"maybe", "", "Yes"};
    EXPECT_EQ(QXConfirm_unix(e.env, "Proceed?", 0), 1);
    ASSERT_EQ(script.prompts.size(), 3u);
    for (const std::string &prompt : script.prompts)
        EXPECT_EQ(prompt, "Proceed? < yes | no > ");
    // The scripted answers overwrite the response buffer, so the dialog has to write the default
    // into it again before each round. Otherwise the second preset would read "maybe".
    for (const std::string &preset : script.presets)
        EXPECT_EQ(preset, "no") << "the default is the preset";

    script = Script{};
    // The whole word is not compared: "nope" is taken as no, as "y" is taken as yes in the next
    // test.
    script.answers = {"nope"};
    EXPECT_EQ(QXConfirm_unix(e.env, "Proceed?", 1), 0);
    EXPECT_EQ(script.presets[0], "yes");

    script = Script{};
    // A request that fails gives 0 even though the default here is 1. The default is the result
    // only for a null question or when permission is missing.
    EXPECT_EQ(QXConfirm_unix(e.env, "Proceed?", 1), 0) << "unanswered";
    EXPECT_EQ(QXConfirm_unix(e.env, nullptr, 1), 1);

    // Without permission the request is not asked and the preset answers.
    script = Script{};
    script.permit = 0;
    EXPECT_EQ(QXConfirm_unix(e.env, "Proceed?", 1), 1);
    EXPECT_EQ(QXConfirm_unix(e.env, "Proceed?", 0), 0);
    EXPECT_TRUE(script.prompts.empty());
}

TEST_F(Dialogs, ConfirmCutsALongQuestionButKeepsTheSuffix)
{
    const std::string question(20000, 'q');
    script.answers = {"y"};
    EXPECT_EQ(QXConfirm_unix(e.env, question.c_str(), 0), 1);
    ASSERT_EQ(script.prompts.size(), 1u);
    const std::string &prompt = script.prompts[0];
    // The prompt fills the buffer except for the closing null. The question is cut to make room
    // for the 14 characters of the suffix, so the user still sees the choices.
    EXPECT_EQ(prompt.size(), QXDIALOG_CONFIRM_BUFFER - 1u);
    EXPECT_EQ(prompt.substr(prompt.size() - 14), " < yes | no > ");
}

// ---- The terminal versions ---------------------------------------------------------

// Standard input and output (and, when asked, standard error) on the slave
// side of a pseudo-terminal, without echo or output processing, so that the
// master side sees exactly what the dialogs print.
class Terminal {
public:
    // Replaces the standard descriptors of the whole process and does not put them back, so it is
    // created only inside a forked child.
    explicit Terminal(bool on_stdout = true, bool on_stderr = false)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        // The slave side can be opened only after grantpt and unlockpt have succeeded. O_NOCTTY
        // keeps either open from making this the controlling terminal of the process.
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        termios mode{};
        tcgetattr(slave, &mode);
        // Echo would mix the typed text into what shown returns, and output processing could turn
        // "\n" into "\r\n" and upset the byte counts. Line mode is left alone, so reads end at a
        // newline.
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &mode);
        // Takes the place of standard output when a test needs it not to be a terminal.
        int null = open("/dev/null", O_WRONLY);
        dup2(slave, STDIN_FILENO);
        dup2(on_stdout ? slave : null, STDOUT_FILENO);
        if (on_stderr)
            dup2(slave, STDERR_FILENO);
        // The copies made by dup2 keep the slave side open; only the extra descriptor goes away.
        close(slave);
        close(null);
    }
    // The terminal holds the text until a dialog reads it. That lets a test type the answer first
    // and then call the dialog on the same thread.
    void type(const std::string &text) { EXPECT_EQ(write(master_, text.data(), text.size()), (ssize_t)text.size()); }
    // What the dialogs printed: everything until expected bytes arrived or
    // two seconds passed.
    std::string shown(size_t expected)
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            // Neither a timeout nor an interrupted poll ends the wait; the loop condition looks at
            // the deadline again. With slices of 100 ms the deadline is overrun by little.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[256];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            // The result can be longer than expected, since up to 256 bytes are taken at a time.
            // Surplus output that has already arrived therefore makes the comparison fail instead
            // of being cut off.
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
};

TEST(TerminalDialogs, RequestReadsOneLineAfterThePrompt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        Terminal terminal;
        EXPECT_EQ(QXPermit_unix(nullptr, 1), 1);
        char response[64] = "preset";
        terminal.type("hello world\n");
        EXPECT_EQ(QXRequest_unix(nullptr, "Name: ", response, sizeof response), 1);
        EXPECT_STREQ(response, "hello world");
        EXPECT_EQ(terminal.shown(6), "Name: ");

        // A bare newline is read as an empty line: the result is 0, and the buffer loses its
        // former text.
        terminal.type("\n");
        EXPECT_EQ(QXRequest_unix(nullptr, "Again: ", response, sizeof response), 0) << "an empty line";
        EXPECT_STREQ(response, "");
        EXPECT_EQ(terminal.shown(7), "Again: ");

        // At most size - 2 characters of a line; the rest is the next answer.
        char small[8];
        terminal.type("abcdefghij\n");
        // With 8 bytes the limit is 6 characters, "abcdef". The remaining "ghij" stays in the
        // terminal and answers the next request without more typing.
        EXPECT_EQ(QXRequest_unix(nullptr, "> ", small, sizeof small), 1);
        EXPECT_STREQ(small, "abcdef");
        EXPECT_EQ(QXRequest_unix(nullptr, "> ", small, sizeof small), 1);
        EXPECT_STREQ(small, "ghij");
        // Takes the two prompts of two bytes each off the terminal.
        terminal.shown(4);

        // Nothing is asked without a prompt or room for an answer.
        EXPECT_EQ(QXRequest_unix(nullptr, nullptr, response, sizeof response), 0);
        EXPECT_EQ(QXRequest_unix(nullptr, "x", small, 1), 0);
        EXPECT_EQ(QXRequest_unix(nullptr, "x", nullptr, 8), 0);

        // End of input.
        terminal.type("\x04");
        // In line mode Ctrl-D at the start of a line makes the read return nothing. The dialog
        // then gives 0 and an empty response.
        EXPECT_EQ(QXRequest_unix(nullptr, "Last: ", response, sizeof response), 0);
        EXPECT_STREQ(response, "");
    }));
}

TEST(TerminalDialogs, PromptsGoToStandardErrorWhenOutputIsNoTerminal)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Kept so that standard error can be restored before the checks; until then it points to
        // the terminal, and output written there would land among the dialog's bytes.
        int saved_stderr = dup(STDERR_FILENO);
        Terminal terminal(false, true);
        char response[16];
        terminal.type("x\n");
        int answered = QXRequest_unix(nullptr, "Where: ", response, sizeof response);
        std::string shown = terminal.shown(7);
        dup2(saved_stderr, STDERR_FILENO);
        EXPECT_EQ(answered, 1);
        EXPECT_STREQ(response, "x");
        EXPECT_EQ(shown, "Where: ");
    }));
}

TEST(TerminalDialogs, ConfirmArgvAndAlertOnTheTerminal)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        int saved_stderr = dup(STDERR_FILENO);
        Terminal terminal(true, true);
        Environment e;
        ASSERT_NE(e.env, nullptr);

        // Both lines are typed ahead. "maybe" is turned down and "Yes" answers the second round,
        // so the prompt appears twice: 7 characters of question and 14 of suffix make 21 each
        // time.
        terminal.type("maybe\nYes\n");
        int confirmed = QXConfirm(e.env, "Really?", 0);
        std::string confirm_shown = terminal.shown(2 * 21);

        // The empty line leaves the create prompt unanswered, and "8000" then answers the connect
        // prompt. The output is 13 + 17 bytes of prompts; the preset name is not printed.
        terminal.type("\n8000\n");
        char *argv[6];
        char buffer[64];
        int words = QXRequestArgv(e.env, argv, 6, buffer, sizeof buffer);
        std::string argv_shown = terminal.shown(13 + 17);

        int alerted = QXAlert(e.env, "Link created on: 8000");
        // 21 characters of message and the newline that the alert adds.
        std::string alert_shown = terminal.shown(22);
        dup2(saved_stderr, STDERR_FILENO);

        EXPECT_EQ(confirmed, 1);
        EXPECT_EQ(confirm_shown, "Really? < yes | no > Really? < yes | no > ");
        ASSERT_EQ(words, 5);
        EXPECT_EQ(words_of(argv), (std::vector<std::string>{"-velotrix", "-linkname", "8000", "-linkmode", "connect"}));
        EXPECT_EQ(argv_shown, "Create link: Connect to link: ");
        EXPECT_EQ(alerted, 1);
        EXPECT_EQ(alert_shown, "Link created on: 8000\n");
    }));
}

TEST(TerminalDialogs, WithoutATerminalNothingIsShownOrAsked)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        int null = open("/dev/null", O_RDONLY);
        ASSERT_GE(null, 0);
        // Standard input alone is taken away from the terminal, and that is enough for permission
        // to be refused.
        dup2(null, STDIN_FILENO);
        close(null);
        Environment e;
        ASSERT_NE(e.env, nullptr);
        EXPECT_EQ(QXPermit_unix(e.env, 1), 0);
        EXPECT_EQ(QXAlert(e.env, "hidden"), 0);
        EXPECT_EQ(QXConfirm(e.env, "Sure?", 1), 1);
        char response[16] = "unchanged";
        EXPECT_EQ(QXRequest(e.env, "Name: ", response, sizeof response), 1);
        EXPECT_STREQ(response, "unchanged");
        char *argv[6] = {reinterpret_cast<char *>(1)};
        char buffer[32];
        EXPECT_EQ(QXRequestArgv(e.env, argv, 6, buffer, sizeof buffer), 0);
        EXPECT_EQ(argv[0], nullptr);
        // The built-in request itself asks nothing without a terminal.
        EXPECT_EQ(QXRequest_unix(e.env, "Name: ", response, sizeof response), 0);
        // The built-in alert is called directly here, past the permission check, and gives 0 for a
        // null message.
        EXPECT_EQ(QXAlert_unix(e.env, nullptr), 0);
    }));
}

} // namespace
