// The engine's entries for the browser page: the effect on 8-bit RGBA pictures in the
// WebAssembly module's own memory, driven by the page's worker.
//
// One instance per module: the worker that loads it owns it and calls one entry at a time. The
// page writes a 63-byte settings block and the input picture into memory the module hands out,
// then asks for a frame; the module rebuilds the field when the frame's geometry or a setting
// that shapes the field changed (the table's rebuild rule), always from generator state 0, the
// state the configuration window seeds, so a frame's picture depends only on the picture, the
// settings and the frame offset, as in the renderer's default and the frei0r module.
//
// Floating point: WebAssembly has one fixed environment (round to nearest, no traps, no flush
// to zero, no x87, nothing fused unless asked), which no host can change, so these entries set
// and restore no state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "effect/settings_table.h"
#include "effect/transition.h"

#define QV_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

constexpr std::uint32_t kBuildSeed = 0;

// The picture sizes the page takes: the field costs 24 bytes a pixel, and a wasm32 memory holds
// at most 4 GiB, shared by the field, two pictures and the page's frames in flight.
constexpr std::int64_t kMaxPixels = std::int64_t{4096} * 4096;
constexpr std::int32_t kMaxSide = 16384;

struct Engine {
    DrawTables* tables = nullptr;
    unsigned char block[kSettingsBlockSize] = {}; // the page's block: what the next frame uses
    unsigned char built[kSettingsBlockSize] = {}; // the block (with the frame's geometry) of the field
    ParticleField* field = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Rgba8* image = nullptr;   // width × height, no padding
    Rgba8* image_b = nullptr; // a transition's second picture, the same size
    Rgba8* output = nullptr;  // width × height, no padding
};

Engine engine;

// The page's block with the geometry of the current pictures.
void FrameBlock(unsigned char (&block)[kSettingsBlockSize])
{
    std::memcpy(block, engine.block, kSettingsBlockSize);
    for (std::size_t offset : kFrameGeometryOffsets) {
        const std::int32_t value = offset == kFrameHeightOffset ? engine.height : engine.width;
        settings_block_detail::Store(block, offset, 4, static_cast<std::uint32_t>(value));
    }
}

} // namespace

// Fills the draw tables and sets up the field object. 1 when done, 0 without memory.
QV_EXPORT(qv_init) int qv_init()
{
    if (engine.tables != nullptr) return 1;
    engine.tables = new (std::nothrow) DrawTables;
    // The field object holds its speed table (256 KiB): on the heap, never on the stack.
    engine.field = new (std::nothrow) ParticleField{};
    if (engine.tables == nullptr || engine.field == nullptr) {
        delete engine.tables;
        delete engine.field;
        engine.tables = nullptr;
        engine.field = nullptr;
        return 0;
    }
    FillDrawTables(*engine.tables);
    return 1;
}

// The 63-byte settings block the next frame uses; the page writes it whole.
QV_EXPORT(qv_settings) unsigned char* qv_settings() { return engine.block; }

QV_EXPORT(qv_max_pixels) double qv_max_pixels() { return static_cast<double>(kMaxPixels); }

QV_EXPORT(qv_max_side) int qv_max_side() { return kMaxSide; }

// Makes room for pictures of width × height: 1 when done, 0 for a size beyond the limits above
// or without memory (the previous pictures and field are released then). The field is built
// afresh for the new size at the next frame.
QV_EXPORT(qv_set_size) int qv_set_size(int width, int height)
{
    if (width == engine.width && height == engine.height && engine.image != nullptr) return 1;
    std::free(engine.image);
    std::free(engine.image_b);
    std::free(engine.output);
    engine.image = nullptr;
    engine.image_b = nullptr;
    engine.output = nullptr;
    engine.width = 0;
    engine.height = 0;
    if (engine.field != nullptr) FreeParticleField(*engine.field);
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        std::int64_t{width} * height > kMaxPixels)
        return 0;
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sizeof(Rgba8);
    engine.image = static_cast<Rgba8*>(std::malloc(bytes));
    engine.image_b = static_cast<Rgba8*>(std::malloc(bytes));
    engine.output = static_cast<Rgba8*>(std::malloc(bytes));
    if (engine.image == nullptr || engine.image_b == nullptr || engine.output == nullptr) {
        std::free(engine.image);
        std::free(engine.image_b);
        std::free(engine.output);
        engine.image = nullptr;
        engine.image_b = nullptr;
        engine.output = nullptr;
        return 0;
    }
    engine.width = width;
    engine.height = height;
    return 1;
}

