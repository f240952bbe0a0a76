// Feature strings of the links the transfer tests move expressions between.
// Formats are encoding numbers: 1 escaped text, 2 bytes, 3 UCS-2, 4 UTF-8,
// 5 UTF-16, 6 UTF-32, 7 old strings.
#ifndef VELOTRIX_TESTS_LINK_VALUES_TRANSFER_FEATURES_H
#define VELOTRIX_TESTS_LINK_VALUES_TRANSFER_FEATURES_H

#include "link/token_fixture.h"

#include <string>

namespace transfertest {

inline const std::string kAll = tokentest::with_formats("1 2 3 4 5 6 7");
inline const std::string kAllDecimal = tokentest::with_formats("1 2 3 4 5 6 7", false);
inline const std::string kEscapedOnly = tokentest::with_formats("1");
inline const std::string kUtf16Only = tokentest::with_formats("5", false);
inline const std::string kBytesAndEscaped = tokentest::with_formats("1 2");
inline const std::string kOldOnly = tokentest::with_formats("7");

} // namespace transfertest

#endif
