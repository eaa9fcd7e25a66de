// The pixel types the composition is built for. The engine moves a pixel as one unit and never
// reads a component, so any type copied whole would do; these two are instantiated.
#pragma once

#include <cstdint>

// The plug-in host's pixel: three 16-bit components (luma and two chroma), 6 bytes.
struct YcPixel {
    std::int16_t y;
    std::int16_t cb;
    std::int16_t cr;
};
static_assert(sizeof(YcPixel) == 6);

// A 4-byte pixel (frei0r, OBS, the browser), moved whole like the host's YcPixel: its alpha goes
// with it.
struct Rgba8 {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    std::uint8_t a;
};
static_assert(sizeof(Rgba8) == 4);
