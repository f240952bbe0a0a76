// What a connected TCP/IP device's write thread shares with the link's
// thread: the bytes written and not yet sent, and the objects that guard
// and wake it. Made at the first connection and shared by copies of the
// device (`refcount`); the last holder deletes it.
#ifndef VELOTRIX_DEVICES_TCPIP_THREAD_CORE_H
#define VELOTRIX_DEVICES_TCPIP_THREAD_CORE_H

#include "base/qxobject.h"
#include "runtime/QXObjectStreams/object_stream.h"
#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/thread.h"

#include <atomic>
#include <cstdint>

namespace QXDevices {

// The most the write thread sends in one write.
constexpr unsigned long kTcpipGatherBytes = 64 * 1024;

class QXTCPIPDeviceThreadCore : public QXMemoryAllocator::QXObject {
public:
    QXTCPIPDeviceThreadCore() = default;
    QXTCPIPDeviceThreadCore(const QXTCPIPDeviceThreadCore &) = delete;
    QXTCPIPDeviceThreadCore &operator=(const QXTCPIPDeviceThreadCore &) = delete;
    // Deletes the write thread first (joining it), then the two mutexes and
    // the condition (their failures swallowed), then the stream.
    ~QXTCPIPDeviceThreadCore() noexcept(false) override;

    QXObjectStreams::QXObjectStream<char> stream; // written, not yet sent; guarded by streammh
    QXThreads::QXMutexHandle *streammh = nullptr;
    QXThreads::QXCondition *writec = nullptr;     // wakes the write thread
    QXThreads::QXThread *writethread = nullptr;
    QXThreads::QXMutexHandle *messagemh = nullptr;
    std::atomic<int64_t> refcount{1};
    std::atomic<uint64_t> windowssent{0};        // windows the write thread has sent; the close's progress
    // The windows the write thread took out of the stream for its next
    // write; `unsent` counts the bytes it took and has not yet sent.
    char gather[kTcpipGatherBytes];
    std::atomic<unsigned long> unsent{0};
    bool writerwaits = false; // the write thread found the stream empty and waits; guarded by streammh
};

} // namespace QXDevices

#endif
