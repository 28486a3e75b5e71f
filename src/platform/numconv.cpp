#include "platform/numconv.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace platform {

namespace {

// Reads [space][sign]digits and saturates at the 64-bit limits instead of
// overflowing, as the Windows runtime does.
int64_t leadingInteger(const char* text) {
    if (!text) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // Accumulate as a negative number so that INT64_MIN is representable.
    int64_t value = 0;
    bool saturated = false;
    for (; std::isdigit(*p); ++p) {
        int digit = *p - '0';
        if (value < (INT64_MIN + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (saturated) return negative ? INT64_MIN : INT64_MAX;
    if (!negative) return value == INT64_MIN ? INT64_MAX : -value;
    return value;
}

}  // namespace

int32_t toInt32(const char* text) {
    int64_t v = leadingInteger(text);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t toInt64(const char* text) { return leadingInteger(text); }

double toDouble(const char* text) {
    if (!text) return 0.0;
    return std::strtod(text, nullptr);
}

}  // namespace platform
