// The value fields' text rules: atoi / atof readings, value to position, "%.2f" text.
#include "ui/field_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// One input text and the exact int that ParseIntegerText must return for it.
struct IntegerCase {
    const char* text;
    int expected;
};

// The cases cover leading C white space, a lone or doubled sign, stopping at the first non-digit,
// and saturation: any reading past the int range yields INT_MAX or INT_MIN rather than wrapping.
const IntegerCase kIntegerCases[] = {
    {"", 0},
    {"0", 0},
    {"300", 300},
    {"12abc", 12},
    {" 7", 7},
    {"\t\n\v\f\r 42", 42},
    {"99999999", 99999999},
    {"-250", -250},
    {"+17", 17},
    {"-", 0},
    {"+", 0},
    {"- 5", 0},
    {"+-5", 0},
    {"abc", 0},
    {"1.9", 1},
    {"1,9", 1},
    {"007", 7},
    {"2147483647", INT_MAX},
    {"-2147483648", INT_MIN},
    {"2147483648", INT_MAX}, // saturates instead of overflowing
    {"-2147483649", INT_MIN},
    {"99999999999999999999999", INT_MAX},
    {"-99999999999999999999999", INT_MIN},
    {"\xa0"
     "5",
     0}, // a non-breaking space is not C white space
};

