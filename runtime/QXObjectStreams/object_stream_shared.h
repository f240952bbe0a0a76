// The part of an object stream's queue that its streams share: the chunk
// list and the writer's window. Every stream of this system has a shared
// part of its own, made by the stream's constructor and deleted by its
// destructor; the chunks on the list are the stream's to delete.
#ifndef VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_SHARED_H
#define VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_SHARED_H

#include "base/qxobject.h"
#include "runtime/QXNumerics/big_integer.h"
#include "runtime/QXObjectStreams/object_stream_chunk.h"

namespace QXObjectStreams {

template <class T>
class QXObjectStreamShared : public QXMemoryAllocator::QXObject {
public:
    QXObjectStreamShared() : chunk_counter(1) {}
    QXObjectStreamShared(const QXObjectStreamShared &) = delete;
    QXObjectStreamShared &operator=(const QXObjectStreamShared &) = delete;
    ~QXObjectStreamShared() noexcept(false) override {}

    QXObjectStreamChunk<T> *first = nullptr; // null while the queue has no chunk
    QXObjectStreamChunk<T> *last = nullptr;
    T *write_position = nullptr;             // where the next element goes in the last chunk
    T *write_end = nullptr;                  // the end of the last chunk's buffer
    long stream_count = 1;                   // streams sharing the queue
    QXNumerics::QXBigInteger chunk_counter;  // the last sequence number given
};

} // namespace QXObjectStreams

#endif
