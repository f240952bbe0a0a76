// The members of the object stream templates, for the files that
// instantiate them (see object_stream.h for the rules they follow).
#ifndef VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_MEMBERS_H
#define VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_MEMBERS_H

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXMemoryAllocator/make_object.h"
#include "runtime/QXObjectStreams/exceptions.h"
#include "runtime/QXObjectStreams/object_stream.h"

#include <new>

namespace QXObjectStreams {

// ---- chunk

template <class T>
QXObjectStreamChunk<T>::QXObjectStreamChunk(unsigned long buffer_size) : size(buffer_size)
{
    // The nothrow form returns null on failure, which lets the constructor throw the family's own
    // exception. Elements of a plain type such as char stay uninitialised until the writer fills
    // them.
    buffer = new (std::nothrow) T[buffer_size];
    if (!buffer)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new buffer.");
}

template <class T>
QXObjectStreamChunk<T>::~QXObjectStreamChunk() noexcept(false)
{
    delete[] buffer;
}

// ---- stream

template <class T>
QXObjectStream<T>::QXObjectStream()
    : shared(QXMemoryAllocator::MakeObject<Shared>("Unable to allocate memory for new queue shared object."))
{
}

template <class T>
QXObjectStream<T>::~QXObjectStream() noexcept(false)
{
    // The chunk list is reached through the shared part, so the chunks must go before it.
    if (--shared->stream_count == 0) {
        DestroyChunkList();
        delete shared;
    }
    if (marks) {
        // The table holds pointers, so each mark is deleted by hand before the table goes.
        for (auto it = marks->begin(); it != marks->end(); it++)
            delete it.GetValue();
        delete marks;
    }
}

template <class T>
T *QXObjectStream<T>::window_end_in(const Chunk *chunk) const
{
    // With 100 elements written to the last chunk the window ends at buffer + 100; an earlier
    // chunk, filled before PutWindowStart moved on, ends at buffer + 1024.
    return chunk == shared->last ? shared->write_position : chunk->buffer + chunk->size;
}

template <class T>
void QXObjectStream<T>::enter(Chunk *chunk)
{
    current = chunk;
    read_position = chunk->buffer;
    read_end = window_end_in(chunk);
}

// The new chunk is numbered before it joins the queue, so a failure at any
// step deletes it and leaves the queue as it was.
template <class T>
bool QXObjectStream<T>::AddChunk()
{
    Chunk *chunk = QXMemoryAllocator::MakeObject<Chunk>("Unable to allocate space for new queue chunk.", chunk_size);
    try {
        // The counter starts at 1, so the first chunk takes 1, steps to 2 and stores 2 back for
        // the next one.
        chunk->sequence = shared->chunk_counter;
        chunk->sequence++;
        shared->chunk_counter = chunk->sequence;
    } catch (...) {
        delete chunk;
        throw;
    }
    if (shared->first) {
        shared->last->next = chunk;
    } else {
        shared->first = chunk;
        current = chunk; // its window stays null until UpdateQueue
    }
    shared->last = chunk;
    shared->write_position = chunk->buffer;
    shared->write_end = chunk->buffer + chunk->size;
    return true;
}

template <class T>
T *QXObjectStream<T>::PutWindowStart()
{
    // Once all 1024 elements are committed the two positions meet, and the next call appends.
    if ((!shared->last || shared->write_position == shared->write_end) && !AddChunk())
        throw QXObjectStreamException("Unable to create new chunk object.");
    return shared->write_position;
}

template <class T>
T *QXObjectStream<T>::PutWindowEnd()
{
    // A full chunk does not count here: asked first, this would return the old chunk's end while
    // PutWindowStart then returned a start in a new one.
    if (!shared->last && !AddChunk())
        throw QXObjectStreamException("Unable to create new chunk object.");
    return shared->write_end;
}

template <class T>
void QXObjectStream<T>::ReleasePutWindow(T *end)
{
    if (!end)
        return;
    // The position must lie in the current put window, since it is stored as given.
    shared->write_position = end;
    UpdateQueue();
}

template <class T>
T *QXObjectStream<T>::GetWindowStart()
{
    if (read_position == read_end && !NextChunk())
        throw QXObjectStreamEndOfQueueException("At the end of the queue.");
    return read_position;
}

template <class T>
T *QXObjectStream<T>::GetWindowEnd()
{
    if (read_position == read_end && !NextChunk())
        throw QXObjectStreamEndOfQueueException("At the end of the queue.");
    return read_end;
}

template <class T>
void QXObjectStream<T>::ReleaseGetWindow(T *start)
{
    if (read_position == read_end)
        return;
    read_position = start;
    UpdateQueue();
}

template <class T>
bool QXObjectStream<T>::EmptyQ()
{
    if (!shared->first)
        return true;
    if (read_position == shared->write_position)
        return true;
    if (read_position)
        return false;
    // Reached only while the reader has no window yet: a sole chunk with nothing committed is
    // still empty.
    return shared->first == shared->last && shared->write_position == shared->first->buffer;
}

template <class T>
void QXObjectStream<T>::UpdateQueue()
{
    if (!current) {
        if (shared->first)
            enter(shared->first);
    } else if (!read_position && !read_end) {
        enter(current);
    } else if (read_end != shared->write_position) {
        // If the writer goes from 100 to 250 in the reader's chunk, read_end moves to buffer +
        // 250. In an earlier chunk the end comes out the same as before.
        read_end = window_end_in(current);
    }
}

template <class T>
bool QXObjectStream<T>::NextChunk()
{
    // Elements committed to the current chunk must be seen first, or the reader would leave them
    // behind.
    UpdateQueue();
    if (!current)
        return false; // UpdateQueue has entered the first chunk when there is one
    if (read_position != read_end)
        return true;
    Chunk *left = current;
    // The reader keeps its empty window in the last chunk, so a later commit there simply extends
    // it.
    if (!left->next)
        return false;
    // The reader enters the next chunk before giving up its hold, so current never points at a
    // freed chunk.
    enter(left->next);
    --left->hold_count;
    FreeChunks();
    return true;
}

// The reader holds its current chunk, so the walk stops there at the latest.
template <class T>
void QXObjectStream<T>::FreeChunks()
{
    while (shared->first && shared->first->hold_count == 0) {
        Chunk *chunk = shared->first;
        shared->first = chunk->next;
        delete chunk;
    }
}

template <class T>
void QXObjectStream<T>::DestroyChunkList()
{
    while (Chunk *chunk = shared->first) {
        shared->first = chunk->next;
        delete chunk;
    }
    // With these null the next PutWindowStart begins a new list. The chunk counter is kept, so
    // numbering continues.
    shared->last = nullptr;
    shared->write_position = shared->write_end = nullptr;
    current = nullptr;
    read_position = read_end = nullptr;
}

} // namespace QXObjectStreams

#endif
