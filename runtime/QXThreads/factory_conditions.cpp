// The factory's conditions.
#include "runtime/QXThreads/fifo_condition.h"
#include "runtime/QXThreads/pipe_condition.h"
#include "runtime/QXThreads/pthread_condition.h"
#include "runtime/QXThreads/random_name.h"
#include "runtime/QXThreads/semaphore_condition.h"
#include "runtime/QXThreads/threads_factory.h"

#include "runtime/QXExceptions/exceptions.h"

#include <type_traits>

namespace QXThreads {

namespace {

// How each kind makes a condition: from a name in a mode (each kind's
// constructor honours or refuses the mode), from a name made new, and
// around a raw object.
//   kind       QXCREATE / IFNOTEXIST        QXOPEN               raw object
//   FIFO       mkfifo, open to read         open to write        int descriptor
//   pipe       new pipe                     refused              two descriptors
//   thread     new mutex and variable       the same             its helper
//   semaphore  sem_open with O_CREAT        the same             sem_t
struct ConditionMaker {
    QXCondition *(*named)(std::string const &name, _qxcondreset reset, _qxsyncmode mode);
    QXCondition *(*exclusive)(std::string const &name, _qxcondreset reset);
    QXCondition *(*raw)(void *object, _qxcondreset reset);
};

template <class Condition>
QXCondition *Named(std::string const &name, _qxcondreset reset, _qxsyncmode mode)
{
    return new Condition(name, reset, mode);
}

// mkfifo refuses an existing FIFO, and the pipe and thread kinds use no
// name: only the semaphore kind needs a creation of its own.
template <class Condition>
QXCondition *Exclusive(std::string const &name, _qxcondreset reset)
{
    if constexpr (std::is_same_v<Condition, QXSemaphoreCondition>)
        return new Condition(name, reset, QXExclusiveCreation{});
    else
        return new Condition(name, reset, QXCREATE);
}

template <class Condition>
QXCondition *Raw(void *object, _qxcondreset reset)
{
    return new Condition(object, reset, QXCREATEFROMRAW);
}

template <class Condition>
constexpr ConditionMaker Row()
{
    return {Named<Condition>, Exclusive<Condition>, Raw<Condition>};
}

constexpr ConditionMaker kConditionKinds[] = {
    {nullptr, nullptr, nullptr},
    Row<QXFifoCondition>(),      // 1
    Row<QXPipeCondition>(),      // 2
    Row<QXPthreadCondition>(),   // 3
    Row<QXSemaphoreCondition>(), // 4
};

ConditionMaker const &KindRow(_qxcondition kind)
{
    if (kind < QXFIFOCONDITION || kind > QXSEMAPHORECONDITION)
        throw QXExceptions::QXException("Unsupported condition type.");
    return kConditionKinds[kind];
}

} // namespace

_qxcondition QXThreadsFactory::ConditionKind(_qxcondition kind) const { return kind == 0 ? defaultcondition : kind; }

QXCondition *QXThreadsFactory::MakeCondition(std::string const &name, _qxcondreset reset, _qxsyncmode mode,
                                             _qxcondition kind, bool exclusive)
{
    auto const &row = KindRow(ConditionKind(kind));
    return exclusive ? row.exclusive(name, reset) : row.named(name, reset, mode);
}

QXCondition *QXThreadsFactory::CreateCondition(std::string const &name, _qxcondreset reset)
{
    return MakeCondition(name, reset, QXCREATE, defaultcondition, false);
}

QXCondition *QXThreadsFactory::CreateCondition(std::string const &name, _qxcondreset reset, _qxcondition kind)
{
    return MakeCondition(name, reset, QXCREATE, kind, false);
}

QXCondition *QXThreadsFactory::CreateConditionIfNotExist(std::string const &name, _qxcondreset reset)
{
    return MakeCondition(name, reset, QXCREATEIFNOTEXIST, defaultcondition, false);
}

QXCondition *QXThreadsFactory::CreateConditionIfNotExist(std::string const &name, _qxcondreset reset,
                                                         _qxcondition kind)
{
    return MakeCondition(name, reset, QXCREATEIFNOTEXIST, kind, false);
}

QXCondition *QXThreadsFactory::OpenCondition(std::string const &name, _qxcondreset reset)
{
    return MakeCondition(name, reset, QXOPEN, defaultcondition, false);
}

QXCondition *QXThreadsFactory::OpenCondition(std::string const &name, _qxcondreset reset, _qxcondition kind)
{
    return MakeCondition(name, reset, QXOPEN, kind, false);
}

QXCondition *QXThreadsFactory::CreateConditionFromRawObject(void *raw, _qxcondreset reset, _qxcondition kind)
{
    return KindRow(kind).raw(raw, reset);
}

// A try fails when the object cannot be made (QXOSAPIException) or exists
// already, or when the condition is not usable. An unsupported kind throws.
QXCondition *QXThreadsFactory::CreateUnnamedCondition(_qxcondreset reset, _qxcondition kind)
{
    for (std::size_t length = 6; length <= 56; length++) {
        for (int attempt = 0; attempt < 16; attempt++) {
            std::string name = RandomName(length, "Unable to allcoate new random string.");
            QXCondition *condition = nullptr;
            try {
                condition = MakeCondition(name, reset, QXCREATE, kind, true);
            } catch (QXExceptions::QXOSAPIException &) {
                continue;
            }
            if (condition && condition->OkQ())
                return condition;
            delete condition;
        }
    }
    return nullptr;
}

QXCondition *QXThreadsFactory::CreateUnnamedCondition(_qxcondreset reset)
{
    return CreateUnnamedCondition(reset, static_cast<_qxcondition>(0));
}

} // namespace QXThreads
