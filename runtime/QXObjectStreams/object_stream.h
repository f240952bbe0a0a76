// A first-in first-out queue of elements in fixed-size chunks, written and
// read in place through windows. The writer asks for the free space at the
// end of the last chunk, fills part of it and commits the new end; the
// reader asks for the readable elements of its current chunk, consumes part
// of them and commits the new start:
//
//   writer                                  reader
//   p = PutWindowStart()   (appends a       s = GetWindowStart()   (moves on to
//   e = PutWindowEnd()      chunk when       e = GetWindowEnd()     the next chunk
//   ...fill [p, q), q <= e  the last is full) ...consume [s, t)      when its window
//   ReleasePutWindow(q)                      ReleaseGetWindow(t)    is empty)
//
//   first -> chunk 2 -> chunk 3 -> ... -> last      (sequence numbers from 2)
//            ^ reader's current chunk       ^ write position
//
// Chunks hold 1024 elements each; a chunk is freed as soon as the reader
// leaves it, so the queue holds only what is not yet read.
//
// The reader's window lies in its current chunk and never passes the write
// position; when the current chunk is the last, the window ends at the write
// position. The elements between the read position and the write position,
// across the chunks between them, are those written and not yet consumed,
// in order.
//
// A reader at the end of a full chunk, with a writer that has appended the
// next chunk but not yet released anything into it, sees EmptyQ false;
// GetWindowStart then moves it into the new chunk (freeing the one it left)
// and GetWindowEnd throws QXObjectStreamEndOfQueueException. Nothing is lost
// or reordered: the caller catches that and asks EmptyQ again.
//
// The stream takes no lock; its user serialises every call.
//
// This header declares the template; object_stream_members.h defines its
// members and object_stream_char.cpp instantiates the stream of char.
#ifndef VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_H
#define VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_H

#include "base/qxobject.h"
#include "runtime/QXHashTables/hashtable.h"
#include "runtime/QXObjectStreams/object_stream_chunk.h"
#include "runtime/QXObjectStreams/object_stream_mark.h"
#include "runtime/QXObjectStreams/object_stream_shared.h"

namespace QXObjectStreams {

template <class T>
class QXObjectStream : public QXMemoryAllocator::QXObject {
public:
    using Chunk = QXObjectStreamChunk<T>;
    using Shared = QXObjectStreamShared<T>;
    using MarkTable = QXHashTables::QXHashTable<unsigned long, QXObjectStreamMark<T> *,
                                                QXHashTables::QXGenericHashFunction<unsigned long>>;

    // No chunk yet.
    QXObjectStream();
    QXObjectStream(const QXObjectStream &) = delete;
    QXObjectStream &operator=(const QXObjectStream &) = delete;
    // Deletes the chunks and the shared part, then the marks and their table.
    ~QXObjectStream() noexcept(false) override;

    // The writer's window: the write position, after appending a chunk when
    // there is none or the last one is full; and the end of the last chunk,
    // after appending one only when there is none. Ask for the start first.
    T *PutWindowStart();
    T *PutWindowEnd();
    // Commits the elements before `end`, a position in the put window; null
    // commits nothing.
    void ReleasePutWindow(T *end);
    // The reader's window; an empty window first moves on, and
    // QXObjectStreamEndOfQueueException "At the end of the queue." says there
    // is nothing to move to (the window stays as it was). Ask for the start
    // first.
    T *GetWindowStart();
    T *GetWindowEnd();
    // Consumes the elements before `start`, a position in the get window;
    // an empty window consumes nothing.
    void ReleaseGetWindow(T *start);
    // The reader has nothing to read.
    bool EmptyQ();

    // Appends a chunk and gives the writer its window; true, or an exception
    // with the queue unchanged.
    bool AddChunk();
    // Moves the reader on when its window is empty; false when there is
    // nothing to move to.
    bool NextChunk();
    // Brings the reader's window up to the writer.
    void UpdateQueue();
    // Deletes the chunks from the first on that no stream holds any more.
    void FreeChunks();
    // Deletes every chunk.
    void DestroyChunkList();

    Chunk *current = nullptr;        // the reader's chunk; null until the first chunk exists
    T *read_position = nullptr;      // the reader's window [read_position, read_end),
    T *read_end = nullptr;           // both null before the reader has one
    Shared *shared;                  // owned
    MarkTable *marks = nullptr;      // owned with its marks when present
    unsigned long chunk_size = 1024; // elements per chunk

private:
    // The end of the reader's window in the given chunk.
    T *window_end_in(const Chunk *chunk) const;
    // The reader's window starts at the chunk's start.
    void enter(Chunk *chunk);
};

} // namespace QXObjectStreams

#endif
