// What the library back end's stages share: FFmpeg's log kept off the terminal, error texts
// and the one place where an output's library failure becomes one of the output errors, owners
// of the libraries' objects, opening an input, the colour conversions of more than 8 bits, the
// scaler, and taking an encoder's packets. The output file itself is output_file.h's. Used by the input (input.cpp), the audio
// (audio.h), the video output (video_output.cpp) and the GIF output (gif_output.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render/output_errors.h"
#include "render/render_error.h"
#include "render/row_slices.h"
#include "render/sinks.h"
#include "render/sources.h"
#include "render/timing.h"
#include "sim/yc_colour.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace qvrender::libav {

// ---------------------------------------------------------------------------------------------
// The libraries' log: kept off the terminal, its last error remembered for our messages.

inline std::mutex log_mutex;
inline std::string last_log_line;

inline void KeepLastError(void* context, int level, const char* format, va_list args)
{
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int print_prefix = 0; // no "[decoder @ 0x...]": the line is for the user
    av_log_format_line2(context, level, format, args, line, sizeof(line), &print_prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) return;
    const std::lock_guard<std::mutex> lock(log_mutex);
    last_log_line = text;
}

// The libraries' last error message.
inline std::string LastMediaLogLine()
{
    const std::lock_guard<std::mutex> lock(log_mutex);
    return last_log_line;
}

inline void InitLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(KeepLastError);
        avdevice_register_all();
    });
}

inline std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Whether a library's failure was for want of memory. libx264 reports a failed allocation (or
// thread) only as an external library's error, its own line going straight to standard error;
// with the renderer's fixed, valid settings nothing else makes it fail.
inline bool IsMemoryFailure(int code, bool x264)
{
    return code == AVERROR(ENOMEM) || (x264 && code == AVERROR_EXTERNAL);
}

// Every failure of an output in the libraries ends here, as one of the output errors
// (output_errors.h): "cannot <doing> '<path>': <why>" (exit 4), or for want of memory
// "out of memory: ..." (exit 10). `x264`: the failure is libx264's.
[[noreturn]] inline void OutputFailed(const std::string& doing, const std::string& path, int code,
                                      bool x264 = false)
{
    if (IsMemoryFailure(code, x264))
        ThrowOutOfMemory(doing, path,
                         x264 ? "libx264 could not allocate its frames or threads" : AvError(code));
    // libx264 says why only in its log; the code is a generic one.
    const std::string logged = LastMediaLogLine();
    const std::string why =
        (code == AVERROR_EXTERNAL || code == AVERROR(EINVAL)) && !logged.empty() ? logged : AvError(code);
    ThrowCannotMake(doing, path, why);
}

struct FormatInputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
struct FilterGraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;

