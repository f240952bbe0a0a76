// The TCP/IP device's data path, its messages and its write thread. See
// tcpip_device.h.
//
// Data out: WriteWindow and Write fill the object stream under `streammh`
// and signal `writec`; the write thread sends the stream's windows on the
// data connection. Data in: Read polls the data connection itself. After
// the peer has closed, Read goes on handing out what the data connection
// still delivers, and reports the closed link at its end.
//
// Messages: one 8-byte message word (devices/message_word.h) per message on
// the message connection, written in one write. ReadMessage holds
// `messagemh` for the whole word; a word cut short by the connection's end,
// like the end itself, reads as the close word (code 9).
#include "devices/message_word.h"
#include "devices/tcpip/handshake_clock.h"
#include "devices/tcpip/tcpip_device.h"
#include "link/velotrix.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"
#include "runtime/QXObjectStreams/exceptions.h"
#include "runtime/QXThreads/mutex.h"
#include "runtime/QXThreads/threads_factory.h"
#include "runtime/QXTimes/micro_sleep.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace QXDevices {

namespace {

// How long the close waits for the write thread to make progress.
constexpr long kDrainStallMicroseconds = 5000000;

using QXExceptions::QXBadArgumentException;
using QXThreads::QXMutex;
using velotrix::tcpip::HandshakeClock;

constexpr unsigned long kWriteReadyMicroseconds = 50000;
constexpr unsigned long kGatherBytes = kTcpipGatherBytes;
constexpr unsigned long kReadWaitMicroseconds = 50000;
constexpr unsigned long kStartHandshakeMicroseconds = 5000;
constexpr unsigned long kDrainPaceMicroseconds = 1000;
constexpr int64_t kCloseCode = 9;

void require_arguments(const void *a, const void *b)
{
    if (!a || !b)
        throw QXBadArgumentException("Arguments cannot be NULL.");
}

// The write thread's wait callback: its stop request, or the link's yield
// function, ends a blocked write.
bool write_thread_yield(void *data, void *)
{
    auto *device = static_cast<QXTCPIPDevice *>(data);
    return device->stopthread || QXTCPIPDevice::LinkYield(device, nullptr);
}

// Reads up to `count` bytes into `bytes`, waiting with `yield`: the count
// read, short only at the connection's end.
unsigned long read_whole(QXNetwork::QXEndPoint &end_point, uint8_t *bytes, unsigned long count,
                         QXNetwork::QXYieldFunction yield, void *data)
{
    unsigned long got = 0;
    while (got < count) {
        const int read = end_point.ReadAndHandleBlock(reinterpret_cast<char *>(bytes) + got, count - got, yield, data);
        if (read == 0)
            break;
        if (read > 0)
            got += static_cast<unsigned long>(read);
    }
    return got;
}

} // namespace

// ---- the link's yield function

bool QXTCPIPDevice::LinkYield(void *data, void *)
{
    const auto *device = static_cast<const QXTCPIPDevice *>(data);
    // The stored pointer is the link core's yield_function, kept in the
    // door's own type: this gives it back its type, and the answer is tested
    // for nonzero.
    return device->YieldFunction &&
           QXCallYieldFunction(reinterpret_cast<yield_function>(device->YieldFunction), device->YieldCookie,
                               nullptr) != 0;
}

QXNetwork::QXYieldFunction QXTCPIPDevice::LinkYielder() const { return YieldFunction ? LinkYield : nullptr; }

// ---- the write thread

void QXTCPIPDevice::CreateThreadCore()
{
    Tcore = new QXTCPIPDeviceThreadCore;
    if (!Tcore)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new thread core.");
    try {
        QXThreads::QXThreadsFactory factory;
        Tcore->streammh = factory.CreateUnnamedHandle(QXThreads::QXPTHREADMUTEX);
        Tcore->writec = factory.CreateUnnamedCondition(QXThreads::QXAUTORESET, QXThreads::QXPIPECONDITION);
        Tcore->messagemh = factory.CreateUnnamedHandle(QXThreads::QXPTHREADMUTEX);
        if (!Tcore->streammh || !Tcore->writec || !Tcore->messagemh)
            throw QXExceptions::QXOutOfMemoryException("Unable to allocate write thread synchronization objects.");
    } catch (QXExceptions::QXOutOfMemoryException &) {
        delete Tcore;
        Tcore = nullptr;
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate write thread synchronization objects.");
    }
}

