// Text and position rules of the value fields. std::from_chars and std::to_chars are used
// because they ignore the locale and round correctly; the grammar around them is scanned here,
// so that only the atoi / atof forms reach them.
#include "ui/field_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Index of the first byte after the leading white space and an optional sign; `negative`
// tells whether the sign was '-'.
std::size_t SkipSpaceAndSign(std::string_view text, bool& negative)
{
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) {
        ++i;
    }
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

// Copies `text` into the buffer if it fits with its NUL; returns whether it did.
bool PutIfFits(std::string_view text, char* buffer, std::size_t size)
{
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

} // namespace

int ParseIntegerText(std::string_view text)
{
    bool negative = false;
    std::size_t i = SkipSpaceAndSign(text, negative);
    // Accumulated as a magnitude that stops growing once past INT_MAX + 1, so it never
    // overflows and any longer run of digits saturates.
    constexpr std::int64_t kLimit = std::int64_t{INT_MAX} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (magnitude <= kLimit) {
            magnitude = magnitude * 10 + (text[i] - '0');
        }
    }
    if (negative) {
        return magnitude >= kLimit ? INT_MIN : static_cast<int>(-magnitude);
    }
    return magnitude >= INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

double ParseDecimalText(std::string_view text)
{
    bool negative = false;
    const std::size_t start = SkipSpaceAndSign(text, negative);
    std::size_t i = start;

    // Mantissa. The order of magnitude of its first nonzero digit (1 for "5", 0 for "0.5",
    // -1 for "0.05") is kept so that a number out of a double's range can be told too large
    // from too small; it saturates far beyond any double's exponent.
    constexpr std::int64_t kOrderLimit = 1'000'000'000;
    std::size_t digits = 0;
    bool seen_point = false;
    bool seen_nonzero = false;
    std::int64_t order = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !seen_point) {
            seen_point = true;
            continue;
        }
        if (!IsDigit(c)) {
            break;
        }
        ++digits;
        if (!seen_nonzero) {
            if (c != '0') {
                seen_nonzero = true;
                if (!seen_point) {
                    order = 1;
                }
            } else if (seen_point && order > -kOrderLimit) {
                --order;
            }
        } else if (!seen_point && order < kOrderLimit) {
            ++order;
        }
    }
    if (digits == 0) {
        return 0.0;
    }

    // Exponent, taken only when at least one digit follows the 'e' and its sign.
    std::size_t end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool exponent_negative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            exponent_negative = text[j] == '-';
            ++j;
        }
        if (j < text.size() && IsDigit(text[j])) {
            std::int64_t exponent = 0;
            for (; j < text.size() && IsDigit(text[j]); ++j) {
                if (exponent < kOrderLimit) {
                    exponent = exponent * 10 + (text[j] - '0');
                }
            }
            end = j;
            order += exponent_negative ? -exponent : exponent;
        }
    }

    // The scanned number without its sign: exactly the form from_chars takes.
    double magnitude = 0.0;
    const char* first = text.data() + start;
    const char* last = text.data() + end;
    const std::from_chars_result parsed = std::from_chars(first, last, magnitude, std::chars_format::general);
    if (parsed.ec == std::errc::result_out_of_range) {
        // Only a nonzero number can be out of range: far above the largest double (order
        // above 300) or far below the smallest (order below -300).
        magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (parsed.ec != std::errc()) {
        magnitude = 0.0;
    }
    return negative ? -magnitude : magnitude;
}

int ScaledValueToPosition(double value)
{
    const double product = std::trunc(value * 100.0);
    if (std::isnan(product)) {
        return 0;
    }
    // 2^31 and -2^31 are exact doubles; the comparisons decide before any conversion.
    if (product >= 2147483648.0) {
        return INT_MAX;
    }
    if (product < -2147483648.0) {
        return INT_MIN;
    }
    return static_cast<int>(product);
}

double ScaledPositionToValue(int position) { return position / 100.0; }

std::size_t FormatScaledValue(double value, char* buffer, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    if (std::isnan(value)) {
        return PutIfFits("nan", buffer, size) ? 3 : 0;
    }
    if (std::isinf(value)) {
        const std::string_view text = value < 0 ? "-inf" : "inf";
        return PutIfFits(text, buffer, size) ? text.size() : 0;
    }
    // The largest "%.2f" text of a double is 309 whole digits, a sign, a point and two
    // decimals; the scratch holds that, so to_chars never fails for lack of room.
    char scratch[320];
    std::to_chars_result written =
        std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::fixed, 2);
    std::size_t length = static_cast<std::size_t>(written.ptr - scratch);
    if (written.ec != std::errc() || length >= size) {
        written = std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::scientific, 2);
        length = static_cast<std::size_t>(written.ptr - scratch);
        if (written.ec != std::errc() || length >= size) {
            return 0;
        }
    }
    std::memcpy(buffer, scratch, length);
    buffer[length] = '\0';
    return length;
}

int ClampPosition(int position, int lower, int upper)
{
    if (position < lower) {
        return lower;
    }
    if (position > upper) {
        return upper;
    }
    return position;
}

int AddPositions(int position, int delta)
{
    const std::int64_t sum = std::int64_t{position} + delta;
    if (sum > INT_MAX) {
        return INT_MAX;
    }
    if (sum < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(sum);
}
