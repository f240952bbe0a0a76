// One chunk of an object stream's queue: a fixed-size buffer from the global
// heap and its place in the singly linked list of chunks. The stream makes
// its chunks (AddChunk) and deletes them (FreeChunks once every stream has
// left one, DestroyChunkList at the end); the chunk owns its buffer and its
// sequence number.
#ifndef VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_CHUNK_H
#define VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_CHUNK_H

#include "base/qxobject.h"
#include "runtime/QXNumerics/big_integer.h"

namespace QXObjectStreams {

template <class T>
class QXObjectStreamChunk : public QXMemoryAllocator::QXObject {
public:
    // A buffer of `buffer_size` elements; QXOutOfMemoryException "Unable to
    // allocate new buffer." when there is no memory for it.
    explicit QXObjectStreamChunk(unsigned long buffer_size);
    QXObjectStreamChunk(const QXObjectStreamChunk &) = delete;
    QXObjectStreamChunk &operator=(const QXObjectStreamChunk &) = delete;
    ~QXObjectStreamChunk() noexcept(false) override;

    QXObjectStreamChunk *next = nullptr; // null for the last chunk
    T *buffer = nullptr;
    unsigned long size;                  // the stream's chunk size at creation
    long hold_count = 1;                 // streams that have not yet left the chunk
    QXNumerics::QXBigInteger sequence;   // 0, then numbered by AddChunk
};

} // namespace QXObjectStreams

#endif