void QXTCPIPDevice::StartWriteThread()
{
    if (!Tcore)
        CreateThreadCore();
    (void)Name(); // computed here, before the thread reads it for its name
    threadmember = &QXThreads::QXThreadableObject::Thread1;
    QXThreads::QXThreadsFactory factory;
    Tcore->writethread = factory.CreateThread(static_cast<QXThreads::QXThreadableObject *>(this));
    if (!Tcore->writethread)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new thread core.");
    Tcore->writec->Wait(-1);
    writethreadstarted = true;
}

void *QXTCPIPDevice::Thread1()
{
    while (!writethreadstarted) {
        if (stopthread)
            return nullptr;
        Tcore->writec->Signal();
        QXTimes::QXMicroSleep(kStartHandshakeMicroseconds);
    }
    QXTCPIPDeviceThreadCore &core = *Tcore;
    try {
        core.writethread->SetName("TCPIP-" + LinkName + "-WriteThread");
        while (!stopthread) {
            bool empty = true;
            {
                QXMutex lock(core.streammh);
                empty = core.stream.EmptyQ();
                core.writerwaits = empty;
                if (!empty)
                    core.writec->Reset();
            }
            if (empty) {
                core.writec->Wait(-1);
                continue;
            }
            // The windows waiting leave together, up to kGatherBytes, in
            // one write: a window per write would make each of them a
            // segment of its own. They are copied out under the lock, so
            // that the link can fill the stream while they are sent.
            unsigned long gathered = 0;
            uint64_t windows = 0;
            {
                QXMutex lock(core.streammh);
                while (gathered < kGatherBytes && !core.stream.EmptyQ()) {
                    char *start = nullptr;
                    char *end = nullptr;
                    try {
                        start = core.stream.GetWindowStart();
                        end = core.stream.GetWindowEnd();
                    } catch (QXObjectStreams::QXObjectStreamEndOfQueueException &) {
                        continue;
                    }
                    const unsigned long size =
                        std::min(static_cast<unsigned long>(end - start), kGatherBytes - gathered);
                    std::memcpy(core.gather + gathered, start, size);
                    gathered += size;
                    core.stream.ReleaseGetWindow(start + size);
                    ++windows;
                }
                core.unsent = gathered;
            }
            if (gathered == 0)
                continue;
            while (!Data.CanWriteDataQ(kWriteReadyMicroseconds))
                if (stopthread)
                    return nullptr;
            if (stopthread)
                return nullptr;
            if (!WriteAll(Data, core.gather, gathered, write_thread_yield, this)) {
                Connected = false;
                return nullptr;
            }
            core.unsent = 0;
            core.windowssent += windows;
        }
    } catch (QXExceptions::QXException &) {
        // A backout, or the socket failing: the link's next operation
        // reports the closed link.
        Connected = false;
    }
    return nullptr;
}

void QXTCPIPDevice::DrainStream() noexcept
{
    if (!Tcore || !Tcore->streammh)
        return;
    try {
        uint64_t sent = Tcore->windowssent;
        auto progress = std::chrono::steady_clock::now();
        for (;;) {
            {
                QXMutex lock(Tcore->streammh);
                if (Tcore->stream.EmptyQ() && Tcore->unsent == 0)
                    return;
            }
            if (!Connected || LinkYield(this, nullptr))
                return;
            const auto now = std::chrono::steady_clock::now();
            if (Tcore->windowssent != sent) {
                sent = Tcore->windowssent;
                progress = now;
            } else if (now - progress > std::chrono::microseconds(kDrainStallMicroseconds)) {
                return;
            }
            QXTimes::QXMicroSleep(kDrainPaceMicroseconds);
        }
    } catch (...) {
        // The close goes on with what was sent.
    }
}

void QXTCPIPDevice::SendCloseWord() noexcept
{
    try {
        uint8_t word[MESSAGE_WORD_SIZE];
        message_word_pack(word, kCloseCode, 0);
        WriteAll(Mesg, reinterpret_cast<const char *>(word), sizeof word, LinkYielder(), this);
    } catch (...) {
        // The peer learns of the close from the connection's end instead.
    }
}

// ---- data

void QXTCPIPDevice::RequireReadable(const char *operation) const
{
    if (!Connected && (Closed || dataended))
        RequireConnected(operation);
}

