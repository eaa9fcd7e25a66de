#include "frei0r/parameters.h"

#include <frei0r.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "effect/settings_table.h"
#include "host/boundary.h"

namespace qvfrei0r {

namespace {

constexpr double kFrameRateScale = 1000.0; // frames per second per unit
constexpr double kStartFrameScale = 1000000.0;
constexpr double kFrameScale = 10000000.0;

// The row of the settings table behind a number parameter, TriggerX to AccelY.
const SettingInfo& SettingOf(int index)
{
    static_assert(AccelY - TriggerX + 1 == kSettingCount - 3);
    return kSettings[static_cast<int>(SettingId::TriggerX) + (index - TriggerX)];
}

// Positions of the colour byte's range that the component's 0..1 spans.
double SpanPositions(const SettingInfo& s) { return static_cast<double>(s.upper) - s.lower; }

// Window positions per unit of a number parameter: its factor times the field's scale (an
// integer up to 10^6, so exact).
double PositionsPerUnit(int index) { return ParameterFactor(index) * SettingOf(index).scale; }

// The explanations: what the table says of each field, and how the parameter maps onto it.
struct Explanations {
    std::string text[ParameterCount];
};

std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

Explanations MakeExplanations(const ParameterValues& defaults)
{
    Explanations e;
    e.text[Background] = "Colour shown where no pixel lands (opaque); each component 0..1 is a byte 0..255";
    for (int index = TriggerX; index <= AccelY; ++index) {
        const SettingInfo& s = SettingOf(index);
        std::string text = std::string(s.label) + ": " + s.description + "; ";
        text += Number(ParameterFactor(index)) + " x value";
        text += s.is_whole() ? ", rounded" : ", in steps of " + Number(s.step());
        text += " (" + Number(defaults.number[index]) + " is " + Number(s.default_value) + ")";
        e.text[index] = text;
    }
    e.text[FrameRate] = "Frame rate of the clip: 1000 x value frames per second (0.025 is 25)";
    e.text[StartFrame] =
        "Frame at which the effect's time starts: 1000000 x value, rounded (0 is the first frame)";
    e.text[TimeInMs] = "The host hands the time in milliseconds instead of seconds (set it for ffmpeg)";
    e.text[Frame] = "Frame of the effect's time, counted from the filter's start: 10000000 x value, rounded; "
                    "used instead of the time when 0 or more (MLT: 0=0;10000000=1 hands every frame its "
                    "number, whatever the frame rate). Default -1: the time decides";
    return e;
}

const int kParameterTypes[ParameterCount] = {
    F0R_PARAM_COLOR,  F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE,
    F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE,
    F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_BOOL,   F0R_PARAM_DOUBLE,
};

const char* const kOtherNames[] = {"frame_rate", "start_frame", "time_in_ms", "frame"};

// An integral double (or NaN, or infinite) as a 32-bit int: saturated, NaN as 0.
std::int32_t SaturateToInt32(double integral)
{
    if (!(integral == integral)) return 0;
    if (integral <= -2147483648.0) return INT32_MIN;
    if (integral >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(integral);
}

// A colour component 0..1 onto its byte's range (0..255), clamped; NaN as 0.
std::int32_t ColourByte(float component, const SettingInfo& s)
{
    double c = static_cast<double>(component);
    if (!(c > 0.0)) return s.lower; // negative, zero or NaN
    if (c > 1.0) c = 1.0;
    return static_cast<std::int32_t>(RoundHalfUp(c * SpanPositions(s))) + s.lower;
}

// A number parameter onto its field: the window's value is the parameter times its factor, on
// the window's positions: position = round(v × factor × scale), value = position ÷ scale. A
// whole-number field saturates at the 32-bit limits (NaN as 0); a scaled one keeps whatever
// double the formula gives.
void StoreNumber(SettingsRecord& record, int index, double v)
{
    const SettingInfo& s = SettingOf(index);
    auto* block = reinterpret_cast<unsigned char*>(&record);
    const double position = RoundHalfUp(v * PositionsPerUnit(index));
    if (s.is_whole()) {
        WriteSettingInt(block, s, SaturateToInt32(position));
    } else {
        WriteSetting(block, s, position / s.scale);
    }
}

} // namespace

double ParameterFactor(int index)
{
    if (index == FrameRate) return kFrameRateScale;
    if (index == StartFrame) return kStartFrameScale;
    if (index == Frame) return kFrameScale;
    if (index < TriggerX || index > AccelY) return 1.0;
    // The least power of ten that holds the window's range: the window's values read as
    // parameters with only the decimal point moved.
    const SettingInfo& s = SettingOf(index);
    const double largest = -s.min_value() > s.max_value() ? -s.min_value() : s.max_value();
    double factor = 1.0;
    while (factor < largest) factor *= 10.0;
    return factor;
}

const ParameterInfo& DescribeParameter(int index)
{
    // Made on the first call (function-local static initialisation runs once, on any thread).
    static const ParameterInfo* const info = [] {
        static const Explanations explanations = MakeExplanations(DefaultParameterValues());
        static ParameterInfo table[ParameterCount];
        table[Background] = {kBackgroundColour.key, kParameterTypes[Background], nullptr};
        for (int i = TriggerX; i <= AccelY; ++i) table[i] = {SettingOf(i).key, kParameterTypes[i], nullptr};
        for (int i = FrameRate; i < ParameterCount; ++i)
            table[i] = {kOtherNames[i - FrameRate], kParameterTypes[i], nullptr};
        for (int i = 0; i < ParameterCount; ++i) table[i].explanation = explanations.text[i].c_str();
        return table;
    }();
    return info[index];
}

double RoundHalfUp(double x)
{
    // From 2^52 on every double is an integer; NaN and infinities fail the test as well.
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0)) return x;
    const double y = x + 0.5;
    std::int64_t whole = static_cast<std::int64_t>(y); // toward zero
    if (static_cast<double>(whole) > y) --whole;       // toward −∞: the floor
    return static_cast<double>(whole);
}

