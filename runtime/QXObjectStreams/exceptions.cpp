/*
 * Defines the members of the stream exceptions listed in the header's macro.
 */
#include "runtime/QXObjectStreams/exceptions.h"

namespace QXObjectStreams {
QXOBJECTSTREAMS_EXCEPTIONS(QX_DEFINE_EXCEPTION)
} // namespace QXObjectStreams
