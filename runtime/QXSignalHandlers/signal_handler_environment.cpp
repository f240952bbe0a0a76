// The registry's tables, their copies for the dispatcher, installation and
// the Call operations.
//
// Copies. Per signal an atomic pointer to a flat block, made with malloc by
// a writer holding the class mutex, holding the records the dispatcher may
// call in table order (null: none). A signal-context reader counts itself in
// before it loads a pointer and out when it is done with the block. A writer
// swaps the new block in, keeps the old one on the retired list, and frees
// the retired blocks once it sees no reader counted in after its swap: a
// reader that counts in later can only load the new pointer. A block is
// made before its table changes, so that a change either happens whole and
// is published or does not happen.
#include "runtime/QXSignalHandlers/signal_handler_environment.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXMemoryAllocator/make_object.h"
#include "runtime/QXThreads/mutex.h"
#include "runtime/QXThreads/sync_kinds.h"
#include "runtime/QXThreads/threads_factory.h"
#include "base/signals.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace QXSignalHandlers {

namespace {

using Environment = QXSignalHandlerEnvironment;
using HandlerTable = Environment::HandlerTable;

constexpr const char *kTableFailure = "Unable to allocate new signal handler table.";

struct CallEntry {
    struct sigaction action;
    bool preexists;
    bool external;
};

struct CallCopy {
    CallCopy *retired_next;
    uint64_t room;  // entries made
    uint64_t count; // entries filled
    CallEntry entries[];
};

std::atomic<CallCopy *> copies[Environment::SignalCount];
std::atomic<int64_t> readers{0};
CallCopy *retired = nullptr; // guarded by the class mutex

static_assert(std::atomic<CallCopy *>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

QXThreads::QXMutexHandle *MakeClassMutex() noexcept
{
    try {
        QXThreads::QXThreadsFactory factory;
        return factory.CreateUnnamedHandle(QXThreads::QXPTHREADMUTEX);
    } catch (...) {
        return nullptr;
    }
}

void CheckSignal(int signal)
{
    if (signal < 1 || signal > Environment::SignalCount)
        throw QXExceptions::QXBadArgumentException("Signal number out of range.");
}

bool DispatcherQ(void *handler)
{
    return handler == reinterpret_cast<void *>(qxactual_signal_handler) ||
           handler == reinterpret_cast<void *>(qxsignal_handler);
}

// What the dispatcher may call: a valid record whose handler is a function
// and not a dispatcher (which would call itself, or the other one, back).
bool CallableQ(const QXSignalHandler &record)
{
    void *handler = record.GetHandlerFunction();
    return record.ValidQ() && record.sa.sa_handler != SIG_DFL && record.sa.sa_handler != SIG_IGN &&
           !DispatcherQ(handler);
}

// Room for `room` entries; null for none. QXOutOfMemoryException when the
// block cannot be made.
CallCopy *MakeCopy(uint64_t room)
{
    if (room == 0)
        return nullptr;
    void *memory = room > (SIZE_MAX - sizeof(CallCopy)) / sizeof(CallEntry)
                       ? nullptr
                       : std::malloc(sizeof(CallCopy) + room * sizeof(CallEntry));
    if (!memory)
        throw QXExceptions::QXOutOfMemoryException(kTableFailure);
    CallCopy *copy = static_cast<CallCopy *>(memory);
    copy->retired_next = nullptr;
    copy->room = room;
    copy->count = 0;
    return copy;
}

void FreeRetired()
{
    while (retired) {
        CallCopy *next = retired->retired_next;
        std::free(retired);
        retired = next;
    }
}

// Fills the block (made with room for the table's records) from the table,
// in its iteration order, and publishes it for the signal; an empty block is
// published as null.
void Publish(int signal, CallCopy *copy, const HandlerTable *table)
{
    if (copy && table) {
        uint64_t used = 0;
        for (auto it = table->begin(); it != table->end() && used < copy->room; it++) {
            const QXSignalHandler &record = it.GetValue();
            if (CallableQ(record))
                copy->entries[used++] = {record.sa, record.preexists, record.external};
        }
        copy->count = used;
    }
    if (copy && copy->count == 0) {
        std::free(copy);
        copy = nullptr;
    }
    CallCopy *old = copies[signal - 1].exchange(copy);
    if (old) {
        old->retired_next = retired;
        retired = old;
    }
    if (readers.load() == 0)
        FreeRetired();
}

// Makes the block for the table as `change` leaves it (at most `room`
// records), runs the change, and publishes. A change that throws changes
// nothing and publishes nothing.
template <class Change>
void ChangeAndPublish(int signal, uint64_t room, Change change)
{
    CallCopy *copy = MakeCopy(room);
    try {
        change();
    } catch (...) {
        std::free(copy);
        throw;
    }
    Publish(signal, copy, Environment::handler_list[signal - 1]);
}

// A signal-context reader of one signal's block.
class CopyReader {
public:
    explicit CopyReader(int signal)
    {
        readers.fetch_add(1);
        copy_ = copies[signal - 1].load();
    }
    ~CopyReader() { readers.fetch_sub(1); }
    CopyReader(const CopyReader &) = delete;
    CopyReader &operator=(const CopyReader &) = delete;

    const CallEntry *begin() const { return copy_ ? copy_->entries : nullptr; }
    const CallEntry *end() const { return copy_ ? copy_->entries + copy_->count : nullptr; }

private:
    const CallCopy *copy_;
};

bool ClaimsQ(const CallEntry &entry) { return entry.preexists || entry.external; }

// Each entry of the signal for which `select` holds, copied into a record
// and called through it.
template <class Select>
void CallEntries(int signal, void *info, void *context, Select select)
{
    CheckSignal(signal);
    CopyReader reader(signal);
    for (const CallEntry &entry : reader)
        if (select(entry))
            QXSignalHandler(signal, entry.action, entry.preexists, entry.external).CallHandler(info, context);
}

} // namespace

HandlerTable *QXSignalHandlerEnvironment::handler_list[SignalCount] = {};
QXThreads::QXMutexHandle *QXSignalHandlerEnvironment::mutexhandle = MakeClassMutex();

QXSignalHandlerEnvironment::QXSignalHandlerEnvironment()
{
    if (!mutexhandle)
        mutexhandle = MakeClassMutex();
}

QXSignalHandlerEnvironment::~QXSignalHandlerEnvironment() noexcept(false) {}

void QXSignalHandlerEnvironment::SetHandler(const QXSignalHandler &handler)
{
    const int signal = handler.GetNumber();
    CheckSignal(signal);
    QXThreads::QXMutex lock(mutexhandle);
    HandlerTable *&table = handler_list[signal - 1];
    const bool made = table == nullptr;
    if (made)
        table = QXMemoryAllocator::MakeObject<HandlerTable>(kTableFailure);
    try {
        ChangeAndPublish(signal, table->used + 1, [&] { table->insert(handler.GetHandlerFunction(), handler); });
    } catch (...) {
        if (made) {
            delete table;
            table = nullptr;
        }
        throw;
    }
}

void QXSignalHandlerEnvironment::SetHandlers(QXLists::QXList<QXSignalHandler> *handlers)
{
    if (!handlers)
        throw QXExceptions::QXBadArgumentException("Argument cannot be NULL.");
    for (auto it = handlers->begin(); it != handlers->end(); it++)
        SetHandler(*it);
}

void QXSignalHandlerEnvironment::ClearHandler(const QXSignalHandler &handler)
{
    const int signal = handler.GetNumber();
    CheckSignal(signal);
    QXThreads::QXMutex lock(mutexhandle);
    HandlerTable *table = handler_list[signal - 1];
    if (!table)
        return;
    ChangeAndPublish(signal, table->used, [&] { table->remove(handler.GetHandlerFunction()); });
}

void QXSignalHandlerEnvironment::ClearHandlers()
{
    QXThreads::QXMutex lock(mutexhandle);
    for (int signal = 1; signal <= SignalCount; ++signal) {
        if (HandlerTable *table = handler_list[signal - 1]) {
            table->clear();
            Publish(signal, nullptr, table);
        }
    }
}

QXSignalHandler QXSignalHandlerEnvironment::InstallHandlerInSystem(const QXSignalHandler &handler)
{
    const int signal = handler.GetNumber();
    CheckSignal(signal);
    struct sigaction previous;
    std::memset(&previous, 0, sizeof previous);
    if (sigaction(signal, handler.GetSigactionStruct(), &previous) != 0)
        throw QXExceptions::QXOSAPIException("Sigaction returned an error.", static_cast<uint32_t>(errno));
    return QXSignalHandler(signal, previous, true, true, true);
}

void QXSignalHandlerEnvironment::SetDefaultSignal(int signal)
{
    InstallHandlerInSystem(QXSignalHandler(signal, SIG_DFL, false, false));
}

void QXSignalHandlerEnvironment::SetIgnoreSignal(int signal)
{
    InstallHandlerInSystem(QXSignalHandler(signal, SIG_IGN, false, false));
}

void QXSignalHandlerEnvironment::ActivateSignalHandlers()
{
    QXThreads::QXMutex lock(mutexhandle);
    for (int signal = 1; signal <= SignalCount; ++signal) {
        HandlerTable *table = handler_list[signal - 1];
        if (!table)
            continue;
        // Actions found in place that belong to no record yet.
        QXLists::QXList<QXSignalHandler> found;
        for (auto it = table->begin(); it != table->end(); it++) {
            const QXSignalHandler previous = InstallHandlerInSystem(it.GetValue());
            void *handler = previous.GetHandlerFunction();
            if (previous.sa.sa_handler == SIG_DFL || previous.sa.sa_handler == SIG_IGN || DispatcherQ(handler) ||
                table->has_key(handler))
                continue;
            bool seen = false;
            for (auto f = found.begin(); f != found.end() && !seen; f++)
                seen = (*f).GetHandlerFunction() == handler;
            if (!seen)
                found.push_back(previous);
        }
        if (found.empty())
            continue;
        ChangeAndPublish(signal, table->used + static_cast<uint64_t>(found.size()), [&] {
            for (auto it = found.begin(); it != found.end(); it++)
                table->insert((*it).GetHandlerFunction(), *it);
        });
    }
}

void QXSignalHandlerEnvironment::CallHandlers(int signal, void *info, void *context)
{
    CallEntries(signal, info, context, [](const CallEntry &) { return true; });
}

void QXSignalHandlerEnvironment::CallOnlyPreexistingOrExternalHandlers(int signal, void *info, void *context)
{
    CallEntries(signal, info, context, ClaimsQ);
}

bool QXSignalHandlerEnvironment::HasPreexistingOrExternalHandlerQ(int signal)
{
    CheckSignal(signal);
    CopyReader reader(signal);
    for (const CallEntry &entry : reader)
        if (ClaimsQ(entry))
            return true;
    return false;
}

std::ostream &QXSignalHandlerEnvironment::PrintSignalHandlerEnvironment(std::ostream &stream) const
{
    QXThreads::QXMutex lock(mutexhandle);
    stream << "<QXSignalHandlerEnviornment>";
    for (int signal = 1; signal <= SignalCount; ++signal)
        if (const HandlerTable *table = handler_list[signal - 1])
            stream << "<QXSignalHandlerTable id=\"" << signal << "\">" << *table << "</QXSignalHandlerTable>";
    return stream << "</QXSignalHandlerEnvironment>";
}

std::ostream &operator<<(std::ostream &stream, const QXSignalHandlerEnvironment &environment)
{
    return environment.PrintSignalHandlerEnvironment(stream);
}

} // namespace QXSignalHandlers
