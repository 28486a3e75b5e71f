// Number conversions with the C runtime's forgiving semantics: leading white
// space is skipped, an optional sign and the digits that follow are taken, the
// first character that does not fit ends the number, and text without digits
// reads as 0. Nothing is ever reported as an error.
#pragma once

#include <cstdint>

namespace platform {

// atoi: a 32-bit int; out-of-range values saturate at INT_MIN / INT_MAX.
int32_t toInt32(const char* text);

// _atoi64: a 64-bit int; out-of-range values saturate.
int64_t toInt64(const char* text);

// atof: a double, with fraction and exponent; 0.0 when no number leads the text.
double toDouble(const char* text);

}  // namespace platform
