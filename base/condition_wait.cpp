// The waiting schemes that several condition backends share: a poll over
// descriptors that carry signals as bytes (FIFO and pipe), and a wait for
// several conditions with one waiter thread each and a timer thread (thread
// condition and semaphore).
#include "base/condition_backends.h"
#include "base/times.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kConsumeBytes = 256;
constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;

// Time-outs beyond this many microseconds (about 30 years) are no limit,
// which also keeps the clock arithmetic in range.
constexpr int64_t kLongestTimeout = int64_t{1} << 50;

// The end of a wait that started now; no deadline for a negative time-out.
struct Deadline {
    bool limited;
    clock_type::time_point at;

    explicit Deadline(int64_t timeout)
        : limited(timeout >= 0 && timeout <= kLongestTimeout),
          at(clock_type::now() + std::chrono::microseconds(limited ? timeout : 0))
    {
    }

    // Microseconds left, 0 once passed.
    int64_t left() const
    {
        auto rest = std::chrono::duration_cast<std::chrono::microseconds>(at - clock_type::now()).count();
        return rest > 0 ? rest : 0;
    }
};

// Poll's milliseconds for a time-out in microseconds: 0 stays 0, anything
// below a millisecond becomes 1, the rest is truncated. Values beyond poll's
// range are capped; capped says so.
int poll_milliseconds(int64_t microseconds, bool *capped)
{
    *capped = false;
    if (microseconds == 0)
        return 0;
    if (microseconds < 1000)
        return 1;
    int64_t milliseconds = microseconds / 1000;
    if (milliseconds > INT_MAX) {
        *capped = true;
        return INT_MAX;
    }
    return static_cast<int>(milliseconds);
}

// Polls until an event or the deadline; an interrupted poll, and a poll
// that could not cover the whole time, go on for what is left. The result of
// poll: above 0 with events, 0 when the time ran out, -1 on failure.
int poll_until(pollfd *entries, nfds_t count, const Deadline &deadline)
{
    for (;;) {
        bool capped = false;
        int milliseconds = deadline.limited ? poll_milliseconds(deadline.left(), &capped) : -1;
        int result = poll(entries, count, milliseconds);
        if (result > 0)
            return result;
        if (result < 0 && errno != EINTR)
            return -1;
        if (result == 0 && !capped)
            return 0;
    }
}

bool is_blocking(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

enum class Take { taken, nothing, failed };

// Reads up to 256 pending bytes. A blocking descriptor is read only for what
// it holds, so that a byte another reader took first cannot leave this one
// waiting in read. revents tells an end of file from nothing pending.
Take take_pending(int descriptor, short revents)
{
    if (is_blocking(descriptor)) {
        int pending = 0;
        if (ioctl(descriptor, FIONREAD, &pending) == 0 && pending <= 0)
            return (revents & POLLHUP) ? Take::failed : Take::nothing;
    }
    char bytes[kConsumeBytes];
    for (;;) {
        ssize_t got = read(descriptor, bytes, sizeof bytes);
        if (got > 0)
            return Take::taken;
        if (got == 0)
            return Take::failed; // no writer left
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Take::nothing;
        return Take::failed;
    }
}

// Writes one byte with SIGPIPE blocked in this thread, so that a reader
// that has gone gives EPIPE instead of ending the process; a SIGPIPE that
// the write raised is taken back before the mask is restored.
ssize_t write_without_sigpipe(int descriptor, const char *byte)
{
    sigset_t pipe_signal, previous, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) != 0)
        return -1;
    sigemptyset(&pending);
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t wrote;
    do
        wrote = write(descriptor, byte, 1);
    while (wrote < 0 && errno == EINTR);
    int saved = errno;
    if (wrote < 0 && saved == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return wrote;
}

// The waiter-thread wait. done is shared by all threads of one call: the
// first waiter to be signalled, or the timer, moves it from 0 to 1.
struct Waiter {
    std::atomic<int32_t> *done;
    sync_condition *condition;
    int32_t signalled;
};

struct Timer {
    std::atomic<int32_t> *done;
    int64_t timeout;
};

void *condition_wait_thread(void *argument)
{
    auto *waiter = static_cast<Waiter *>(argument);
    QXThreadSetName(QXThreadSelf(), "Threads-ConditionWaitThread");
    while (waiter->done->load() != 1) {
        if (QXConditionWait(waiter->condition, 1) != 1)
            continue;
        int32_t expected = 0;
        if (waiter->done->compare_exchange_strong(expected, 1)) {
            waiter->signalled = 1;
        } else if (waiter->condition->backend == QXCONDITION_SEMAPHORE) {
            // Another waiter or the timer ended the wait first: the count
            // this one took belongs to the next wait.
            waiter->condition->signal(waiter->condition);
        }
        break;
    }
    return nullptr;
}

void *condition_timer_thread(void *argument)
{
    auto *timer = static_cast<Timer *>(argument);
    QXThreadSetName(QXThreadSelf(), "Threads-ConditionTimerThread");
    Deadline deadline(timer->timeout);
    while (timer->done->load() != 1) {
        if (deadline.limited && deadline.left() == 0) {
            int32_t expected = 0;
            timer->done->compare_exchange_strong(expected, 1);
            break;
        }
        QXMicroSleep(1);
    }
    return nullptr;
}

} // namespace

extern "C" {

timespec qxcondition_monotonic_deadline(int64_t timeout)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nanoseconds = now.tv_nsec + (timeout % 1000000) * 1000;
    timespec at;
    at.tv_sec = now.tv_sec + static_cast<time_t>(timeout / 1000000 + nanoseconds / 1000000000);
    at.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return at;
}

