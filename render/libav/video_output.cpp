// The library back end's video output: H.264 in mp4, mov or mkv, or a png sequence, keeping
// what the clip carries (or saying in a note what it cannot), with the input's audio.
#include "render/libav/audio.h"
#include "render/libav/common.h"
#include "render/libav/output_file.h"
#include "render/libav/media.h"
#include "render/output_limits.h"

namespace qvrender {
namespace libav {
namespace {

class MediaSink : public FrameSink {
public:
    MediaSink(const EncodeRequest& r, const StreamFacts& facts, std::vector<std::string>* notes)
        : width_(r.width)
        , height_(r.height)
        , output_(r.path, Muxer(r))
    {
        const bool png = r.kind == OutputKind::PngSequence;
        const std::string ext = Extension(r.path);

        wide_ = facts.bits > 8;
        const bool odd = (width_ % 2) != 0 || (height_ % 2) != 0;
        const AVCodec* codec = avcodec_find_encoder_by_name(png ? "png" : "libx264");
        if (codec == nullptr) ThrowNoEncoder(png ? "png" : "libx264");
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
        if (!png) KeepFieldOrder(facts);
        encoder_->width = width_;
        encoder_->height = height_;
        encoder_->pix_fmt = format;
        encoder_->time_base = AVRational{facts.time_base_num, facts.time_base_den};
        encoder_->framerate = AVRational{facts.rate_num, facts.rate_den};
        // Square pixels are said so (1:1), as for an input that tags them or has no aspect ratio.
        encoder_->sample_aspect_ratio =
            facts.sar_num > 0 ? AVRational{facts.sar_num, facts.sar_den} : AVRational{1, 1};
        encoder_->color_primaries = static_cast<AVColorPrimaries>(facts.primaries);
        encoder_->color_trc = static_cast<AVColorTransferCharacteristic>(facts.transfer);
        int matrix = AVCOL_SPC_RGB;
        bool full = true;
        if (!png) {
            // The input's own matrix and range; an RGB input gets BT.709, limited range, tagged.
            matrix = facts.yuv ? facts.matrix : AVCOL_SPC_BT709;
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
            std::string params;
            for (const std::string& p : x264_params_) params += (params.empty() ? "" : ":") + p;
            if (!params.empty()) av_opt_set(encoder_->priv_data, "x264-params", params.c_str(), 0);
        } else {
            encoder_->colorspace = AVCOL_SPC_RGB;
        }
        if (output_.global_header()) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int e = avcodec_open2(encoder_.get(), codec, nullptr);
        if (e < 0)
            output_.Failed("set up the encoder for " + std::to_string(width_) + "x" +
                               std::to_string(height_) + " frames in",
                           e, !png);
        stream_ = output_.NewStream();
        avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        stream_->time_base = encoder_->time_base;
        stream_->avg_frame_rate = encoder_->framerate;
        stream_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
        if (!facts.display_matrix.empty()) KeepDisplayMatrix(facts, png || ext == ".mkv");
        KeepHdr(facts, png);
        stream_->codecpar->field_order = static_cast<AVFieldOrder>(facts.field_order);
        for (const auto& [key, value] : facts.video_metadata)
            av_dict_set(&stream_->metadata, key.c_str(), value.c_str(), 0);
        if (png) av_opt_set_int(output_.context()->priv_data, "start_number", r.first_frame, 0);
        for (const auto& [key, value] : facts.metadata)
            av_dict_set(&output_.context()->metadata, key.c_str(), value.c_str(), 0);

        if (!facts.audio_input.empty() && !png)
            audio_ = std::make_unique<AudioTrack>(facts, &output_, notes, r.first_frame == 0);

        if (!png && ext != ".mkv")
            output_.WriteHeader({{"movflags", "+faststart"}});
        else
            output_.WriteHeader();

        frame_ = NewFrame();
        frame_->width = width_;
        frame_->height = height_;
        frame_->format = format;
        packet_ = NewPacket();
        rgb_line_bytes_ = static_cast<std::size_t>(width_) * 3 * (wide_ ? 2 : 1);
        if (!png || wide_) {
            const AVPixelFormat from = wide_ ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
            sws_ = MakeScaler(width_, height_, from, width_, height_, format, SWS_CS_DEFAULT, true, matrix,
                              full);
            if (!sws_)
                ThrowCannotMake("set up the colour conversion for", output_.path(),
                                "this FFmpeg cannot convert it");
            rgb_frame_ = NewFrame();
            rgb_frame_->width = width_;
            rgb_frame_->height = height_;
            rgb_frame_->format = from;
        }
    }

    bool needs_rgb() const override { return !wide_; }

