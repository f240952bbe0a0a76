// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Opening links from options, loopback links, and filtering link options
// out of a program's arguments.
#include "link/session/opening.h"

#include "base/bitset.h"
#include "devices/device.h"
#include "link/env/argv_strings.h"
#include "link/session/close.h"
#include "link/env/environment.h"
#include "link/session/greeting.h"
#include "link/session/link_record.h"
#include "link/values/number_text.h"
#include "link/env/option_tables.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns link options into a link record. The string and vector entry points all lead to
// open_link_from_arguments, which parses the options, may ask the user for some and settles the
// mode. From there a loopback request goes to QXLoopbackOpen and the rest to open_link_on_device,
// which packs a request, gets a device function and context from make_device and joins them to a
// link through QXMake. Until QXMake succeeds the device belongs to the opening code, so a failure
// before that destroys it here. Exceptions stop at the C-linkage functions, which report them as
// QXERR_NO_MEMORY.
void set_error(int64_t *error, int64_t code)
{
    if (error)
        *error = code;
}

// NULL and zero-length text count alike, so the tests on options need no separate NULL check.
bool empty(const char *text) { return !text || !*text; }

// Memory from the environment's allocator, freed on every path.
class EnvBuffer {
public:
    EnvBuffer(environment_record *env, uint64_t size)
        : env_(env), memory_(static_cast<char *>(env->allocate(size ? size : 1)))
    {
    }
    ~EnvBuffer()
    {
        if (memory_)
            env_->release(memory_);
    }
    EnvBuffer(const EnvBuffer &) = delete;
    EnvBuffer &operator=(const EnvBuffer &) = delete;
    char *get() const { return memory_; }

private:
    environment_record *env_;
    char *memory_;
};

// What the options said.
struct LinkOptions {
    // The record owns no text: it holds pointers only, so whatever the parser points them at must
    // outlive their use.
    const char *protocol = "";
    int64_t mode = 0;
    const char *name = "";
    const char *host = "";
    const char *authentication = "";
    const char *device = "";
    int64_t words = 0;
};

// Parses with every value starting empty or 0; answers the parse result.
int64_t parse(environment_record *env, int64_t argc, char **argv, LinkOptions &options)
{
    // The reset matters for the second parse, after the user was asked: nothing left by the first
    // parse may survive into it.
    options = LinkOptions{};
    return parse_link_arguments(&env->options, argc, argv, &options.protocol, &options.mode, &options.name,
                                &options.host, &options.authentication, &options.device, &options.words, nullptr);
}

// Only the first five characters count, in either case, so local and LOCALxyz both pass.
bool begins_with_local(const char *protocol) { return protocol && compare_nocase_n(protocol, "Local", 5) == 0; }

