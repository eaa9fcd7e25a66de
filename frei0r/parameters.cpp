#include "frei0r/parameters.h"

#include <frei0r.h>

#include <cstdint>

#include "host/settings.h"

namespace qvfrei0r {

namespace {

// Scales of the 0..1 parameters: window positions per unit of the parameter.
constexpr double kTriggerSpan = 4000.0; // −1000 .. 3000
constexpr double kTriggerLow = -1000.0;
constexpr double kSpreadPositions = 200000.0; // 0.00 .. 2000.00 in steps of 0.01
constexpr double kSpeedPositions = 20000.0;   // 0.00 .. 200.00
constexpr double kAccelPositions = 20000.0;   // −100.00 .. 100.00
constexpr double kAccelLowPosition = -10000.0;
constexpr double kPositionsPerUnit = 100.0; // a scaled field's position is its value × 100
constexpr double kFrameRateScale = 1000.0;  // frames per second per unit
constexpr double kStartFrameScale = 1000000.0;

const ParameterInfo kParameters[ParameterCount] = {
    {"background", F0R_PARAM_COLOR,
     "Colour shown where no pixel lands (opaque); each component 0..1 is a byte 0..255"},
    {"trigger_x", F0R_PARAM_DOUBLE,
     "Column where the disintegration starts: -1000 + 4000 x value, rounded (0.25 is column 0)"},
    {"trigger_y", F0R_PARAM_DOUBLE,
     "Row where the disintegration starts: -1000 + 4000 x value, rounded (0.25 is row 0)"},
    {"spread_speed", F0R_PARAM_DOUBLE,
     "Pixels per frame the break-away front advances: 2000 x value, in steps of 0.01 (0.0015 is 3)"},
    {"speed_mean", F0R_PARAM_DOUBLE,
     "Mean initial speed, pixels per frame: 200 x value, in steps of 0.01 (0.025 is 5)"},
    {"speed_range", F0R_PARAM_DOUBLE,
     "Range of initial speeds around the mean, pixels per frame: 200 x value, in steps of 0.01 "
     "(0.025 is 5)"},
    {"accel_x", F0R_PARAM_DOUBLE,
     "Acceleration along the rows, pixels per frame squared: -100 + 200 x value, in steps of 0.01 "
     "(0.5 is 0)"},
    {"accel_y", F0R_PARAM_DOUBLE,
     "Acceleration across the rows, pixels per frame squared: -100 + 200 x value, in steps of "
     "0.01 (0.5005 is 0.1)"},
    {"frame_rate", F0R_PARAM_DOUBLE, "Frame rate of the clip: 1000 x value frames per second (0.025 is 25)"},
    {"start_frame", F0R_PARAM_DOUBLE,
     "Frame at which the effect's time starts: 1000000 x value, rounded (0 is the first frame)"},
    {"time_in_ms", F0R_PARAM_BOOL,
     "The host hands the time in milliseconds instead of seconds (set it for ffmpeg)"},
};

// An integral double (or NaN, or infinite) as a 32-bit int: saturated, NaN as 0.
std::int32_t SaturateToInt32(double integral)
{
    if (!(integral == integral)) return 0;
    if (integral <= -2147483648.0) return INT32_MIN;
    if (integral >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(integral);
}

std::uint8_t ColourByte(float component)
{
    double c = static_cast<double>(component);
    if (!(c > 0.0)) return 0; // negative, zero or NaN
    if (c > 1.0) c = 1.0;
    return static_cast<std::uint8_t>(RoundHalfUp(c * 255.0));
}

std::int32_t TriggerFromParameter(double v)
{
    return SaturateToInt32(RoundHalfUp(v * kTriggerSpan) + kTriggerLow);
}

} // namespace

const ParameterInfo& DescribeParameter(int index) { return kParameters[index]; }

double RoundHalfUp(double x)
{
    // From 2^52 on every double is an integer; NaN and infinities fail the test as well.
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0)) return x;
    const double y = x + 0.5;
    std::int64_t whole = static_cast<std::int64_t>(y); // toward zero
    if (static_cast<double>(whole) > y) --whole;       // toward −∞: the floor
    return static_cast<double>(whole);
}

std::int32_t RoundToInt32(double x) { return SaturateToInt32(RoundHalfUp(x)); }

ParameterValues DefaultParameterValues()
{
    ParameterValues values{};
    values.background = Colour{0.0f, 0.0f, 0.0f};
    values.number[TriggerX] = 0.25;      // column 0
    values.number[TriggerY] = 0.25;      // row 0
    values.number[SpreadSpeed] = 0.0015; // 3.00
    values.number[SpeedMean] = 0.025;    // 5.00
    values.number[SpeedRange] = 0.025;   // 5.00
    values.number[AccelX] = 0.5;         // 0.00
    values.number[AccelY] = 0.5005;      // 0.10
    values.number[FrameRate] = 0.025;    // 25 fps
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
    s.background[BackgroundRedByte] = ColourByte(values.background.r);
    s.background[BackgroundGreenByte] = ColourByte(values.background.g);
    s.background[BackgroundBlueByte] = ColourByte(values.background.b);
    s.trigger_x = TriggerFromParameter(values.number[TriggerX]);
    s.trigger_y = TriggerFromParameter(values.number[TriggerY]);
    s.spread_speed = RoundHalfUp(values.number[SpreadSpeed] * kSpreadPositions) / kPositionsPerUnit;
    s.speed_mean = RoundHalfUp(values.number[SpeedMean] * kSpeedPositions) / kPositionsPerUnit;
    s.speed_range = RoundHalfUp(values.number[SpeedRange] * kSpeedPositions) / kPositionsPerUnit;
    s.accel_x =
        (RoundHalfUp(values.number[AccelX] * kAccelPositions) + kAccelLowPosition) / kPositionsPerUnit;
    s.accel_y =
        (RoundHalfUp(values.number[AccelY] * kAccelPositions) + kAccelLowPosition) / kPositionsPerUnit;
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
