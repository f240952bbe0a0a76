// The object stream of char, which carries every byte a TCP/IP link writes.
#include "runtime/QXObjectStreams/object_stream_members.h"

namespace QXObjectStreams {

template class QXObjectStreamChunk<char>;
template class QXObjectStreamShared<char>;
template class QXObjectStreamMark<char>;
template class QXObjectStream<char>;

} // namespace QXObjectStreams
