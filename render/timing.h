// Wall-clock timing of the renderer's stages (--stats).
#pragma once

#include <chrono>

namespace qvrender {

using Clock = std::chrono::steady_clock;

// Seconds from `start` until now.
inline double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace qvrender
