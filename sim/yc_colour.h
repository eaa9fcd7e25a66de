// The simulator's colour model: how its host pixels (YcPixel) relate to 8-bit RGB.
//
// Full-range BT.601 in fixed point. Y spans 0..4096 for black..white; Cb and Cr span
// -2048..2048. With R, G, B in 0..255 and round(v) = floor(v + 1/2):
//
//   Y  = round(( 4899 R + 9617 G + 1868 B) / 1020)
//   Cb = round((-2765 R - 5427 G + 8192 B) / 1020)
//   Cr = round(( 8192 R - 6860 G - 1332 B) / 1020)
//
// (coefficients are 0.299, 0.587, 0.114 etc. times 16384; 1020 = 255 * 16384 / 4096). The inverse
//
//   R = round((16384 Y + 22970 Cr)              * 255 / 2^26)
//   G = round((16384 Y -  5638 Cb - 11700 Cr)   * 255 / 2^26)
//   B = round((16384 Y + 29032 Cb)              * 255 / 2^26)
//
// clamped to 0..255, gives back every one of the 2^24 colours exactly, so a colour set as the
// effect's background comes out of the simulator as that very colour. Pixels that no RGB colour
// produces (possible only in raw input) are converted by the same formulas and clamped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/boundary.h"

namespace qvsim {

YcPixel RgbToYc(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

struct Rgb8 {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};
Rgb8 YcToRgb(YcPixel pixel);

// Row conversions between packed 8-bit RGB (3 bytes a pixel, red first) and host pixels.
void RgbRowToYc(const std::uint8_t* rgb, YcPixel* out, std::size_t count);
void YcRowToRgb(const YcPixel* pixels, std::uint8_t* rgb, std::size_t count);

} // namespace qvsim