void QXTCPIPDevice::WriteWindow(char **start, unsigned long *size)
{
    require_arguments(start, size);
    RequireCore();
    RequireConnected("WriteWindow");
    QXMutex lock(Tcore->streammh);
    *start = Tcore->stream.PutWindowStart();
    *size = static_cast<unsigned long>(Tcore->stream.PutWindowEnd() - *start);
}

void QXTCPIPDevice::Write(char *start, unsigned long count)
{
    if (count == 0)
        return;
    RequireCore();
    RequireConnected("Write");
    // While the write thread is not waiting it comes round to the stream
    // again by itself: only a release that finds it waiting wakes it.
    bool waiting = false;
    {
        QXMutex lock(Tcore->streammh);
        Tcore->stream.ReleasePutWindow(start + count);
        waiting = Tcore->writerwaits;
        Tcore->writerwaits = false;
    }
    if (waiting)
        Tcore->writec->Signal();
}

void QXTCPIPDevice::Read(char **buffer, unsigned long *count)
{
    require_arguments(buffer, count);
    RequireCore();
    RequireReadable("Read");
    *buffer = nullptr;
    *count = 0;
    if (Data.HasDataToReadQ(kReadWaitMicroseconds)) {
        int got = 0;
        try {
            got = Data.ReadAndHandleBlock(readbuffer, sizeof readbuffer, LinkYielder(), this);
        } catch (QXExceptions::QXOSAPIException &) {
            got = 0; // a reset connection ends like a closed one
        }
        if (got > 0) {
            *count = static_cast<unsigned long>(got);
            *buffer = readbuffer;
        } else if (got == 0) {
            DeliverMessages();
            dataended = true;
            Connected = false;
        }
        return;
    }
    if (YieldFunction && LinkYield(this, nullptr))
        throw QXLibExceptions::QXAbortException("Yield function generated an abort.");
}

void QXTCPIPDevice::ReadComplete(char *buffer, unsigned long count)
{
    if (!buffer && count > 0)
        throw QXBadArgumentException("Buffer cannot be NULL if length > 0.");
    RequireCore();
    if (count > 0)
        RequireReadable("ReadComplete");
}

// ---- messages

void QXTCPIPDevice::WriteMessage(unsigned long code, unsigned long parameter)
{
    RequireConnected("WriteMessage");
    uint8_t word[MESSAGE_WORD_SIZE];
    message_word_pack(word, static_cast<int64_t>(code), static_cast<int64_t>(parameter));
    if (!WriteAll(Mesg, reinterpret_cast<const char *>(word), sizeof word, LinkYielder(), this))
        throw QXLibExceptions::QXLinkClosedException("::WriteMessage detected that the connection has closed.");
}

void QXTCPIPDevice::ReadMessage(unsigned long *code, unsigned long *parameter)
{
    std::optional<QXMutex> reader;
    if (Tcore)
        reader.emplace(Tcore->messagemh);
    require_arguments(code, parameter);
    RequireConnected("ReadMessage");
    *code = 0;
    *parameter = 0;
    uint8_t word[MESSAGE_WORD_SIZE] = {};
    if (read_whole(Mesg, word, 4, LinkYielder(), this) < 4) {
        *code = kCloseCode;
        return;
    }
    int64_t read_code = 0;
    int64_t read_parameter = 0;
    message_word_unpack(word, &read_code, &read_parameter);
    *code = static_cast<unsigned long>(read_code);
    if (read_code == kCloseCode)
        return;
    HandshakeClock clock(this);
    try {
        if (read_whole(Mesg, word + 4, 4, HandshakeClock::Tick, &clock) < 4) {
            *code = kCloseCode;
            return;
        }
    } catch (QXExceptions::QXBackoutException &) {
        throw QXLibExceptions::QXUnknownException("Read did not return correct byte number 2.");
    }
    message_word_unpack(word, &read_code, &read_parameter);
    *parameter = static_cast<unsigned long>(read_parameter);
}

void QXTCPIPDevice::DeliverMessages()
{
    while (!Closed && Connected && Mesg.HasDataToReadQ()) {
        unsigned long code = 0;
        unsigned long parameter = 0;
        try {
            ReadMessage(&code, &parameter);
        } catch (QXExceptions::QXException &) {
            return;
        }
        if (code == kCloseCode) {
            Connected = false;
            return;
        }
        if (MsgHandler)
            QXCallMessageHandler(MsgHandler, MsgCookie, static_cast<int32_t>(code), static_cast<int32_t>(parameter));
    }
}

} // namespace QXDevices
