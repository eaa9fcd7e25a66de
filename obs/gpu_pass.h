// The round trip of a picture through the CPU inside OBS's render thread: a texture read back
// into memory (staged and mapped), and a picture in memory drawn as a texture. Pixels are 8-bit,
// four bytes (BGRA, or RGBA where OBS's texture is RGBA: the engine moves pixels whole, so only
// a colour it writes depends on the order), lines without padding. Every function runs in the
// graphics context.
#pragma once

#include <obs-module.h>

#include <cstdint>
#include <vector>

#include "effect/composition.h"

namespace qvobs {

class GpuPass {
public:
    GpuPass() = default;
    ~GpuPass(); // enters the graphics context itself
    GpuPass(const GpuPass&) = delete;
    GpuPass& operator=(const GpuPass&) = delete;

    // Renders `target` as a filter's parent renders it (with obs_source_default_render for a
    // synchronous parent that draws itself, which a texrender otherwise leaves transparent)
    // into a texture of width × height, and returns it; null if it could not be made.
    gs_texture_t* RenderSource(obs_source_t* target, obs_source_t* parent, std::uint32_t width,
                               std::uint32_t height);

    // Copies `texture` (width × height, GS_BGRA or GS_RGBA) into `pixels` through staging
    // surface `surface` (0 or 1: two textures may be read in one frame); false if it could not
    // be read.
    bool Read(gs_texture_t* texture, std::uint32_t width, std::uint32_t height, std::vector<Rgba8>& pixels,
              int surface = 0);

    // Draws `pixels` (width × height, in `format`) at the origin, as an sRGB picture like any
    // 8-bit source.
    void Draw(const std::vector<Rgba8>& pixels, std::uint32_t width, std::uint32_t height,
              gs_color_format format = GS_BGRA);

    // Draws `texture` as it is (a picture passed through unchanged).
    static void DrawTexture(gs_texture_t* texture, std::uint32_t width, std::uint32_t height);

private:
    void Release();

    gs_texrender_t* texrender_ = nullptr;
    gs_stagesurf_t* stage_[2] = {nullptr, nullptr};
    std::uint32_t stage_width_[2] = {0, 0};
    std::uint32_t stage_height_[2] = {0, 0};
    gs_color_format stage_format_[2] = {GS_UNKNOWN, GS_UNKNOWN};
    gs_texture_t* upload_ = nullptr;
    std::uint32_t upload_width_ = 0;
    std::uint32_t upload_height_ = 0;
    gs_color_format upload_format_ = GS_UNKNOWN;
};

} // namespace qvobs
