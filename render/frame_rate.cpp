/*
 * Turns a frame-rate text into a fraction: "num/den" is split at the slash, anything else is read
 * as a decimal in thousandths, and 25/1 replaces any zero or negative part.
 */
#include "render/frame_rate.h"

#include <cstdlib>

namespace qvrender {

void RateFromText(const std::string& text, int* num, int* den)
{
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        *num = std::atoi(text.substr(0, slash).c_str());
        *den = std::atoi(text.substr(slash + 1).c_str());
    } else {
        // A decimal rate as thousandths: 29.97 = 29970/1000.
        const double value = std::atof(text.c_str());
        *num = static_cast<int>(value * 1000.0 + 0.5);
        *den = 1000;
        // Strips common factors of ten: 25 gives 25000/1000, then 25/1; 29.97 stops at 2997/100.
        while (*num % 10 == 0 && *den > 1) {
            *num /= 10;
            *den /= 10;
        }
    }
    if (*num <= 0 || *den <= 0) {
        *num = 25;
        *den = 1;
    }
}

} // namespace qvrender
