// Making and destroying pipe devices: the protocol check, the descriptor
// list, the choice between Launch and ParentConnect.
#include "devices/pipe/pipe_internal.h"

#include "devices/device.h"
#include "link/env/argv_strings.h"

#include <climits>
#include <cstring>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velotrix::pipe {

namespace {

// The words of a descriptor list, with their terminators, fit in this area.
constexpr size_t kListArea = 64;
constexpr int kListWords = 4;
constexpr char kListSeparators[] = ", \t";

// The lowest descriptor number the process cannot have.
int64_t descriptor_limit()
{
    // A failed query, no limit and a limit above INT32_MAX all answer INT32_MAX, so a descriptor
    // number below the answer always fits an int32_t.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT32_MAX)
        return INT32_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

// Decimal digits only (checked before); saturates.
int64_t decimal(const char *word)
{
    int64_t value = 0;
    for (const char *c = word; *c; ++c) {
        // The test leaves room for the multiplication and one more digit: a value that passes
        // gives at most INT64_MAX after value * 10 + 9. The saturated answer is above every
        // descriptor limit, so read_descriptor_list refuses such a word instead of seeing a
        // wrapped number.
        if (value > (INT64_MAX - 9) / 10)
            return INT64_MAX;
        value = value * 10 + (*c - '0');
    }
    return value;
}

char *copy_text(qxallocate_fn allocate, const char *text)
{
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(allocate(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

} // namespace

int64_t read_descriptor_list(const char *protocol, descriptor_list *list)
{
    *list = descriptor_list{};
    const char *colon = protocol ? std::strchr(protocol, ':') : nullptr;
    if (!colon)
        return QXERR_OK;
    const char *text = colon + 1;
    // At most 63 characters pass, which with the terminator just fill the area.
    if (std::strlen(text) >= kListArea)
        return QXERR_PROTOCOL_UNAVAILABLE;
    char area[kListArea];
    char *words[kListWords] = {};
    int64_t count = qxas__string_to_argv_sep(text, area, words, kListWords, kListSeparators);
    // An empty answer of 0 makes an empty word count as not numeric. The count is tested first
    // because qxu_allnumeric answers 1 for no words at all.
    if (count <= 0 || qxu_allnumeric(count, words, 0) != 1)
        return QXERR_OK; // no list, or not all digits: the defaults stay
    const int64_t limit = descriptor_limit();
    // Filled apart from the caller's list, so that a refusal at a later word leaves the defaults
    // there: "Pipes:0,99999999999" stores nothing, not even the 0. Positions without a word keep
    // their default.
    descriptor_list read;
    for (int64_t i = 0; i < count; ++i) {
        int64_t fd = decimal(words[i]);
        if (fd >= limit)
            return QXERR_PROTOCOL_UNAVAILABLE;
        read.fd[i] = static_cast<int32_t>(fd);
    }
    read.given = true;
    *list = read;
    return QXERR_OK;
}

pipe_device *new_device(pipe_world *world, const char *name, int32_t launched, int64_t *error)
{
    auto *device = static_cast<pipe_device *>(world->allocate(sizeof(pipe_device)));
    char *copy = device ? copy_text(world->allocate, name ? name : "") : nullptr;
    if (!copy) {
        if (device)
            world->release(device);
        *error = QXERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(device, 0, sizeof *device);
    // Zero is a valid descriptor number, so the cleared fields need -1 to mean none; otherwise
    // close_descriptors would close descriptor 0.
    device->read_fd = device->write_fd = device->message_read_fd = device->message_write_fd = -1;
    device->name = copy;
    device->connect_state = PIPE_CONNECT_NEW;
    device->launched = launched;
    device->world = world;
    return device;
}

void free_device(pipe_device *device)
{
    // Fetched first, because the path to it leads through the device that is freed last.
    qxrelease_fn release = device->world->release;
    release(device->name);
    release(device);
}

void close_descriptors(pipe_device *device)
{
    int32_t *fds[] = {&device->read_fd, &device->write_fd, &device->message_read_fd, &device->message_write_fd};
    for (size_t i = 0; i < 4; ++i) {
        int32_t fd = *fds[i];
        if (fd < 0)
            continue;
        bool seen = false; // a parent's list may name one descriptor twice
        // Compares with the earlier fields only, which still hold their numbers because they are
        // reset after the loop. With 5, 5, 6, -1 the second 5 is skipped and 5 is closed once; a
        // second close could hit a descriptor another thread has just opened under that number.
        for (size_t j = 0; j < i; ++j)
            seen = seen || *fds[j] == fd;
        if (!seen)
            close(fd);
    }
    for (int32_t *fd : fds)
        *fd = -1;
}

} // namespace velotrix::pipe

using namespace velotrix::pipe;

namespace {

pipe_device *make_pipe_device(pipe_world *world, const char *protocol, int64_t mode, const char *name, int64_t options,
                         int64_t *error)
{
    if (!world) {
        *error = QXERR_NO_ENVIRONMENT;
        return nullptr;
    }
    if (!protocol || !*protocol)
        protocol = PIPE_PROTOCOL_NAME;
    // Only the first five letters count, in either case, so that a colon and a descriptor list may
    // follow.
    if (strncasecmp(protocol, PIPE_PROTOCOL_NAME, 5) != 0) {
        *error = QXERR_PROTOCOL_UNAVAILABLE;
        return nullptr;
    }
    descriptor_list list;
    if (int64_t r = read_descriptor_list(protocol, &list); r != QXERR_OK) {
        *error = r;
        return nullptr;
    }
    if (!name)
        name = "";
    if (mode == 0)
        mode = *name ? DEVICE_MODE_LAUNCH : DEVICE_MODE_PARENT_CONNECT;
    pipe_device *device;
    // Launch is tested first, so a mode with both bits launches.
    if (mode & DEVICE_MODE_LAUNCH) {
        device = launch(world, name, list, options, error);
    } else if (mode & DEVICE_MODE_PARENT_CONNECT) {
        device = parent_connect(world, name, list, error);
    } else {
        *error = QXERR_MODE_UNAVAILABLE;
        return nullptr;
    }
    if (device)
        device->force_yield = (options & DEVICE_OPTION_FORCE_YIELD) ? 1 : 0;
    return device;
}

} // namespace

extern "C" {

// Words are checked in order and the first unfit one decides: "1", "", "x" gives empty_answer,
// while "1", "x", "" gives 0. A null vector counts as empty words.
int qxu_allnumeric(int64_t count, char **words, int empty_answer)
{
    for (int64_t i = 0; i < count; ++i) {
        const char *word = words ? words[i] : nullptr;
        if (!word || !*word)
            return empty_answer;
        for (const char *c = word; *c; ++c)
            if (*c < '0' || *c > '9')
                return 0;
    }
    return 1;
}

pipe_device *pipe_make(pipe_world *world, const char *protocol, int64_t mode, const char *name, const char *,
                       int64_t options, int64_t *error)
{
    // Stands in for a null error address, so the inner functions can store through it unchecked.
    int64_t ignored = 0;
    try {
        // No exception may leave through the C interface; one thrown below becomes QXERR_UNKNOWN
        // and a null device.
        return make_pipe_device(world, protocol, mode, name, options, error ? error : &ignored);
    } catch (...) {
        if (error)
            *error = QXERR_UNKNOWN;
        return nullptr;
    }
}

void pipe_destroy(pipe_device *device)
{
    if (!device)
        return;
    // The process-wide pointer must let go of this device before its memory is freed; another
    // device's registration is left alone.
    if (signaled_device().load() == device)
        release_signaled_device(device);
    device->handler = nullptr;
    device->message_cookie = nullptr;
    // Out of the signal handlers' copy before anything goes.
    if (device->launched)
        remove_launched_device(device);
    close_descriptors(device);
    free_device(device);
}

void *pipe_userdata(pipe_device *device) { return device ? device->user_data : nullptr; }

void pipe_setuserdata(pipe_device *device, void *value)
{
    if (device)
        device->user_data = value;
}

} // extern "C"