    void Write(const FrameView& view) override
    {
        const auto start = Clock::now();
        int e = av_frame_make_writable(frame_.get());
        if (e < 0 && frame_->data[0] == nullptr) e = av_frame_get_buffer(frame_.get(), 0);
        if (e < 0) throw std::bad_alloc();
        if (sws_) {
            const std::uint8_t* rgb = view.rgb;
            if (wide_ || rgb == nullptr) {
                // Only where the frames in flight carry no 8-bit RGB: a frame's worth of memory.
                if (rgb_.empty()) rgb_.resize(rgb_line_bytes_ * static_cast<std::size_t>(height_));
                HostToRgb(view);
                rgb = rgb_.data();
            }
            RgbToFrame(rgb, frame_.get());
        } else {
            for (int y = 0; y < height_; ++y)
                std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                            view.rgb + static_cast<std::size_t>(y) * rgb_line_bytes_, rgb_line_bytes_);
        }
        Send(view, frame_.get());
        wait_seconds += Since(start);
    }

    // The encoder's own frame, converted on the plug-in's thread: the frame in flight is 1.5
    // bytes a pixel (4:2:0) instead of 3 of RGB, and Write()'s frame is not needed. Its planes
    // are the sink's own, or lie in memory lent by the caller: the encoder is then lent them
    // as a buffer that frees nothing, and must hold no reference to it once its packets have
    // been taken (libx264 copies the picture within avcodec_send_frame()), since the caller
    // writes that memory again.
    struct EncoderFrame final : Staged {
        FramePtr frame;
        bool lent = false;
    };

    std::size_t StagedLentBytes() const override
    {
        if (!sws_ || wide_) return 0;
        return LayOutPlanes(static_cast<AVPixelFormat>(frame_->format), width_, height_).bytes;
    }

    std::unique_ptr<Staged> NewStaged(std::uint8_t* lent) override
    {
        if (!sws_ || wide_) return nullptr;
        auto staged = std::make_unique<EncoderFrame>();
        const auto format = static_cast<AVPixelFormat>(frame_->format);
        if (lent != nullptr) {
            staged->frame = LendFrame(format, width_, height_, LayOutPlanes(format, width_, height_), lent);
            staged->lent = true;
            return staged;
        }
        staged->frame = NewFrame();
        staged->frame->width = width_;
        staged->frame->height = height_;
        staged->frame->format = format;
        if (av_frame_get_buffer(staged->frame.get(), 0) < 0) throw std::bad_alloc();
        return staged;
    }

    void Stage(const std::uint8_t* rgb, Staged& staged) override
    {
        auto& encoder_frame = static_cast<EncoderFrame&>(staged);
        AVFrame* frame = encoder_frame.frame.get();
        if (encoder_frame.lent)
            CheckLentFrameFree(encoder_frame);
        else if (av_frame_make_writable(frame) < 0)
            throw std::bad_alloc();
        RgbToFrame(rgb, frame);
    }

    void WriteStaged(const FrameView& view, Staged& staged) override
    {
        const auto start = Clock::now();
        auto& encoder_frame = static_cast<EncoderFrame&>(staged);
        Send(view, encoder_frame.frame.get());
        if (encoder_frame.lent) CheckLentFrameFree(encoder_frame);
        wait_seconds += Since(start);
    }

    void Finish() override
    {
        const auto start = Clock::now();
        avcodec_send_frame(encoder_.get(), nullptr);
        Drain();
        if (audio_) audio_->Finish(OriginSeconds(), Seconds(end_));
        output_.Finish();
        finish_seconds += Since(start);
    }

private:
    static const char* Muxer(const EncodeRequest& r)
    {
        if (r.kind == OutputKind::PngSequence) return "image2";
        const std::string ext = Extension(r.path);
        return ext == ".mov" ? "mov" : (ext == ".mkv" ? "matroska" : "mp4");
    }

    // An interlaced input's field order. Matroska holds it as a tag of the stream; mp4 and mov
    // players read it from the H.264 stream itself, so the pictures (whole frames to the effect)
    // are coded as interlaced, fields in the input's order. "tb" and "bt" are FFmpeg's names
    // for H.264's top-first and bottom-first (the coded order first), as its own encoder writes.
    void KeepFieldOrder(const StreamFacts& facts)
    {
        const auto order = static_cast<AVFieldOrder>(facts.field_order);
        if (order != AV_FIELD_TT && order != AV_FIELD_BB && order != AV_FIELD_TB && order != AV_FIELD_BT)
            return;
        if (!KeepsFieldOrder(facts, height_)) return; // said by WhatOutputCannotKeep
        interlaced_ = true;
        top_first_ = order == AV_FIELD_TT || order == AV_FIELD_TB;
        encoder_->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        encoder_->field_order = order;
        // This libavcodec leaves libx264 at top first whatever the frames say.
        x264_params_.push_back(top_first_ ? "tff=1" : "bff=1");
    }

    // mp4 and mov hold the rotation a player applies; png and this FFmpeg's Matroska do not.
    void KeepDisplayMatrix(const StreamFacts& facts, bool cannot_hold)
    {
        if (cannot_hold) return; // said by WhatOutputCannotKeep
        std::uint8_t* data = av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, 36);
        if (data == nullptr) throw std::bad_alloc();
        std::memcpy(data, facts.display_matrix.data(), 36);
    }

