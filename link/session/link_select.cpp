// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Link select and ready-parallel: one poll over the descriptors of several
// links' devices.
#include "link/session/link_select.h"

#include "link/env/environment.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The descriptor a link is waited on through, by its device type (the answer
// to QXDEVICE_INFO_GET_TYPE). Every query answers at once; none blocks.
struct DescriptorRow {
    int64_t device_type;
    uint64_t selector;
};
constexpr DescriptorRow kDescriptorSelectors[] = {
    {1, QXDEVICE_INFO_GET_PIPE_FD},     // pipe: the descriptor the device reads from
    {2, QXDEVICE_INFO_GET_FD},          // socket: the data socket
    {5, QXDEVICE_INFO_GET_WAIT_OBJECT}, // no device: the read end of the link's has-data pipe condition
    {12, QXDEVICE_INFO_GET_FD},         // TCP/IP: the data socket
    {14, QXDEVICE_INFO_GET_WAKEUP_FD},  // shared memory: the wake FIFO
};

// Bytes of the device type's answer and of a descriptor slot.
constexpr int64_t kTypeSize = 8;
constexpr int64_t kDescriptorSize = sizeof(int32_t);

constexpr int64_t kLargestTimeout = INT32_MAX; // milliseconds

bool descriptor_selector(int64_t type, uint64_t *selector)
{
    for (const DescriptorRow &row : kDescriptorSelectors)
        if (row.device_type == type) {
            *selector = row.selector;
            return true;
        }
    return false;
}

link_select_env *new_record(environment_record *env)
{
    if (!env || !env->allocate || !env->release)
        return nullptr;
    auto *record = static_cast<link_select_env *>(env->allocate(sizeof(link_select_env)));
    if (!record)
        return nullptr;
    std::memset(record, 0, sizeof *record);
    record->allocate = env->allocate;
    record->release = env->release;
    record->descriptors = static_cast<int32_t *>(env->allocate(QXSELECT_FIRST_CAPACITY * sizeof(int32_t)));
    if (!record->descriptors) {
        record->release(record);
        return nullptr;
    }
    record->capacity = QXSELECT_FIRST_CAPACITY;
    return record;
}

void destroy_record(link_select_env *record)
{
    if (!record)
        return;
    qxrelease_fn release = record->release;
    if (record->descriptors)
        release(record->descriptors);
    record->descriptors = nullptr;
    record->capacity = 0;
    release(record);
}

// Room for n descriptors: a larger array replaces the old one. The old one
// stays when the new one cannot be had.
bool reserve(link_select_env *record, int64_t n)
{
    if (n <= record->capacity && record->descriptors)
        return true;
    if (static_cast<uint64_t>(n) > UINT64_MAX / sizeof(int32_t))
        return false;
    auto *grown = static_cast<int32_t *>(record->allocate(static_cast<uint64_t>(n) * sizeof(int32_t)));
    if (!grown)
        return false;
    if (record->descriptors)
        record->release(record->descriptors);
    record->descriptors = grown;
    record->capacity = n;
    return true;
}

int64_t now_ms()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// One poll over the entries; an interruption polls again with the time that
// remains. The poll's answer, or -1 with errno.
int poll_with_timeout(pollfd *entries, nfds_t n, int32_t timeout)
{
    const int64_t deadline = timeout >= 0 ? now_ms() + timeout : 0;
    int32_t wait = timeout;
    for (;;) {
        const int answer = poll(entries, n, wait);
        if (answer >= 0 || errno != EINTR)
            return answer;
        if (timeout >= 0) {
            const int64_t left = deadline - now_ms();
            wait = static_cast<int32_t>(left > 0 ? left : 0);
        }
    }
}

