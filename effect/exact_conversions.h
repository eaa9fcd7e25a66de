// Conversions to double and |x| in SSE2 alone. On 32-bit x86 the compiler hands a 64-bit
// integer conversion (and std::fabs of a double) to the x87 unit, whose precision and rounding
// follow whatever control word the calling thread has; these give the same values as the plain
// conversions in round to nearest, on every target, and never touch the x87 unit.
#pragma once

#include <bit>
#include <cstdint>

// A 32-bit int converts exactly; so do v − 2^31 and the sum with 2^31, an integer below 2^32.
inline double ExactDouble(std::uint32_t v)
{
    return static_cast<double>(static_cast<std::int32_t>(v ^ 0x80000000u)) + 2147483648.0;
}

// double(hi) × 2^32 + double(lo): both terms are exact, so the one rounding of the sum gives
// the correctly rounded value, as static_cast<double> does.
inline double RoundedDouble(std::uint64_t v)
{
    return ExactDouble(static_cast<std::uint32_t>(v >> 32)) * 0x1p32 +
           ExactDouble(static_cast<std::uint32_t>(v));
}

// The same with a signed high half: v = hi × 2^32 + lo, hi = floor(v / 2^32), 0 ≤ lo < 2^32.
inline double RoundedDouble(std::int64_t v)
{
    return static_cast<double>(static_cast<std::int32_t>(v >> 32)) * 0x1p32 +
           ExactDouble(static_cast<std::uint32_t>(v));
}

// |x|, by the sign bit: NaNs keep their payload, as with std::fabs.
inline double AbsoluteValue(double x)
{
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffu);
}
