// The renderer's frame step: one frame of host pixels in, the effect's frame out, either from
// the plug-in module driven as the editor drives it (ModuleFrames), or from the engine run in
// this process on every core (EngineFrames, natively), which gives the very same frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "sim/frame_host.h"
#include "sim/plugin_module.h"

namespace qvrender {

class FrameStep {
public:
    virtual ~FrameStep() = default;
    // The buffer the next frame's pixels go into: height lines of stride pixels.
    virtual YcPixel* input() = 0;
    // Processes input() as frame `frame_number`; the result stays valid until the next call.
    // Where the result is not input() itself, input() may be written meanwhile (the pipeline
    // uses it as room for the frame's RGB). Null when the plug-in left its frame pointing at
    // no buffer of the host's.
    virtual const YcPixel* Process(int frame_number) = 0;
    // The host's other buffer, the one that is not input(): height lines of stride pixels and
    // kSparePixels more, free to the caller from the moment the last Process()'s result has
    // been read (or from the start) until the next Process(), which may write all of it. The
    // pipeline lends it to the decoder's conversion and to the encoder's frame.
    virtual YcPixel* spare() = 0;
    static constexpr std::size_t kSparePixels = qvsim::FrameHost::kScratchSlackPixels;
};

// The plug-in module through the host simulator.
class ModuleFrames final : public FrameStep {
public:
    ModuleFrames(qvsim::PluginModule& module, int width, int height, int stride)
        : host_(module, width, height, stride)
    {}
    YcPixel* input() override { return host_.input(); }
    const YcPixel* Process(int frame_number) override { return host_.Process(frame_number); }
    YcPixel* spare() override { return host_.scratch(); }

private:
    qvsim::FrameHost host_;
};

// --to CLIP: what the transition spans.
struct TransitionPlan {
    std::string to; // the clip's name, for messages
    int width = 0;
    int height = 0;
    int stride = 0;
    long long first = 0;  // the frame number of the transition's first frame
    long long frames = 1; // its length: the first frame is the input, the last the clip
};

// A transition step: also reads the clip's frames, one for each frame processed.
class TransitionStep : public FrameStep {
public:
    // Whether the clip ended before the transition did (its last frame was held), and how many
    // of its frames were read.
    virtual bool HeldLastFrame() const = 0;
    virtual long long ClipFramesRead() const = 0;
    // Stops the clip's decoder.
    virtual void Finish() = 0;
};

#if defined(QV_RENDER_ENGINE)
// The engine in this process on `threads` threads (0: one per processor), doing for each frame
// what the plug-in's processing callback does, with the settings block `block`, the selection's
// first frame `selection_first` and the generator starting from `start_state` (0 after the
// window's initialisation on the processing thread, 1 on a thread never seeded).
std::unique_ptr<FrameStep> MakeEngineFrames(const qvsim::SettingsBlock& block, int selection_first,
                                            std::uint32_t start_state, int width, int height, int stride,
                                            int threads);

class FrameSource;

// The input breaks apart onto `to`'s frames (host pixels of width x height) with the settings
// `block`, from one field built from `start_state`, on `threads` threads.
std::unique_ptr<TransitionStep> MakeTransitionFrames(const qvsim::SettingsBlock& block,
                                                     std::uint32_t start_state, const TransitionPlan& plan,
                                                     std::unique_ptr<FrameSource> to, int threads);
#endif

} // namespace qvrender
