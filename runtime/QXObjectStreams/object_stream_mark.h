// A mark of an object stream. Marks have no operations: a stream's mark
// table, when it has one, owns its marks, and the stream's destructor
// deletes them with the table.
#ifndef VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_MARK_H
#define VELOTRIX_RUNTIME_QXOBJECTSTREAMS_OBJECT_STREAM_MARK_H

#include "base/qxobject.h"

namespace QXObjectStreams {

template <class T>
class QXObjectStreamMark : public QXMemoryAllocator::QXObject {
public:
    ~QXObjectStreamMark() noexcept(false) override {}
};

} // namespace QXObjectStreams

#endif
