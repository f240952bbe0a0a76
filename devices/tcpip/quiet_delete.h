// Deletes an object of the class library whose destructor may throw, for the
// teardown paths that must go on whatever one part reports.
#ifndef VELOTRIX_DEVICES_TCPIP_QUIET_DELETE_H
#define VELOTRIX_DEVICES_TCPIP_QUIET_DELETE_H

namespace velotrix::tcpip {

// Deletes the object and nulls the pointer; an exception of the destructor
// is swallowed.
template <class T>
void delete_quietly(T *&object) noexcept
{
    try {
        delete object;
    } catch (...) {
    }
    object = nullptr;
}

} // namespace velotrix::tcpip

#endif