// The input picture (RGBA, rows of width pixels), a transition's second picture and the composed
// frame.
QV_EXPORT(qv_image) Rgba8* qv_image() { return engine.image; }
QV_EXPORT(qv_image_b) Rgba8* qv_image_b() { return engine.image_b; }
QV_EXPORT(qv_output) Rgba8* qv_output() { return engine.output; }

// Builds the field if the settings or the size call for it: 1 built, 0 nothing to do, -1 no
// memory for it (no field then; the next call tries again).
QV_EXPORT(qv_build) int qv_build()
{
    if (engine.tables == nullptr || engine.image == nullptr) return -1;
    unsigned char block[kSettingsBlockSize];
    FrameBlock(block);
    if (CurrentParticleField(*engine.field) != nullptr && !FieldShapeDiffers(block, engine.built)) return 0;
    std::uint32_t state = kBuildSeed;
    BuildParticleField(*engine.field, *engine.tables, ReadFieldShape(block), state);
    std::memcpy(engine.built, block, kSettingsBlockSize);
    return CurrentParticleField(*engine.field) != nullptr ? 1 : -1;
}

namespace {

void CopyInputToOutput()
{
    const std::size_t pixels =
        static_cast<std::size_t>(engine.width) * static_cast<std::size_t>(engine.height);
    std::memcpy(engine.output, engine.image, pixels * sizeof(Rgba8));
}

// What every composition does first: the field built where needed, and the block of the current
// pictures in `block`. False when there is nothing to compose with (no pictures, or no memory for
// the field: the output is then the input).
bool ReadyToCompose(unsigned char (&block)[kSettingsBlockSize])
{
    if (engine.image == nullptr) return false;
    if (qv_build() < 0) {
        CopyInputToOutput();
        return false;
    }
    FrameBlock(block);
    return true;
}

} // namespace

// Composes frame `frame_offset` of the effect into the output, building the field first where
// needed. 1 when done, 0 without a field (no memory): the output is then the input.
QV_EXPORT(qv_compose) int qv_compose(int frame_offset)
{
    unsigned char block[kSettingsBlockSize];
    if (!ReadyToCompose(block)) return 0;
    const PixelMotion motion_settings = ReadPixelMotion(block);
    FrameBuffers<Rgba8> frame;
    frame.image = engine.image;
    frame.image_stride = engine.width;
    frame.scratch = engine.output;
    frame.scratch_stride = engine.width;
    frame.width = engine.width;
    frame.height = engine.height;
    const FrameMotion motion{frame_offset, motion_settings.accel_x, motion_settings.accel_y};
    const Colour8 colour = motion_settings.background;
    const Rgba8 background{colour.red, colour.green, colour.blue, 0xff};
    return ComposeFrame(*engine.field, frame, motion, background) ? 1 : 0;
}

// Composes frame `frame` (0 to frames − 1) of a transition of `frames` frames from the input
// picture onto the second one: the first frame is the input, the last the second picture, and
// between them the effect at the engine's transition time for the progress frame / (frames − 1).
// 1 when done, 0 without a field (no memory): the output is then the input.
QV_EXPORT(qv_compose_transition) int qv_compose_transition(int frame, int frames)
{
    unsigned char block[kSettingsBlockSize];
    if (!ReadyToCompose(block)) return 0;
    const FieldShape shape = ReadFieldShape(block);
    const PixelMotion motion = ReadPixelMotion(block);
    TransitionBuffers<Rgba8> buffers;
    buffers.from = engine.image;
    buffers.from_stride = engine.width;
    buffers.to = engine.image_b;
    buffers.to_stride = engine.width;
    buffers.out = engine.output;
    buffers.out_stride = engine.width;
    buffers.width = engine.width;
    buffers.height = engine.height;
    return ComposeTransition(*engine.field, buffers, motion, TransitionTimes(shape, motion),
                             TransitionProgress(frame, frames))
               ? 1
               : 0;
}

// The floor of a frame's cost, for the page's benchmark: the input copied to the output, the
// least a frame must move.
QV_EXPORT(qv_copy_frame) void qv_copy_frame()
{
    if (engine.image != nullptr) CopyInputToOutput();
}
