// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// QXNextPacket: the head of the next packet as a packet code.
#include "link/env/environment.h"
#include "link/session/error_dictionary.h"
#include "link/session/link_record.h"
#include "link/tokens/token_reader.h"

#include "link/velotrix.h"

namespace {

// Link error codes of QXNextPacket.
constexpr int64_t kUnreadData = 22;
constexpr int64_t kUnknownHead = 23;

} // namespace

extern "C" {

int QXNextPacket(link_record *link)
{
    if (!link || !link->core || !link->core->environment)
        return 0;
    int left = 0;
    if (!QXExpressionsToGet(link, &left))
        return 0;
    if (left != 0) {
        QXSetError(link, kUnreadData);
        return 0;
    }
    const char *head = nullptr;
    int count = 0;
    if (!QXGetFunction(link, &head, &count))
        return 0;
    const int64_t code = name2code(link->core->environment->packet_dictionary, head);
    QXDisownSymbol(link, head);
    if (code == 0) {
        QXSetError(link, kUnknownHead);
        return 0;
    }
    return static_cast<int>(code);
}

} // extern "C"