TEST(FieldText, IntegerTextFollowsAtoiRules)
{
    // The text is quoted in the failure message so that empty input and leading white space stay
    // visible.
    for (const IntegerCase& c : kIntegerCases) {
        EXPECT_EQ(ParseIntegerText(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(FieldText, IntegerTextAgreesWithAtoiWhereAtoiIsDefined)
{
    for (const IntegerCase& c : kIntegerCases) {
        // strtoll reads the same grammar into a wider type and acts as a filter: atoi's result is
        // only defined when the value fits an int, so out-of-range cases such as "2147483648" are
        // skipped here.
        const long long wide = std::strtoll(c.text, nullptr, 10);
        if (wide >= INT_MIN && wide <= INT_MAX) {
            EXPECT_EQ(ParseIntegerText(c.text), std::atoi(c.text)) << '"' << c.text << '"';
        }
    }
}

// The read ends at whichever comes first, the view's end or a NUL. "12345" seen through 2
// characters gives 12, "4\0" "5" stops at the NUL with 4, and an empty view gives 0.
TEST(FieldText, IntegerTextStopsAtTheEndOfTheViewAndAtNul)
{
    const char text[] = "12345";
    EXPECT_EQ(ParseIntegerText(std::string_view(text, 2)), 12);
    EXPECT_EQ(ParseIntegerText(std::string_view("4\0"
                                                "5",
                                                3)),
              4);
    EXPECT_EQ(ParseIntegerText(std::string_view()), 0);
}

// One input text and the exact double ParseDecimalText must return for it.
struct DecimalCase {
    const char* text;
    double expected;
};

// The grammar is plain decimal only. A dangling exponent is dropped ("1e+" reads 1), and inf, nan
// and hex forms read as 0. Overflow gives ±HUGE_VAL, underflow gives 0, and the halfway pair
// checks round-to-nearest-even against a digit far to the right.
const DecimalCase kDecimalCases[] = {
    {"", 0.0},
    {"1.239", 1.239},
    {"0.29", 0.29},
    {"1e3", 1000.0},
    {"1E3", 1000.0},
    {"1e+3", 1000.0},
    {"1e-3", 0.001},
    {"1e", 1.0},
    {"1e+", 1.0},
    {"1ex", 1.0},
    {"999999999", 999999999.0},
    {"-5", -5.0},
    {"+2.5", 2.5},
    {" \t3.25x", 3.25},
    {"5.", 5.0},
    {".5", 0.5},
    {".", 0.0},
    {"-.", 0.0},
    {"-", 0.0},
    {"abc", 0.0},
    {"1,5", 1.0}, // the comma is never a decimal mark
    {"1.2.3", 1.2},
    {"inf", 0.0},
    {"-inf", 0.0},
    {"infinity", 0.0},
    {"nan", 0.0},
    {"NAN(123)", 0.0},
    {"0x10", 0.0},
    {"0x1p3", 0.0},
    {"1e400", HUGE_VAL},
    {"-1e400", -HUGE_VAL},
    {"1e-400", 0.0},
    {"0.000000000000000000000000000001e-300", 0.0},
    {"1e99999999999999999999", HUGE_VAL},
    {"4.9e-324", 4.9e-324},
    {"1.7976931348623157e308", DBL_MAX},
    {"0e99999", 0.0},
    // Halfway between two doubles and a hair above it: correct rounding decides.
    {"9007199254740993", 9007199254740992.0},
    {"9007199254740993.0000000000000001", 9007199254740994.0},
};

TEST(FieldText, DecimalTextFollowsAtofRules)
{
    for (const DecimalCase& c : kDecimalCases) {
        const double got = ParseDecimalText(c.text);
        EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately. This is
        // what makes the two negative-zero checks below meaningful.
        EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << '"' << c.text << '"';
    }
    EXPECT_TRUE(std::signbit(ParseDecimalText("-0")));
    // A negative value that underflows must keep its sign and come back as -0.0.
    EXPECT_TRUE(std::signbit(ParseDecimalText("-1e-400")));
}

TEST(FieldText, DecimalTextStopsAtTheEndOfTheView)
{
    // Four characters give "1.25" and five give "1.25e". In both cases the exponent digit outside
    // the view is never read, so the result stays 1.25.
    EXPECT_EQ(ParseDecimalText(std::string_view("1.25e2", 4)), 1.25);
    EXPECT_EQ(ParseDecimalText(std::string_view("1.25e2", 5)), 1.25);
    EXPECT_EQ(ParseDecimalText(std::string_view("7\0"
                                                "5",
                                                3)),
              7.0);
}

// Against glibc's strtod in the "C" locale, wherever the two grammars agree.
TEST(FieldText, DecimalTextAgreesWithStrtod)
{
    // The set spans a subnormal, more digits than a double holds, and powers of ten on both sides
    // of exact representability. EXPECT_EQ demands bit-identical results. This relies on the
    // locale being "C", which the locale test restores when it ends.
    const char* texts[] = {"0.1",  "0.29", "123456.789e-3", "2.5e-310", "3.14159265358979323846",
                           "1e22", "1e23", "8.589973e9",    "0.000001", "12345678901234567890"};
    for (const char* text : texts) {
        EXPECT_EQ(ParseDecimalText(text), std::strtod(text, nullptr)) << text;
    }
}

// A double and the int position it must scale to.
struct PositionCase {
    double value;
    int expected;
};

TEST(FieldText, ValueToPositionTruncatesAndSaturates)
{
    // A position is the value times 100, truncated toward zero and saturated to the int range,
    // with NaN mapping to 0. For example, 1.239 becomes 123.9 and then 123, while 21474836.48
    // scales to 2147483648, one past INT_MAX, and saturates.
    const PositionCase cases[] = {
        {0.1, 10},
        {3.0, 300},
        {1.239, 123},
        {0.29, 28},   // 0.29 × 100 is just below 29
        {-0.29, -28}, // truncated toward zero
        {-5.0, -500},
        {2000.0, 200000},
        {21474836.47, INT_MAX},
        {21474836.48, INT_MAX},
        {-21474836.48, INT_MIN},
        {-21474836.49, INT_MIN},
        {999999999.0, INT_MAX},
        {-999999999.0, INT_MIN},
        {HUGE_VAL, INT_MAX},
        {-HUGE_VAL, INT_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::quiet_NaN(), 0},
        {DBL_MAX, INT_MAX},
        {-0.0, 0},
        {4.9e-324, 0},
    };
    for (const PositionCase& c : cases) {
        EXPECT_EQ(ScaledValueToPosition(c.value), c.expected) << c.value;
    }
    // The reverse direction must equal the double nearest position / 100, so 123 gives 1.23.
    EXPECT_EQ(ScaledPositionToValue(10), 0.1);
    EXPECT_EQ(ScaledPositionToValue(123), 1.23);
    EXPECT_EQ(ScaledPositionToValue(-10000), -100.0);
}

TEST(FieldText, ClampAndStepArithmetic)
{
    EXPECT_EQ(ClampPosition(300, 0, 255), 255);
    EXPECT_EQ(ClampPosition(-1, 0, 255), 0);
    EXPECT_EQ(ClampPosition(17, 0, 255), 17);
    // When the lower limit exceeds the upper, the result is the lower one.
    EXPECT_EQ(ClampPosition(5, 10, 0), 10); // reversed limits: the lower one is tested first
    EXPECT_EQ(AddPositions(300, 1), 301);
    EXPECT_EQ(AddPositions(INT_MAX, 1), INT_MAX);
    EXPECT_EQ(AddPositions(INT_MIN, -1), INT_MIN);
    // The sum is saturated only when it leaves the int range. INT_MIN + INT_MAX is -1, which fits,
    // so it is returned unchanged.
    EXPECT_EQ(AddPositions(INT_MIN, INT_MAX), -1);
}

// Fills a 400-byte buffer with '#' sentinels and tells FormatScaledValue it holds only size bytes.
// Any sentinel changed at or beyond size reveals a write past the stated bound.
std::string Format(double value, std::size_t size = kFieldTextSize)
{
    char buffer[400];
    std::memset(buffer, '#', sizeof buffer);
    const std::size_t length = FormatScaledValue(value, buffer, size);
    for (std::size_t i = size; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i << " for " << value;
    }
    if (size == 0) {
        EXPECT_EQ(length, 0u);
        return "<none>";
    }
    // The returned length must match the position of the NUL the formatter wrote.
    EXPECT_EQ(std::strlen(buffer), length);
    return std::string(buffer, length);
}

TEST(FieldText, FormatsLikePercentTwoF)
{
    EXPECT_EQ(Format(0.1), "0.10");
    EXPECT_EQ(Format(3.0), "3.00");
    EXPECT_EQ(Format(3.01), "3.01");
    EXPECT_EQ(Format(2000.0), "2000.00");
    EXPECT_EQ(Format(-100.0), "-100.00");
    EXPECT_EQ(Format(-0.0), "-0.00");
    EXPECT_EQ(Format(-0.001), "-0.00");
    EXPECT_EQ(Format(0.125), "0.12"); // exact tie: to even, as glibc's printf
    EXPECT_EQ(Format(0.375), "0.38");
    EXPECT_EQ(Format(1.005), "1.00"); // 1.005 is just below 1.005 in binary
    EXPECT_EQ(Format(1e6), "1000000.00");
    // These values are checked against the C runtime's own "%.2f". The largest, 9.9e27 and -1e26,
    // still print within 31 characters.
    const double samples[] = {0.0, 0.29, 1.239, -5.5, 123456.785, 1e20, -1e26, 9.9e27, 1e-5};
    for (double v : samples) {
        char expected[400];
        std::snprintf(expected, sizeof expected, "%.2f", v);
        EXPECT_EQ(Format(v), expected) << v;
    }
}

TEST(FieldText, TooLongNanAndInfinityStayInsideTheBuffer)
{
    // 28 whole digits and ".00" take 31 characters: the longest fixed text that fits.
    EXPECT_EQ(Format(9.999e27).size(), 31u);
    // Once fixed notation would exceed 31 characters, the value switches to two-decimal exponent
    // form.
    EXPECT_EQ(Format(1.5e28), "1.50e+28");
    EXPECT_EQ(Format(-9.99e26).size(), 31u);
    EXPECT_EQ(Format(-1e27), "-1.00e+27");
    EXPECT_EQ(Format(DBL_MAX), "1.80e+308");
    EXPECT_EQ(Format(-DBL_MAX), "-1.80e+308");
    EXPECT_EQ(Format(HUGE_VAL), "inf");
    EXPECT_EQ(Format(-HUGE_VAL), "-inf");
    EXPECT_EQ(Format(std::numeric_limits<double>::quiet_NaN()), "nan");
    // The sign of a NaN is dropped, so both NaNs print as "nan".
    EXPECT_EQ(Format(-std::numeric_limits<double>::quiet_NaN()), "nan");
    // Small buffers: a form that fits, or nothing, never a cut-off number.
    EXPECT_EQ(Format(3.0, 0), "<none>");
    // Text plus its terminator must fit in size, or nothing but the terminator is written. "3.00"
    // needs 5 bytes, so 4 gives "". Likewise "-inf" needs 5 and "nan" needs 4.
    EXPECT_EQ(Format(3.0, 1), "");
    EXPECT_EQ(Format(3.0, 4), "");
    EXPECT_EQ(Format(3.0, 5), "3.00");
    // Nine bytes are too few for "123456.00" but enough for the exponent form.
    EXPECT_EQ(Format(123456.0, 9), "1.23e+05");
    EXPECT_EQ(Format(-HUGE_VAL, 4), "");
    EXPECT_EQ(Format(std::numeric_limits<double>::quiet_NaN(), 3), "");
}

// Switches the C locale to one whose decimal mark is a comma; returns its name, or null.
// scripts/setup.sh generates de_DE.UTF-8 on Linux; Windows (and Wine) has German_Germany.1252.
const char* SetCommaLocale()
{
    // Names are tried in order, and the first one setlocale accepts is kept. A rejected name
    // leaves the current locale unchanged.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252", "de-DE"};
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            return name;
        }
    }
    return nullptr;
}

// The host process may run under a locale whose decimal mark is a comma; the field rules
// must read and write a point all the same.
TEST(FieldText, ResultsDoNotDependOnTheLocale)
{
    const char* chosen = SetCommaLocale();
    ASSERT_NE(chosen, nullptr) << "no locale with a comma decimal mark could be set (scripts/setup.sh "
                                  "generates de_DE.UTF-8)";
    // These two checks confirm that the comma locale is really in effect, so the field checks that
    // follow can tell ignoring the locale apart from merely running in "C".
    EXPECT_STREQ(std::localeconv()->decimal_point, ",") << chosen;
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", 0.1);
    EXPECT_STREQ(printed, "0,10") << "the C runtime does follow the locale";
    EXPECT_EQ(ParseDecimalText("1.239"), 1.239);
    EXPECT_EQ(ParseDecimalText("1,239"), 1.0);
    EXPECT_EQ(ParseDecimalText("1e3"), 1000.0);
    EXPECT_EQ(ParseIntegerText(" 7"), 7);
    EXPECT_EQ(Format(0.1), "0.10");
    EXPECT_EQ(Format(-2.5), "-2.50");
    EXPECT_EQ(Format(1.5e28), "1.50e+28");
    // Restores "C" for the tests that compare with strtod and snprintf. The ASSERT above only
    // returns early when no locale could be set, in which case the locale was never changed.
    std::setlocale(LC_ALL, "C");
}

} // namespace
