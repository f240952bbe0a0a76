// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// Dialogs: an environment's current dialog functions and the built-in
// terminal versions.
#include "link/env/dialogs.h"

#include "link/env/environment.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// "name@host": the preset of the "Connect to link: " prompt.
constexpr char kConnectPreset[] = "name@host";

// Only drops const so a literal fits the char * entries of argv; nobody may write through the
// result.
char *text(const char *literal) { return const_cast<char *>(literal); }

} // namespace

extern "C" {

void qxdialogs_install_defaults(environment_record *env)
{
    // Each function goes into two slots: the current one, which QXSetDialogFunction may replace,
    // and the default one, which it only reads to restore the current one.
    env->alert = env->default_alert = QXAlert_unix;
    env->request = env->default_request = QXRequest_unix;
    env->confirm = env->default_confirm = QXConfirm_unix;
    env->request_argv = env->default_request_argv = default_request_argv;
    env->request_to_interact = env->default_request_to_interact = QXPermit_unix;
}

int QXRequestToInteract(environment_record *env, int wait)
{
    // With no environment or no function to ask, permission counts as refused, so the calls below
    // fall back to their no-dialog results.
    if (!env || !env->request_to_interact)
        return 0;
    return env->request_to_interact(env, wait);
}

int QXAlert(environment_record *env, const char *message)
{
    if (!env || !message || !env->alert)
        return 0;
    // The 1 is passed on as the wait argument; a refusal drops the message and reports 0.
    if (!QXRequestToInteract(env, 1))
        return 0;
    return env->alert(env, message);
}

int QXRequest(environment_record *env, const char *prompt, char *response, int64_t size)
{
    // When nothing can be asked the result is 1 and response is untouched, so whatever the caller
    // preset there stands as the answer. QXConfirm_unix presets "yes" or "no" before calling.
    if (!prompt || !env || !env->request || !QXRequestToInteract(env, 1))
        return 1;
    return env->request(env, prompt, response, size);
}

int QXConfirm(environment_record *env, const char *question, int default_answer)
{
    if (!question || !env || !env->confirm || !QXRequestToInteract(env, 1))
        return default_answer;
    return env->confirm(env, question, default_answer);
}

int QXRequestArgv(environment_record *env, char **argv, int64_t capacity, char *buffer, int64_t size)
{
    if (!argv)
        return 0;
    if (env && env->request_argv && QXRequestToInteract(env, 1))
        return env->request_argv(env, argv, capacity, buffer, size);
    // Without a dialog the caller still gets a terminated, empty argument list, provided there is
    // room for one entry.
    if (capacity > 0)
        argv[0] = nullptr;
    return 0;
}

// The function arrives with its type erased, and kind alone picks the type it is cast back to. A
// function passed under the wrong kind would later be called through the wrong signature. An
// unknown kind changes nothing and gives 0.
int QXSetDialogFunction(environment_record *env, int64_t kind, dialog_function function)
{
    if (!env)
        return 0;
    const bool restore = function == QXDIALOG_DEFAULT;
    switch (kind) {
    case QXDIALOG_ALERT:
        env->alert = restore ? env->default_alert : reinterpret_cast<alert_function>(function);
        return 1;
    case QXDIALOG_REQUEST:
        env->request = restore ? env->default_request : reinterpret_cast<request_function>(function);
        return 1;
    case QXDIALOG_CONFIRM:
        env->confirm = restore ? env->default_confirm : reinterpret_cast<confirm_function>(function);
        return 1;
    case QXDIALOG_REQUEST_ARGV:
        env->request_argv =
            restore ? env->default_request_argv : reinterpret_cast<request_argv_function>(function);
        return 1;
    case QXDIALOG_REQUEST_TO_INTERACT:
        env->request_to_interact = restore ? env->default_request_to_interact
                                           : reinterpret_cast<request_to_interact_function>(function);
        return 1;
    default:
        return 0;
    }
}

// The casts only erase the type; a pointer must be cast back to its own type, as
// QXSetDialogFunction does, before it is called.
dialog_function QXAlertCast(alert_function function) { return reinterpret_cast<dialog_function>(function); }
dialog_function QXRequestCast(request_function function) { return reinterpret_cast<dialog_function>(function); }
dialog_function QXConfirmCast(confirm_function function) { return reinterpret_cast<dialog_function>(function); }
dialog_function QXRequestArgvCast(request_argv_function function)
{
    return reinterpret_cast<dialog_function>(function);
}
dialog_function QXRequestToInteractCast(request_to_interact_function function)
{
    return reinterpret_cast<dialog_function>(function);
}

// Permission depends on standard input being a terminal; the wait argument has no effect here.
int QXPermit_unix(environment_record *, int) { return isatty(STDIN_FILENO); }

int QXAlert_unix(environment_record *, const char *message)
{
    if (!message)
        return 0;
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    return 1;
}

int QXRequest_unix(environment_record *, const char *prompt, char *response, int64_t size)
{
    if (!response)
        return 0;
    // Any preset is erased before the first check that can fail, so a 0 result leaves an empty
    // string when size is positive.
    if (size > 0)
        response[0] = '\0';
    if (size <= 1 || !prompt || !isatty(STDIN_FILENO))
        return 0;
    // The prompt goes to whichever of stdout and stderr is a terminal, stdout first, so redirected
    // output doesn't hide it.
    FILE *out = isatty(STDOUT_FILENO) ? stdout : isatty(STDERR_FILENO) ? stderr : nullptr;
    if (!out)
        return 0;
    std::fprintf(out, "%s", prompt);
    std::fflush(out);
    // At most size - 2 characters of one line (fgets keeps one byte for the
    // NUL); a longer line leaves its rest for the next read.
    int64_t room = size - 1;
    // fgets takes an int, so a larger size is capped before the narrowing cast.
    if (room > INT32_MAX)
        room = INT32_MAX;
    if (!std::fgets(response, static_cast<int>(room), stdin)) {
        response[0] = '\0';
        return 0;
    }
    response[size - 1] = '\0';
    size_t n = std::strlen(response);
    // The newline is not part of the answer: "abc\n" becomes "abc" and gives 1, while a bare "\n"
    // becomes empty and gives 0.
    if (n > 0 && response[n - 1] == '\n')
        response[--n] = '\0';
    return n > 0 ? 1 : 0;
}

int QXConfirm_unix(environment_record *env, const char *question, int default_answer)
{
    if (!question)
        return default_answer;
    char prompt[QXDIALOG_CONFIRM_BUFFER];
    char response[QXDIALOG_CONFIRM_BUFFER];
    // A question too long for the buffer is cut so that the suffix stays.
    const size_t suffix = sizeof QXDIALOG_CONFIRM_SUFFIX - 1;
    size_t n = std::strlen(question);
    // The suffix has 14 characters, so at most 8192 - 1 - 14 = 8177 bytes of the question are
    // kept; with the suffix and its NUL that fills the buffer exactly.
    if (n > sizeof prompt - 1 - suffix)
        n = sizeof prompt - 1 - suffix;
    std::memcpy(prompt, question, n);
    std::memcpy(prompt + n, QXDIALOG_CONFIRM_SUFFIX, suffix + 1);
    for (;;) {
        // Set again on each round, because the previous answer has overwritten it.
        std::snprintf(response, sizeof response, "%s", default_answer ? "yes" : "no");
        // Going through QXRequest means a replaced request function also serves confirmations.
        if (!QXRequest(env, prompt, response, sizeof response))
            return 0;
        switch (response[0]) {
        case 'y':
        case 'Y':
            return 1;
        case 'n':
        case 'N':
            return 0;
        // Any other first character asks the question again; only the first one is looked at, in
        // either case.
        default:
            break;
        }
    }
}

int default_request_argv(environment_record *env, char **argv, int64_t capacity, char *buffer, int64_t size)
{
    if (!argv)
        return 0;
    if (capacity < 6 || !buffer || size < static_cast<int64_t>(sizeof kConnectPreset)) {
        if (capacity > 0)
            argv[0] = nullptr;
        return 0;
    }
    argv[0] = text("-velotrix");
    argv[1] = text("-linkname");
    // The list points into the caller's buffer, so the buffer must live as long as argv is used.
    // Both prompts write their answer there, and this entry needs no update.
    argv[2] = buffer;
    argv[3] = text("-linkmode");
    buffer[0] = '\0';
    if (QXRequest(env, QXDIALOG_CREATE_PROMPT, buffer, size)) {
        // Such an answer still creates a link, but with an empty name: "0abc" becomes "".
        if (buffer[0] == ' ' || buffer[0] == '0')
            buffer[0] = '\0';
        argv[4] = text("listen");
        argv[5] = nullptr;
        return 5;
    }
    std::memcpy(buffer, kConnectPreset, sizeof kConnectPreset);
    if (QXRequest(env, QXDIALOG_CONNECT_PROMPT, buffer, size)) {
        argv[4] = text("connect");
        argv[5] = nullptr;
        return 5;
    }
    // The first four entries are already filled in, so the list is emptied again by ending it at
    // its head.
    argv[0] = nullptr;
    return 0;
}

} // extern "C"
