// The host's frame step: owns the two frame buffers and hands one frame at a time to the
// plug-in's process_callback, as the host editor does.
//
// Both buffers hold `height` lines of `stride` pixels. The frame to process is written into
// input(); Process() puts it into ProcInfo::image, the other buffer into ProcInfo::scratch,
// calls the plug-in, and returns the buffer that ProcInfo::image points at afterwards: the
// result, whichever of the two buffers that is. It stays valid until input() is written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/boundary.h"
#include "sim/plugin_module.h"

namespace qvsim {

class FrameHost {
public:
    // Requires 0 <= width <= stride and height >= 0.
    FrameHost(PluginModule& module, int width, int height, int stride);

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return stride_; }
    std::size_t buffer_pixels() const { return buffer_pixels_; }

    YcPixel* input() { return buffers_[0].data(); }
    // The buffer handed to the plug-in as ProcInfo::scratch, with kScratchSlackPixels more
    // after the frame's pixels. The plug-in may write it only during Process(); between calls
    // it is the caller's, once the caller has read a result that lies in it.
    YcPixel* scratch() { return buffers_[1].data(); }
    // Room after the scratch frame for a frame of 6 bytes a pixel laid out as FFmpeg lays one
    // (a 64-byte aligned start and a margin after the last line).
    static constexpr std::size_t kScratchSlackPixels = 96;

    // When set, the scratch buffer is filled with this pixel before every call, so a result
    // that relies on what scratch held before shows.
    void set_scratch_poison(bool enabled, YcPixel pixel = YcPixel{0x5a5a, -0x5a5b, 0x2a2a});

    // Processes input() as frame `frame_number`. Returns null if the plug-in left `image`
    // pointing at neither of the host's buffers (a broken plug-in; nothing is read from it).
    const YcPixel* Process(int frame_number);

    // The result of the last call of the plug-in (1 for every frame from a sound one).
    int last_result() const { return last_result_; }

private:
    PluginModule& module_;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
    std::size_t buffer_pixels_ = 0;
    std::vector<YcPixel> buffers_[2];
    bool poison_scratch_ = false;
    YcPixel poison_{};
    int last_result_ = 0;
};

} // namespace qvsim
