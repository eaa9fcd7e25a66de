// The engine in-process: the steps of the plug-in's processing callback (host/plugin.cpp) on a
// pool of threads (effect/parallel.h), which gives the single-threaded pixels.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "effect/composition.h"
#include "effect/parallel.h"
#include "effect/particle_field.h"
#include "effect/settings_table.h"
#include "host/engine_settings.h"
#include "render/frame_step.h"
#include "sim/yc_colour.h"

namespace qvrender {

namespace {

class EngineFrames final : public FrameStep {
public:
    EngineFrames(const qvsim::SettingsBlock& block, int selection_first, std::uint32_t start_state, int width,
                 int height, int stride, int threads)
        : engine_(threads)
        , field_(std::make_unique<ParticleField>())
        , state_(start_state)
        , selection_first_(selection_first)
        , width_(width)
        , height_(height)
        , stride_(stride)
    {
        std::memcpy(&live_, block.data(), sizeof live_);
        // The snapshot the plug-in starts with: the defaults; the first frame builds anyway,
        // having no field.
        unsigned char defaults[sizeof(SettingsRecord)] = {};
        WriteDefaultSettings(defaults);
        std::memcpy(&snapshot_, defaults, sizeof snapshot_);
        const std::size_t pixels = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::max(stride, 0)) * static_cast<std::size_t>(std::max(height, 0)));
        buffers_[0].assign(pixels, YcPixel{});
        buffers_[1].assign(pixels + kSparePixels, YcPixel{});
    }

    ~EngineFrames() override { FreeParticleField(*field_); }

    YcPixel* input() override { return buffers_[0].data(); }
    YcPixel* spare() override { return buffers_[1].data(); } // the scratch: written by Process() only

    const YcPixel* Process(int frame_number) override
    {
        const int frame_offset = static_cast<int>(static_cast<std::uint32_t>(frame_number) -
                                                  static_cast<std::uint32_t>(selection_first_));
        live_.frame_width = width_;
        live_.frame_height = height_;
        live_.frame_stride = stride_;
        if (FieldShapeDiffers(reinterpret_cast<const unsigned char*>(&live_),
                              reinterpret_cast<const unsigned char*>(&snapshot_)) ||
            field_->cells == nullptr) {
            // The draw tables serve the build alone (768 KiB): held for it, not for the render.
            const auto tables = std::make_unique<DrawTables>();
            FillDrawTables(*tables);
            engine_.Build(*field_, *tables, ShapeOf(live_), state_);
            if (field_->cells != nullptr) snapshot_ = live_;
        }
        YcPixel* const image = buffers_[0].data();
        YcPixel* const scratch = buffers_[1].data();
        // Without a field the plug-in leaves the frame as it came, in the input buffer.
        if (field_->cells == nullptr) return width_ <= 0 || height_ <= 0 ? scratch : image;

        const SettingsRecord& s = live_;
        const YcPixel background = qvsim::RgbToYc(s.background[2], s.background[1], s.background[0]);
        FrameBuffers<YcPixel> frame;
        frame.image = image;
        frame.image_stride = stride_;
        frame.scratch = scratch;
        frame.scratch_stride = stride_;
        frame.width = width_;
        frame.height = height_;
        engine_.Compose(*field_, frame, FrameMotion{frame_offset, s.accel_x, s.accel_y}, background);
        return scratch;
    }

private:
    ParallelEngine engine_;
    std::unique_ptr<ParticleField> field_;
    SettingsRecord live_{};
    SettingsRecord snapshot_{};
    std::uint32_t state_;
    int selection_first_;
    int width_;
    int height_;
    int stride_;
    std::vector<YcPixel> buffers_[2];
};

} // namespace

std::unique_ptr<FrameStep> MakeEngineFrames(const qvsim::SettingsBlock& block, int selection_first,
                                            std::uint32_t start_state, int width, int height, int stride,
                                            int threads)
{
    return std::make_unique<EngineFrames>(block, selection_first, start_state, width, height, stride,
                                          threads);
}

} // namespace qvrender
