// The installation exchange: what the peer learns about Xfluor before the
// first call. Nothing is wrapped in a packet and no answer is read.
#include "serve.h"

#include <cstring>

namespace {

// The token type that opens a string whose characters follow.
constexpr int kStringToken = 34;

const char kPattern[] = "Xfluor[E_Real,z_Integer,v_Integer]";
const char kArguments[] = "{E,z,v}";

} // namespace

extern "C" {

const char *const evalstrs[] = {
    "Xfluor::usage = \"Xfluor[Energy, Z, v]\"", nullptr, // group 0
    nullptr,                                              // the end of the list
};

int _definepattern(link_record *link, const char *pattern, const char *arguments, int flag)
{
    QXPutFunction(link, "DefineExternal", 3);
    QXPutString(link, pattern);
    QXPutString(link, arguments);
    QXPutInteger(link, flag);
    return QXError(link) == QXERR_OK;
}

int _doevalstr(link_record *link, int group)
{
    const char *const *piece = evalstrs;
    for (; group > 0 && *piece; --group) {
        while (*piece)
            ++piece;
        ++piece; // past the group's NULL
    }
    if (!*piece)
        return 0;

    int64_t total = 0;
    for (const char *const *p = piece; *p; ++p)
        total += static_cast<int64_t>(std::strlen(*p));

    // One string token; each piece carries the count of bytes still to come
    // after it.
    QXPutNext(link, kStringToken);
    for (; *piece; ++piece) {
        auto length = static_cast<int64_t>(std::strlen(*piece));
        total -= length;
        QXPut8BitCharacters(link, total, reinterpret_cast<const unsigned char *>(*piece), length);
    }
    return QXError(link) == QXERR_OK;
}

int QXInstall(link_record *link)
{
    int result = QXConnect(link);
    if (result)
        result = _definepattern(link, kPattern, kArguments, 0);
    if (result)
        result = _doevalstr(link, 0);
    if (result)
        result = QXPutSymbol(link, "End");
    if (result)
        result = QXFlush(link);
    return result;
}

} // extern "C"
