#include "frei0r/parameters.h"

#include <frei0r.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "effect/settings_table.h"
#include "host/settings.h"

namespace qvfrei0r {

namespace {

constexpr double kFrameRateScale = 1000.0; // frames per second per unit
constexpr double kStartFrameScale = 1000000.0;

// The row of the settings table behind a number parameter, TriggerX to AccelY.
const SettingInfo& SettingOf(int index)
{
    static_assert(AccelY - TriggerX + 1 == kSettingCount - 3);
    return kSettings[static_cast<int>(SettingId::TriggerX) + (index - TriggerX)];
}

// Positions of the window's range that the parameter's 0..1 spans.
double SpanPositions(const SettingInfo& s) { return static_cast<double>(s.upper) - s.lower; }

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
        if (s.lower != 0) text += Number(s.min_value()) + " + ";
        text += Number(SpanPositions(s) / s.scale) + " x value";
        text += s.is_whole() ? ", rounded" : ", in steps of " + Number(s.step());
        text += " (" + Number(defaults.number[index]) + " is " + Number(s.default_value) + ")";
        e.text[index] = text;
    }
    e.text[FrameRate] = "Frame rate of the clip: 1000 x value frames per second (0.025 is 25)";
    e.text[StartFrame] =
        "Frame at which the effect's time starts: 1000000 x value, rounded (0 is the first frame)";
    e.text[TimeInMs] = "The host hands the time in milliseconds instead of seconds (set it for ffmpeg)";
    return e;
}

const int kParameterTypes[ParameterCount] = {
    F0R_PARAM_COLOR,  F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE,
    F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE,
    F0R_PARAM_DOUBLE, F0R_PARAM_DOUBLE, F0R_PARAM_BOOL,
};

const char* const kOtherNames[] = {"frame_rate", "start_frame", "time_in_ms"};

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

// A number parameter onto its field: the parameter's 0..1 spans the window's range, on the
// window's positions: position = round(v × (upper − lower)) + lower, value = position ÷ scale.
// A whole-number field saturates at the 32-bit limits (NaN as 0); a scaled one keeps whatever
// double the formula gives.
void StoreNumber(SettingsRecord& record, const SettingInfo& s, double v)
{
    auto* block = reinterpret_cast<unsigned char*>(&record);
    const double position = RoundHalfUp(v * SpanPositions(s));
    if (s.is_whole()) {
        WriteSettingInt(block, s, SaturateToInt32(position + s.lower));
    } else {
        // A lower limit of 0 adds nothing (and would change no value: RoundHalfUp gives no -0.0).
        const double shifted = s.lower != 0 ? position + s.lower : position;
        WriteSetting(block, s, shifted / s.scale);
    }
}

} // namespace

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
    // The parameter value of each default: (position − lower) / (upper − lower), the position
    // being default × scale (a whole number of positions in every row).
    for (int index = TriggerX; index <= AccelY; ++index) {
        const SettingInfo& s = SettingOf(index);
        values.number[index] = (s.default_value * s.scale - s.lower) / SpanPositions(s);
    }
    values.number[FrameRate] = 0.025; // 25 fps
    values.number[StartFrame] = 0.0;
    values.number[TimeInMs] = 0.0;
    return values;
}

SettingsRecord MakeSettings(const ParameterValues& values, std::int32_t width, std::int32_t height,
                            std::int32_t stride)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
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
    for (int index = TriggerX; index <= AccelY; ++index)
        StoreNumber(s, SettingOf(index), values.number[index]);
    return s;
}

std::int32_t FrameOffset(const ParameterValues& values, double time)
{
    const bool in_ms = values.number[TimeInMs] >= 0.5;
    const double seconds = in_ms ? time / 1000.0 : time;
    const double frame_rate = values.number[FrameRate] * kFrameRateScale;
    const double frame = RoundHalfUp(seconds * frame_rate);
    const double start = RoundHalfUp(values.number[StartFrame] * kStartFrameScale);
    return SaturateToInt32(frame - start);
}

} // namespace qvfrei0r
