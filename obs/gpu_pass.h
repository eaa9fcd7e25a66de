// The round trip of a picture through the CPU inside OBS's render thread: a texture read back
// into memory (staged and mapped), and a picture in memory drawn as a texture. Pixels are 8-bit,
// four bytes (BGRA, or RGBA where OBS's texture is RGBA: the engine moves pixels whole, so only
// a colour it writes depends on the order), lines without padding. Every function runs in the
// graphics context.
#pragma once

#include <obs-module.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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

    // The read back without waiting: a ring of staging surfaces. A texture staged on one tick is
    // mapped on a later one, so that the copy runs while OBS renders on (on a GPU, the map of a
    // copy just started waits for everything drawn before it). A mapped slot stays mapped, its
    // pixels readable from any thread, until Unmap; it is neither staged into nor released
    // before.
    static constexpr int kRingSlots = 3;
    struct Mapped {
        int slot = -1;
        const Rgba8* pixels = nullptr;
        std::ptrdiff_t stride = 0; // in pixels
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint64_t tag = 0;
    };
    // Copies `texture` (width × height, GS_BGRA or GS_RGBA) into a slot that is not mapped (a
    // free one, else the one staged longest ago), tagged `tag` (increasing from call to call);
    // the slot, or -1 if it could not be staged.
    int Stage(gs_texture_t* texture, std::uint32_t width, std::uint32_t height, std::uint64_t tag);
    // Maps the slot staged last, if its tag is `oldest_tag` or later; every other staged slot
    // is dropped. Nothing if there is none or it could not be mapped.
    std::optional<Mapped> MapNewest(std::uint64_t oldest_tag);
    void Unmap(int slot);
    // Drops every staged slot that is not mapped.
    void DropStaged();

    // Draws `pixels` (width × height, in `format`) at the origin, as an sRGB picture like any
    // 8-bit source.
    void Draw(const std::vector<Rgba8>& pixels, std::uint32_t width, std::uint32_t height,
              gs_color_format format = GS_BGRA);
    // Draws the pixels drawn last again, without uploading them; false if there are none of
    // width × height.
    bool DrawAgain(std::uint32_t width, std::uint32_t height);

    // Draws `texture` as it is (a picture passed through unchanged).
    static void DrawTexture(gs_texture_t* texture, std::uint32_t width, std::uint32_t height);

private:
    void Release();

    gs_texrender_t* texrender_ = nullptr;
    gs_stagesurf_t* stage_[2] = {nullptr, nullptr};
    std::uint32_t stage_width_[2] = {0, 0};
    std::uint32_t stage_height_[2] = {0, 0};
    gs_color_format stage_format_[2] = {GS_UNKNOWN, GS_UNKNOWN};
    enum class SlotState {
        Free,
        Staged,
        Mapped
    };
    struct RingSlot {
        gs_stagesurf_t* surface = nullptr;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        gs_color_format format = GS_UNKNOWN;
        SlotState state = SlotState::Free;
        std::uint64_t tag = 0;
    };
    RingSlot ring_[kRingSlots];
    gs_texture_t* upload_ = nullptr;
    std::uint32_t upload_width_ = 0;
    std::uint32_t upload_height_ = 0;
    gs_color_format upload_format_ = GS_UNKNOWN;
};

} // namespace qvobs