    // The HDR mastering display and light levels go with the video; a png holds neither.
    void KeepHdr(const StreamFacts& facts, bool png)
    {
        if (facts.mastering_display.empty() && facts.content_light.empty()) return;
        if (png) return; // said by WhatOutputCannotKeep
        const auto add = [this](AVPacketSideDataType type, const std::string& bytes) {
            if (bytes.empty()) return;
            std::uint8_t* data = av_stream_new_side_data(stream_, type, bytes.size());
            if (data == nullptr) throw std::bad_alloc();
            std::memcpy(data, bytes.data(), bytes.size());
        };
        add(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, facts.mastering_display);
        add(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, facts.content_light);
    }

    // A frame in lent memory that the encoder still holds would change under it when the caller
    // writes that memory again: the output fails rather than carry a corrupt frame.
    void CheckLentFrameFree(const EncoderFrame& staged) const
    {
        if (av_buffer_get_ref_count(staged.frame->buf[0]) != 1)
            ThrowCannotMake(
                "encode", output_.path(),
                "internal error: the encoder kept a reference to a frame lent from the host's buffer");
    }

    double Seconds(long long ticks) const { return static_cast<double>(ticks) * av_q2d(encoder_->time_base); }
    double OriginSeconds() const { return origin_ == AV_NOPTS_VALUE ? 0 : Seconds(origin_); }

    // The encoder's pixels of a frame of RGB (8 or 16 bits a component, as the output).
    void RgbToFrame(const std::uint8_t* rgb, AVFrame* frame)
    {
        // swscale takes a reference to its source: a frame that owns no buffer would be
        // copied into a new one (a frame's worth of memory, allocated for every frame). A
        // buffer that frees nothing lends it the frame in flight instead.
        rgb_frame_->buf[0] = av_buffer_create(
            const_cast<std::uint8_t*>(rgb), rgb_line_bytes_ * static_cast<std::size_t>(height_),
            [](void*, std::uint8_t*) {}, nullptr, 0);
        if (rgb_frame_->buf[0] == nullptr) throw std::bad_alloc();
        rgb_frame_->data[0] = const_cast<std::uint8_t*>(rgb);
        rgb_frame_->linesize[0] = static_cast<int>(rgb_line_bytes_);
        try {
            Scale(sws_.get(), rgb_frame_.get(), frame);
        } catch (...) {
            av_buffer_unref(&rgb_frame_->buf[0]);
            throw;
        }
        av_buffer_unref(&rgb_frame_->buf[0]);
    }

    // Hands a frame to the encoder with the view's time, and writes what it gives back.
    void Send(const FrameView& view, AVFrame* frame)
    {
        if (origin_ == AV_NOPTS_VALUE) {
            // The output starts with the first frame, or with audio that comes before it.
            origin_ = view.pts;
            const double audio_start =
                audio_ ? audio_->KeptStartSeconds() : std::numeric_limits<double>::infinity();
            if (audio_start < Seconds(view.pts))
                origin_ = static_cast<long long>(std::floor(audio_start / av_q2d(encoder_->time_base)));
        }
        frame->pts = view.pts - origin_;
        if (interlaced_) {
            frame->interlaced_frame = 1;
            frame->top_field_first = top_first_ ? 1 : 0;
        }
        durations_[frame->pts] = view.duration;
        end_ = std::max(end_, frame->pts + view.duration);
        const int e = avcodec_send_frame(encoder_.get(), frame);
        if (e < 0) output_.Failed("encode", e, IsX264(encoder_.get()));
        Drain();
    }

    void HostToRgb(const FrameView& view)
    {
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
        while (ReceivePacket(encoder_.get(), packet_.get(), durations_, output_.path())) {
            durations_.erase(durations_.begin(), durations_.lower_bound(packet_->dts));
            if (audio_) audio_->WriteUntil(OriginSeconds(), Seconds(packet_->dts));
            output_.WritePacket(stream_, packet_.get(), encoder_->time_base);
        }
    }

    int width_;
    int height_;
    OutputFile output_; // destroyed after the streams' stages: removes what an unfinished output wrote
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AudioTrack> audio_;
    FramePtr frame_;
    PacketPtr packet_;
    SwsPtr sws_;
    FramePtr rgb_frame_;
    bool wide_ = false;
    std::vector<std::string> x264_params_;
    bool interlaced_ = false; // coded as fields, in the input's order
    bool top_first_ = true;
    std::size_t rgb_line_bytes_ = 0;
    std::vector<std::uint8_t> rgb_;
    long long origin_ = AV_NOPTS_VALUE;
    long long end_ = 0;
    std::map<long long, long long> durations_;
};

} // namespace
} // namespace libav

bool HaveMediaLibraries() { return true; }

std::unique_ptr<FrameSink> OpenMediaSink(const EncodeRequest& request, const StreamFacts& facts,
                                         std::vector<std::string>* notes)
{
    if (request.kind == OutputKind::Gif) return libav::OpenGifOutput(request, facts);
    return std::make_unique<libav::MediaSink>(request, facts, notes);
}

} // namespace qvrender
