/*
 * Moves pictures between OBS textures and memory for the filter. RenderSource draws the source
 * into a texrender texture. Read copies a texture back at once through one of two staging
 * surfaces. Stage and MapNewest split that copy over ticks through a ring of three surfaces, whose
 * slots go from Free to Staged to Mapped and back to Free on Unmap. Draw uploads composed pixels
 * into a dynamic texture that DrawAgain can draw again, and DrawTexture draws any texture as sRGB.
 * Every surface and texture is made on first use and remade only when its size or format changes.
 */
#include "obs/gpu_pass.h"

#include <cstring>

namespace qvobs {

GpuPass::~GpuPass()
{
    // The destroy and unmap calls in Release need the graphics context, which the destructor's
    // caller need not hold.
    obs_enter_graphics();
    Release();
    obs_leave_graphics();
}

void GpuPass::Release()
{
    gs_texrender_destroy(texrender_);
    texrender_ = nullptr;
    for (gs_stagesurf_t*& s : stage_) {
        gs_stagesurface_destroy(s);
        s = nullptr;
    }
    for (RingSlot& slot : ring_) {
        // A mapped slot is unmapped before its surface is destroyed, and resetting to RingSlot{}
        // leaves every slot Free with no surface, as in a new object.
        if (slot.state == SlotState::Mapped) gs_stagesurface_unmap(slot.surface);
        gs_stagesurface_destroy(slot.surface);
        slot = RingSlot{};
    }
    gs_texture_destroy(upload_);
    upload_ = nullptr;
}

gs_texture_t* GpuPass::RenderSource(obs_source_t* target, obs_source_t* parent, std::uint32_t width,
                                    std::uint32_t height)
{
    // Created on first use and kept; if creation fails, it is tried again on the next call.
    if (texrender_ == nullptr) texrender_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    if (texrender_ == nullptr) return nullptr;
    // Reset so that begin can draw into the texture again on this frame.
    gs_texrender_reset(texrender_);
    if (!gs_texrender_begin(texrender_, width, height)) return nullptr;
    vec4 clear;
    vec4_zero(&clear);
    // Cleared to transparent black, so pixels the source does not draw stay transparent in the
    // picture.
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
    gs_blend_state_push();
    // With ONE, ZERO the source's colour and alpha replace the cleared pixels instead of blending
    // over them; the pop below restores the previous blend state.
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    const std::uint32_t flags = obs_source_get_output_flags(target);
    const bool draws_itself = (flags & OBS_SOURCE_CUSTOM_DRAW) == 0 && (flags & OBS_SOURCE_ASYNC) == 0;
    if (target == parent && draws_itself) {
        obs_source_default_render(target);
    } else {
        // The target here is another filter in the chain or a custom-drawn or asynchronous source,
        // and it renders itself through the usual path.
        obs_source_video_render(target);
    }
    gs_blend_state_pop();
    gs_texrender_end(texrender_);
    return gs_texrender_get_texture(texrender_);
}

bool GpuPass::Read(gs_texture_t* texture, std::uint32_t width, std::uint32_t height,
                   std::vector<Rgba8>& pixels, int surface)
{
    if (texture == nullptr) return false;
    // A staging surface takes only its own format.
    const gs_color_format format = gs_texture_get_color_format(texture);
    if (format != GS_BGRA && format != GS_RGBA) return false;
    // A reference, so a surface made below stays in the array for later calls.
    gs_stagesurf_t*& stage = stage_[surface];
    if (stage == nullptr || stage_width_[surface] != width || stage_height_[surface] != height ||
        stage_format_[surface] != format) {
        // Remade whenever the size or format changes, for example when a source goes from 1280×720
        // to 1920×1080.
        gs_stagesurface_destroy(stage);
        stage = gs_stagesurface_create(width, height, format);
        stage_width_[surface] = width;
        stage_height_[surface] = height;
        stage_format_[surface] = format;
    }
    if (stage == nullptr) return false;
    gs_stage_texture(stage, texture);
    std::uint8_t* data = nullptr;
    std::uint32_t linesize = 0;
    // This map waits for the copy just staged, unlike MapNewest, which maps a copy staged a tick
    // earlier.
    if (!gs_stagesurface_map(stage, &data, &linesize)) return false;
    pixels.resize(static_cast<std::size_t>(width) * height);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(Rgba8);
    // Copied line by line because mapped lines may be padded to linesize bytes, while pixels has
    // no padding.
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width,
                    data + static_cast<std::size_t>(y) * linesize, row_bytes);
    }
    gs_stagesurface_unmap(stage);
    return true;
}

