/*
 * Polls a list of descriptors and keeps the answers as marks on the list's members. Each ReadyQ
 * gathers pointers to statuses, poll_statuses turns them into pollfd entries and runs poll, apply
 * writes the answers back, and any_marked gives the result. One ReadyQ points at the members
 * themselves, so its marks last and SetQ and GetListOfActiveHandles can read them; the other
 * points at copies that vanish on return.
 */
#include "runtime/QXUtilities/poll_set.h"

#include <climits>
#include <memory>
#include <new>
#include <poll.h>
#include <vector>

namespace QXUtilities {

namespace {

using Status = QXPollSet::_handle_status;

// Hands out each value by reference, so a callback may change members even though the list is
// const. The next pointer is read after the callback, which therefore must not remove the node.
template <class Each>
void for_each_member(const QXLists::QXList<Status> &members, Each each)
{
    for (QXLists::QXListNode<Status> *n = members.head; n && !n->is_end; n = n->next)
        each(n->value);
}

// What poll answered for one member, applied in order: readable, writable
// when asked, error or hang-up when asked.
void apply(Status &status, short revents)
{
    // Has to come first because it resets ready: POLLIN with POLLOUT on a member asking for
    // writability ends with ready 1, while the reverse order would lose that bit.
    if (revents & POLLIN) {
        status.marked = true;
        status.ready = 0;
    }
    if ((status.event & QXWRITEEVENT) && (revents & POLLOUT)) {
        status.ready |= QXWRITEEVENT;
        status.marked = true;
    }
    if ((status.event & QXERROREVENT) && (revents & (POLLERR | POLLHUP))) {
        status.ready |= QXERROREVENT;
        status.marked = true;
    }
}

// Polls the statuses, one entry each in their order, and applies the answers
// to them. False when the entries cannot be made or the poll times out or
// fails; the statuses are then unchanged.
bool poll_statuses(Status *const *statuses, unsigned long count, long microseconds)
{
    std::unique_ptr<pollfd[]> entries(new (std::nothrow) pollfd[count]);
    if (!entries)
        return false;
    for (unsigned long i = 0; i < count; ++i) {
        entries[i].fd = statuses[i]->descriptor;
        // POLLERR and POLLHUP are not requested since poll reports them regardless; apply filters
        // them by the member's mask.
        entries[i].events = static_cast<short>(POLLIN | ((statuses[i]->event & QXWRITEEVENT) ? POLLOUT : 0));
        entries[i].revents = 0;
    }
    if (poll(entries.get(), count, QXPollSet::TimeoutInMilliseconds(microseconds)) <= 0)
        return false;
    for (unsigned long i = 0; i < count; ++i)
        apply(*statuses[i], entries[i].revents);
    return true;
}

// Needed besides poll's count, because poll also counts answers that apply ignores, such as a lone
// POLLHUP on a member without QXERROREVENT.
bool any_marked(Status *const *statuses, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i)
        if (statuses[i]->marked)
            return true;
    return false;
}

} // namespace

QXPollSet::QXPollSet() : default_event(0) {}

// The event belongs to this member alone; the default stays 0, so a later Add(int) asks for
// readability only.
QXPollSet::QXPollSet(int descriptor, short event) : default_event(0)
{
    Add(descriptor, event);
}

QXPollSet::QXPollSet(int *descriptors, unsigned long count, short event) : default_event(0)
{
    for (unsigned long i = 0; i < count; ++i)
        Add(descriptors[i], event);
}

QXPollSet::~QXPollSet() noexcept(false) {}

void QXPollSet::add(int descriptor, short event, bool follows_default)
{
    Status status;
    status.descriptor = descriptor;
    status.event = event;
    status.follows_default = follows_default;
    members.push_back(status);
}

void QXPollSet::Add(int descriptor)
{
    add(descriptor, default_event, true);
}

void QXPollSet::Add(int descriptor, short event)
{
    add(descriptor, event, false);
}

void QXPollSet::SetDefaultEvent(short event)
{
    default_event = event;
    for_each_member(members, [&](Status &s) {
        if (s.follows_default)
            s.event = event;
    });
}

// The default goes too, so a caller reusing the set must call SetDefaultEvent again before
// Add(int).
void QXPollSet::Clear()
{
    members.clear();
    default_event = 0;
}

// 2500 gives 2, and 300 gives 1 because 0 would turn a short wait into none. The limit is applied
// before the cast, as a long may exceed an int.
int QXPollSet::TimeoutInMilliseconds(long microseconds)
{
    if (microseconds == -1 || microseconds == 0)
        return static_cast<int>(microseconds);
    if (microseconds >= 1000)
        return microseconds / 1000 > INT_MAX ? INT_MAX : static_cast<int>(microseconds / 1000);
    return 1;
}

bool QXPollSet::ReadyQ(long microseconds)
{
    if (members.empty())
        return false;
    std::vector<Status *> statuses;
    try {
        statuses.reserve(static_cast<size_t>(members.size()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    for_each_member(members, [&](Status &s) { statuses.push_back(&s); });
    // A timeout answers false here even if a member still carries an earlier mark.
    return poll_statuses(statuses.data(), statuses.size(), microseconds) &&
           any_marked(statuses.data(), statuses.size());
}

bool QXPollSet::ReadyQ(long microseconds, short events)
{
    std::vector<Status> copies;
    std::vector<Status *> statuses;
    try {
        for_each_member(members, [&](const Status &s) {
            // A member that asks for readability alone has event 0 and never qualifies.
            if (s.event & events)
                copies.push_back(s);
        });
        statuses.reserve(copies.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (copies.empty())
        return false;
    // Pointers are taken once all copies exist, since a growing vector moves its elements.
    for (Status &copy : copies)
        statuses.push_back(&copy);
    // The result is ignored on purpose of the marks: a copy that arrived marked counts even when
    // this poll times out.
    poll_statuses(statuses.data(), statuses.size(), microseconds);
    return any_marked(statuses.data(), statuses.size());
}

bool QXPollSet::SetQ(int descriptor)
{
    bool found = false;
    for_each_member(members, [&](const Status &s) { found |= s.descriptor == descriptor && s.marked; });
    return found;
}

bool QXPollSet::SetQ(int descriptor, _qxeventtype event)
{
    bool found = false;
    for_each_member(members, [&](const Status &s) {
        // The bits must sit on one member; two entries of the same descriptor are not combined.
        // QXREADEVENT is 0, so its mask test holds for any marked member.
        found |= s.descriptor == descriptor && s.marked && (s.ready & event) == event;
    });
    return found;
}

std::list<int> QXPollSet::GetListOfActiveHandles()
{
    std::list<int> active;
    for_each_member(members, [&](const Status &s) {
        if (s.marked)
            active.push_back(s.descriptor);
    });
    return active;
}

QXPollSet &QXPollSet::operator=(const QXPollSet &other)
{
    if (this != &other) {
        members = other.members;
        default_event = other.default_event;
    }
    return *this;
}

} // namespace QXUtilities
