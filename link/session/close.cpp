// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Closing a link.
#include "link/session/close.h"

/* The device's answer to its destroy selector; 0 when no device was
 * destroyed (also for NULL). */
extern "C" int64_t QXClose(link_record *link)
{
    void *context = nullptr;
    device_main function = nullptr;
    QXDestroy(link, &context, &function);
    if (!function)
        return QXERR_OK;
    return function(context, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
}
