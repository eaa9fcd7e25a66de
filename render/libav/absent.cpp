// The library back end in builds without FFmpeg's libraries (Windows): every video is decoded
// and encoded by the ffmpeg program instead (tool/tool_input.h, tool/tool_outputs.h).
#include "render/libav/media.h"

#include "render/render_error.h"

namespace qvrender {

bool HaveMediaLibraries() { return false; }

std::unique_ptr<FrameSource> OpenMediaVideo(const DecodeRequest&)
{
    throw RenderError(kExitUsage, "this build decodes through the ffmpeg program only");
}

std::unique_ptr<FrameSource> OpenMediaPicture(const DecodeRequest&)
{
    throw RenderError(kExitUsage, "this build decodes through the ffmpeg program only");
}

std::unique_ptr<FrameSink> OpenMediaSink(const EncodeRequest&, const StreamFacts&, std::vector<std::string>*)
{
    throw RenderError(kExitUsage, "this build encodes through the ffmpeg program only");
}

} // namespace qvrender
