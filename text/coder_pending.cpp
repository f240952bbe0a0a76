// Converters of the caller encodings other than escaped text and of the
// wire encodings other than "A" and old strings, which the choice tables
// name. Until each family's own file defines them, every one here fails
// its token without a flag (on the get side with recovery, so that the
// token is passed over and the next one reads); a family that lands takes
// its definitions out of this file.
#include "text/coder.h"

#include "text/coder_internal.h"

using qxcoder::freeze_fail;
using qxcoder::not_available;

#define CS_NOT_AVAILABLE(name)                                                                     \
    int64_t name(cs_state *s, unsigned char **, unsigned char *, unsigned char **, unsigned char *) \
    {                                                                                              \
        return not_available(s);                                                                   \
    }

extern "C" {

CS_NOT_AVAILABLE(freeze_utf8_into_utf8)
CS_NOT_AVAILABLE(freeze_utf8_into_utf16)
CS_NOT_AVAILABLE(freeze_utf8_into_utf32)
CS_NOT_AVAILABLE(freeze_utf8_into_ucs2)
CS_NOT_AVAILABLE(freeze_utf8_into_ascii)
CS_NOT_AVAILABLE(freeze_utf8_into_oldstring)
CS_NOT_AVAILABLE(freeze_utf16_into_utf16)
CS_NOT_AVAILABLE(freeze_utf16_into_utf8)
CS_NOT_AVAILABLE(freeze_utf16_into_utf32)
CS_NOT_AVAILABLE(freeze_utf16_into_ucs2)
CS_NOT_AVAILABLE(freeze_utf16_into_ascii)
CS_NOT_AVAILABLE(freeze_utf16_into_oldstring)
CS_NOT_AVAILABLE(freeze_utf32_into_utf32)
CS_NOT_AVAILABLE(freeze_utf32_into_ucs2)
CS_NOT_AVAILABLE(freeze_utf32_into_utf8)
CS_NOT_AVAILABLE(freeze_utf32_into_utf16)
CS_NOT_AVAILABLE(freeze_utf32_into_ascii)
CS_NOT_AVAILABLE(freeze_utf32_into_oldstring)

CS_NOT_AVAILABLE(cook_utf8)
CS_NOT_AVAILABLE(cook_utf8_into_utf8)
CS_NOT_AVAILABLE(cook_utf8_into_ucs2)
CS_NOT_AVAILABLE(cook_utf8_into_utf16)
CS_NOT_AVAILABLE(cook_utf8_into_utf32)
CS_NOT_AVAILABLE(cook_utf8_into_ascii)
CS_NOT_AVAILABLE(cook_utf8_into_bytes)
CS_NOT_AVAILABLE(cook_utf16)
CS_NOT_AVAILABLE(cook_utf16_into_utf16)
CS_NOT_AVAILABLE(cook_utf16_into_ucs2)
CS_NOT_AVAILABLE(cook_utf16_into_utf8)
CS_NOT_AVAILABLE(cook_utf16_into_utf32)
CS_NOT_AVAILABLE(cook_utf16_into_ascii)
CS_NOT_AVAILABLE(cook_utf16_into_bytes)
CS_NOT_AVAILABLE(cook_utf32)
CS_NOT_AVAILABLE(cook_utf32_into_ucs2)
CS_NOT_AVAILABLE(cook_utf32_into_utf8)
CS_NOT_AVAILABLE(cook_utf32_into_utf16)
CS_NOT_AVAILABLE(cook_utf32_into_utf32)
CS_NOT_AVAILABLE(cook_utf32_into_ascii)
CS_NOT_AVAILABLE(cook_utf32_into_bytes)

// A UTF caller whose peer allows bytes before any UTF encoding cannot put
// text at all: these three fail at once with flag 2, as their families do.
int64_t freeze_utf8_into_bytes(cs_state *s, unsigned char **, unsigned char *, unsigned char **,
                               unsigned char *)
{
    return freeze_fail(s, CS_FLAG_CHARACTER);
}

int64_t freeze_utf16_into_bytes(cs_state *s, unsigned char **, unsigned char *, unsigned char **,
                                unsigned char *)
{
    return freeze_fail(s, CS_FLAG_CHARACTER);
}

int64_t freeze_utf32_into_bytes(cs_state *s, unsigned char **, unsigned char *, unsigned char **,
                                unsigned char *)
{
    return freeze_fail(s, CS_FLAG_CHARACTER);
}

} // extern "C"
