// The value fields' text rules on arbitrary bytes of up to 31 characters (what an edit field
// hands back, Shift-JIS lead bytes included), each checked against an independent statement of
// its rule:
//   - integers: the C library's strtol in the "C" locale, saturated to int;
//   - decimals: the accepted prefix found by a plain scan of the atof grammar, then strtod in
//     the "C" locale on exactly that prefix, compared bit for bit;
//   - value to text: snprintf "%.2f" (or "%.2e" when that does not fit) in the "C" locale, on
//     heap buffers of every size from 0 to 32 bytes, so that AddressSanitizer reports any
//     byte written past the end;
//   - value to position, position to value, the clamp and the step sum, by their definitions.
#include <fuzzer/FuzzedDataProvider.h>

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "ui/field_text.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "field text: %s for \"", what);
    for (unsigned char c : text) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\"\n");
    std::abort();
}

void Check(bool ok, const char* what, std::string_view text)
{
    if (!ok) Fail(what, text);
}

locale_t CLocale()
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return c_locale;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ExpectedInteger(const std::string& text)
{
    const locale_t previous = uselocale(CLocale());
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    uselocale(previous);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Length of the prefix the atof grammar accepts, white space and sign included; 0 when the
// text holds no mantissa there.
std::size_t AcceptedDecimalPrefix(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && IsDigit(text[j])) {
            while (j < text.size() && IsDigit(text[j])) ++j;
            i = j;
        }
    }
    return i;
}

double ExpectedDecimal(std::string_view text)
{
    const std::size_t length = AcceptedDecimalPrefix(text);
    if (length == 0) return 0.0;
    const std::string prefix(text.substr(0, length));
    char* end = nullptr;
    const double value = strtod_l(prefix.c_str(), &end, CLocale());
    Check(end == prefix.c_str() + prefix.size(), "strtod stops elsewhere in the accepted prefix", text);
    return value;
}

// What FormatScaledValue must write into `size` bytes.
std::string ExpectedText(double value, std::size_t size)
{
    std::string text;
    if (std::isnan(value)) {
        text = "nan";
    } else if (std::isinf(value)) {
        text = value < 0 ? "-inf" : "inf";
    } else {
        char fixed[400];
        const locale_t previous = uselocale(CLocale());
        std::snprintf(fixed, sizeof fixed, "%.2f", value);
        text = fixed;
        if (text.size() >= size) {
            std::snprintf(fixed, sizeof fixed, "%.2e", value);
            text = fixed;
        }
        uselocale(previous);
    }
    return text.size() < size ? text : std::string();
}

void CheckFormatting(double value, std::string_view input)
{
    for (std::size_t size = 0; size <= kFieldTextSize; ++size) {
        // Exactly `size` bytes on the heap, so one byte more is reported (a size of 0 gets one
        // byte, which must stay as it was).
        char* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
        if (buffer == nullptr) std::abort();
        std::memset(buffer, 'x', size == 0 ? 1 : size);
        const std::size_t length = FormatScaledValue(value, buffer, size);
        if (size == 0) {
            Check(length == 0 && buffer[0] == 'x', "a zero-size buffer was written", input);
        } else {
            const std::string expected = ExpectedText(value, size);
            Check(std::memchr(buffer, '\0', size) != nullptr, "text not terminated", input);
            Check(length == std::strlen(buffer), "length is not the text's", input);
            Check(expected == buffer, "text differs from printf", input);
        }
        std::free(buffer);
    }
}

int ExpectedPosition(double value)
{
    if (std::isnan(value)) return 0;
    const double product = value * 100.0;
    if (product >= 2147483648.0) return INT_MAX;
    if (product <= -2147483649.0) return INT_MIN;
    // Within (-2^31 - 1, 2^31): truncation toward zero fits an int.
    return static_cast<int>(product);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    const int lower = in.ConsumeIntegral<int>();
    const int upper = in.ConsumeIntegral<int>();
    const std::string text = in.ConsumeBytesAsString(kFieldTextSize - 1);
    const std::string_view view(text);

    const int integer = ParseIntegerText(view);
    Check(integer == ExpectedInteger(text), "integer differs from strtol", view);

    const double decimal = ParseDecimalText(view);
    Check(SameBits(decimal, ExpectedDecimal(view)), "decimal differs from strtod", view);

    double raw = 0.0;
    std::memcpy(&raw, &bits, sizeof raw);
    for (const double value : {decimal, raw}) {
        CheckFormatting(value, view);
        const int position = ScaledValueToPosition(value);
        Check(position == ExpectedPosition(value), "value to position", view);
        Check(SameBits(ScaledPositionToValue(position), position / 100.0), "position to value", view);
    }

    const int clamped = ClampPosition(integer, lower, upper);
    Check(clamped == (integer < lower ? lower : integer > upper ? upper : integer), "clamp", view);
    const long long sum = static_cast<long long>(lower) + upper;
    const int expected_sum = sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : static_cast<int>(sum);
    Check(AddPositions(lower, upper) == expected_sum, "step sum", view);
    return 0;
}