int qxcondition_descriptor_wait(int descriptor, int32_t consume, int64_t timeout)
{
    Deadline deadline(timeout);
    for (;;) {
        pollfd entry{descriptor, POLLIN, 0};
        int result = poll_until(&entry, 1, deadline);
        if (result == 0)
            return -1;
        if (result < 0 || !(entry.revents & POLLIN))
            return -2;
        if (consume != 1)
            return 1;
        switch (take_pending(descriptor, entry.revents)) {
        case Take::taken:
            return 1;
        case Take::nothing:
            continue; // another reader was first: wait on
        case Take::failed:
            return -2;
        }
    }
}

int qxcondition_descriptors_wait(sync_condition **conditions, int64_t count, int64_t timeout,
                                 qxcondition_descriptor_fn descriptor_of, qxcondition_descriptor_fn consume_of)
{
    if (!conditions || count < 1 || !conditions[0] || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(pollfd))
        return -2;
    thread_env *env = conditions[0]->env;
    auto *entries = static_cast<pollfd *>(env->allocate(static_cast<uint64_t>(count) * sizeof(pollfd)));
    if (!entries)
        return -2;
    Deadline deadline(timeout);
    int answer = -2;
    for (bool again = true; again;) {
        again = false;
        for (int64_t i = 0; i < count; i++)
            entries[i] = pollfd{descriptor_of(conditions[i]), POLLIN, 0};
        int result = poll_until(entries, static_cast<nfds_t>(count), deadline);
        if (result == 0) {
            answer = -1;
            break;
        }
        answer = -2;
        if (result < 0)
            break;
        // The first entry with input, or with trouble, decides.
        for (int64_t i = 0; i < count; i++) {
            if (entries[i].revents & POLLIN) {
                if (consume_of(conditions[i]) != 1) {
                    answer = static_cast<int>(i);
                } else {
                    Take took = take_pending(entries[i].fd, entries[i].revents);
                    if (took == Take::taken)
                        answer = static_cast<int>(i);
                    else if (took == Take::nothing)
                        again = true; // another reader was first: wait on
                }
                break;
            }
            if (entries[i].revents & kTrouble)
                break;
        }
    }
    env->release(entries);
    return answer;
}

void qxcondition_descriptor_reset(int descriptor)
{
    pollfd entry{descriptor, POLLIN, 0};
    int result;
    do
        result = poll(&entry, 1, 0);
    while (result < 0 && errno == EINTR);
    if (result > 0 && (entry.revents & POLLIN))
        take_pending(descriptor, entry.revents);
}

int qxcondition_descriptor_signal(int descriptor, int guarded)
{
    static const char kSignal[] = "1";
    if (descriptor < 0)
        return 0;
    ssize_t wrote;
    if (!guarded) {
        do
            wrote = write(descriptor, kSignal, 1);
        while (wrote < 0 && errno == EINTR);
    } else {
        int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return 0;
        // A blocking write end that someone else owns is written only while
        // it is empty: a byte already there means the condition is
        // signalled, and one byte into an empty pipe never waits.
        int pending = 0;
        if (!(flags & O_NONBLOCK) && ioctl(descriptor, FIONREAD, &pending) == 0 && pending > 0)
            return 1;
        wrote = write_without_sigpipe(descriptor, kSignal);
    }
    if (wrote == 1)
        return 1;
    // A full descriptor holds signals enough.
    return wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
}

int qxcondition_wait_any(sync_condition **conditions, int64_t count, int64_t timeout)
{
    if (!conditions || count < 1 || !conditions[0] ||
        static_cast<uint64_t>(count) > SIZE_MAX / sizeof(Waiter))
        return -2;
    thread_env *env = conditions[0]->env;
    auto *waiters = static_cast<Waiter *>(env->allocate(static_cast<uint64_t>(count) * sizeof(Waiter)));
    auto *threads = waiters ? static_cast<qxthread_id *>(env->allocate(static_cast<uint64_t>(count) * sizeof(qxthread_id)))
                            : nullptr;
    if (!threads) {
        if (waiters)
            env->release(waiters);
        return -2;
    }
    std::atomic<int32_t> done{0};
    int64_t started = 0;
    bool failed = false;
    for (; started < count; started++) {
        waiters[started] = Waiter{&done, conditions[started], 0};
        void *argument = &waiters[started];
        if (!QXThreadCreate(&threads[started], condition_wait_thread, &argument)) {
            failed = true;
            break;
        }
    }
    Timer timer{&done, timeout};
    qxthread_id timer_thread = 0;
    bool timer_started = false;
    if (!failed) {
        void *argument = &timer;
        timer_started = QXThreadCreate(&timer_thread, condition_timer_thread, &argument) == 1;
        failed = !timer_started;
    }
    if (failed) {
        // The wait cannot be kept: end it, unless a waiter won already.
        int32_t expected = 0;
        done.compare_exchange_strong(expected, 1);
    }
    int answer = -1;
    void *result = nullptr;
    for (int64_t i = 0; i < started; i++) {
        QXThreadJoin(threads[i], &result);
        if (answer == -1 && waiters[i].signalled == 1)
            answer = static_cast<int>(i);
    }
    done.store(1);
    if (timer_started)
        QXThreadJoin(timer_thread, &result);
    env->release(threads);
    env->release(waiters);
    if (failed && answer == -1)
        return -2;
    return answer;
}

} // extern "C"
