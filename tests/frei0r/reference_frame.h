// The frame the frei0r module must make, for its tests and its fuzzer: the literal reference
// engine run on the settings the parameters map to, from generator state 0, with each RGBA
// pixel's four bytes held whole in a host pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frei0r/parameters.h"
#include "host/boundary.h"
#include "tests/reference/reference_engine.h"

namespace qvfrei0r_test {

inline YcPixel Packed(std::uint32_t rgba)
{
    YcPixel p{};
    std::memcpy(&p, &rgba, 4);
    return p;
}

// The input unchanged where the reference makes no frame (no field for the geometry).
inline std::vector<std::uint32_t> ReferenceFrameAt(const qvfrei0r::ParameterValues& values, unsigned width,
                                                   unsigned height, std::int32_t frame_offset,
                                                   const std::vector<std::uint32_t>& in)
{
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    const SettingsRecord s = qvfrei0r::MakeSettings(values, w, h, w);
    std::vector<YcPixel> image(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) image[i] = Packed(in[i]);
    const std::uint8_t rgba[4] = {s.background[BackgroundRedByte], s.background[BackgroundGreenByte],
                                  s.background[BackgroundBlueByte], 0xff};
    std::uint32_t background = 0;
    std::memcpy(&background, rgba, 4);
    std::vector<YcPixel> scratch(in.size());
    std::uint32_t state = 0;
    if (!reference::ProcessFrame(s, reference::Geometry{w, h, w}, frame_offset, image, Packed(background),
                                 scratch, state))
        return in;
    std::vector<std::uint32_t> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) std::memcpy(&out[i], &scratch[i], 4);
    return out;
}

// The frame the module makes for the host's time `time`.
inline std::vector<std::uint32_t> ReferenceFrame(const qvfrei0r::ParameterValues& values, unsigned width,
                                                 unsigned height, double time,
                                                 const std::vector<std::uint32_t>& in)
{
    return ReferenceFrameAt(values, width, height, qvfrei0r::FrameOffset(values, time), in);
}

} // namespace qvfrei0r_test
