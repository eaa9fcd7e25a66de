/*
 * Connects the renderer to FFmpeg's libraries for reading and writing media. MediaSource decodes a
 * video, or one picture, into rows of host YcPixel values, either at the input's own timestamps or
 * resampled to a constant --fps. It also fills StreamFacts: rates, time base, colour tags, pixel
 * shape, HDR and rotation side data, metadata, and where the audio can be read again. MediaSink
 * takes those facts and the rendered frames and encodes them with libx264 into mp4, mov or
 * Matroska, or writes a PNG sequence; an AudioTrack, driven from the sink's packet loop, copies or
 * re-encodes the input's audio alongside. GifSink sends RGB frames through a palettegen/paletteuse
 * filter graph into a looping GIF. Both sinks write to OutputTarget's temporary path and commit it
 * only at the end of Finish, and library errors while setting up, encoding or writing are turned
 * into RenderErrors by OutputFailed.
 */
#include "render/media.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "render/output_target.h"
#include "render/render_error.h"
#include "render/row_slices.h"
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
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace qvrender {
namespace {

// ---------------------------------------------------------------------------------------------
// The libraries' log: kept off the terminal, its last error remembered for our messages.

std::mutex log_mutex;
// Written by the log callback, which the libraries may call from their worker threads, so every
// access holds log_mutex. A line stays until a later error replaces it; nothing here clears it.
std::string last_log_line;

// Installed as the libraries' log callback in place of the default one, so nothing the libraries
// log reaches the terminal. Each message at error level or worse is formatted without its context
// prefix, stripped of trailing line breaks and spaces, and stored as the last error line.
void KeepLastError(void* context, int level, const char* format, va_list args)
{
    // FFmpeg's log levels grow with verbosity, so any level above AV_LOG_ERROR (warnings, info,
    // debug) is ignored and keeps an earlier error line.
    if (level > AV_LOG_ERROR) return;
    // A message longer than the buffer is cut to fit by av_log_format_line2.
    char line[1024];
    int print_prefix = 0; // no "[decoder @ 0x...]": the line is for the user
    av_log_format_line2(context, level, format, args, line, sizeof(line), &print_prefix);
    std::string text = line;
    // Messages end in a newline; stripping it and trailing spaces lets the text sit inside this
    // program's own messages, as in "cannot encode 'x.mp4': <line>".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // A message that was only whitespace leaves the previous error line in place instead of
    // blanking it.
    if (text.empty()) return;
    const std::lock_guard<std::mutex> lock(log_mutex);
    last_log_line = text;
}

// The libraries' last error message.
std::string LastMediaLogLine()
{
    // Returns a copy taken under the lock, so the caller's string cannot change under it; empty
    // until the first error is logged.
    const std::lock_guard<std::mutex> lock(log_mutex);
    return last_log_line;
}

void InitLibraries()
{
    // call_once makes concurrent first openers install the callback and register devices exactly
    // once.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(KeepLastError);
        // Registering devices makes capture formats findable by name through av_find_input_format,
        // for --input-format.
        avdevice_register_all();
    });
}

