// The poll set's list of members, with the members the set calls.
#include "runtime/QXLists/list_members.h"
#include "runtime/QXUtilities/poll_set.h"

namespace QXLists {

using Members = QXList<QXUtilities::QXPollSet::_handle_status>;
template Members::QXList();
template Members::QXList(const Members &);
template Members::~QXList();
template void Members::push_back(const QXUtilities::QXPollSet::_handle_status &);
template void Members::clear();
template bool Members::empty() const;
template int64_t Members::size() const;
template Members &Members::operator=(const Members &);

} // namespace QXLists