ParameterValues DefaultParameterValues()
{
    ParameterValues values{};
    // Colour components 0..1 for the bytes 0..255.
    const auto component = [](SettingId id) { return static_cast<float>(Setting(id).default_value / 255.0); };
    values.background = Colour{component(kBackgroundColour.red), component(kBackgroundColour.green),
                               component(kBackgroundColour.blue)};
    // The parameter value of each default: its position (default × scale, a whole number in
    // every row) over the positions per unit.
    for (int index = TriggerX; index <= AccelY; ++index) {
        const SettingInfo& s = SettingOf(index);
        values.number[index] = s.default_value * s.scale / PositionsPerUnit(index);
    }
    values.number[FrameRate] = 0.025; // 25 fps
    values.number[StartFrame] = 0.0;
    values.number[TimeInMs] = 0.0;
    values.number[Frame] = -1.0;
    return values;
}

SettingsRecord MakeSettings(const ParameterValues& values, std::int32_t width, std::int32_t height,
                            std::int32_t stride)
{
    SettingsRecord s{};
    WriteDefaultSettings(reinterpret_cast<unsigned char*>(&s));
    s.frame_width = width;
    s.frame_height = height;
    s.frame_stride = stride;
    auto* block = reinterpret_cast<unsigned char*>(&s);
    const SettingInfo& red = Setting(kBackgroundColour.red);
    const SettingInfo& green = Setting(kBackgroundColour.green);
    const SettingInfo& blue = Setting(kBackgroundColour.blue);
    WriteSettingInt(block, red, ColourByte(values.background.r, red));
    WriteSettingInt(block, green, ColourByte(values.background.g, green));
    WriteSettingInt(block, blue, ColourByte(values.background.b, blue));
    for (int index = TriggerX; index <= AccelY; ++index) StoreNumber(s, index, values.number[index]);
    return s;
}

namespace {

// The host's time in seconds.
double Seconds(const ParameterValues& values, double time)
{
    const bool in_ms = values.number[TimeInMs] >= 0.5;
    return in_ms ? time / 1000.0 : time;
}

// Before this no clip starts; ffmpeg's missing timestamp, −2^63 units of its time base, lies
// before it for every time base coarser than a quarter of a nanosecond.
constexpr double kEarliestTime = -2147483648.0; // seconds, about −68 years

} // namespace

std::int32_t FrameOffset(const ParameterValues& values, double time)
{
    const double host_frame = values.number[Frame];
    if (host_frame >= 0.0) {
        const double start = RoundHalfUp(values.number[StartFrame] * kStartFrameScale);
        return SaturateToInt32(RoundHalfUp(host_frame * kFrameScale) - start);
    }
    const double seconds = Seconds(values, time);
    const double frame_rate = values.number[FrameRate] * kFrameRateScale;
    const double frame = RoundHalfUp(seconds * frame_rate);
    const double start = RoundHalfUp(values.number[StartFrame] * kStartFrameScale);
    return SaturateToInt32(frame - start);
}

bool TimeIsMissing(const ParameterValues& values, double time)
{
    return Seconds(values, time) < kEarliestTime;
}

std::int32_t UpdateFrameOffset(const ParameterValues& values, double time, std::uint64_t frames_before)
{
    if (values.number[Frame] >= 0.0 || !TimeIsMissing(values, time)) return FrameOffset(values, time);
    const double start = RoundHalfUp(values.number[StartFrame] * kStartFrameScale);
    return SaturateToInt32(static_cast<double>(frames_before) - start);
}

} // namespace qvfrei0r
