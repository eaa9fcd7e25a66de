#include "sim/yc_colour.h"

namespace qvsim {
namespace {

// round(n / 1020) = floor((n + 510) / 1020). Every numerator of the forward conversion lies in
// -8192 × 255 .. 16384 × 255, so adding 4096 × 1020 makes it positive, and an unsigned division
// by a constant (a multiply and a shift) gives the floor exactly.
inline int RoundDiv1020(std::int32_t n)
{
    constexpr std::int32_t kBias = 4096 * 1020;
    return static_cast<int>(static_cast<std::uint32_t>(n + 510 + kBias) / 1020u) - 4096;
}

// round(n / 2^26) = floor((n + 2^25) / 2^26): an arithmetic shift floors.
inline std::int64_t RoundShift26(std::int64_t n) { return (n + (std::int64_t{1} << 25)) >> 26; }

inline std::uint8_t ClampByte(std::int64_t v)
{
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

} // namespace

YcPixel RgbToYc(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    const std::int32_t r = red;
    const std::int32_t g = green;
    const std::int32_t b = blue;
    // Every result lies in -2048..4096 and fits 16 bits.
    YcPixel out{};
    out.y = static_cast<std::int16_t>(RoundDiv1020(4899 * r + 9617 * g + 1868 * b));
    out.cb = static_cast<std::int16_t>(RoundDiv1020(-2765 * r - 5427 * g + 8192 * b));
    out.cr = static_cast<std::int16_t>(RoundDiv1020(8192 * r - 6860 * g - 1332 * b));
    return out;
}

Rgb8 YcToRgb(YcPixel pixel)
{
    // (16384 Y + k Cb + k' Cr) × 255 stays below 2^40 for any 16-bit components.
    const std::int64_t y = pixel.y * std::int64_t{16384};
    const std::int64_t cb = pixel.cb;
    const std::int64_t cr = pixel.cr;
    Rgb8 out{};
    out.red = ClampByte(RoundShift26((y + 22970 * cr) * 255));
    out.green = ClampByte(RoundShift26((y - 5638 * cb - 11700 * cr) * 255));
    out.blue = ClampByte(RoundShift26((y + 29032 * cb) * 255));
    return out;
}

void RgbRowToYc(const std::uint8_t* rgb, YcPixel* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i, rgb += 3) out[i] = RgbToYc(rgb[0], rgb[1], rgb[2]);
}

void YcRowToRgb(const YcPixel* pixels, std::uint8_t* rgb, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i, rgb += 3) {
        const Rgb8 c = YcToRgb(pixels[i]);
        rgb[0] = c.red;
        rgb[1] = c.green;
        rgb[2] = c.blue;
    }
}

} // namespace qvsim
