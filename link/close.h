/* Closing a link (QXClose, declared in link/velotrix.h): the link is
 * destroyed and, when no duplicate still shares its device, the device gets
 * its destroy selector. */
#ifndef VELOTRIX_LINK_CLOSE_H
#define VELOTRIX_LINK_CLOSE_H

#include "link/velotrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device's answer to its destroy selector; 0 when no device was
 * destroyed (also for NULL). */
int64_t QXClose(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
