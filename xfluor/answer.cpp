// Serving: call packets dispatched to the installed function, the refusal to
// be a front end, evaluation requests and the default message handler.
#include "serve.h"
#include "xfluor.h"

namespace {

// Message codes.
constexpr int32_t kTerminate = 1;
constexpr int32_t kInterrupt = 2;
constexpr int32_t kAbort = 3;

} // namespace

extern "C" {

const tramp_entry _tramps[1] = {
    {3, 0, _tr0, "xfluor"},
};

int _tr0(link_record *link)
{
    double E = 0.0;
    int z = 0;
    int v = 0;
    // The arguments are read in the order of the installed pattern, E, z, v, although xfluor takes
    // z, v, E.
    if (!QXGetReal(link, &E) || !QXGetInteger(link, &z) || !QXGetInteger(link, &v) || !QXNewPacket(link))
        return 0;
    double x = xfluor(z, v, E);
    // Tested after the computation, so an abort that arrives during it replaces the number with
    // Abort[].
    if (QXAbort.load())
        return QXPutFunction(link, "Abort", 0);
    return QXPutReal(link, x);
}

int _QXDoCallPacket(link_record *link, const tramp_entry *table, int count)
{
    int result = 0;
    int index = 0;
    // With the one-entry _tramps only index 0 passes; an unreadable index or one outside the table
    // leaves result at 0.
    if (QXGetInteger(link, &index) && index >= 0 && index < count) {
        const tramp_entry &entry = table[index];
        bool arguments_fit = true;
        // For the entry {3, 0} a List of 3 goes through, while 2 or 4 arguments fail the equality
        // test and the handler is not run.
        if (entry.count >= 0) {
            int64_t n = 0;
            if (!QXCheckFunction(link, "List", &n))
                arguments_fit = false;
            else if (entry.at_least == 0)
                arguments_fit = n == entry.count;
            else
                arguments_fit = n >= entry.count;
        }
        if (arguments_fit) {
            stdlink = link;
            result = entry.handler(link);
        }
    }
    // A bad index, a wrong argument count and a handler that returned 0 all arrive here.
    if (!result)
        result = QXClearError(link) && QXPutSymbol(link, "$Failed");
    return result && QXEndPacket(link) && QXNewPacket(link);
}

int QXDoCallPacket(link_record *link)
{
    return _QXDoCallPacket(link, _tramps, 1);
}

int QXAnswer(link_record *link)
{
    int packet = QXPKT_NONE;
    while (!QXDone.load() && QXError(link) == QXERR_OK) {
        packet = QXNextPacket(link);
        if (packet != QXPKT_CALL)
            break;
        QXAbort.store(0);
        // A failed call resets packet, so if the loop then stops on QXDone or a link error the
        // result is 0 and not the call code.
        if (!QXDoCallPacket(link))
            packet = QXPKT_NONE;
    }
    QXAbort.store(0);
    return packet;
}

int refuse_to_be_a_frontend(link_record *link)
{
    // EvaluatePacket[Module[{me = $ParentLink},
    //     $ParentLink = <the packet's expression>;
    //     Message[$ParentLink::notfe, me]; me]]
    QXPutFunction(link, "EvaluatePacket", 1);
    QXPutFunction(link, "Module", 2);
    QXPutFunction(link, "List", 1);
    QXPutFunction(link, "Set", 2);
    QXPutSymbol(link, "me");
    QXPutSymbol(link, "$ParentLink");
    QXPutFunction(link, "CompoundExpression", 3);
    QXPutFunction(link, "Set", 2);
    QXPutSymbol(link, "$ParentLink");
    // Reads the resume packet's argument from the link and writes it back to the same link as the
    // second argument of Set.
    QXTransferExpression(link, link);
    QXPutFunction(link, "Message", 2);
    QXPutFunction(link, "MessageName", 2);
    QXPutSymbol(link, "$ParentLink");
    QXPutString(link, "notfe");
    QXPutSymbol(link, "me");
    QXPutSymbol(link, "me");
    QXEndPacket(link);

    for (;;) {
        int packet = QXNextPacket(link);
        if (packet == QXPKT_NONE || packet == QXPKT_SUSPEND)
            break;
        QXNewPacket(link);
    }
    QXNewPacket(link);
    return QXError(link) == QXERR_OK;
}

int QXEvaluate(link_record *link, const char *text)
{
    if (QXAbort.load())
        return 0;
    return QXPutFunction(link, "EvaluatePacket", 1) && QXPutFunction(link, "ToExpression", 1) &&
           QXPutString(link, text) && QXEndPacket(link);
}

int QXEvaluateString(link_record *link, const char *text)
{
    if (QXAbort.load())
        return 0;
    if (QXEvaluate(link, text)) {
        for (;;) {
            // Once QXDone is set, QXAnswer may still return the call code one time; on the next
            // round it skips its loop and gives QXPKT_NONE, which ends this one.
            int packet = QXAnswer(link);
            if (packet == QXPKT_NONE || packet == QXPKT_RETURN)
                break;
            QXNewPacket(link);
        }
        // The returned value is passed over unread; the caller learns only whether the link is
        // free of errors.
        QXNewPacket(link);
    }
    return QXError(link) == QXERR_OK;
}

void QXDefaultHandler(void *, int32_t message, int32_t)
{
    switch (message) {
    case kTerminate:
        // QXDone stops QXAnswer before its next packet; QXAbort makes a running _tr0 answer
        // Abort[].
        QXDone.store(1);
        QXAbort.store(1);
        break;
    case kInterrupt:
    case kAbort:
        QXAbort.store(1);
        break;
    default:
        break;
    }
}

} // extern "C"
