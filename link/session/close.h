/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Closing a link (QXClose, declared in link/velotrix.h): the link is
 * destroyed and, when no duplicate still shares its device, the device gets
 * its destroy selector. */
#ifndef VELOTRIX_LINK_SESSION_CLOSE_H
#define VELOTRIX_LINK_SESSION_CLOSE_H

#include "link/velotrix.h"

#endif
