// --to CLIP: a transition in this process. The input (picture A) breaks apart onto the clip's
// frames (picture B) over the frames rendered, through the engine's transition (effect/
// transition.h): the first frame is A exactly, the last B exactly.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/parallel.h"
#include "effect/particle_field.h"
#include "effect/transition.h"
#include "host/engine_settings.h"
#include "render/frame_step.h"
#include "render/render_error.h"
#include "render/sources.h"

namespace qvrender {

namespace {

class TransitionFrames final : public TransitionStep {
public:
    TransitionFrames(const qvsim::SettingsBlock& block, std::uint32_t start_state, const TransitionPlan& plan,
                     std::unique_ptr<FrameSource> to, int threads)
        : engine_(threads)
        , field_(std::make_unique<ParticleField>())
        , to_(std::move(to))
        , plan_(plan)
    {
        SettingsRecord s{};
        std::memcpy(&s, block.data(), sizeof s);
        s.frame_width = plan.width;
        s.frame_height = plan.height;
        s.frame_stride = plan.stride;
        motion_ = MotionOf(s);
        const FieldShape shape = ShapeOf(s);
        span_ = TransitionTimes(shape, motion_);
        // One field for the whole transition, built as the effect builds its first one; the
        // draw tables (768 KiB) serve that build alone.
        std::uint32_t state = start_state;
        {
            const auto tables = std::make_unique<DrawTables>();
            FillDrawTables(*tables);
            engine_.Build(*field_, *tables, shape, state);
        }
        const std::size_t pixels = std::max<std::size_t>(
            1, static_cast<std::size_t>(plan.stride) * static_cast<std::size_t>(std::max(plan.height, 0)));
        a_.assign(pixels, YcPixel{});
        b_.assign(pixels, YcPixel{});
        out_.assign(pixels + kSparePixels, YcPixel{});
    }

    ~TransitionFrames() override { FreeParticleField(*field_); }

    YcPixel* input() override { return a_.data(); }
    // The result's buffer: written by Process() only (the clip's frame, b_, may be held).
    YcPixel* spare() override { return out_.data(); }

    const YcPixel* Process(int frame_number) override
    {
        // Frame i of the clip goes with frame i of the transition; a shorter clip holds its last.
        if (!held_) {
            if (to_->Read(b_.data(), plan_.stride))
                ++read_;
            else if (read_ == 0)
                throw RenderError(kExitInput, "--to: clip '" + plan_.to + "' has no frames");
            else
                held_ = true;
        }
        const long long i = static_cast<long long>(frame_number) - plan_.first;
        const double progress = TransitionProgress(i, plan_.frames);
        TransitionBuffers<YcPixel> buffers;
        buffers.from = a_.data();
        buffers.from_stride = plan_.stride;
        buffers.to = b_.data();
        buffers.to_stride = plan_.stride;
        buffers.out = out_.data();
        buffers.out_stride = plan_.stride;
        buffers.width = plan_.width;
        buffers.height = plan_.height;
        if (!engine_.ComposeTransition(*field_, buffers, motion_, span_, progress))
            throw RenderError(kExitNoMemory, "no particle field for frames of " +
                                                 std::to_string(plan_.width) + "x" +
                                                 std::to_string(plan_.height) + " (out of memory)");
        return out_.data();
    }

    bool HeldLastFrame() const override { return held_; }
    long long ClipFramesRead() const override { return read_; }
    void Finish() override { to_->Finish(false); }

private:
    ParallelEngine engine_;
    std::unique_ptr<ParticleField> field_;
    std::unique_ptr<FrameSource> to_;
    TransitionPlan plan_;
    PixelMotion motion_;
    TransitionSpan span_;
    std::vector<YcPixel> a_;
    std::vector<YcPixel> b_;
    std::vector<YcPixel> out_;
    long long read_ = 0;
    bool held_ = false;
};

} // namespace

std::unique_ptr<TransitionStep> MakeTransitionFrames(const qvsim::SettingsBlock& block,
                                                     std::uint32_t start_state, const TransitionPlan& plan,
                                                     std::unique_ptr<FrameSource> to, int threads)
{
    return std::make_unique<TransitionFrames>(block, start_state, plan, std::move(to), threads);
}

} // namespace qvrender