std::string AvError(int code)
{
    // Zero-filled so the buffer still holds a valid, empty string if av_strerror cannot describe
    // the code.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Whether a library's failure was for want of memory. libx264 reports a failed allocation (or
// thread) only as an external library's error, its own line going straight to standard error;
// with the renderer's fixed, valid settings nothing else makes it fail.
bool IsMemoryFailure(int code, bool x264)
{
    // For example AVERROR(ENOMEM) is a memory failure from any library, while AVERROR_EXTERNAL
    // counts as one only when `x264` is set; from another encoder it is an ordinary output error.
    return code == AVERROR(ENOMEM) || (x264 && code == AVERROR_EXTERNAL);
}

// Every failure of an output in the libraries ends here: "cannot <doing> '<path>': <why>"
// (exit 4), or for want of memory "out of memory: ..." (exit 10). `x264`: the failure is
// libx264's.
[[noreturn]] void OutputFailed(const std::string& doing, const std::string& path, int code, bool x264 = false)
{
    // Memory failures end with kExitNoMemory; for libx264 the generic code says nothing useful, so
    // a fixed explanation replaces av_strerror's text.
    if (IsMemoryFailure(code, x264))
        throw RenderError(kExitNoMemory,
                          "out of memory: cannot " + doing + " '" + path + "' (" +
                              (x264 ? "libx264 could not allocate its frames or threads" : AvError(code)) +
                              ")");
    // libx264 says why only in its log; the code is a generic one.
    const std::string logged = LastMediaLogLine();
    // Generic codes (external, invalid argument) take the library's logged line when there is one,
    // which names the actual cause; any other code, or no logged line, uses av_strerror's text.
    const std::string why =
        (code == AVERROR_EXTERNAL || code == AVERROR(EINVAL)) && !logged.empty() ? logged : AvError(code);
    throw RenderError(kExitOutput, "cannot " + doing + " '" + path + "': " + why);
}

// Each deleter receives the pointer by value and passes its address to the library's free
// function, which also nulls that copy; unique_ptr calls them only for non-null pointers.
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

FramePtr NewFrame()
{
    // A failed allocation becomes std::bad_alloc, so it is reported like any other C++ allocation
    // failure.
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}
PacketPtr NewPacket()
{
    // Same as NewFrame: null from the library becomes std::bad_alloc.
    PacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

// Opens a file (or, with a format, whatever that format reads; "-": standard input; an image
// sequence: its pictures at `sequence_rate`) and reads its stream facts.
InputPtr OpenInput(const std::string& input, std::string format, bool sequence = false,
                   const std::string& sequence_rate = "")
{
    // The log callback must be in place before the first library call, so its errors are captured
    // for the messages below.
    InitLibraries();
    const AVInputFormat* input_format = nullptr;
    AVDictionary* options = nullptr;
    // An image sequence with no explicit format is read by the image2 demuxer; the sequence rate
    // is handed over only in this case, so with an explicit --input-format it is not passed.
    if (format.empty() && sequence) {
        format = "image2";
        if (!sequence_rate.empty()) av_dict_set(&options, "framerate", sequence_rate.c_str(), 0);
    }
    if (!format.empty()) {
        // An unknown format name is a usage error, not an input error, since the file was never
        // touched.
        input_format = av_find_input_format(format.c_str());
        if (input_format == nullptr)
            throw RenderError(kExitUsage, "--input-format: FFmpeg has no input format '" + format + "'");
    }
    // A file is named with "file:", so a name that looks like a protocol ("pipe:1", "a:b") is
    // still read as the file it is; with an input format the name is that format's to read.
    const std::string url = input == "-" && format.empty() ? "pipe:0"
                            : format.empty()               ? "file:" + input
                                                           : input;
    // With no format, 'clip.mp4' opens as 'file:clip.mp4' and '-' as 'pipe:0'; with a format, the
    // name is passed unchanged (so '-' too goes to that format as it is).
    AVFormatContext* raw = nullptr;
    // On failure avformat_open_input frees what it allocated and leaves `raw` null, which is why
    // the context is wrapped only after success.
    int e = avformat_open_input(&raw, url.c_str(), input_format, &options);
    // Options the demuxer did not consume are left in the dictionary and dropped here without
    // notice.
    av_dict_free(&options);
    // Only ENOMEM is treated as memory exhaustion; any other negative code, including a missing
    // file, exits as an unreadable input with av_strerror's text.
    if (e == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (e < 0) throw RenderError(kExitInput, "ffmpeg cannot decode input '" + input + "': " + AvError(e));
    InputPtr context(raw);
    // Reads ahead far enough to fill each stream's codec parameters and rates, which MediaSource
    // needs before it opens a decoder.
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

// Same shape as the 8-bit conversion: FloorDiv(2n + d, 2d) rounds n/d to the nearest integer with
// halves going up, also for negative chroma. For example n = -5, d = 2 gives FloorDiv(-8, 4) = -2,
// so -2.5 becomes -2. Inputs are 0..65535 per component, already composited over black.
inline YcPixel Rgb16ToYc(std::int64_t r, std::int64_t g, std::int64_t b)
{
    // Because the divisor carries the factor 257, multiplying every component by 257 leaves each
    // quotient unchanged: the 16-bit value 257 * v gives what v gives over a divisor of 1020.
    constexpr std::int64_t kDen = 1020 * 257;
    YcPixel out{};
    // The products stay far inside 64 bits: each weighted sum of three components up to 65535 is
    // below 2^40.
    out.y = static_cast<std::int16_t>(FloorDiv(2 * (4899 * r + 9617 * g + 1868 * b) + kDen, 2 * kDen));
    out.cb = static_cast<std::int16_t>(FloorDiv(2 * (-2765 * r - 5427 * g + 8192 * b) + kDen, 2 * kDen));
    out.cr = static_cast<std::int16_t>(FloorDiv(2 * (8192 * r - 6860 * g - 1332 * b) + kDen, 2 * kDen));
    return out;
}

inline std::uint16_t Clamp16(std::int64_t v)
{
    // Chroma outside the RGB cube can push a component below 0 or above 65535; this pins it to the
    // nearest valid value.
    return static_cast<std::uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

inline void YcToRgb16(YcPixel p, std::uint16_t* rgb)
{
    // The luma is scaled by 16384 to share one fixed-point scale with the integer chroma
    // coefficients; the sum is then multiplied by 65535 and brought back by a rounded shift of 26
    // bits.
    const std::int64_t y = p.y * std::int64_t{16384};
    // Adding 2^25 before shifting right by 26 rounds to the nearest integer with halves going up;
    // a negative result is then taken to 0 by Clamp16.
    const auto round26 = [](std::int64_t n) { return (n + (std::int64_t{1} << 25)) >> 26; };
    rgb[0] = Clamp16(round26((y + 22970 * std::int64_t{p.cr}) * 65535));
    rgb[1] = Clamp16(round26((y - 5638 * std::int64_t{p.cb} - 11700 * std::int64_t{p.cr}) * 65535));
    rgb[2] = Clamp16(round26((y + 29032 * std::int64_t{p.cb}) * 65535));
}

// One line of packed RGB (3 or 4 components of 8 or 16 bits, native byte order) to host
// pixels; an alpha component is composited over black. Returns whether a pixel was not opaque.
bool RgbLineToYc(const std::uint8_t* line, int components, bool wide, YcPixel* out, int width)
{
    // Three paths: 8-bit RGB goes through the simulator's row conversion, 8-bit RGBA is composited
    // pixel by pixel, and 16-bit data (with or without alpha) uses the wide formulas.
    bool transparent = false;
    // Without alpha nothing can be transparent, so the whole row is converted in one call.
    if (!wide && components == 3) {
        qvsim::RgbRowToYc(line, out, static_cast<std::size_t>(width));
        return false;
    }
    if (!wide) {
        for (int x = 0; x < width; ++x, line += 4) {
            // An opaque pixel is converted as it stands, skipping the compositing division.
            const unsigned a = line[3];
            if (a == 255) {
                out[x] = qvsim::RgbToYc(line[0], line[1], line[2]);
                continue;
            }
            transparent = true;
            // Compositing over black is a rounded multiply: component 255 at alpha 128 gives
            // (32640 + 127) / 255 = 128.
            const auto over_black = [a](unsigned v) {
                return static_cast<std::uint8_t>((v * a + 127) / 255);
            };
            out[x] = qvsim::RgbToYc(over_black(line[0]), over_black(line[1]), over_black(line[2]));
        }
        return transparent;
    }
    // RGB48 and RGBA64 are the native-endian packed formats, so each component reads as one
    // uint16_t; `components` sets the step, 3 or 4 values per pixel.
    const auto* p = reinterpret_cast<const std::uint16_t*>(line);
    for (int x = 0; x < width; ++x, p += components) {
        std::int64_t r = p[0];
        std::int64_t g = p[1];
        std::int64_t b = p[2];
        // Only a 4-component line has alpha; full 65535 is opaque. At alpha 32768 a component of
        // 65535 becomes (65535 * 32768 + 32767) / 65535 = 32768.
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

bool IsFullRange(const AVFrame* f)
{
    // A frame tagged with the JPEG (full) range is full range whatever its format.
    if (f->color_range == AVCOL_RANGE_JPEG) return true;
    // The YUVJ formats imply full range even when the frame carries no range tag.
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return false;
    }
}

// A scaler and colour converter that works on slices of the picture on several threads.
SwsPtr MakeScaler(int src_width, int src_height, int src_format, int dst_width, int dst_height,
                  int dst_format, int src_matrix, bool src_full, int dst_matrix, bool dst_full)
{
    // The context is built option by option, rather than in one call, so its thread count can be
    // set.
    SwsPtr sws(sws_alloc_context());
    if (!sws) throw std::bad_alloc();
    av_opt_set_int(sws.get(), "srcw", src_width, 0);
    av_opt_set_int(sws.get(), "srch", src_height, 0);
    av_opt_set_int(sws.get(), "src_format", src_format, 0);
    av_opt_set_int(sws.get(), "dstw", dst_width, 0);
    av_opt_set_int(sws.get(), "dsth", dst_height, 0);
    av_opt_set_int(sws.get(), "dst_format", dst_format, 0);
    av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC, 0);
    // One thread per hardware thread, from 1 (hardware_concurrency may report 0) up to 8.
    av_opt_set_int(sws.get(), "threads",
                   std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency()))), 0);
    // A size or format pair the scaler cannot handle gives null; each caller turns that into its
    // own message.
    if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return nullptr;
    // Colour details come after init: the source's matrix and range and the destination's, with
    // brightness 0 and contrast and saturation at 1 << 16, the unchanged values in sws's 16.16
    // fixed point.
    sws_setColorspaceDetails(sws.get(), sws_getCoefficients(src_matrix), src_full ? 1 : 0,
                             sws_getCoefficients(dst_matrix), dst_full ? 1 : 0, 0, 1 << 16, 1 << 16);
    return sws;
}

// Converts `src` into `dst`, whose width, height and format are set and whose buffer exists.
void Scale(SwsContext* sws, const AVFrame* src, AVFrame* dst)
{
    // The scaler writes straight into dst's existing buffer. Any failure other than memory is
    // reported as a pixel conversion error with the input exit code, including when MediaSink uses
    // this on its output side.
    const int e = sws_scale_frame(sws, dst, src);
    if (e == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (e < 0) throw RenderError(kExitInput, "cannot convert a frame's pixels: " + AvError(e));
}

// ---------------------------------------------------------------------------------------------
// Decoding.

class MediaSource : public FrameSource {
public:
    // Opens the input, picks the best video stream and opens its decoder, then decodes the first
    // frame at once: its size is the default output size and its format describes the stream. A
    // picture is converted once and kept; a video with --fps (not a sequence) also reads the frame
    // after the first, since Advance compares the next frame's time with each output frame's.
    MediaSource(const DecodeRequest& r, bool picture)
        : input_(r.input)
        , picture_(picture)
    {
        // A sequence's --fps is the rate of its pictures, not a rate to resample them to.
        format_ = OpenInput(r.input, r.input_format, r.sequence, r.sequence ? r.fps : std::string());
        // The audio index is found only to describe the stream and to word the error below; this
        // source never reads audio packets.
        const int video = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int audio = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (video < 0)
            throw RenderError(kExitInput,
                              "input '" + r.input + "' has no video stream" +
                                  (audio >= 0 ? std::string(" (it holds audio only)") : std::string()));
        stream_ = format_->streams[video];
        // Discarding every other stream lets the demuxer drop their packets; Decode still checks
        // each packet's stream index.
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (static_cast<int>(i) != video) format_->streams[i]->discard = AVDISCARD_ALL;
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (codec == nullptr)
            throw RenderError(kExitInput, "ffmpeg cannot decode input '" + r.input +
                                              "': no decoder for its video (" +
                                              avcodec_get_name(stream_->codecpar->codec_id) + ")");
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_) throw std::bad_alloc();
        // Copies the stream's codec parameters (size, format, extradata) into the decoder before
        // it is opened.
        avcodec_parameters_to_context(decoder_.get(), stream_->codecpar);
        // The packet time base lets the decoder compute best_effort_timestamp in the stream's
        // units, which Stamp reads.
        decoder_->pkt_timebase = stream_->time_base;
        // A thread count of 0 lets the decoder choose how many threads to use.
        decoder_->thread_count = 0;
        int e = avcodec_open2(decoder_.get(), codec, nullptr);
        if (e < 0)
            throw RenderError(kExitInput, "ffmpeg cannot decode input '" + r.input + "': " + AvError(e));
        packet_ = NewPacket();
        current_ = NewFrame();
        next_ = NewFrame();
        max_frames_ = r.max_frames;

        // No first frame (empty input, undecodable stream) is fatal here; the logged line, when
        // there is one, says why better than the fixed text.
        if (!Decode(current_.get())) {
            std::string why = LastMediaLogLine();
            throw RenderError(kExitInput, "ffmpeg cannot decode input '" + r.input + "': " +
                                              (why.empty() ? std::string("it has no video frame") : why));
        }
        // Without --size the output takes the first frame's size; for example a 1920x1080 input
        // stays 1920x1080, and later frames must then keep that size (see Convert).
        width_ = r.width > 0 ? r.width : current_->width;
        height_ = r.height > 0 ? r.height : current_->height;
        // Only a requested width counts as scaling; it makes Convert rescale every frame to width_
        // x height_ and DescribeStream adjust the pixel aspect ratio.
        scaled_ = r.width > 0;
        DescribeStream(*current_, r, video, audio);
        // A still picture is converted once into picture_pixels_; Read then copies it into every
        // frame, stamped 0.
        if (picture_) {
            picture_pixels_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
            Convert(current_.get(), picture_pixels_.data(), width_);
            pts_ = 0;
            return;
        }
        if (!r.fps.empty() && !r.sequence) {
            // av_parse_video_rate takes fractions, decimals and names such as "ntsc"; only if it
            // fails is the number read with atof and approximated as a ratio with denominator up
            // to 1000000.
            const AVRational rate = av_d2q(std::atof(r.fps.c_str()), 1000000);
            AVRational parsed{0, 1};
            fps_ = av_parse_video_rate(&parsed, r.fps.c_str()) >= 0 ? parsed : rate;
            // With a constant rate the time base becomes one tick per output frame: --fps
            // 30000/1001 gives a rate of 30000/1001 and a time base of 1001/30000.
            facts_.rate_num = fps_.num;
            facts_.rate_den = fps_.den;
            facts_.time_base_num = fps_.den;
            facts_.time_base_den = fps_.num;
            // Output frame times are measured from the first input frame, so a stream starting at
            // 10 s still yields output frame 0 there.
            start_seconds_ = Seconds(current_.get());
            have_next_ = Decode(next_.get());
        }
    }

    // A picture source repeats one frame; a video source carries timestamps.
    bool still() const override { return picture_; }
    bool timed() const override { return !picture_; }

    bool Read(YcPixel* dst, int stride) override
    {
        // The copy goes row by row because dst's stride may be wider than the picture.
        if (picture_) {
            const auto start = Clock::now();
            for (int y = 0; y < height_; ++y)
                std::memcpy(dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                            picture_pixels_.data() +
                                static_cast<std::size_t>(y) * static_cast<std::size_t>(width_),
                            static_cast<std::size_t>(width_) * sizeof(YcPixel));
            convert_seconds += Since(start);
            return true;
        }
        // Advance moves current_ to the frame due next and sets pts_ and duration_; only then is
        // that frame converted.
        if (!Advance()) return false;
        Convert(current_.get(), dst, stride);
        return true;
    }

    // Skipping advances the timeline without converting pixels; a picture never runs out.
    bool Skip() override { return picture_ || Advance(); }

    void Finish(bool reached_end) override
    {
        // An early stop (reached_end false) reports nothing, since frames after the stop were
        // never meant to be read.
        if (picture_ || !reached_end) return;
        // The container's frame count is the expectation when known, else the video packets read;
        // for example 250 counted frames with 240 decoded gives 10 lost and "10 of 250 frames
        // could not be read".
        long long expected = facts_.frames > 0 ? facts_.frames : packets_;
        if (max_frames_ > 0) expected = std::min(expected, max_frames_);
        frames_lost_ = std::max(0LL, expected - decoded_);
        // A read error can stop the input before the container's count is questioned; then the
        // packets read but not decoded count as lost.
        if (read_error_ != 0 && frames_lost_ == 0) frames_lost_ = std::max(0LL, packets_ - decoded_);
        if (frames_lost_ > 0 || read_error_ != 0 || damaged_frames_ > 0) {
            // The total is the larger of expected and decoded, so a container count that is too
            // low does not make the message read "of 240" for 250 decoded frames.
            damage_ = std::to_string(frames_lost_) + " of " + std::to_string(std::max(expected, decoded_)) +
                      " frames could not be read";
            if (damaged_frames_ > 0)
                damage_ += ", " + std::to_string(damaged_frames_) + " decoded with errors";
            if (read_error_ != 0)
                damage_ += " (" + AvError(read_error_) + ")";
            else if (const std::string why = LastMediaLogLine(); !why.empty())
                damage_ += " (" + why + ")";
            // Only a read error with no lost or damaged count reaches this, and it still counts
            // one lost frame.
            if (frames_lost_ == 0 && damaged_frames_ == 0)
                frames_lost_ = 1; // a read error that hid its count
        }
    }

    bool dropped_transparency() const override { return saw_transparency_; }

private:
    // The container's metadata, and a description of the streams and chapters not carried.
    void DescribeTheRest(int video, int audio)
    {
        // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole
        // container metadata in order.
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(format_->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            const std::string key = e->key;
            // What the muxer writes of its own.
            if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" ||
                key == "encoder")
                continue;
            facts_.metadata.emplace_back(key, e->value);
        }
        // Counts the streams that do not reach the output, per media type: the chosen video and
        // audio streams and attached cover pictures are left out.
        int counts[AVMEDIA_TYPE_NB] = {};
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVStream* st = format_->streams[i];
            if (static_cast<int>(i) == video || static_cast<int>(i) == audio) continue;
            if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue; // cover art
            const int type = st->codecpar->codec_type;
            // An unknown stream type (negative) has no slot and is not counted.
            if (type >= 0 && type < AVMEDIA_TYPE_NB) ++counts[type];
        }
        std::string text;
        // Builds a list such as "2 subtitle streams, 1 chapter", singular or plural by count; zero
        // counts add nothing.
        const auto add = [&text](int n, const char* one, const char* many) {
            if (n <= 0) return;
            text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
        };
        add(counts[AVMEDIA_TYPE_VIDEO], "more video stream", "more video streams");
        add(counts[AVMEDIA_TYPE_AUDIO], "more audio stream", "more audio streams");
        add(counts[AVMEDIA_TYPE_SUBTITLE], "subtitle stream", "subtitle streams");
        add(counts[AVMEDIA_TYPE_DATA] + counts[AVMEDIA_TYPE_ATTACHMENT], "data stream", "data streams");
        add(static_cast<int>(format_->nb_chapters), "chapter", "chapters");
        facts_.not_carried = text;
    }

    void DescribeStream(const AVFrame& f, const DecodeRequest& r, int video, int audio)
    {
        // Called once, with the first decoded frame; its format and colour tags stand for the
        // whole stream.
        const bool has_audio = audio >= 0;
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
        facts_.time_base_num = stream_->time_base.num;
        facts_.time_base_den = stream_->time_base.den;
        // The average frame rate, else the real base rate, else 25/1 when neither is a valid
        // fraction.
        AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        facts_.rate_num = rate.num;
        facts_.rate_den = rate.den;
        // The rate is variable when the base rate disagrees with the average one, for example an
        // average of 2997/100 against a base of 30/1.
        facts_.variable_rate = stream_->r_frame_rate.num > 0 && av_cmp_q(stream_->r_frame_rate, rate) != 0;
        // The frame's own pixel aspect ratio comes first, the stream's second.
        AVRational sar = f.sample_aspect_ratio.num > 0 ? f.sample_aspect_ratio : stream_->sample_aspect_ratio;
        // Scaling keeps the displayed shape: a 720x576 source with pixels 16:15 scaled to 1024x576
        // gets (16 * 720 * 576) / (15 * 576 * 1024) = 3/4, so 1024 * 3/4 = 768 = 720 * 16/15
        // display columns.
        if (sar.num > 0 && sar.den > 0 && scaled_) {
            // Scaling to another size keeps the picture's shape: the pixels' shape follows.
            av_reduce(&sar.num, &sar.den, static_cast<std::int64_t>(sar.num) * current_->width * height_,
                      static_cast<std::int64_t>(sar.den) * current_->height * width_, 1 << 30);
        }
        // Square pixels (1:1) are left as 0, which the sinks write as 1:1.
        if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
            facts_.sar_num = sar.num;
            facts_.sar_den = sar.den;
        }
        facts_.matrix = f.colorspace;
        facts_.range = f.color_range;
        facts_.primaries = f.color_primaries;
        facts_.transfer = f.color_trc;
        // YUV means neither RGB nor palette formats, so grey and YUV formats both count.
        facts_.yuv = desc != nullptr && (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
        // A YUVJ format is full range even when its frame carries no range tag.
        if (facts_.yuv && IsFullRange(&f)) facts_.range = AVCOL_RANGE_JPEG;
        // The first component's depth stands for all; an unknown format counts as 8 bits.
        facts_.bits = desc != nullptr ? desc->comp[0].depth : 8;
        if (facts_.yuv && desc != nullptr && desc->nb_components >= 3) {
            // Chroma subsampling is reduced to three classes: full in both directions is 444,
            // halved only horizontally is 422, and everything else, including 4:1:1 and 4:4:0,
            // counts as 420; it stays unset for RGB and for YUV with fewer than three components.
            if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
                facts_.chroma = 444;
            else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
                facts_.chroma = 422;
            else
                facts_.chroma = 420;
        }
        facts_.alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        // -1 when the container does not give a frame count; Finish then falls back to counting
        // packets.
        facts_.frames = stream_->nb_frames > 0 ? stream_->nb_frames : -1;
        DescribeTheRest(video, audio);
        std::size_t matrix_size = 0;
        const std::uint8_t* matrix =
            av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
        // A display matrix is nine 32-bit integers, 36 bytes; side data shorter than that is
        // ignored.
        if (matrix != nullptr && matrix_size >= 36)
            facts_.display_matrix.assign(reinterpret_cast<const char*>(matrix), 36);
        // Copies a piece of stream side data as raw bytes, empty when absent, so the sink can
        // attach it unchanged.
        const auto blob = [this](AVPacketSideDataType type) {
            std::size_t size = 0;
            const std::uint8_t* data = av_stream_get_side_data(stream_, type, &size);
            return data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
        };
        facts_.mastering_display = blob(AV_PKT_DATA_MASTERING_DISPLAY_METADATA);
        facts_.content_light = blob(AV_PKT_DATA_CONTENT_LIGHT_LEVEL);
        // Or in the video itself (HEVC's SEI), as the first frame's side data.
        const auto frame_blob = [&f](AVFrameSideDataType type) {
            const AVFrameSideData* d = av_frame_get_side_data(&f, type);
            return d != nullptr ? std::string(reinterpret_cast<const char*>(d->data), d->size)
                                : std::string();
        };
        // Stream-level data takes precedence; the first frame's side data is used only for what
        // the stream lacks.
        if (facts_.mastering_display.empty())
            facts_.mastering_display = frame_blob(AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
        if (facts_.content_light.empty())
            facts_.content_light = frame_blob(AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
        facts_.field_order = stream_->codecpar->field_order;
        const AVDictionaryEntry* tag = nullptr;
        // Stream tags are carried over except the writer's own (encoder, vendor_id), which the
        // output's muxer sets anew.
        while ((tag = av_dict_get(stream_->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr)
            if (std::string(tag->key) != "encoder" && std::string(tag->key) != "vendor_id")
                facts_.video_metadata.emplace_back(tag->key, tag->value);
        // The audio is read through an input of its own, in step with the video: a pipe cannot
        // be read twice.
        if (has_audio && r.keep_audio && r.piped)
            facts_.audio_lost = "the audio is not kept: input '" + r.input +
                                "' is a pipe, and its audio would have to be read a second time";
        else if (has_audio && r.keep_audio) {
            // AudioTrack opens this same input again with the same format and reads its audio
            // independently of this source.
            facts_.audio_input = r.input;
            facts_.audio_format = r.input_format;
        }
    }

    double Seconds(const AVFrame* f) const
    {
        // Turns a frame's stamp into seconds in the stream's time base.
        return static_cast<double>(Stamp(f)) * av_q2d(stream_->time_base);
    }

    long long Stamp(const AVFrame* f) const
    {
        // A frame without a timestamp takes the previous stamp plus one tick; before any frame has
        // been delivered that is -1 + 1 = 0.
        return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : last_stamp_ + 1;
    }

    // The next frame from the decoder into `f`; false at the end of the input.
    bool Decode(AVFrame* f)
    {
        // --frames limits decoding only without --fps; with a constant rate the limit applies to
        // output frames in Advance, and the input may be decoded further to fill them.
        if (max_frames_ > 0 && decoded_ >= max_frames_ && fps_.num == 0) return false;
        for (;;) {
            const auto start = Clock::now();
            // The decoder is asked first; only when it needs more input (EAGAIN) is a packet read
            // and sent.
            int e = avcodec_receive_frame(decoder_.get(), f);
            if (e == 0) {
                wait_seconds += Since(start);
                ++decoded_;
                // A frame returned with decode errors or marked corrupt still counts as decoded,
                // and is counted again as damaged for Finish's report.
                if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++damaged_frames_;
                return true;
            }
            if (e == AVERROR_EOF) {
                wait_seconds += Since(start);
                return false;
            }
            // Any other error loses what was sent; while draining nothing more will come, so
            // decoding ends there.
            if (e != AVERROR(EAGAIN)) {
                // The decoder failed on what it was given: that frame is lost, the rest goes on.
                wait_seconds += Since(start);
                if (draining_) return false;
                continue;
            }
            if (draining_) return false;
            // The packet is read into the one reusable packet and released again below before the
            // next read.
            e = av_read_frame(format_.get(), packet_.get());
            if (e < 0) {
                // The end of the input and read errors both end the reading; only a real error is
                // remembered, for Finish. Sending a null packet then puts the decoder into
                // draining, so its buffered frames still come out.
                if (e != AVERROR_EOF) read_error_ = e;
                draining_ = true;
                avcodec_send_packet(decoder_.get(), nullptr);
                wait_seconds += Since(start);
                continue;
            }
            // Only packets of the video stream are counted and sent; the counter is the fallback
            // expectation in Finish.
            if (packet_->stream_index == stream_->index) {
                ++packets_;
                avcodec_send_packet(decoder_.get(), packet_.get());
            }
            av_packet_unref(packet_.get());
            // Time spent reading and decoding accumulates in wait_seconds.
            wait_seconds += Since(start);
        }
    }

    // Makes current_ the frame to deliver next and sets its timestamp.
    bool Advance()
    {
        // Without --fps the input's own timestamps are delivered, one output frame per decoded
        // frame.
        if (fps_.num == 0) {
            // The constructor already decoded the first frame into current_, so the first call
            // delivers it instead of decoding another.
            if (!first_) {
                if (!Decode(current_.get())) return false;
            }
            first_ = false;
            long long stamp = Stamp(current_.get());
            // For example stamps 100 then 100 deliver 100 and 101, so a muxer never sees a stamp
            // repeat or go back.
            if (pts_ >= 0 && stamp <= pts_) stamp = pts_ + 1; // timestamps only move forward
            // A frame's duration is its packet duration when set, else the gap from the previous
            // frame; the very first frame without one lasts one nominal frame. For example a rate
            // of 25/1 in a time base of 1/12800 gives av_rescale_q(1, 1/25, 1/12800) = 512 ticks.
            const long long duration = current_->pkt_duration > 0 ? current_->pkt_duration : 0;
            if (duration > 0)
                duration_ = duration;
            else if (pts_ >= 0)
                duration_ = std::max(1LL, stamp - pts_);
            else
                duration_ = std::max<long long>(
                    1, av_rescale_q(1, av_inv_q(AVRational{facts_.rate_num, facts_.rate_den}),
                                    stream_->time_base));
            pts_ = stamp;
            last_stamp_ = stamp;
            return true;
        }
        // A constant rate: output frame k shows the input frame current at its middle.
        const long long k = pts_ + 1;
        // For example at 25 fps from 0 s, output frame 3 has its middle at 3.5 * 0.04 = 0.14 s,
        // and the input frame shown is the last one starting at or before that time. A slower
        // input repeats frames this way; a faster one has frames passed over.
        const double middle = start_seconds_ + (static_cast<double>(k) + 0.5) * av_q2d(av_inv_q(fps_));
        // Every input frame whose start has been reached is consumed, keeping the gap between the
        // last two for the end of the input.
        while (have_next_ && Seconds(next_.get()) <= middle) {
            interval_ = Seconds(next_.get()) - Seconds(current_.get());
            last_stamp_ = Stamp(next_.get());
            std::swap(current_, next_);
            have_next_ = Decode(next_.get());
        }
        // Past the last input frame, output continues until the output frame's start reaches that
        // frame's end. For example a last frame at 9.96 s lasting 0.04 s at 25 fps from 0 s stops
        // at frame 250 (10.0 s), so 250 frames come out.
        if (!have_next_) {
            // The last frame lasts as the input says, else as long as the one before it.
            double frame = av_q2d(av_inv_q(fps_));
            if (current_->pkt_duration > 0)
                frame = static_cast<double>(current_->pkt_duration) * av_q2d(stream_->time_base);
            else if (interval_ > 0)
                frame = interval_;
            if (static_cast<double>(k) * av_q2d(av_inv_q(fps_)) + start_seconds_ >=
                Seconds(current_.get()) + frame)
                return false;
        }
        // The --frames limit caps the output count here: frames 0 to max_frames_ - 1 are
        // delivered.
        if (max_frames_ > 0 && k >= max_frames_) return false;
        pts_ = k;
        // In the 1/fps time base every output frame lasts exactly one tick.
        duration_ = 1;
        return true;
    }

    void Convert(const AVFrame* f, YcPixel* dst, int stride)
    {
        const auto start = Clock::now();
        // Without --size the output size is fixed by the first frame, so a later frame of another
        // size cannot be placed and the render stops with advice to use --size.
        if (!scaled_ && (f->width != width_ || f->height != height_))
            throw RenderError(kExitInput, "input '" + input_ + "' changes its frame size from " +
                                              std::to_string(width_) + "x" + std::to_string(height_) +
                                              " to " + std::to_string(f->width) + "x" +
                                              std::to_string(f->height) + " (use --size)");
        // The scaler depends on the source's size and format only, so it is built for the first
        // frame and rebuilt only when these change; with --size a size change is simply scaled to
        // width_ x height_.
        if (!sws_ || f->width != sws_width_ || f->height != sws_height_ || f->format != sws_format_) {
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
            const bool alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
            // More than 8 bits per component goes through 16-bit RGB so the extra precision
            // reaches the host pixels; alpha keeps a fourth component so it can be composited over
            // black.
            wide_ = desc != nullptr && desc->comp[0].depth > 8;
            components_ = alpha ? 4 : 3;
            const AVPixelFormat packed = wide_ ? (alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                               : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
            // The frame's own matrix and range are the source side; the destination is full-range
            // RGB, whose matrix setting is the default.
            sws_ = MakeScaler(f->width, f->height, f->format, width_, height_, packed, f->colorspace,
                              IsFullRange(f), SWS_CS_DEFAULT, true);
            if (!sws_)
                throw RenderError(kExitInput, "input '" + input_ + "': cannot convert its pixels (" +
                                                  (desc != nullptr ? desc->name : "unknown format") +
                                                  ") to RGB");
            // The packed frame is sized for the output, not the input, since the scaler resizes as
            // it converts.
            packed_frame_ = NewFrame();
            packed_frame_->width = width_;
            packed_frame_->height = height_;
            packed_frame_->format = packed;
            // Only memory can make the buffer allocation fail for these known formats, so it is
            // reported as such.
            if (av_frame_get_buffer(packed_frame_.get(), 0) < 0) throw std::bad_alloc();
            sws_width_ = f->width;
            sws_height_ = f->height;
            sws_format_ = f->format;
        }
        Scale(sws_.get(), f, packed_frame_.get());
        const std::uint8_t* packed = packed_frame_->data[0];
        const std::size_t line_bytes = static_cast<std::size_t>(packed_frame_->linesize[0]);
        const int components = components_;
        const bool wide = wide_;
        const int width = width_;
        std::atomic<bool> transparent{false};
        // Rows are split among threads; each slice keeps its own flag and only sets the shared
        // atomic when it found a transparent pixel.
        ForRowSlices(height_, [&](int first_row, int end_row) {
            bool any = false;
            for (int y = first_row; y < end_row; ++y)
                any |=
                    RgbLineToYc(packed + static_cast<std::size_t>(y) * line_bytes, components, wide,
                                dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), width);
            if (any) transparent.store(true);
        });
        // Sticky across frames: once any frame had transparency, dropped_transparency reports it.
        if (transparent.load()) saw_transparency_ = true;
        convert_seconds += Since(start);
    }

    std::string input_;
    // True when the input is read as one still picture rather than as video.
    bool picture_;
    bool scaled_ = false;
    InputPtr format_;
    AVStream* stream_ = nullptr;
    CodecPtr decoder_;
    PacketPtr packet_;
    FramePtr current_;
    FramePtr next_;
    // Whether next_ holds a decoded frame; used only with --fps.
    bool have_next_ = false;
    // Set until the frame decoded by the constructor has been delivered.
    bool first_ = true;
    // Set once the input is exhausted and the decoder has been sent its null packet.
    bool draining_ = false;
    // -1, or any value not above 0, means no limit.
    long long max_frames_ = -1;
    long long decoded_ = 0;
    long long packets_ = 0;
    long long damaged_frames_ = 0;
    // The last delivered stamp; Stamp uses it for frames without a timestamp.
    long long last_stamp_ = -1;
    // The first error code other than end of input returned by av_read_frame, 0 when none.
    int read_error_ = 0;
    // A numerator of 0 means no --fps: frames keep the input's timestamps.
    AVRational fps_{0, 1};
    // Time of the first input frame, the zero of the output timeline with --fps.
    double start_seconds_ = 0;
    double interval_ = 0; // between the last two input frames, with --fps
    // The converted still picture, width_ x height_ pixels packed without padding.
    std::vector<YcPixel> picture_pixels_;

    // The scaler is kept with the source size and format it was built for, so Convert can tell
    // when to rebuild it.
    SwsPtr sws_;
    int sws_width_ = 0;
    int sws_height_ = 0;
    // -1 matches no real frame format, so the first frame always builds a scaler.
    int sws_format_ = -1;
    bool wide_ = false;
    int components_ = 3;
    // Packed RGB for the output size, reused for every frame converted with the current scaler.
    FramePtr packed_frame_;
    bool saw_transparency_ = false;
};

// ---------------------------------------------------------------------------------------------
// Encoding.

struct OutputDeleter {
    void operator()(AVFormatContext* c) const
    {
        // Null when allocation never succeeded.
        if (c == nullptr) return;
        // Formats flagged AVFMT_NOFILE (the image sequence) open their own files, so only the
        // others have an I/O context of ours to close.
        if (c->pb != nullptr && (c->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;

std::string Extension(const std::string& path)
{
    // The extension keeps its dot and is lower-cased: "Clip.MOV" gives ".mov", and a name without
    // one gives an empty string.
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

struct SwrDeleter {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// The input's audio, in step with the video: copied packet by packet where the container
// takes its codec, otherwise decoded and encoded again as AAC.
class AudioTrack {
public:
    // `from_start`: the render starts at the input's first frame, so the audio before that
    // frame is kept too (the output starts with the earlier of the two, as ffmpeg's does).
    AudioTrack(const StreamFacts& facts, AVFormatContext* output, std::vector<std::string>* notes,
               bool from_start)
        : from_start_(from_start)
    {
        // Opens its own context on the input named in the facts, separate from the video's, so
        // audio can be read at its own pace.
        input_ = OpenInput(facts.audio_input, facts.audio_format);
        const int index = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        // No audio stream leaves out_ null, and every other method then does nothing.
        if (index < 0) return;
        in_ = input_->streams[index];
        for (unsigned i = 0; i < input_->nb_streams; ++i)
            if (static_cast<int>(i) != index) input_->streams[i]->discard = AVDISCARD_ALL;
        packet_ = NewPacket();
        const AVCodecID codec = in_->codecpar->codec_id;
        // When the output container accepts the codec as it is, packets are copied without
        // decoding.
        if (avformat_query_codec(output->oformat, codec, FF_COMPLIANCE_NORMAL) == 1) {
            out_ = avformat_new_stream(output, nullptr);
            if (out_ == nullptr) throw std::bad_alloc();
            avcodec_parameters_copy(out_->codecpar, in_->codecpar);
            // A zero tag lets the output muxer choose its own tag for the codec instead of the
            // input container's.
            out_->codecpar->codec_tag = 0;
            out_->time_base = in_->time_base;
            av_dict_copy(&out_->metadata, in_->metadata, 0);
            return;
        }
        // Otherwise the audio is decoded and encoded as AAC; an empty reason means that is set up.
        const std::string why = SetUpReencoding(output);
        if (!why.empty()) {
            notes->push_back(std::string("the audio (") + avcodec_get_name(codec) + ") is not kept: " +
                             output->oformat->name + " cannot hold it as it is, and " + why);
            // Without a stream the track stays silent; the note tells the user why.
            out_ = nullptr;
            return;
        }
        notes->push_back(std::string("the audio (") + avcodec_get_name(codec) +
                         ") is re-encoded as AAC: " + output->oformat->name + " cannot hold it as it is");
    }

    // Writes the audio up to `until` seconds from the first video frame, which is `origin`
    // seconds into the input.
    void WriteUntil(AVFormatContext* output, double origin, double until, const std::string& path)
    {
        // Reads packets until one falls at or after `until`, the input ends, or there is no audio
        // to write.
        while (out_ != nullptr && !ended_) {
            // A packet read earlier but beyond the last limit waits in packet_ (pending_) and is
            // handled first on the next call.
            if (!pending_) {
                if (av_read_frame(input_.get(), packet_.get()) < 0) {
                    ended_ = true; // the end of the audio (or of what can be read of it)
                    return;
                }
                // Packets of other streams, which discard should already drop, are skipped.
                if (packet_->stream_index != in_->index) {
                    av_packet_unref(packet_.get());
                    continue;
                }
                pending_ = true;
            }
            // The packet time is its pts, else its dts, else the time of the previous packet.
            const long long stamp = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            const double at =
                stamp == AV_NOPTS_VALUE ? last_ : static_cast<double>(stamp) * av_q2d(in_->time_base);
            // For example with origin 2.0 s and until 0.5 s, a packet at 2.6 s (0.6 s on the
            // output's clock) is held back for a later call.
            if (at - origin >= until) return;
            pending_ = false;
            last_ = at;
            // Before the first frame rendered: kept from the input's start; otherwise only a packet
            // that still sounds at the first frame (its start is cut by the player, not dropped).
            const double length = static_cast<double>(packet_->duration) * av_q2d(in_->time_base);
            // For example with origin 2.0 s, a packet at 1.98 s lasting 0.0213 s ends after 2.0 s
            // and is kept; one ending at or before 2.0 s is dropped.
            if (!from_start_ && at + length <= origin) {
                av_packet_unref(packet_.get());
                continue;
            }
            if (encoder_) {
                if (!started_) {
                    // The re-encoded samples start where the input's do, relative to the video.
                    samples_ = std::llround((at - origin) * encoder_->sample_rate);
                    started_ = true;
                }
                Decode(output, packet_.get(), path);
                av_packet_unref(packet_.get());
                continue;
            }
            // Copied packets are moved onto the output's clock: origin 2.0 s in a 1/44100 time
            // base subtracts 88200 ticks from pts and dts.
            const long long shift =
                av_rescale_q(static_cast<long long>(origin * AV_TIME_BASE), AV_TIME_BASE_Q, in_->time_base);
            if (packet_->pts != AV_NOPTS_VALUE) packet_->pts -= shift;
            if (packet_->dts != AV_NOPTS_VALUE) packet_->dts -= shift;
            Write(output, packet_.get(), in_->time_base, path);
        }
    }

    // Where the audio starts in the input, in seconds, when the render keeps what comes before
    // the first frame; otherwise (or unknown) infinity.
    double KeptStartSeconds() const
    {
        // Infinity means the video's first frame decides where the output starts; Write compares
        // against this value.
        if (!from_start_ || out_ == nullptr || in_->start_time == AV_NOPTS_VALUE)
            return std::numeric_limits<double>::infinity();
        return static_cast<double>(in_->start_time) * av_q2d(in_->time_base);
    }

    void Finish(AVFormatContext* output, double origin, double end, const std::string& path)
    {
        // Writes what remains up to the end of the video, then flushes the re-encoding path;
        // copied audio needs no flushing.
        WriteUntil(output, origin, end, path);
        if (!encoder_ || out_ == nullptr) return;
        Decode(output, nullptr, path);
        Encode(output, true, path);
    }

private:
    // Returns why the audio cannot be re-encoded, or nothing.
    std::string SetUpReencoding(AVFormatContext* output)
    {
        // Both a decoder for the input codec and an AAC encoder must exist; either missing is
        // reported as a reason, not an error.
        const AVCodec* decoder = avcodec_find_decoder(in_->codecpar->codec_id);
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (decoder == nullptr || encoder == nullptr) return "this FFmpeg cannot re-encode it";
        decoder_.reset(avcodec_alloc_context3(decoder));
        encoder_.reset(avcodec_alloc_context3(encoder));
        if (!decoder_ || !encoder_) throw std::bad_alloc();
        avcodec_parameters_to_context(decoder_.get(), in_->codecpar);
        decoder_->pkt_timebase = in_->time_base;
        if (avcodec_open2(decoder_.get(), decoder, nullptr) < 0) return "it cannot be decoded";
        // An input without a known channel order gets the default layout for its channel count, at
        // least one channel, so the encoder and resampler have a layout to work with.
        if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&decoder_->ch_layout, std::max(1, decoder_->ch_layout.nb_channels));
        int rate = decoder_->sample_rate;
        // A null list means the encoder takes any rate; otherwise the input's rate is kept only if
        // listed, and 48000 Hz is used instead.
        bool supported = encoder->supported_samplerates == nullptr;
        for (const int* r = encoder->supported_samplerates; r != nullptr && *r != 0; ++r)
            supported |= *r == rate;
        if (!supported) rate = 48000;
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = rate;
        av_channel_layout_copy(&encoder_->ch_layout, &decoder_->ch_layout);
        // 96 kb/s per channel for up to 6 channels: stereo gets 192000 b/s, and 8 channels are
        // held to 576000.
        encoder_->bit_rate = 96000LL * std::min(encoder_->ch_layout.nb_channels, 6);
        // One tick per sample, so the encoder's pts count samples and the output stream's time
        // base matches.
        encoder_->time_base = AVRational{1, rate};
        // Containers such as mp4 want the codec setup in the stream header rather than in the
        // packets.
        if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(encoder_.get(), encoder, nullptr) < 0)
            return "the AAC encoder refuses its channels";
        // The resampler converts from the decoder's layout, format and rate to the encoder's
        // planar float at the chosen rate; any failure frees it and gives a reason.
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &encoder_->ch_layout, encoder_->sample_fmt, rate, &decoder_->ch_layout,
                                decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            return "its samples cannot be converted";
        }
        resampler_.reset(swr);
        // The queue holds planar float samples; 4096 is only its starting size, Decode grows it as
        // needed.
        fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, 4096));
        decoded_ = NewFrame();
        encoded_ = NewFrame();
        out_packet_ = NewPacket();
        if (!fifo_) throw std::bad_alloc();
        out_ = avformat_new_stream(output, nullptr);
        if (out_ == nullptr) throw std::bad_alloc();
        // The output stream takes the encoder's parameters, including any global header it
        // produced when opened.
        avcodec_parameters_from_context(out_->codecpar, encoder_.get());
        out_->time_base = encoder_->time_base;
        av_dict_copy(&out_->metadata, in_->metadata, 0);
        return {};
    }

    // Decodes a packet (null: the decoder's last samples) into the queue of samples to encode.
    void Decode(AVFormatContext* output, const AVPacket* packet, const std::string& path)
    {
        // A packet the decoder refuses is skipped and the audio goes on; a failed flush (null
        // packet) still drains below.
        if (avcodec_send_packet(decoder_.get(), packet) < 0 && packet != nullptr) return; // a damaged packet
        std::vector<std::uint8_t*> planes(static_cast<std::size_t>(encoder_->ch_layout.nb_channels));
        for (;;) {
            // A failed receive means no frame for now: with a real packet that ends this call;
            // when flushing it means the decoder is empty, so one last pass drains the resampler
            // with no input.
            const bool flushing = avcodec_receive_frame(decoder_.get(), decoded_.get()) < 0;
            if (flushing && packet != nullptr) return;
            const int in_samples = flushing ? 0 : decoded_->nb_samples;
            // The upper bound of samples the next conversion can produce, counting what the
            // resampler still holds.
            const int room = swr_get_out_samples(resampler_.get(), in_samples);
            if (room > 0) {
                if (av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room) < 0)
                    throw std::bad_alloc();
                // One float buffer per channel, matching the encoder's planar float format.
                std::vector<std::vector<float>> buffers(planes.size(),
                                                        std::vector<float>(static_cast<std::size_t>(room)));
                for (std::size_t c = 0; c < planes.size(); ++c)
                    planes[c] = reinterpret_cast<std::uint8_t*>(buffers[c].data());
                const int got = swr_convert(
                    resampler_.get(), planes.data(), room,
                    flushing ? nullptr : const_cast<const std::uint8_t**>(decoded_->extended_data),
                    in_samples);
                // Only the samples actually produced enter the queue, behind those already
                // waiting.
                if (got > 0) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes.data()), got);
            }
            if (!flushing) av_frame_unref(decoded_.get());
            // Each decoded frame is followed by encoding every whole frame the queue now holds.
            Encode(output, false, path);
            if (flushing) return;
        }
    }

    // Encodes whole encoder frames from the queue; at the end also the rest, and the encoder's own.
    void Encode(AVFormatContext* output, bool end, const std::string& path)
    {
        // The encoder's frame size (1024 samples for AAC), or 1024 if it does not give one.
        const int size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
        // Only whole frames go out while the audio runs; at the end a shorter last frame carries
        // the remaining samples.
        while (av_audio_fifo_size(fifo_.get()) >= size || (end && av_audio_fifo_size(fifo_.get()) > 0)) {
            const int n = std::min(size, av_audio_fifo_size(fifo_.get()));
            av_frame_unref(encoded_.get());
            encoded_->nb_samples = n;
            encoded_->format = encoder_->sample_fmt;
            encoded_->sample_rate = encoder_->sample_rate;
            av_channel_layout_copy(&encoded_->ch_layout, &encoder_->ch_layout);
            if (av_frame_get_buffer(encoded_.get(), 0) < 0) throw std::bad_alloc();
            av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(encoded_->data), n);
            // The pts counts samples from the start set in WriteUntil, in the encoder's 1/rate
            // time base.
            encoded_->pts = samples_;
            samples_ += n;
            // A frame the encoder refuses ends this round without an error.
            if (avcodec_send_frame(encoder_.get(), encoded_.get()) < 0) return;
            Drain(output, path);
        }
        if (end) {
            // A null frame flushes the encoder, and Drain writes its last packets.
            avcodec_send_frame(encoder_.get(), nullptr);
            Drain(output, path);
        }
    }

    void Drain(AVFormatContext* output, const std::string& path)
    {
        while (avcodec_receive_packet(encoder_.get(), out_packet_.get()) == 0)
            Write(output, out_packet_.get(), encoder_->time_base, path);
    }

    void Write(AVFormatContext* output, AVPacket* packet, AVRational time_base, const std::string& path)
    {
        // Timestamps move from the given time base into the output stream's, which the muxer may
        // have changed in its header.
        av_packet_rescale_ts(packet, time_base, out_->time_base);
        packet->stream_index = out_->index;
        // The position in the input file has no meaning in the output.
        packet->pos = -1;
        // Interleaving lets the muxer order audio and video packets by time across calls.
        const int e = av_interleaved_write_frame(output, packet);
        if (e < 0) OutputFailed("write output", path, e);
    }

    InputPtr input_;
    AVStream* in_ = nullptr;
    AVStream* out_ = nullptr;
    PacketPtr packet_;
    bool pending_ = false;
    bool ended_ = false;
    double last_ = 0;
    // Re-encoding.
    CodecPtr decoder_;
    CodecPtr encoder_;
    std::unique_ptr<SwrContext, SwrDeleter> resampler_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    FramePtr decoded_;
    FramePtr encoded_;
    PacketPtr out_packet_;
    long long samples_ = 0;
    bool started_ = false;
    bool from_start_ = true;
};

bool IsX264(const AVCodecContext* encoder)
{
    // Names the encoder by its name, since the sinks open libx264 by name.
    return encoder->codec != nullptr && std::strcmp(encoder->codec->name, "libx264") == 0;
}

// Takes the encoder's next packet into `packet`, giving it the duration its frame had where the
// encoder does not say (`durations` maps a frame's pts to its duration). False when the encoder
// has nothing more for now, or nothing more at all; an encoding error fails the output.
bool ReceivePacket(AVCodecContext* encoder, AVPacket* packet, const std::map<long long, long long>& durations,
                   const std::string& path)
{
    // EAGAIN (needs more frames) and end of stream both just mean no packet now.
    const int e = avcodec_receive_packet(encoder, packet);
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return false;
    if (e < 0) OutputFailed("encode", path, e, IsX264(encoder));
    // A packet the encoder left without a duration takes its frame's; lookup is by pts, as the
    // encoder keeps a frame's pts on its packet.
    if (packet->duration == 0) {
        const auto it = durations.find(packet->pts);
        if (it != durations.end()) packet->duration = it->second;
    }
    return true;
}

// Writes a packet of `encoder` as one of `stream`, interleaved with the output's other streams.
void WritePacket(AVFormatContext* output, AVStream* stream, const AVCodecContext* encoder, AVPacket* packet,
                 const std::string& path)
{
    // The stream's time base may differ from the encoder's once the header is written, so
    // timestamps are converted first.
    av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const int e = av_interleaved_write_frame(output, packet);
    if (e < 0) OutputFailed("write output", path, e);
}

// Writes the rendered frames to a video file with libx264 (mp4, mov or Matroska by extension) or
// to a PNG sequence, configured from the source's StreamFacts. Write converts each frame (8-bit
// RGB from the view, or host pixels converted here) into the encoder's format, sends it and drains
// packets, writing audio up to each packet's time before it; Finish flushes the encoder and the
// audio, writes the trailer and commits the file. The temporary output is removed by OutputTarget
// if Finish is never reached.
class MediaSink : public FrameSink {
public:
    MediaSink(const EncodeRequest& r, const StreamFacts& facts, std::vector<std::string>* notes)
        : path_(r.path)
        , width_(r.width)
        , height_(r.height)
        , target_(r.path, r.kind == OutputKind::PngSequence ? OutputTarget::Kind::Directory
                                                            : OutputTarget::Kind::File)
    {
        InitLibraries();
        const bool png = r.kind == OutputKind::PngSequence;
        // The temporary file or directory is created first; everything below writes into it, not
        // the final path.
        target_.Create();
        // "file:": a directory or file name with a colon is not taken for a protocol.
        const std::string file = "file:" + (png ? target_.TempPattern() : target_.temp_path());
        const std::string ext = Extension(r.path);
        // Any extension other than .mov or .mkv gives mp4.
        const char* muxer = png ? "image2" : (ext == ".mov" ? "mov" : (ext == ".mkv" ? "matroska" : "mp4"));
        AVFormatContext* raw = nullptr;
        // The muxer is named explicitly, so the temporary file's name does not choose it.
        int e = avformat_alloc_output_context2(&raw, nullptr, muxer, file.c_str());
        if (e < 0) OutputFailed("write output", path_, e);
        output_.reset(raw);

        // More than 8 bits makes the output 10-bit for H.264 and 16-bit for PNG.
        wide_ = facts.bits > 8;
        if (!png && facts.bits > 10)
            notes->push_back("'" + path_ + "' keeps 10 of the input's " + std::to_string(facts.bits) +
                             " bits a component (H.264 here goes to 10)");
        // An odd width or height rules out subsampled chroma, so it forces 4:4:4.
        const bool odd = (width_ % 2) != 0 || (height_ % 2) != 0;
        const AVCodec* codec = avcodec_find_encoder_by_name(png ? "png" : "libx264");
        if (codec == nullptr)
            throw RenderError(kExitOutput,
                              std::string("this FFmpeg has no ") + (png ? "png" : "libx264") + " encoder");
        AVPixelFormat format = AV_PIX_FMT_NONE;
        if (png)
            format = wide_ ? AV_PIX_FMT_RGB48BE : AV_PIX_FMT_RGB24;
        else {
            // The input's chroma resolution where it has more than 4:2:0, else 4:2:0 for players
            // everywhere; 4:4:4 keeps an odd width or height exactly.
            const int chroma = odd ? 444 : (facts.chroma == 444 || facts.chroma == 422 ? facts.chroma : 420);
            if (chroma == 444)
                format = wide_ ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV444P;
            else if (chroma == 422)
                format = wide_ ? AV_PIX_FMT_YUV422P10 : AV_PIX_FMT_YUV422P;
            else
                format = wide_ ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P;
        }

        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        // Field order must be set before the encoder is opened, since it adds flags and x264
        // parameters.
        if (!png) KeepFieldOrder(facts, notes);
        encoder_->width = width_;
        encoder_->height = height_;
        encoder_->pix_fmt = format;
        // The source's time base: the input stream's, or one tick per frame with --fps.
        encoder_->time_base = AVRational{facts.time_base_num, facts.time_base_den};
        // The encoder's frame rate is the nominal rate; timestamps carry the actual timing.
        encoder_->framerate = AVRational{facts.rate_num, facts.rate_den};
        // Square pixels are said so (1:1), as for an input that tags them or has no aspect ratio.
        encoder_->sample_aspect_ratio =
            facts.sar_num > 0 ? AVRational{facts.sar_num, facts.sar_den} : AVRational{1, 1};
        encoder_->color_primaries = static_cast<AVColorPrimaries>(facts.primaries);
        encoder_->color_trc = static_cast<AVColorTransferCharacteristic>(facts.transfer);
        // PNG stays full-range RGB; video takes its matrix and range from the input.
        int matrix = AVCOL_SPC_RGB;
        bool full = true;
        if (!png) {
            // The input's own matrix and range; an RGB input gets BT.709, limited range, tagged.
            matrix = facts.yuv ? facts.matrix : AVCOL_SPC_BT709;
            // Full range only for a full-range YUV input; an RGB input is converted to limited
            // range.
            full = facts.yuv && facts.range == AVCOL_RANGE_JPEG;
            encoder_->colorspace = static_cast<AVColorSpace>(matrix);
            encoder_->color_range = facts.yuv ? static_cast<AVColorRange>(facts.range) : AVCOL_RANGE_MPEG;
            // The effect's scattered pixels are costly to code: "veryfast" encodes them three
            // times faster than "medium" for a few percent more bytes.
            av_opt_set(encoder_->priv_data, "preset", "veryfast", 0);
            encoder_->thread_count = 0; // as many as x264 finds useful (the library's default is 1)
            av_opt_set(encoder_->priv_data, "crf", "20", 0);
            // libx264 writes the range only beside a colour description or a video format: with
            // the range the only tag, a video format (component) makes it write the range.
            if (encoder_->color_range != AVCOL_RANGE_UNSPECIFIED &&
                encoder_->colorspace == AVCOL_SPC_UNSPECIFIED &&
                encoder_->color_primaries == AVCOL_PRI_UNSPECIFIED &&
                encoder_->color_trc == AVCOL_TRC_UNSPECIFIED && encoder_->color_range != AVCOL_RANGE_JPEG)
                x264_params_.push_back("videoformat=component");
            // Parameters are joined with ':' as x264-params expects, for example
            // "tff=1:videoformat=component".
            std::string params;
            for (const std::string& p : x264_params_) params += (params.empty() ? "" : ":") + p;
            if (!params.empty()) av_opt_set(encoder_->priv_data, "x264-params", params.c_str(), 0);
        } else {
            encoder_->colorspace = AVCOL_SPC_RGB;
        }
        // mp4 and mov need the codec's setup in the container header rather than in the stream.
        if ((output_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Failing to open is libx264's failure unless this is the PNG encoder, which decides how a
        // memory failure is reported.
        e = avcodec_open2(encoder_.get(), codec, nullptr);
        if (e < 0)
            OutputFailed("set up the encoder for " + std::to_string(width_) + "x" + std::to_string(height_) +
                             " frames in",
                         path_, e, !png);
        // The stream copies the opened encoder's parameters, including any global header.
        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr) throw std::bad_alloc();
        avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        stream_->time_base = encoder_->time_base;
        stream_->avg_frame_rate = encoder_->framerate;
        stream_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
        // PNG and Matroska cannot hold the rotation, so they only add a note.
        if (!facts.display_matrix.empty()) KeepDisplayMatrix(facts, png || ext == ".mkv", notes);
        KeepHdr(facts, png, notes);
        stream_->codecpar->field_order = static_cast<AVFieldOrder>(facts.field_order);
        for (const auto& [key, value] : facts.video_metadata)
            av_dict_set(&stream_->metadata, key.c_str(), value.c_str(), 0);
        // The picture files are numbered from the render's first frame index instead of from 1.
        if (png) av_opt_set_int(output_->priv_data, "start_number", r.first_frame, 0);
        for (const auto& [key, value] : facts.metadata)
            av_dict_set(&output_->metadata, key.c_str(), value.c_str(), 0);

        // from_start is true when the render begins at the input's first frame, so audio before
        // that frame is kept.
        if (!facts.audio_input.empty()) {
            if (png)
                notes->push_back("the audio is not kept: a png sequence holds none");
            else
                audio_ = std::make_unique<AudioTrack>(facts, output_.get(), notes, r.first_frame == 0);
        }

        // The image sequence muxer opens a file per picture itself; the others need the temporary
        // file opened here.
        if ((output_->oformat->flags & AVFMT_NOFILE) == 0) {
            e = avio_open(&output_->pb, file.c_str(), AVIO_FLAG_WRITE);
            if (e < 0) OutputFailed("write output", path_, e);
        }
        AVDictionary* options = nullptr;
        // faststart rewrites an mp4 or mov so its index comes first; Matroska and PNG take no such
        // option.
        if (!png && ext != ".mkv") av_dict_set(&options, "movflags", "+faststart", 0);
        // Options the muxer did not consume stay in the dictionary and are dropped.
        e = avformat_write_header(output_.get(), &options);
        av_dict_free(&options);
        if (e < 0) OutputFailed("write output", path_, e);

        // The frame's buffer is allocated on the first Write, not here.
        frame_ = NewFrame();
        frame_->width = width_;
        frame_->height = height_;
        frame_->format = format;
        packet_ = NewPacket();
        // For example 1920 wide at 16 bits is 1920 * 3 * 2 = 11520 bytes per row.
        rgb_line_bytes_ = static_cast<std::size_t>(width_) * 3 * (wide_ ? 2 : 1);
        // Only 8-bit PNG matches the view's RGB24 directly; every other case goes through the
        // scaler, from RGB to the encoder's format and range.
        if (!png || wide_) {
            const AVPixelFormat from = wide_ ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
            sws_ = MakeScaler(width_, height_, from, width_, height_, format, SWS_CS_DEFAULT, true, matrix,
                              full);
            if (!sws_)
                throw RenderError(kExitOutput, "cannot set up the colour conversion for '" + path_ + "'");
            // rgb_frame_ never gets a buffer of its own: Write points it at the RGB data for each
            // frame.
            rgb_frame_ = NewFrame();
            rgb_frame_->width = width_;
            rgb_frame_->height = height_;
            rgb_frame_->format = from;
        }
    }

    // 8-bit outputs take the view's 8-bit RGB; wide outputs convert host pixels to 16-bit RGB
    // here.
    bool needs_rgb() const override { return !wide_; }

    void Write(const FrameView& view) override
    {
        const auto start = Clock::now();
        // The origin is fixed by the first frame; every pts and the audio timing are measured from
        // it.
        if (origin_ == AV_NOPTS_VALUE) {
            // The output starts with the first frame, or with audio that comes before it.
            origin_ = view.pts;
            const double audio_start =
                audio_ ? audio_->KeptStartSeconds() : std::numeric_limits<double>::infinity();
            // Audio that starts earlier moves the origin back: a first frame at 1.0 s, audio at
            // 0.98 s and time base 1/25 give origin floor(24.5) = 24, so the first frame's pts
            // becomes 1.
            if (audio_start < Seconds(view.pts))
                origin_ = static_cast<long long>(std::floor(audio_start / av_q2d(encoder_->time_base)));
        }
        // On the first call the frame has no buffer and cannot be made writable, so one is
        // allocated; later calls reuse it, copying only if the encoder still holds a reference.
        int e = av_frame_make_writable(frame_.get());
        if (e < 0 && frame_->data[0] == nullptr) e = av_frame_get_buffer(frame_.get(), 0);
        if (e < 0) throw std::bad_alloc();
        if (sws_) {
            const std::uint8_t* rgb = view.rgb;
            // The view may lack 8-bit RGB, and wide output always needs 16-bit; either way host
            // pixels are converted into rgb_, allocated once.
            if (wide_ || rgb == nullptr) {
                // Only where the frames in flight carry no 8-bit RGB: a frame's worth of memory.
                if (rgb_.empty()) rgb_.resize(rgb_line_bytes_ * static_cast<std::size_t>(height_));
                HostToRgb(view);
                rgb = rgb_.data();
            }
            // The scaler reads straight from the view's or rgb_'s memory, which must stay valid
            // until Scale returns.
            rgb_frame_->data[0] = const_cast<std::uint8_t*>(rgb);
            rgb_frame_->linesize[0] = static_cast<int>(rgb_line_bytes_);
            Scale(sws_.get(), rgb_frame_.get(), frame_.get());
        } else {
            // 8-bit PNG: rows copied one by one, since the frame's line size may exceed the packed
            // row.
            for (int y = 0; y < height_; ++y)
                std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                            view.rgb + static_cast<std::size_t>(y) * rgb_line_bytes_, rgb_line_bytes_);
        }
        // Relative to the origin, so the output starts at or near 0.
        frame_->pts = view.pts - origin_;
        // The interlace flags tell libx264 to code this picture as fields in the input's order.
        if (interlaced_) {
            frame_->interlaced_frame = 1;
            frame_->top_field_first = top_first_ ? 1 : 0;
        }
        // Remembered by pts so ReceivePacket can give each packet its frame's duration.
        durations_[frame_->pts] = view.duration;
        // The end of the last frame, used as the end of the audio in Finish.
        end_ = std::max(end_, frame_->pts + view.duration);
        e = avcodec_send_frame(encoder_.get(), frame_.get());
        if (e < 0) OutputFailed("encode", path_, e, IsX264(encoder_.get()));
        // Packets the encoder already has ready are written now, keeping its queue short.
        Drain();
        wait_seconds += Since(start);
    }

    void Finish() override
    {
        const auto start = Clock::now();
        // A null frame flushes the encoder: frames it held back (lookahead, B-frames) come out
        // here.
        avcodec_send_frame(encoder_.get(), nullptr);
        Drain();
        // Audio is finished after all video packets, up to the end of the last frame.
        if (audio_) audio_->Finish(output_.get(), OriginSeconds(), Seconds(end_), path_);
        int e = av_write_trailer(output_.get());
        if (e < 0) OutputFailed("write output", path_, e);
        // Errors recorded by the I/O context during earlier writes are checked as well as the
        // close result; the first one fails the output.
        if (output_->pb != nullptr && (output_->oformat->flags & AVFMT_NOFILE) == 0) {
            e = output_->pb->error;
            const int closed = avio_closep(&output_->pb);
            if (e >= 0) e = closed;
            if (e < 0) OutputFailed("write output", path_, e);
        }
        // The temporary output becomes the final one only when everything was written.
        target_.Commit();
        finish_seconds += Since(start);
    }

private:
    // An interlaced input's field order. Matroska holds it as a tag of the stream; mp4 and mov
    // players read it from the H.264 stream itself, so the pictures (whole frames to the effect)
    // are coded as interlaced, fields in the input's order. "tb" and "bt" are FFmpeg's names
    // for H.264's top-first and bottom-first (the coded order first), as its own encoder writes.
    void KeepFieldOrder(const StreamFacts& facts, std::vector<std::string>* notes)
    {
        const auto order = static_cast<AVFieldOrder>(facts.field_order);
        // Progressive or unknown field order leaves the encoder as it is.
        if (order != AV_FIELD_TT && order != AV_FIELD_BB && order != AV_FIELD_TB && order != AV_FIELD_BT)
            return;
        // For example a height of 1080 is kept interlaced, while 542 (remainder 2) only adds the
        // note.
        if (height_ % 4 != 0) {
            // libx264 codes interlaced pictures in pairs of macroblock rows.
            notes->push_back("'" + path_ + "' does not keep the input's field order: its height " +
                             std::to_string(height_) +
                             " is not a multiple of 4, which interlaced H.264 needs");
            return;
        }
        interlaced_ = true;
        // TT and TB show the top field first; BB and BT the bottom field.
        top_first_ = order == AV_FIELD_TT || order == AV_FIELD_TB;
        // Interlaced DCT and motion estimation make libx264 code the pictures as fields.
        encoder_->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        encoder_->field_order = order;
        // This libavcodec leaves libx264 at top first whatever the frames say.
        x264_params_.push_back(top_first_ ? "tff=1" : "bff=1");
    }

    // mp4 and mov hold the rotation a player applies; png and this FFmpeg's Matroska do not.
    void KeepDisplayMatrix(const StreamFacts& facts, bool cannot_hold, std::vector<std::string>* notes)
    {
        if (cannot_hold) {
            std::int32_t m[9];
            std::memcpy(m, facts.display_matrix.data(), sizeof(m));
            // The angle from the matrix is reported as a whole number of degrees, its sign
            // dropped: -90 reads "90 degrees".
            const double degrees = av_display_rotation_get(m);
            notes->push_back("'" + path_ + "' does not keep the input's rotation (" +
                             std::to_string(static_cast<long long>(degrees < 0 ? -degrees : degrees)) +
                             " degrees): its pictures stand as they are stored");
            return;
        }
        // The 36 bytes are attached unchanged to the output stream, where mp4 and mov muxers can
        // write them.
        std::uint8_t* data = av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, 36);
        if (data == nullptr) throw std::bad_alloc();
        std::memcpy(data, facts.display_matrix.data(), 36);
    }

    // The HDR mastering display and light levels go with the video; a png holds neither.
    void KeepHdr(const StreamFacts& facts, bool png, std::vector<std::string>* notes)
    {
        // Nothing to keep when the input had neither piece of HDR data.
        if (facts.mastering_display.empty() && facts.content_light.empty()) return;
        if (png) {
            notes->push_back("'" + path_ +
                             "' does not keep the input's HDR mastering display and light levels");
            return;
        }
        // Each piece of side data is copied byte for byte as the stream's side data; an empty one
        // is skipped.
        const auto add = [this](AVPacketSideDataType type, const std::string& bytes) {
            if (bytes.empty()) return;
            std::uint8_t* data = av_stream_new_side_data(stream_, type, bytes.size());
            if (data == nullptr) throw std::bad_alloc();
            std::memcpy(data, bytes.data(), bytes.size());
        };
        add(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, facts.mastering_display);
        add(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, facts.content_light);
    }

    // Converts the encoder's ticks to seconds.
    double Seconds(long long ticks) const { return static_cast<double>(ticks) * av_q2d(encoder_->time_base); }
    // Before the first frame the origin is not set; 0 is then used.
    double OriginSeconds() const { return origin_ == AV_NOPTS_VALUE ? 0 : Seconds(origin_); }

    void HostToRgb(const FrameView& view)
    {
        // Converts whole frames in row slices on several threads, from host pixels (with the
        // view's stride) into packed rows of rgb_line_bytes_.
        std::uint8_t* rgb = rgb_.data();
        const std::size_t line_bytes = rgb_line_bytes_;
        const int width = width_;
        const bool wide = wide_;
        ForRowSlices(height_, [&](int first_row, int end_row) {
            for (int y = first_row; y < end_row; ++y) {
                const YcPixel* in =
                    view.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(view.stride);
                std::uint8_t* out = rgb + static_cast<std::size_t>(y) * line_bytes;
                if (!wide) {
                    // 8-bit rows use the simulator's own conversion; wide rows use the 16-bit
                    // formulas, in native byte order as RGB48 expects.
                    qvsim::YcRowToRgb(in, out, static_cast<std::size_t>(width));
                    continue;
                }
                auto* out16 = reinterpret_cast<std::uint16_t*>(out);
                for (int x = 0; x < width; ++x) YcToRgb16(in[x], out16 + 3 * x);
            }
        });
    }

    void Drain()
    {
        while (ReceivePacket(encoder_.get(), packet_.get(), durations_, path_)) {
            // Durations for frames with pts below this packet's dts are no longer needed: those
            // frames' packets are already out, so the map stays small.
            durations_.erase(durations_.begin(), durations_.lower_bound(packet_->dts));
            // Audio up to this packet's decode time is written first, so the two streams reach the
            // muxer in time order.
            if (audio_) audio_->WriteUntil(output_.get(), OriginSeconds(), Seconds(packet_->dts), path_);
            WritePacket(output_.get(), stream_, encoder_.get(), packet_.get(), path_);
        }
    }

    std::string path_;
    int width_;
    int height_;
    OutputTarget target_; // destroyed last: removes what an unfinished output wrote
    // Declared after target_, so the output is closed before target_ removes an unfinished file.
    OutputPtr output_;
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    // Null when the input had no audio to keep or the output is a PNG sequence.
    std::unique_ptr<AudioTrack> audio_;
    FramePtr frame_;
    PacketPtr packet_;
    SwsPtr sws_;
    // Borrows the RGB data for each Write; null for 8-bit PNG, which needs no scaler.
    FramePtr rgb_frame_;
    bool wide_ = false;
    // Extra libx264 settings gathered while configuring (field order, video format), joined before
    // the encoder opens.
    std::vector<std::string> x264_params_;
    bool interlaced_ = false; // coded as fields, in the input's order
    // Meaningful only when interlaced_ is set.
    bool top_first_ = true;
    std::size_t rgb_line_bytes_ = 0;
    // Host pixels converted to RGB, allocated on first use.
    std::vector<std::uint8_t> rgb_;
    // No value until the first frame; then the pts of the output's start in the encoder's time
    // base.
    long long origin_ = AV_NOPTS_VALUE;
    long long end_ = 0;
    // Frame durations by pts, waiting for their packets.
    std::map<long long, long long> durations_;
};

