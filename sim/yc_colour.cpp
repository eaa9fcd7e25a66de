#include "sim/yc_colour.h"

namespace qvsim {
namespace {

// floor(n / d + 1/2) for d > 0, exact for every numerator.
std::int64_t RoundDiv(std::int64_t n, std::int64_t d)
{
    const std::int64_t twice = 2 * n + d;
    const std::int64_t den = 2 * d;
    std::int64_t q = twice / den;
    if (twice % den != 0 && twice < 0) --q;
    return q;
}

std::uint8_t ClampByte(std::int64_t v)
{
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

constexpr std::int64_t kInverseDenominator = std::int64_t{1} << 26; // 4096 * 16384

} // namespace

YcPixel RgbToYc(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    const std::int64_t r = red;
    const std::int64_t g = green;
    const std::int64_t b = blue;
    // Every result lies in -2048..4096 and fits 16 bits.
    YcPixel out{};
    out.y = static_cast<std::int16_t>(RoundDiv(4899 * r + 9617 * g + 1868 * b, 1020));
    out.cb = static_cast<std::int16_t>(RoundDiv(-2765 * r - 5427 * g + 8192 * b, 1020));
    out.cr = static_cast<std::int16_t>(RoundDiv(8192 * r - 6860 * g - 1332 * b, 1020));
    return out;
}

Rgb8 YcToRgb(YcPixel pixel)
{
    const std::int64_t y = pixel.y * std::int64_t{16384};
    const std::int64_t cb = pixel.cb;
    const std::int64_t cr = pixel.cr;
    Rgb8 out{};
    out.red = ClampByte(RoundDiv((y + 22970 * cr) * 255, kInverseDenominator));
    out.green = ClampByte(RoundDiv((y - 5638 * cb - 11700 * cr) * 255, kInverseDenominator));
    out.blue = ClampByte(RoundDiv((y + 29032 * cb) * 255, kInverseDenominator));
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
