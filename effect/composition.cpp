#include "effect/composition.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "effect/particle_field.h"
#include "host/settings.h"

void FillBackground(YcPixel* buffer, int width, int height, int stride, YcPixel pixel)
{
    for (int y = 0; y < height; ++y) {
        YcPixel* row = buffer + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) row[x] = pixel;
    }
}

void ComposeFrame(FilterDescriptor* filter, ProcInfo* info, int frame_offset)
{
    const SettingsRecord& s = live_settings;
    YcPixel background{};
    std::uint8_t colour[3] = {s.background[0], s.background[1], s.background[2]};
    filter->services->colour_to_yc(&background, colour, 1);

    const int width = info->width;
    const int height = info->height;
    const int stride = info->stride;
    const YcPixel* image = info->image;
    YcPixel* scratch = info->scratch;
    FillBackground(scratch, width, height, stride, background);

    const ParticleCell* field = CurrentParticleField();
    const double t0 = static_cast<double>(frame_offset);
    const double accel_x = s.accel_x;
    const double accel_y = s.accel_y;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(y) * stride + x;
            const ParticleCell& cell = field[index];
            const double t = t0 - cell.release_time;
            if (!(t > 0.0)) {
                scratch[index] = image[index];
                continue;
            }
            const double px = (((accel_x * t) * t + t * cell.vel_x) + x) + 0.5;
            const double py = (((accel_y * t) * t + t * cell.vel_y) + y) + 0.5;
            const double fx = std::floor(px);
            const double fy = std::floor(py);
            // Decided in double, so a NaN or out-of-range position is never converted.
            if (!(fx >= 0.0 && fx < width && fy >= 0.0 && fy < height)) continue;
            const int target_x = static_cast<int>(fx);
            const int target_y = static_cast<int>(fy);
            scratch[static_cast<std::ptrdiff_t>(target_y) * stride + target_x] = image[index];
        }
    }
}

extern "C" int QV_CDECL ProcessFrame(FilterDescriptor* filter, ProcInfo* info)
{
    // The host always writes the first frame; should it not, time counts from frame 0.
    int first = 0;
    int last = 0;
    filter->services->query_selection(info->edit_handle, &first, &last);
    // 32-bit wrap-around subtraction, without signed overflow.
    const int frame_offset = static_cast<int>(static_cast<std::uint32_t>(info->frame_number) -
                                              static_cast<std::uint32_t>(first));

    live_settings.frame_width = info->width;
    live_settings.frame_height = info->height;
    live_settings.frame_stride = info->stride;
    if (SettingsChanged(&live_settings) != 0 || CurrentParticleField() == nullptr) {
        BuildParticleField(&live_settings);
    }
    // Without a field (allocation failed, or geometry no buffer can have) the frame passes
    // through unchanged; the next frame tries again.
    if (CurrentParticleField() == nullptr) return 1;

    ComposeFrame(filter, info, frame_offset);
    YcPixel* const composed = info->scratch;
    info->scratch = info->image;
    info->image = composed;
    return 1;
}