// The selection: the index of a ready link, -2 on time-out, -1 on failure.
int64_t select_links(link_select_env *record, link_record **links, int64_t n, qxselect_timeout timeout)
{
    if (!record || !links || n <= 0)
        return QXSELECT_FAILED;
    // 1. Room for every link's descriptor.
    if (!reserve(record, n))
        return QXSELECT_FAILED;
    // 2. The poll array of this call.
    if (static_cast<uint64_t>(n) > UINT64_MAX / sizeof(pollfd))
        return QXSELECT_FAILED;
    auto *entries = static_cast<pollfd *>(record->allocate(static_cast<uint64_t>(n) * sizeof(pollfd)));
    if (!entries)
        return QXSELECT_FAILED;
    int64_t result = QXSELECT_FAILED;
    // 3. Each link in turn: its output goes out, a ready link answers at
    // once, the others give their descriptor.
    int64_t i = 0;
    for (; i < n; ++i) {
        link_record *link = links[i];
        QXFlush(link);
        if (QXReady(link) == 1) {
            result = i;
            break;
        }
        int64_t type = 0;
        int64_t size = kTypeSize;
        uint64_t selector = 0;
        if (!QXDeviceInformation(link, QXDEVICE_INFO_GET_TYPE, &type, &size) ||
            !descriptor_selector(type, &selector))
            break;
        int32_t *slot = &record->descriptors[i];
        *slot = -1;
        size = kDescriptorSize;
        if (!QXDeviceInformation(link, selector, slot, &size))
            break;
        entries[i].fd = *slot;
        entries[i].events = POLLIN;
        entries[i].revents = 0;
    }
    if (i == n) {
        // 4 - 6. One wait over every descriptor.
        const int answer = poll_with_timeout(entries, static_cast<nfds_t>(n), qxselect_timeout_ms(timeout));
        if (answer == 0)
            result = QXSELECT_TIMED_OUT;
        else if (answer > 0)
            for (int64_t k = 0; k < n; ++k)
                if (entries[k].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
                    result = k;
                    break;
                }
    }
    record->release(entries);
    return result;
}

} // namespace

extern "C" {

int32_t qxselect_timeout_ms(qxselect_timeout timeout)
{
    if (timeout.seconds < 0 || timeout.microseconds < 0)
        return -1;
    // seconds * 1000 + microseconds / 1000, without wrapping round.
    const int64_t whole = timeout.microseconds / 1000;
    int64_t ms;
    if (timeout.seconds > kLargestTimeout / 1000 || whole > kLargestTimeout)
        ms = kLargestTimeout;
    else
        ms = timeout.seconds * 1000 + whole;
    if (ms > kLargestTimeout)
        ms = kLargestTimeout;
    if (ms == 0 && timeout.microseconds > 0)
        ms = 1; // a short wait that is not zero is never a mere look
    return static_cast<int32_t>(ms);
}

link_select_env *unix_new_lsenv(environment_record *env) { return new_record(env); }
link_select_env *unix_new_env(environment_record *env) { return new_record(env); }
void unix_destroy_lsenv(link_select_env *record) { destroy_record(record); }
void unix_destroy_env(link_select_env *record) { destroy_record(record); }

int64_t unix_link_select(link_select_env *record, link_record **links, int64_t count, qxselect_timeout timeout)
{
    try {
        return select_links(record, links, count, timeout);
    } catch (...) {
        return QXSELECT_FAILED;
    }
}

int32_t unix_ready_parallel(link_select_env *record, link_record **links, int32_t count, qxselect_timeout timeout)
{
    try {
        return static_cast<int32_t>(select_links(record, links, count, timeout));
    } catch (...) {
        return QXSELECT_FAILED;
    }
}

link_select_env *QXNewLinkSelectEnv(environment_record *env) { return unix_new_lsenv(env); }
link_select_env *QXNewReadyParallelEnv(environment_record *env) { return unix_new_env(env); }
void QXDestroyLinkSelectEnv(link_select_env *record) { unix_destroy_lsenv(record); }
void QXDestroyReadyParallelEnv(link_select_env *record) { unix_destroy_env(record); }

int64_t QXLinkSelect(environment_record *env, link_record **links, int64_t count, qxselect_timeout timeout)
{
    if (!env)
        return QXSELECT_FAILED;
    return unix_link_select(env->link_select, links, count, timeout);
}

int32_t QXReadyParallel(environment_record *env, link_record **links, int32_t count, qxselect_timeout timeout)
{
    if (!env)
        return QXSELECT_FAILED;
    return unix_ready_parallel(env->ready_parallel, links, count, timeout);
}

} // extern "C"
