// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// QXNextPacket: the head of the next packet as a packet code.
#include "link/env/environment.h"
#include "link/session/error_dictionary.h"
#include "link/session/link_record.h"
#include "link/tokens/token_reader.h"

#include "link/velotrix.h"

extern "C" {

int QXNextPacket(link_record *link)
{
    if (!link || !link->core || !link->core->environment)
        return QXPKT_NONE;
    int left = 0;
    if (!QXExpressionsToGet(link, &left))
        return QXPKT_NONE;
    if (left != 0) {
        QXSetError(link, QXERR_PACKET_UNREAD);
        return QXPKT_NONE;
    }
    const char *head = nullptr;
    int count = 0;
    if (!QXGetFunction(link, &head, &count))
        return QXPKT_NONE;
    const int64_t code = name2code(link->core->environment->packet_dictionary, head);
    QXDisownSymbol(link, head);
    if (code == QXPKT_NONE) {
        QXSetError(link, QXERR_UNKNOWN_PACKET);
        return QXPKT_NONE;
    }
    return static_cast<int>(code);
}

} // extern "C"