struct GraphDeleter {
    // Freeing the graph also frees every filter in it, including source_ and sink_.
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};

// An animated GIF: a palette made for the whole clip (FFmpeg's palettegen and paletteuse, as
// the ffmpeg program would), each frame with its own delay from the timestamps, looping.
class GifSink : public FrameSink {
public:
    // Writes a looping GIF: RGB frames enter a buffer source, split into palettegen and
    // paletteuse, and the paletted frames come out of a sink forced to PAL8 into the GIF encoder.
    GifSink(const EncodeRequest& r, const StreamFacts& facts, std::vector<std::string>* notes)
        : path_(r.path)
        , width_(r.width)
        , height_(r.height)
        , target_(r.path, OutputTarget::Kind::File)
    {
        InitLibraries();
        target_.Create();
        const std::string file = "file:" + target_.temp_path();
        AVFormatContext* raw = nullptr;
        int e = avformat_alloc_output_context2(&raw, nullptr, "gif", file.c_str());
        if (e < 0) OutputFailed("write output", path_, e);
        output_.reset(raw);
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
        if (codec == nullptr) throw RenderError(kExitOutput, "this FFmpeg has no gif encoder");
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        // The source's time base, so frame timing carries over as GIF delays.
        const AVRational time_base{facts.time_base_num, facts.time_base_den};
        encoder_->width = width_;
        encoder_->height = height_;
        // GIF frames are paletted: the encoder takes PAL8, which the filter graph produces.
        encoder_->pix_fmt = AV_PIX_FMT_PAL8;
        encoder_->time_base = time_base;
        e = avcodec_open2(encoder_.get(), codec, nullptr);
        if (e < 0) OutputFailed("set up the encoder for", path_, e);
        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (stream_ == nullptr) throw std::bad_alloc();
        avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        stream_->time_base = time_base;
        // A loop count of 0 makes the GIF repeat forever.
        av_opt_set_int(output_->priv_data, "loop", 0, 0);
        // The gif muxer writes through a file, so it is always opened here.
        e = avio_open(&output_->pb, file.c_str(), AVIO_FLAG_WRITE);
        if (e < 0) OutputFailed("write output", path_, e);
        e = avformat_write_header(output_.get(), nullptr);
        if (e < 0) OutputFailed("write output", path_, e);
        // The graph is built after the header, as its failures also go through OutputFailed.
        MakeGraph(time_base);
        frame_ = NewFrame();
        frame_->width = width_;
        frame_->height = height_;
        // Input frames are 8-bit RGB taken from the view.
        frame_->format = AV_PIX_FMT_RGB24;
        filtered_ = NewFrame();
        packet_ = NewPacket();

        std::string lost;
        // Notes list what the source had that a GIF cannot keep, for example "'a.gif': a gif does
        // not keep the audio, the rotation".
        const auto add = [&lost](const std::string& item) { lost += (lost.empty() ? "" : ", ") + item; };
        if (!facts.audio_input.empty()) add("the audio");
        if (facts.bits > 8) add("more than 8 bits");
        if (facts.sar_num > 0) add("the pixel aspect ratio");
        if (!facts.display_matrix.empty()) add("the rotation");
        if (!lost.empty()) notes->push_back("'" + path_ + "': a gif does not keep " + lost);
    }

