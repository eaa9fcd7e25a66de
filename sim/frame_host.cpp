/*
 * Runs one frame through the plug-in at a time. Process() puts the host's two buffers into a
 * ProcInfo, first filling scratch with the poison pixel if enabled, then calls the module. It
 * returns whichever buffer the plug-in left in info.image. The constructor sizes both buffers from
 * stride × height, counting negative values as zero, and makes scratch longer by the slack.
 */
#include "sim/frame_host.h"

#include <algorithm>

namespace qvsim {

FrameHost::FrameHost(PluginModule& module, int width, int height, int stride)
    : module_(module)
    , width_(width)
    , height_(height)
    , stride_(stride)
{
    // At least one pixel, so the buffers have addresses even for an empty frame.
    buffer_pixels_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::max(stride, 0)) *
                                                  static_cast<std::size_t>(std::max(height, 0)));
    buffers_[0].assign(buffer_pixels_, YcPixel{});
    buffers_[1].assign(buffer_pixels_ + kScratchSlackPixels, YcPixel{});
}

void FrameHost::set_scratch_poison(bool enabled, YcPixel pixel)
{
    poison_scratch_ = enabled;
    poison_ = pixel;
}

const YcPixel* FrameHost::Process(int frame_number)
{
    YcPixel* const image = buffers_[0].data();
    YcPixel* const scratch = buffers_[1].data();
    // The fill covers the slack after the frame too, so stray writes there also read back as
    // poison.
    if (poison_scratch_) std::fill(buffers_[1].begin(), buffers_[1].end(), poison_);

    ProcInfo info{};
    info.image = image;
    info.scratch = scratch;
    info.width = width_;
    info.height = height_;
    info.stride = stride_;
    info.frame_number = frame_number;
    info.edit_handle = module_.edit_handle();
    last_result_ = module_.Process(&info);

    // A pointer to neither buffer gives null rather than an address the caller would read.
    if (info.image != image && info.image != scratch) return nullptr;
    return info.image;
}

} // namespace qvsim
