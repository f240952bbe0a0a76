// Whole-text UTF-8 checks sixteen bytes at a time: the freeze converters of
// the UTF-8 caller ask whether a piece is nothing but whole, well-formed
// characters (under the table of qx_utf8_is_valid_next_byte: no overlong
// forms, no surrogates, nothing above 0x10FFFF) before they take it as it
// stands. Only the yes matters for speed: a no sends the converter to its
// character-by-character path, which finds and reports the fault. C++ only;
// nothing here is exported. No check reads a byte outside [p, p + n).
#ifndef VELOTRIX_TEXT_UTF8_CHECK_H
#define VELOTRIX_TEXT_UTF8_CHECK_H

#include <cstdint>

namespace qxutf {

// True when [p, p + n) is a sequence of whole, well-formed UTF-8
// characters (the empty text is), with their number in *characters
// (written only then). Uses the machine's byte shuffles where it has them,
// a character at a time elsewhere.
bool utf8_well_formed(const unsigned char *p, int64_t n, int64_t *characters);

// The same, a character at a time: the answer the fast form must give.
bool utf8_well_formed_bytewise(const unsigned char *p, int64_t n, int64_t *characters);

} // namespace qxutf

#endif
