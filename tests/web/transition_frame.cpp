// One frame of a transition from the native engine, for the page's test: the browser's
// WebAssembly build of the same engine must draw it pixel for pixel.
//
// transition_frame WIDTH HEIGHT A.rgba B.rgba SETTINGS.bin FRAME FRAMES OUT.rgba
// A and B are WIDTH × HEIGHT RGBA pixels without padding; SETTINGS.bin a 63-byte settings block
// (its geometry is replaced by the pictures'). The field is built from generator state 0, as
// the page builds it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "effect/particle_field.h"
#include "effect/settings_table.h"
#include "effect/transition.h"

namespace {

template <typename T>
bool ReadFile(const char* path, std::vector<T>& data)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    const std::size_t got = std::fread(data.data(), sizeof(T), data.size(), f);
    const bool more = std::fgetc(f) != EOF;
    std::fclose(f);
    return got == data.size() && !more;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: transition_frame W H A.rgba B.rgba SETTINGS.bin FRAME FRAMES OUT.rgba\n");
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<Rgba8> a(pixels), b(pixels), out(pixels);
    std::vector<unsigned char> block(kSettingsBlockSize);
    if (width <= 0 || height <= 0 || !ReadFile(argv[3], a) || !ReadFile(argv[4], b) ||
        !ReadFile(argv[5], block)) {
        std::fprintf(stderr, "transition_frame: cannot read the inputs\n");
        return 1;
    }
    FieldShape shape = ReadFieldShape(block.data());
    shape.width = width;
    shape.height = height;
    shape.stride = width;
    const PixelMotion motion = ReadPixelMotion(block.data());

    static DrawTables tables;
    FillDrawTables(tables);
    ParticleField field{};
    std::uint32_t state = 0;
    BuildParticleField(field, tables, shape, state);
    TransitionBuffers<Rgba8> buffers;
    buffers.from = a.data();
    buffers.from_stride = width;
    buffers.to = b.data();
    buffers.to_stride = width;
    buffers.out = out.data();
    buffers.out_stride = width;
    buffers.width = width;
    buffers.height = height;
    const bool done = ComposeTransition(field, buffers, motion, TransitionTimes(shape, motion),
                                        TransitionProgress(std::atoi(argv[6]), std::atoi(argv[7])));
    FreeParticleField(field);
    if (!done) {
        std::fprintf(stderr, "transition_frame: no field\n");
        return 1;
    }
    std::FILE* f = std::fopen(argv[8], "wb");
    if (f == nullptr || std::fwrite(out.data(), sizeof(Rgba8), pixels, f) != pixels || std::fclose(f) != 0) {
        std::fprintf(stderr, "transition_frame: cannot write %s\n", argv[8]);
        return 1;
    }
    return 0;
}
