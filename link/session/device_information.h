/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Device information: facts about a link's device (its type, name,
 * descriptors, wait object), asked with the information selectors of
 * link/velotrix.h (section "Devices").
 *
 * A link with a device forwards every selector to it. A link without device
 * answers three itself: its protocol name ("No Protocol"), its type (5) and
 * its wait object, the read descriptor of a pipe condition that becomes
 * readable when bytes arrive in the link's queue and is cleared when a
 * reader empties it (the has-data condition, made on the first ask).
 *
 * QXDeviceInformation is declared in link/velotrix.h (section "Signal
 * handlers and device information"). */
#ifndef VELOTRIX_LINK_SESSION_DEVICE_INFORMATION_H
#define VELOTRIX_LINK_SESSION_DEVICE_INFORMATION_H

#include "link/velotrix.h"

#endif