    void Write(const FrameView& view) override
    {
        const auto start = Clock::now();
        // The first frame fixes the origin; frames are stamped from it.
        if (origin_ == AV_NOPTS_VALUE) origin_ = view.pts;
        int e = av_frame_make_writable(frame_.get());
        if (e < 0 && frame_->data[0] == nullptr) e = av_frame_get_buffer(frame_.get(), 0);
        if (e < 0) throw std::bad_alloc();
        const std::size_t line = static_cast<std::size_t>(width_) * 3;
        for (int y = 0; y < height_; ++y)
            std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                        view.rgb + static_cast<std::size_t>(y) * line, line);
        frame_->pts = view.pts - origin_;
        durations_[frame_->pts] = view.duration;
        // KEEP_REF gives the graph its own reference and leaves frame_ holding its buffer; the
        // next Write's av_frame_make_writable copies it if the graph still holds it.
        e = av_buffersrc_add_frame_flags(source_, frame_.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
        if (e < 0) OutputFailed("make the gif", path_, e);
        // Until the palette is made, the graph lets nothing through, so this usually finds no
        // frame.
        Pull();
        wait_seconds += Since(start);
    }

    void Finish() override
    {
        const auto start = Clock::now();
        // A null frame ends the source's stream: palettegen then emits its palette for the whole
        // clip and paletteuse lets every frame through.
        int e = av_buffersrc_add_frame_flags(source_, nullptr, 0);
        if (e < 0) OutputFailed("make the gif", path_, e);
        Pull();
        // Then the encoder is flushed and its last packets written.
        avcodec_send_frame(encoder_.get(), nullptr);
        Drain();
        e = av_write_trailer(output_.get());
        // The trailer's result first, then errors the I/O context recorded earlier, then the
        // close; the first failure fails the output.
        if (e >= 0) e = output_->pb->error;
        const int closed = avio_closep(&output_->pb);
        if (e >= 0) e = closed;
        if (e < 0) OutputFailed("write output", path_, e);
        target_.Commit();
        finish_seconds += Since(start);
    }

private:
    void MakeGraph(AVRational time_base)
    {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) throw std::bad_alloc();
        // Describes the frames the buffer source receives: output size, RGB24, the sink's time
        // base, square pixels.
        const std::string args = "video_size=" + std::to_string(width_) + "x" + std::to_string(height_) +
                                 ":pix_fmt=" + std::to_string(AV_PIX_FMT_RGB24) +
                                 ":time_base=" + std::to_string(time_base.num) + "/" +
                                 std::to_string(time_base.den) + ":pixel_aspect=1/1";
        // The source is named "in" and the sink "out"; each step runs only if the one before
        // succeeded.
        int e = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args.c_str(),
                                             nullptr, graph_.get());
        if (e >= 0)
            e = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                             nullptr, graph_.get());
        // The sink's one format, set as av_opt_set_int_list would (without the list terminator),
        // spelled out so that the length is an int.
        const AVPixelFormat palette_format = AV_PIX_FMT_PAL8;
        // The sink accepts only PAL8, so the graph ends in paletted frames the GIF encoder takes.
        if (e >= 0)
            e = av_opt_set_bin(sink_, "pix_fmts", reinterpret_cast<const std::uint8_t*>(&palette_format),
                               static_cast<int>(sizeof palette_format), AV_OPT_SEARCH_CHILDREN);
        // outputs describes the source's open pad (label "in") and inputs the sink's ("out"),
        // which the parsed description is joined to.
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        if (outputs == nullptr || inputs == nullptr) e = AVERROR(ENOMEM);
        if (e >= 0) {
            outputs->name = av_strdup("in");
            outputs->filter_ctx = source_;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = sink_;
            // split feeds one copy to palettegen, which builds one palette from the whole clip,
            // and the other to paletteuse, which maps each frame to it with ordered Bayer
            // dithering.
            e = avfilter_graph_parse_ptr(
                graph_.get(),
                "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer:bayer_scale=4",
                &inputs, &outputs, nullptr);
        }
        // Freed whether or not parsing succeeded; both accept null.
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        // Configuring negotiates formats and links; any failure in these steps fails the output.
        if (e >= 0) e = avfilter_graph_config(graph_.get(), nullptr);
        if (e < 0) OutputFailed("make the gif", path_, e);
    }

    // Encodes what the palette filter has let through (everything, once the palette is made).
    void Pull()
    {
        for (;;) {
            // EAGAIN (no frame yet) and end of stream both end this pass.
            const int e = av_buffersink_get_frame(sink_, filtered_.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) OutputFailed("make the gif", path_, e);
            // The sink's time base is converted to the encoder's, so delays follow the frames'
            // timestamps.
            filtered_->pts =
                av_rescale_q(filtered_->pts, av_buffersink_get_time_base(sink_), encoder_->time_base);
            const int sent = avcodec_send_frame(encoder_.get(), filtered_.get());
            // The sent frame's reference is released so filtered_ can take the next frame.
            av_frame_unref(filtered_.get());
            if (sent < 0) OutputFailed("encode", path_, sent);
            Drain();
        }
    }

    void Drain()
    {
        // No audio here, so packets go straight to the muxer.
        while (ReceivePacket(encoder_.get(), packet_.get(), durations_, path_))
            WritePacket(output_.get(), stream_, encoder_.get(), packet_.get(), path_);
    }

    std::string path_;
    int width_;
    int height_;
    OutputTarget target_; // destroyed last: removes what an unfinished output wrote
    OutputPtr output_;
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph_;
    // Both filters are owned by graph_ and freed with it.
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    FramePtr frame_;
    FramePtr filtered_;
    PacketPtr packet_;
    long long origin_ = AV_NOPTS_VALUE;
    // Frame durations by pts, for packets the encoder leaves without one.
    std::map<long long, long long> durations_;
};

} // namespace

// The library-backed readers and writers here are linked into the program.
bool HaveMediaLibraries() { return true; }

std::unique_ptr<FrameSource> OpenMediaVideo(const DecodeRequest& request)
{
    // false: decoded as video, frame by frame.
    return std::make_unique<MediaSource>(request, false);
}

std::unique_ptr<FrameSource> OpenMediaPicture(const DecodeRequest& request)
{
    // true: one still picture, converted once and repeated.
    return std::make_unique<MediaSource>(request, true);
}

std::unique_ptr<FrameSink> OpenMediaSink(const EncodeRequest& request, const StreamFacts& facts,
                                         std::vector<std::string>* notes)
{
    // Only the GIF kind gets GifSink; every other kind (video files and PNG sequences) goes to
    // MediaSink.
    if (request.kind == OutputKind::Gif) return std::make_unique<GifSink>(request, facts, notes);
    return std::make_unique<MediaSink>(request, facts, notes);
}

} // namespace qvrender