// A NULL function means there is no device, so the failure path after QXMake can call this for a
// loopback link without a device too.
void destroy_device(device_main function, void *context)
{
    if (function)
        function(context, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
}

// The device's name, in memory from the environment's allocator; NULL with
// *code set when the device refuses (its answer) or memory is short
// (QXERR_UNKNOWN, -1).
char *device_name(environment_record *env, device_main function, void *context, int64_t *code)
{
    // The device is asked twice, first for the length and then for the text, so that the buffer
    // can be made to measure.
    int64_t length = 0;
    int64_t size = sizeof length;
    int64_t answer = function(context, QXDEVICE_INFO_GET_NAME_SIZE, &length, &size);
    if (answer != QXERR_OK) {
        *code = answer;
        return nullptr;
    }
    // Refuses a negative length and the one value whose plus one would overflow in the allocation
    // below.
    if (length < 0 || length >= INT64_MAX) {
        *code = QXERR_UNKNOWN;
        return nullptr;
    }
    auto *name = static_cast<char *>(env->allocate(static_cast<uint64_t>(length) + 1));
    if (!name) {
        *code = QXERR_UNKNOWN;
        return nullptr;
    }
    // On the way in, size is the room including the terminator; afterwards it is whatever the
    // device left there.
    size = length + 1;
    answer = function(context, QXDEVICE_INFO_GET_NAME, name, &size);
    if (answer != QXERR_OK) {
        env->release(name);
        *code = answer;
        return nullptr;
    }
    // The clamp keeps the terminator inside the buffer whatever size came back. With length 3 the
    // buffer has 4 bytes: a size of 4 ends the text at index 3, a size of 2 at index 2.
    name[std::clamp<int64_t>(size, 0, length)] = '\0';
    return name;
}

// Names the link, without the single quotes that enclose a name.
void name_link(link_record *link, const char *name)
{
    if (empty(name))
        return;
    // Room for the whole name is ample, since the text between the quotes is two characters
    // shorter. A name without both quotes is set as it stands.
    std::vector<char> inner(std::strlen(name) + 1);
    QXSetName(link, check_for_single_quotes(name, inner.data()) ? inner.data() : name);
}

// Shows "Link created on: " with the link's name and a newline.
void alert_created(environment_record *env, link_record *link)
{
    const char *name = QXLinkName(link);
    std::string text = QXOPEN_CREATED_ALERT;
    text += name ? name : "";
    text += '\n';
    QXAlert(env, text.c_str());
}

link_record *open_from_arguments(environment_record *env, int64_t argc, char **argv, int64_t *error)
{
    if (!env || !env->core) {
        set_error(error, QXERR_NO_ENVIRONMENT);
        return nullptr;
    }
    LinkOptions options;
    // Asked-for options live here while they are used.
    char *asked[QXOPEN_PROMPT_WORDS + 1] = {};
    // Declared outside the branch that fills it, because the options may point into these words
    // until the link is made.
    char asked_words[QXOPEN_PROMPT_BUFFER] = {};
    if (parse(env, argc, argv, options) == 0) {
        // When interaction is refused, the opening becomes a parent connection. Only the mode,
        // name, host and authentication are replaced; protocol, device and option bits stay as
        // parsed.
        if (!QXRequestToInteract(env, 1)) {
            options.mode = QXMODE_PARENTCONNECT;
            options.name = options.host = options.authentication = "";
        } else {
            // The option bits can forbid asking as well. Nothing is then left to open from, so the
            // call fails instead of falling back to a parent connection.
            if (options.words & QXOPTION_DONT_INTERACT) {
                set_error(error, QXERR_NO_OPTIONS);
                return nullptr;
            }
            int n = QXRequestArgv(env, asked, QXOPEN_PROMPT_WORDS, asked_words, sizeof asked_words);
            if (n <= 0) {
                set_error(error, QXERR_NO_OPTIONS);
                return nullptr;
            }
            // The array has one slot more than the words asked for: a count of 25 is cut to 19,
            // and asked[19] takes the closing NULL.
            n = std::min(n, QXOPEN_PROMPT_WORDS);
            asked[n] = nullptr;
            asked_words[sizeof asked_words - 1] = '\0';
            // The user is asked once only; an answer that still holds no options ends the call.
            if (parse(env, n, asked, options) == 0) {
                set_error(error, QXERR_NO_OPTIONS);
                return nullptr;
            }
        }
    }

    link_record *link = nullptr;
    // Only a loopback mode with neither protocol nor device named takes this way. With a protocol
    // named, the other branch asks the device worlds first and may still end in a link without a
    // device.
    if (empty(options.protocol) && empty(options.device) && (options.mode & QXMODE_LOOPBACK)) {
        link = QXLoopbackOpen(env, error);
        if (!link)
            return nullptr;
        if (!empty(options.name))
            QXSetName(link, options.name);
    } else {
        // The default applies only when both protocol and mode were left out: a name alone means
        // launch, no name means parent connect. An explicit mode is never changed here.
        if (empty(options.protocol) && options.mode == 0)
            options.mode = empty(options.name) ? QXMODE_PARENTCONNECT : QXMODE_LAUNCH;
        link = open_link_on_device(env, options.protocol, options.mode, options.name, options.host,
                                   options.authentication, options.device, options.words, error);
        if (!link)
            return nullptr;
        // A listening link opened without a name carries the one its device reported, which the
        // caller does not know yet, so it is shown. The mode must equal QXMODE_LISTEN exactly;
        // further bits suppress the alert.
        if (!(options.words & QXOPTION_DONT_INTERACT) && options.mode == QXMODE_LISTEN && empty(options.name))
            alert_created(env, link);
    }
    QXInitMarkPool(link);
    return link;
}

link_record *open_on_device(environment_record *env, const char *protocol, int64_t mode, const char *name,
                            const char *host, const char *authentication, int64_t options, int64_t *error)
{
    if (!env || !env->core) {
        set_error(error, QXERR_NO_ENVIRONMENT);
        return nullptr;
    }
    // Stands as the code until a later step knows better; each return below replaces it.
    set_error(error, QXERR_UNKNOWN);

    // The request: on the stack when it fits, else exactly its length.
    char small[QXOPEN_REQUEST_BUFFER];
    // A NULL buffer of size 0 only measures. With all four texts empty, mode 1 and options 0, the
    // request takes two digits and six terminators, 8 bytes.
    int64_t length = build_device_request(nullptr, 0, protocol, mode, name, host, authentication, options);
    char *request = small;
    char *allocated = nullptr;
    if (length > static_cast<int64_t>(sizeof small)) {
        allocated = static_cast<char *>(env->allocate(static_cast<uint64_t>(length)));
        if (!allocated) {
            set_error(error, QXERR_NO_MEMORY);
            return nullptr;
        }
        request = allocated;
    }
    // The arguments must match those of the measuring call, because length is exact for them
    // alone.
    build_device_request(request, length, protocol, mode, name, host, authentication, options);
    device_main function = nullptr;
    void *context = nullptr;
    int64_t answer = make_device(env->worlds, &function, &context, request);
    // The worlds have answered by now and nothing below reads the request.
    if (allocated)
        env->release(allocated);

    char *own_name = nullptr;
    // Two of the refusals can still lead to a link if loopback was asked for. They leave this
    // switch with no device and no own_name.
    switch (answer) {
    case QXERR_OK: {
        int64_t code = QXERR_OK;
        own_name = device_name(env, function, context, &code);
        if (!own_name) {
            // No link exists yet to take over the device, so it has to be destroyed here.
            destroy_device(function, context);
            set_error(error, code);
            return nullptr;
        }
        break;
    }
    case QXERR_MODE_UNAVAILABLE:
        // Loopback is tested before launch, so a mode with both bits set gives a link without a
        // device and never reaches QXLaunch.
        if (!(mode & QXMODE_LOOPBACK)) {
            if (mode & QXMODE_LAUNCH)
                return QXLaunch(env, name, error);
            set_error(error, QXERR_MODE_UNAVAILABLE);
            return nullptr;
        }
        // Clears whatever make_device may have left, so that QXMake gets no device and the failure
        // path has none to destroy.
        function = nullptr;
        context = nullptr;
        break;
    case QXERR_PROTOCOL_UNAVAILABLE:
        // A protocol no world knows is accepted only if it starts with Local and the loopback bit
        // is set; either condition alone is not enough.
        if (!(begins_with_local(protocol) && (mode & QXMODE_LOOPBACK))) {
            set_error(error, QXERR_PROTOCOL_UNAVAILABLE);
            return nullptr;
        }
        function = nullptr;
        context = nullptr;
        break;
    default:
        set_error(error, answer);
        return nullptr;
    }

    int64_t code = QXERR_OK;
    link_record *link = QXMake(env->core, context, function, &code);
    if (!link) {
        if (own_name)
            env->release(own_name);
        // When QXMake fails it leaves the device with the caller. For a loopback link the function
        // is NULL and this does nothing.
        destroy_device(function, context);
        set_error(error, code);
        return nullptr;
    }
    // The name reported by the device takes precedence over the requested one; the caller's name
    // serves only a link without a device.
    name_link(link, own_name ? own_name : name);
    if (own_name)
        env->release(own_name);
    // The answer is ignored: a link without a device refuses a yield function, which must not fail
    // the opening.
    if (env->default_yield)
        QXSetYieldFunction(link, env->default_yield);
    set_error(error, QXERR_OK);
    return link;
}

link_record *loopback_open(environment_record *env, int64_t *error)
{
    if (!env || !env->core) {
        set_error(error, QXERR_NO_ENVIRONMENT);
        return nullptr;
    }
    link_record *link;
    // QXCreate0 makes the link without a request to the device worlds. The other way sends one
    // with the loopback mode and empty texts.
    if (newloopback == 0)
        link = QXCreate0(env, nullptr, nullptr, error);
    else
        link = open_on_device(env, "", QXMODE_LOOPBACK, "", "", "", 0, error);
    if (!link)
        return nullptr;
    set_error(error, QXERR_OK);
    QXMakeLoopback(link);
    return link;
}

// Ends a link that could not be activated, with its error word as the code.
link_record *fail_activation(link_record *link, int64_t *error)
{
    // The error word is read before QXClose, because the link must not be used after that call. It
    // overwrites the success code loopback_open has stored.
    set_error(error, QXError(link));
    QXClose(link);
    return nullptr;
}

} // namespace

