#include "effect/transition.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "effect/exact_conversions.h"

namespace {

bool Finite(double v) { return v - v == 0.0; } // false for NaN and both infinities

double Magnitude(double v) { return v < 0.0 ? -v : v; }

// Squared distance from the trigger to the pixel (x, y), in double: exact up to 2^53, and only
// a time scale beyond.
double SquaredDistance(double x, double y, const FieldShape& s)
{
    const double dx = x - s.trigger_x;
    const double dy = y - s.trigger_y;
    return dx * dx + dy * dy;
}

// Least and largest distance from the trigger to the frame's pixels: the nearest pixel is the
// trigger clamped into the frame, the farthest one of the corners.
void DistanceRange(const FieldShape& s, double* nearest, double* farthest)
{
    const double right = static_cast<double>(s.width) - 1.0;
    const double bottom = static_cast<double>(s.height) - 1.0;
    const double tx = s.trigger_x;
    const double ty = s.trigger_y;
    const double cx = tx < 0.0 ? 0.0 : (tx > right ? right : tx);
    const double cy = ty < 0.0 ? 0.0 : (ty > bottom ? bottom : ty);
    *nearest = std::sqrt(SquaredDistance(cx, cy, s));
    double most = 0.0;
    for (const double x : {0.0, right})
        for (const double y : {0.0, bottom}) {
            const double d = SquaredDistance(x, y, s);
            if (d > most) most = d;
        }
    *farthest = std::sqrt(most);
}

// A time after which every pixel released at time 0 has left the frame, or 0 when no such time
// exists for any pixel (no speed, no acceleration). See transition.h.
double FlightTime(const FieldShape& s, const PixelMotion& m)
{
    const double half = s.speed_range / 2.0;
    const double upper = s.speed_mean + half;
    const double lower = s.speed_mean - half;
    if (!Finite(upper) || !Finite(lower)) return 0.0;
    const double fastest = Magnitude(upper) > Magnitude(lower) ? Magnitude(upper) : Magnitude(lower);
    const double slowest = (lower <= 0.0 && upper >= 0.0) || (upper <= 0.0 && lower >= 0.0)
                               ? 0.0
                               : (Magnitude(upper) < Magnitude(lower) ? Magnitude(upper) : Magnitude(lower));

    const double ax = Magnitude(m.accel_x);
    const double ay = Magnitude(m.accel_y);
    if (Finite(ax) && Finite(ay) && (ax > 0.0 || ay > 0.0)) {
        const double a = ax > ay ? ax : ay;
        const double extent = (ax > ay ? static_cast<double>(s.width) : static_cast<double>(s.height)) + 1.0;
        return (fastest + std::sqrt(fastest * fastest + 4.0 * a * extent)) / (2.0 * a);
    }
    const double w = s.width;
    const double h = s.height;
    const double diagonal = std::sqrt(w * w + h * h) + 1.0;
    if (slowest > 0.0) return diagonal / slowest;
    if (fastest > 0.0) return diagonal / fastest;
    return 0.0;
}

} // namespace

TransitionSpan TransitionTimes(const FieldShape& shape, const PixelMotion& motion)
{
    TransitionSpan span;
    if (shape.width <= 0 || shape.height <= 0) return span;
    double nearest = 0.0;
    double farthest = 0.0;
    DistanceRange(shape, &nearest, &farthest);
    double first = 0.0;
    double last = 0.0;
    if (shape.spread_speed != 0.0) {
        const double a = nearest / shape.spread_speed;
        const double b = farthest / shape.spread_speed;
        first = a < b ? a : b;
        last = a < b ? b : a;
    }
    if (!Finite(first) || !Finite(last)) return span; // a NaN spread speed releases nothing
    const double flight = FlightTime(shape, motion);
    const double end = last + flight;
    span.start = first;
    span.end = Finite(end) && end > first ? end : first;
    return span;
}

double TransitionTime(const TransitionSpan& span, double progress)
{
    if (!(progress > 0.0)) return span.start;
    if (!(progress < 1.0)) return span.end;
    return span.start + progress * (span.end - span.start);
}

double TransitionProgress(std::int64_t frame, std::int64_t frames)
{
    if (frames <= 1) return 1.0;
    return RoundedDouble(frame) / RoundedDouble(frames - 1);
}