int GpuPass::Stage(gs_texture_t* texture, std::uint32_t width, std::uint32_t height, std::uint64_t tag)
{
    if (texture == nullptr) return -1;
    const gs_color_format format = gs_texture_get_color_format(texture);
    if (format != GS_BGRA && format != GS_RGBA) return -1;
    RingSlot* chosen = nullptr;
    // Keeps the first unmapped slot, then prefers a Free slot over a Staged one and, among Staged
    // slots, the smallest tag. Example: Staged 7, Staged 6, Mapped picks the slot tagged 6; Staged
    // 5, Mapped, Free picks the Free one.
    for (RingSlot& slot : ring_) {
        if (slot.state == SlotState::Mapped) continue;
        if (chosen == nullptr ||
            (chosen->state == SlotState::Staged && (slot.state == SlotState::Free || slot.tag < chosen->tag)))
            chosen = &slot;
    }
    if (chosen == nullptr) return -1; // cannot happen while at most one slot is mapped
    if (chosen->surface == nullptr || chosen->width != width || chosen->height != height ||
        chosen->format != format) {
        gs_stagesurface_destroy(chosen->surface);
        chosen->surface = gs_stagesurface_create(width, height, format);
        chosen->width = width;
        chosen->height = height;
        chosen->format = format;
    }
    // Marked Free before the surface is checked, so a slot whose surface could not be made does
    // not stay Staged with an old picture.
    chosen->state = SlotState::Free;
    if (chosen->surface == nullptr) return -1;
    gs_stage_texture(chosen->surface, texture);
    chosen->state = SlotState::Staged;
    chosen->tag = tag;
    // The slot's index in the ring, from 0 to kRingSlots − 1.
    return static_cast<int>(chosen - ring_);
}

std::optional<GpuPass::Mapped> GpuPass::MapNewest(std::uint64_t oldest_tag)
{
    RingSlot* newest = nullptr;
    for (RingSlot& slot : ring_) {
        if (slot.state == SlotState::Staged && (newest == nullptr || slot.tag > newest->tag)) newest = &slot;
    }
    // Dropped after the search but before the map, so the newest slot is Free as well if it is too
    // old or its map fails. Example: Staged tags 8 and 9 with oldest_tag 9 map the slot tagged 9
    // and free the other.
    DropStaged();
    if (newest == nullptr || newest->tag < oldest_tag) return std::nullopt;
    std::uint8_t* data = nullptr;
    std::uint32_t linesize = 0;
    if (!gs_stagesurface_map(newest->surface, &data, &linesize)) return std::nullopt;
    newest->state = SlotState::Mapped;
    const int slot = static_cast<int>(newest - ring_);
    // Lines of whole pixels, as a four-byte format is packed (GL_PACK_ALIGNMENT 4).
    if (data == nullptr || linesize % sizeof(Rgba8) != 0 || linesize < newest->width * sizeof(Rgba8)) {
        // Unmap returns the slot to Free, so no slot stays mapped with unusable lines.
        Unmap(slot);
        return std::nullopt;
    }
    Mapped mapped;
    mapped.slot = slot;
    mapped.pixels = reinterpret_cast<const Rgba8*>(data);
    mapped.stride = static_cast<std::ptrdiff_t>(linesize / sizeof(Rgba8));
    mapped.width = newest->width;
    mapped.height = newest->height;
    mapped.tag = newest->tag;
    return mapped;
}

void GpuPass::Unmap(int slot)
{
    // A slot that is out of range or not mapped is ignored, so a second Unmap of the same slot
    // does nothing.
    if (slot < 0 || slot >= kRingSlots || ring_[slot].state != SlotState::Mapped) return;
    gs_stagesurface_unmap(ring_[slot].surface);
    ring_[slot].state = SlotState::Free;
}

void GpuPass::DropStaged()
{
    for (RingSlot& slot : ring_) {
        if (slot.state == SlotState::Staged) slot.state = SlotState::Free;
    }
}

void GpuPass::DrawTexture(gs_texture_t* texture, std::uint32_t width, std::uint32_t height)
{
    if (texture == nullptr) return;
    // The framebuffer's sRGB state is saved and restored, so drawing here leaves it as the caller
    // set it.
    const bool previous = gs_framebuffer_srgb_enabled();
    gs_enable_framebuffer_srgb(true);
    gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_eparam_t* image = gs_effect_get_param_by_name(effect, "image");
    // The texture is sampled as sRGB, so its 8-bit values are decoded before the sRGB framebuffer
    // encodes them again.
    gs_effect_set_texture_srgb(image, texture);
    while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(texture, 0, width, height);
    gs_enable_framebuffer_srgb(previous);
}

void GpuPass::Draw(const std::vector<Rgba8>& pixels, std::uint32_t width, std::uint32_t height,
                   gs_color_format format)
{
    if (upload_ == nullptr || upload_width_ != width || upload_height_ != height ||
        upload_format_ != format) {
        gs_texture_destroy(upload_);
        // A dynamic texture, so gs_texture_set_image can replace its image on each frame.
        upload_ = gs_texture_create(width, height, format, 1, nullptr, GS_DYNAMIC);
        upload_width_ = width;
        upload_height_ = height;
        upload_format_ = format;
    }
    if (upload_ == nullptr) return;
    // The line size is width × 4 because pixels has no padding; false means the image is not
    // flipped.
    gs_texture_set_image(upload_, reinterpret_cast<const std::uint8_t*>(pixels.data()), width * 4, false);
    DrawTexture(upload_, width, height);
}

bool GpuPass::DrawAgain(std::uint32_t width, std::uint32_t height)
{
    // Only width and height are checked; the texture holds whatever Draw uploaded last.
    if (upload_ == nullptr || upload_width_ != width || upload_height_ != height) return false;
    DrawTexture(upload_, width, height);
    return true;
}

} // namespace qvobs