extern "C" {

// Read at each loopback opening, so a change affects later links and not those already made.
int newloopback = 0;

int64_t build_device_request(char *buffer, int64_t size, const char *protocol, int64_t mode, const char *name,
                             const char *host, const char *authentication, int64_t options)
{
    // A signed 64-bit number needs at most 20 characters with its sign, so 24 bytes hold it and
    // the terminator.
    char mode_text[24], options_text[24];
    std::snprintf(mode_text, sizeof mode_text, "%" PRId64, mode);
    std::snprintf(options_text, sizeof options_text, "%" PRId64, options);
    const device_request_fields fields{protocol, mode_text, name, host, authentication, options_text};
    return device_request_build(buffer, size, &fields);
}

int check_for_single_quotes(const char *text, char *out)
{
    if (!text)
        return 0;
    size_t n = std::strlen(text);
    // The length test keeps a lone quote from serving as both ends. A quoted ab has n = 4, so two
    // characters are copied and out[2] ends them; two quotes alone give an empty text and still
    // answer 1.
    if (n < 2 || text[0] != '\'' || text[n - 1] != '\'')
        return 0;
    if (out) {
        std::memcpy(out, text + 1, n - 2);
        out[n - 2] = '\0';
    }
    return 1;
}

link_record *open_link_on_device(environment_record *env, const char *protocol, int64_t mode, const char *name,
                                 const char *host, const char *authentication, const char *, int64_t options,
                                 int64_t *error)
{
    try {
        return open_on_device(env, protocol, mode, name, host, authentication, options, error);
    } catch (...) {
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
}

link_record *open_link_from_arguments(environment_record *env, int64_t argc, char **argv, int64_t *error)
{
    try {
        return open_from_arguments(env, argc, argv, error);
    } catch (...) {
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
}

link_record *QXOpenArgcArgv(environment_record *env, int argc, char **argv, int64_t *error)
{
    return open_link_from_arguments(env, argc, argv, error);
}

link_record *QXOpenInEnv(environment_record *env, int argc, char **argv, int64_t *error)
{
    return open_link_from_arguments(env, argc, argv, error);
}

link_record *QXOpenArgv(environment_record *env, char **first, char **last, int64_t *error)
{
    // A NULL end, or a last that does not lie after first, counts as an empty argument list and
    // not as an error.
    int64_t argc = first && last && last > first ? last - first : 0;
    return open_link_from_arguments(env, argc, first, error);
}

link_record *QXOpenString(environment_record *env, const char *string, int64_t *error)
{
    if (!env || !env->core) {
        set_error(error, QXERR_NO_ENVIRONMENT);
        return nullptr;
    }
    // The words are never longer than the string, so its length plus one
    // always holds them.
    uint64_t length = string ? std::strlen(string) : 0;
    char small[QXOPEN_STRING_BUFFER];
    char *words = small;
    char *allocated = nullptr;
    // A string of 511 characters still fits the stack buffer with its terminator; from 512 on the
    // environment's allocator is used.
    if (length + 1 > sizeof small) {
        allocated = static_cast<char *>(env->allocate(length + 1));
        if (!allocated) {
            set_error(error, QXERR_NO_MEMORY);
            return nullptr;
        }
        words = allocated;
    }
    char *argv[QXOPEN_STRING_WORDS + 1] = {};
    int64_t argc = qxas__string_to_argv(string, words, argv, QXOPEN_STRING_WORDS);
    // Keeps the closing NULL inside the array's 33 slots whatever count the split answers.
    argc = std::clamp<int64_t>(argc, 0, QXOPEN_STRING_WORDS);
    argv[argc] = nullptr;
    link_record *link = open_link_from_arguments(env, argc, argv, error);
    // Released only after the opening has returned, since the split words it works from are stored
    // there.
    if (allocated)
        env->release(allocated);
    return link;
}

link_record *QXOpen(int argc, char **argv)
{
    environment_record *env = QXInitialize(nullptr);
    if (!env)
        return nullptr;
    // The environment was made for this link alone. If the opening fails, no one else holds it, so
    // it is ended here; on success it stays alive for the link.
    link_record *link = QXOpenArgcArgv(env, argc, argv, nullptr);
    if (!link)
        QXDeinitialize(env);
    return link;
}

link_record *QXOpenS(const char *string)
{
    environment_record *env = QXInitialize(nullptr);
    if (!env)
        return nullptr;
    link_record *link = QXOpenString(env, string, nullptr);
    if (!link)
        QXDeinitialize(env);
    return link;
}

link_record *QXLoopbackOpen(environment_record *env, int64_t *error)
{
    try {
        link_record *link = loopback_open(env, error);
        if (!link)
            return nullptr;
        // Reading the features through env needs no check, since loopback_open gives no link for a
        // NULL environment.
        if (!QXEstablish(link, &env->features))
            return fail_activation(link, error);
        return link;
    } catch (...) {
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
}

link_record *QXLoopbackOpen0(environment_record *env, const char *feature_string, int64_t *error)
{
    try {
        // A NULL environment passes this test deliberately: loopback_open then reports
        // QXERR_NO_ENVIRONMENT, so that code takes precedence over the one for missing features.
        if (env && env->core && !feature_string) {
            set_error(error, QXERR_INTERNAL);
            return nullptr;
        }
        link_record *link = loopback_open(env, error);
        if (!link)
            return nullptr;
        if (!QXEstablishString(link, feature_string))
            return fail_activation(link, error);
        return link;
    } catch (...) {
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
}

char **QXFilterArgv0(environment_record *env, char **first, char **last)
{
    if (!first || !last || last <= first)
        return first;
    try {
        int64_t argc = last - first;
        // One bit per argument position, 128 in all. Later arguments have no bit and go to the
        // others; without an environment no bit is set and all of them do.
        uint64_t recognised[2] = {0, 0};
        if (env)
            parse_link_arguments(&env->options, argc, first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, recognised);
        // A stable partition: the arguments taken as options or values
        // first, the others after them, each group in its order.
        std::vector<char *> taken, others;
        for (int64_t i = 0; i < argc; ++i) {
            bool is_option = i < 128 && QXBS__ISSET(static_cast<int32_t>(i), recognised);
            (is_option ? taken : others).push_back(first[i]);
        }
        // If bits 1 and 2 are set for the arguments p, o, v, q, the array becomes o, v, p, q and
        // the answer is first + 2, the start of the others. Both groups are complete before the
        // first write, so a shortage of memory leaves the array as it was.
        std::copy(taken.begin(), taken.end(), first);
        std::copy(others.begin(), others.end(), first + taken.size());
        return first + taken.size();
    } catch (...) {
        return first;
    }
}

link_record *QXLaunch(environment_record *, const char *, int64_t *error)
{
    set_error(error, QXERR_MODE_UNAVAILABLE);
    return nullptr;
}

link_record *QXParentConnect(environment_record *, int64_t *error)
{
    set_error(error, QXERR_NO_PARENT);
    return nullptr;
}

} // extern "C"
