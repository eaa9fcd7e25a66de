// The frei0r parameters of the quorvel module and how they map onto the settings record and
// the frame offset.
//
// frei0r hands every number as a double (colours as three floats in 0..1). Each settings
// parameter is its field's value in the configuration window with the decimal point moved: the
// window's value is the parameter times a factor, the least power of ten that holds the field's
// range, on the window's own steps, so every value the window can hold is reached by exactly
// one canonical parameter value, and nothing in between. An editor shows the window's units
// with a factor alone (Kdenlive's descriptions have no offset). The names, ranges, steps and
// defaults come from the table of settings (effect/settings_table.h):
//   position = round(v × factor × scale),   value = position ÷ scale
// which gives, with the table's rows:
//
//   background                 three components c → byte round(c × 255), c clamped to 0..1
//   trigger_x, trigger_y       v → round(v × 10000)                      (−1000 .. 3000: −0.1 .. 0.3)
//   spread_speed               v → round(v × 1000000) / 100              (0.00 .. 2000.00: 0 .. 0.2)
//   speed_mean, speed_range    v → round(v × 100000) / 100               (0.00 .. 200.00: 0 .. 0.2)
//   accel_x, accel_y           v → round(v × 10000) / 100                (−100.00 .. 100.00: −1 .. 1)
//   frame_rate                 v → v × 1000 frames per second             (25 fps: 0.025)
//   start_frame                v → round(v × 1000000) frames              (0 .. 1000000)
//   time_in_ms                 ≥ 0.5: the host's time is in milliseconds (ffmpeg), else seconds
//   frame                      ≥ 0: v → round(v × 10000000), the frame counted from the
//                              filter's start, used instead of the time; −1 (the default): unset
//
// round(x) is floor(x + 0.5). Values beyond the window's range continue the same lines: they
// give the settings the record can hold beyond the window's limits (a negative spread speed, a
// trigger far outside the frame) and the effect treats them as it treats such a stored record.
// A NaN or infinite speed or acceleration goes into the record as it is, like a stored block
// holding one; the integer fields (trigger, colour bytes, start frame) saturate at their
// limits, and a NaN reads as 0, as unreadable input does in the window.
//
// Frame offset: the plug-in counts whole frames from the first frame of the selection. Here
//   frame_offset = round(time × frame_rate) − start_frame      (time in seconds)
// with the time divided by 1000 first when time_in_ms is set. Hosts hand the time of frame n as
// n / fps (MLT) or n × 1000 / fps in milliseconds (ffmpeg's frei0r filter), computed in double:
// time × fps then lies within a few units in the last place of n, and rounding to the nearest
// integer gives n exactly, where truncation would give n − 1 for about half of the frames.
// With `frame` set, frame_offset = round(frame × 10000000) − start_frame instead, and neither
// the time nor the frame rate is read: MLT interpolates the animation 0=0;10000000=1 to
// n / 10000000 at the filter's frame n, which the editors' descriptions use so that the effect
// keeps to the project's frames at any frame rate. A missing time (see TimeIsMissing) with
// `frame` unset gives the frame the instance counts itself instead.
#pragma once

#include <cstdint>

#include "host/boundary.h"

namespace qvfrei0r {

enum Parameter : int {
    Background = 0,
    TriggerX,
    TriggerY,
    SpreadSpeed,
    SpeedMean,
    SpeedRange,
    AccelX,
    AccelY,
    FrameRate,
    StartFrame,
    TimeInMs,
    Frame,
    ParameterCount
};

// One parameter as the module describes it: its frei0r name, type (F0R_PARAM_*) and
// explanation.
struct ParameterInfo {
    const char* name;
    int type;
    const char* explanation;
};
const ParameterInfo& DescribeParameter(int index);

// The parameter's factor: the window's (or the frame's) value is the parameter times it; 1 for
// the colour and time_in_ms.
double ParameterFactor(int index);

// frei0r's colour: three floats in 0..1.
struct Colour {
    float r;
    float g;
    float b;
};

// The parameters as the host set them, unchanged: get returns exactly what set stored.
struct ParameterValues {
    Colour background;
    double number[ParameterCount]; // every parameter but Background, by index
};

// The defaults: the plug-in's default settings, 25 fps, start at frame 0, time in seconds, no
// frame from the host.
ParameterValues DefaultParameterValues();

// The settings record for a frame of width × height with stride `stride`.
SettingsRecord MakeSettings(const ParameterValues& values, std::int32_t width, std::int32_t height,
                            std::int32_t stride);

// The frame offset of the host's time `time` (see above); saturates at the 32-bit limits, and a
// time that gives no number (NaN, or an infinite time at frame rate 0) is frame offset 0.
std::int32_t FrameOffset(const ParameterValues& values, double time);

// Whether the host's time is a missing one: earlier than −2^31 seconds (about −68 years; −∞
// too). ffmpeg's frei0r filter (5.1) hands every frame whose lines it copies into a buffer of
// its own, when its frames' line length is not the one it wants (on x86-64 every width that is
// not a multiple of 64 pixels, such as 172), the time of the copy's missing timestamp,
// −2^63 × time base × 1000 milliseconds: the same for every frame.
bool TimeIsMissing(const ParameterValues& values, double time);

// The frame offset of an instance's frame, `frames_before` being how many frames the instance
// made before it: FrameOffset's, except that a missing time with `frame` unset takes the count
// as the frame, frame_offset = frames_before − start_frame. ffmpeg hands a filter's frames in
// order from the first, one instance per filter, so the count is the frame's number there.
std::int32_t UpdateFrameOffset(const ParameterValues& values, double time, std::uint64_t frames_before);

// round(x) = floor(x + 0.5), without the math library; NaN and infinities come back as they are.
double RoundHalfUp(double x);

} // namespace qvfrei0r
