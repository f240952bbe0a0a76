// A set of descriptors polled together, with a timeout in microseconds.
//
// Members. Each member is a descriptor with its own event mask, kept in the
// order it was added (a descriptor may be added more than once). Readability
// is always asked; bit 0 (QXWRITEEVENT) adds writability and bit 1
// (QXERROREVENT) error or hang-up. A member added without an event of its
// own follows the set's default event, also when the default changes later.
//
// Ready marks. A poll marks the members whose descriptor answered: readable
// marks the member and resets its ready bits to 0, then writable (when
// asked) sets ready bit 0 and error or hang-up (when asked) ready bit 1. A
// poll never removes a mark: a member stays marked until the set is
// cleared, assigned or destroyed, so a caller that waits again on the same
// set clears it and adds its descriptors again first.
//
// Timeouts are microseconds, -1 meaning no limit; poll gets milliseconds
// (TimeoutInMilliseconds).
#ifndef VELOTRIX_RUNTIME_QXUTILITIES_POLL_SET_H
#define VELOTRIX_RUNTIME_QXUTILITIES_POLL_SET_H

#include "base/qxobject.h"
#include "runtime/QXLists/list.h"

#include <cstdint>
#include <list>

namespace QXUtilities {

enum _qxeventtype { QXREADEVENT = 0, QXWRITEEVENT = 1, QXERROREVENT = 2 };

class QXPollSet : public QXMemoryAllocator::QXObject {
public:
    class _handle_status : public QXMemoryAllocator::QXObject {
    public:
        ~_handle_status() noexcept(false) override {}

        int descriptor = -1;
        int16_t event = 0;            // QXWRITEEVENT and QXERROREVENT bits asked
        int16_t ready = 0;            // bit 0 writable, bit 1 error or hang-up; 0 marked: readable
        bool follows_default = false; // the event is the set's default event
        bool marked = false;          // the ready mark
    };

    // Empty, default event 0.
    QXPollSet();
    // One member with its own event.
    QXPollSet(int descriptor, short event);
    // One member per descriptor, in array order, all with their own event.
    QXPollSet(int *descriptors, unsigned long count, short event);
    QXPollSet(const QXPollSet &other) = default;
    ~QXPollSet() noexcept(false) override;

    // A member that follows the default event.
    void Add(int descriptor);
    // A member with its own event.
    void Add(int descriptor, short event);
    // The default, and every member that follows it, get the event.
    void SetDefaultEvent(short event);
    // No members, default event 0.
    void Clear();

    // Polls every member: false at once for an empty set, and false when the
    // poll times out or fails (no member changes); else whether any member
    // is marked, by this poll or an earlier one.
    bool ReadyQ(long microseconds);
    // Polls copies of the members whose event shares a bit with `events`,
    // leaving the members as they are; whether any copy is marked, by this
    // poll or before it. False at once when no member qualifies.
    bool ReadyQ(long microseconds, short events);
    // A member with the descriptor is marked.
    bool SetQ(int descriptor);
    // A marked member with the descriptor has every ready bit of the event
    // (QXREADEVENT asks for the mark alone).
    bool SetQ(int descriptor, _qxeventtype event);
    // The descriptors of the marked members, in member order, once per member.
    std::list<int> GetListOfActiveHandles();

    // The default event and copies of the members, marks included.
    QXPollSet &operator=(const QXPollSet &other);

    // poll's milliseconds: -1 stays (no limit), 0 stays (no wait), 1000 and
    // above are divided by 1000 (truncated, at most INT_MAX), 1 to 999 and
    // every other negative value become 1.
    static int TimeoutInMilliseconds(long microseconds);

    short default_event;
    QXLists::QXList<_handle_status> members; // in the order added

private:
    void add(int descriptor, short event, bool follows_default);
};

} // namespace QXUtilities

#endif