inline FramePtr NewFrame()
{
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}
inline PacketPtr NewPacket()
{
    PacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

// Opens a file (or, with a format, whatever that format reads; "-": standard input; an image
// sequence: its pictures at `sequence_rate`) and reads its stream facts.
inline InputPtr OpenInput(const std::string& input, std::string format, bool sequence = false,
                          const std::string& sequence_rate = "")
{
    InitLibraries();
    const AVInputFormat* input_format = nullptr;
    AVDictionary* options = nullptr;
    if (format.empty() && sequence) {
        format = "image2";
        if (!sequence_rate.empty()) av_dict_set(&options, "framerate", sequence_rate.c_str(), 0);
    }
    if (!format.empty()) {
        input_format = av_find_input_format(format.c_str());
        if (input_format == nullptr)
            throw RenderError(kExitUsage, "--input-format: FFmpeg has no input format '" + format + "'");
    }
    // A file is named with "file:", so a name that looks like a protocol ("pipe:1", "a:b") is
    // still read as the file it is; with an input format the name is that format's to read.
    const std::string url = input == "-" && format.empty() ? "pipe:0"
                            : format.empty()               ? "file:" + input
                                                           : input;
    AVFormatContext* raw = nullptr;
    int e = avformat_open_input(&raw, url.c_str(), input_format, &options);
    av_dict_free(&options);
    if (e == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (e < 0) throw RenderError(kExitInput, "ffmpeg cannot decode input '" + input + "': " + AvError(e));
    InputPtr context(raw);
    e = avformat_find_stream_info(context.get(), nullptr);
    if (e == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (e < 0) throw RenderError(kExitInput, "ffmpeg cannot decode input '" + input + "': " + AvError(e));
    return context;
}

// ---------------------------------------------------------------------------------------------
// Host pixels and RGB of more than 8 bits. The 8-bit conversions are the simulator's own
// (sim/yc_colour.h), exact for every 8-bit colour; these are the same formulas on 16-bit
// components (65535 = 255 * 257), so a 10-bit colour survives the round trip exactly too.

inline std::int64_t FloorDiv(std::int64_t n, std::int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

inline YcPixel Rgb16ToYc(std::int64_t r, std::int64_t g, std::int64_t b)
{
    constexpr std::int64_t kDen = 1020 * 257;
    YcPixel out{};
    out.y = static_cast<std::int16_t>(FloorDiv(2 * (4899 * r + 9617 * g + 1868 * b) + kDen, 2 * kDen));
    out.cb = static_cast<std::int16_t>(FloorDiv(2 * (-2765 * r - 5427 * g + 8192 * b) + kDen, 2 * kDen));
    out.cr = static_cast<std::int16_t>(FloorDiv(2 * (8192 * r - 6860 * g - 1332 * b) + kDen, 2 * kDen));
    return out;
}

inline std::uint16_t Clamp16(std::int64_t v)
{
    return static_cast<std::uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

inline void YcToRgb16(YcPixel p, std::uint16_t* rgb)
{
    const std::int64_t y = p.y * std::int64_t{16384};
    const auto round26 = [](std::int64_t n) { return (n + (std::int64_t{1} << 25)) >> 26; };
    rgb[0] = Clamp16(round26((y + 22970 * std::int64_t{p.cr}) * 65535));
    rgb[1] = Clamp16(round26((y - 5638 * std::int64_t{p.cb} - 11700 * std::int64_t{p.cr}) * 65535));
    rgb[2] = Clamp16(round26((y + 29032 * std::int64_t{p.cb}) * 65535));
}

// One line of packed RGB (3 or 4 components of 8 or 16 bits, native byte order) to host
// pixels; an alpha component is composited over black. Returns whether a pixel was not opaque.
inline bool RgbLineToYc(const std::uint8_t* line, int components, bool wide, YcPixel* out, int width)
{
    bool transparent = false;
    if (!wide && components == 3) {
        qvsim::RgbRowToYc(line, out, static_cast<std::size_t>(width));
        return false;
    }
    if (!wide) {
        for (int x = 0; x < width; ++x, line += 4) {
            const unsigned a = line[3];
            if (a == 255) {
                out[x] = qvsim::RgbToYc(line[0], line[1], line[2]);
                continue;
            }
            transparent = true;
            const auto over_black = [a](unsigned v) {
                return static_cast<std::uint8_t>((v * a + 127) / 255);
            };
            out[x] = qvsim::RgbToYc(over_black(line[0]), over_black(line[1]), over_black(line[2]));
        }
        return transparent;
    }
    const auto* p = reinterpret_cast<const std::uint16_t*>(line);
    for (int x = 0; x < width; ++x, p += components) {
        std::int64_t r = p[0];
        std::int64_t g = p[1];
        std::int64_t b = p[2];
        if (components == 4 && p[3] != 65535) {
            transparent = true;
            const std::int64_t a = p[3];
            r = (r * a + 32767) / 65535;
            g = (g * a + 32767) / 65535;
            b = (b * a + 32767) / 65535;
        }
        out[x] = Rgb16ToYc(r, g, b);
    }
    return transparent;
}

inline bool IsFullRange(const AVFrame* f)
{
    if (f->color_range == AVCOL_RANGE_JPEG) return true;
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return false;
    }
}

// The slice threads of a scaler: one per processor, at most 8. Their output equals one thread's
// byte for byte (tests/render/libav_test.cpp).
inline int ScalerThreads()
{
    return std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

// A scaler and colour converter that works on slices of the picture on `threads` threads.
inline SwsPtr MakeScaler(int src_width, int src_height, int src_format, int dst_width, int dst_height,
                         int dst_format, int src_matrix, bool src_full, int dst_matrix, bool dst_full,
                         int threads = ScalerThreads())
{
    SwsPtr sws(sws_alloc_context());
    if (!sws) throw std::bad_alloc();
    av_opt_set_int(sws.get(), "srcw", src_width, 0);
    av_opt_set_int(sws.get(), "srch", src_height, 0);
    av_opt_set_int(sws.get(), "src_format", src_format, 0);
    av_opt_set_int(sws.get(), "dstw", dst_width, 0);
    av_opt_set_int(sws.get(), "dsth", dst_height, 0);
    av_opt_set_int(sws.get(), "dst_format", dst_format, 0);
    av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(sws.get(), "threads", threads, 0);
    if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return nullptr;
    sws_setColorspaceDetails(sws.get(), sws_getCoefficients(src_matrix), src_full ? 1 : 0,
                             sws_getCoefficients(dst_matrix), dst_full ? 1 : 0, 0, 1 << 16, 1 << 16);
    return sws;
}

// Converts `src` into `dst`, whose width, height and format are set and whose buffer exists.
inline void Scale(SwsContext* sws, const AVFrame* src, AVFrame* dst)
{
    const int e = sws_scale_frame(sws, dst, src);
    if (e == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (e < 0) throw RenderError(kExitInput, "cannot convert a frame's pixels: " + AvError(e));
}

// ---------------------------------------------------------------------------------------------
// Frames in memory of ours.

// Where the planes of a frame lie in memory of ours: the line sizes that av_frame_get_buffer()
// gives (so the libraries see the very layout of a frame of their own), the planes one after
// the other, each 64-byte aligned from a 64-byte aligned start, and the bytes they take with a
// margin after the last line for the libraries' wide writes.
struct PlaneLayout {
    int linesize[4] = {};
    std::size_t offset[4] = {};
    std::size_t bytes = 0; // 0: no such layout
};

inline PlaneLayout LayOutPlanes(AVPixelFormat format, int width, int height)
{
    constexpr int kAlign = 32; // av_frame_get_buffer()'s alignment of lines, with `align` 0
    constexpr std::size_t kPlaneAlign = 64;
    constexpr std::size_t kMargin = 256;
    PlaneLayout layout;
    if (width <= 0 || height <= 0) return layout;
    int linesize[4] = {};
    for (int i = 1; i <= kAlign; i += i) {
        if (av_image_fill_linesizes(linesize, format, FFALIGN(width, i)) < 0) return layout;
        if ((linesize[0] & (kAlign - 1)) == 0) break;
    }
    ptrdiff_t lines[4] = {};
    for (int i = 0; i < 4 && linesize[i] != 0; ++i) {
        linesize[i] = FFALIGN(linesize[i], kAlign);
        lines[i] = linesize[i];
    }
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0) return PlaneLayout{};
    std::size_t at = 0;
    for (int i = 0; i < 4 && sizes[i] != 0; ++i) {
        layout.linesize[i] = linesize[i];
        layout.offset[i] = at;
        at = (at + sizes[i] + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign;
    }
    layout.bytes = at + kMargin;
    return layout;
}

// A frame of `format` whose planes lie in `memory` as `layout` says, lent to the libraries as a
// buffer that frees nothing: swscale and libavcodec take a reference to a frame, and copy one
// that owns no buffer into a new one (a frame's worth of memory, allocated for each frame).
// `memory` outlives every reference to the buffer; av_buffer_get_ref_count() tells whether the
// libraries still hold one.
inline FramePtr LendFrame(AVPixelFormat format, int width, int height, const PlaneLayout& layout,
                          std::uint8_t* memory)
{
    FramePtr frame = NewFrame();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->buf[0] = av_buffer_create(
        memory, layout.bytes, [](void*, std::uint8_t*) {}, nullptr, 0);
    if (frame->buf[0] == nullptr) throw std::bad_alloc();
    for (int i = 0; i < 4 && layout.linesize[i] != 0; ++i) {
        frame->data[i] = memory + layout.offset[i];
        frame->linesize[i] = layout.linesize[i];
    }
    return frame;
}

// ---------------------------------------------------------------------------------------------
// Encoding.

inline std::string Extension(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

inline bool IsX264(const AVCodecContext* encoder)
{
    return encoder->codec != nullptr && std::strcmp(encoder->codec->name, "libx264") == 0;
}

// Takes the encoder's next packet into `packet`, giving it the duration its frame had where the
// encoder does not say (`durations` maps a frame's pts to its duration). False when the encoder
// has nothing more for now, or nothing more at all; an encoding error fails the output.
inline bool ReceivePacket(AVCodecContext* encoder, AVPacket* packet,
                          const std::map<long long, long long>& durations, const std::string& path)
{
    const int e = avcodec_receive_packet(encoder, packet);
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return false;
    if (e < 0) OutputFailed("encode", path, e, IsX264(encoder));
    if (packet->duration == 0) {
        const auto it = durations.find(packet->pts);
        if (it != durations.end()) packet->duration = it->second;
    }
    return true;
}

// The GIF output (gif_output.cpp).
std::unique_ptr<FrameSink> OpenGifOutput(const EncodeRequest& request, const StreamFacts& facts);

} // namespace qvrender::libav
