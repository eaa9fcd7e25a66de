// The library back end's input: a clip or a picture demuxed, decoded and converted into host
// pixels, with each frame's timestamp and what the clip carries besides its pictures.
#include <climits>
#include <cstdint>
#include <numeric>
#include <thread>

#include "render/decoder_threads.h"
#include "render/libav/common.h"
#include "render/libav/media.h"

namespace qvrender {
namespace libav {
namespace {

// ---------------------------------------------------------------------------------------------
// Decoding.

class MediaSource : public FrameSource {
public:
    MediaSource(const DecodeRequest& r, bool picture)
        : input_(r.input)
        , picture_(picture)
    {
        // A sequence's --fps is the rate of its pictures, not a rate to resample them to.
        format_ = OpenInput(r.input, r.input_format, r.sequence, r.sequence ? r.fps : std::string());
        const int video = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int audio = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (video < 0)
            throw RenderError(kExitInput,
                              "input '" + r.input + "' has no video stream" +
                                  (audio >= 0 ? std::string(" (it holds audio only)") : std::string()));
        stream_ = format_->streams[video];
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (static_cast<int>(i) != video) format_->streams[i]->discard = AVDISCARD_ALL;
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (codec == nullptr)
            throw RenderError(kExitInput, "ffmpeg cannot decode input '" + r.input +
                                              "': no decoder for its video (" +
                                              avcodec_get_name(stream_->codecpar->codec_id) + ")");
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_) throw std::bad_alloc();
        avcodec_parameters_to_context(decoder_.get(), stream_->codecpar);
        decoder_->pkt_timebase = stream_->time_base;
        decoder_->thread_count = DecoderThreads(static_cast<int>(std::thread::hardware_concurrency()));
        int e = avcodec_open2(decoder_.get(), codec, nullptr);
        if (e < 0)
            throw RenderError(kExitInput, "ffmpeg cannot decode input '" + r.input + "': " + AvError(e));
        packet_ = NewPacket();
        current_ = NewFrame();
        next_ = NewFrame();
        max_frames_ = r.max_frames;

        if (!Decode(current_.get())) {
            std::string why = LastMediaLogLine();
            throw RenderError(kExitInput, "ffmpeg cannot decode input '" + r.input + "': " +
                                              (why.empty() ? std::string("it has no video frame") : why));
        }
        width_ = r.width > 0 ? r.width : current_->width;
        height_ = r.height > 0 ? r.height : current_->height;
        scaled_ = r.width > 0;
        DescribeStream(*current_, r, video, audio);
        if (picture_) {
            picture_pixels_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
            Convert(current_.get(), picture_pixels_.data(), width_);
            pts_ = 0;
            return;
        }
        if (!r.fps.empty() && !r.sequence) {
            const AVRational rate = av_d2q(std::atof(r.fps.c_str()), 1000000);
            AVRational parsed{0, 1};
            fps_ = av_parse_video_rate(&parsed, r.fps.c_str()) >= 0 ? parsed : rate;
            facts_.rate_num = fps_.num;
            facts_.rate_den = fps_.den;
            facts_.variable_rate = false;
            // ffmpeg counts a clip's times from its start (the earliest of its streams), so the
            // fps filter's steps are laid from there; the start is added back to each frame
            // given, in a time base that holds the steps and the clip's ticks exactly where one
            // fits in 32 bits, so the frames keep the clip's times, as its audio does.
            const AVRational step = av_inv_q(fps_);
            const AVRational ticks = stream_->time_base;
            clip_start_ = format_->start_time != AV_NOPTS_VALUE
                              ? av_rescale_q(format_->start_time, AV_TIME_BASE_Q, ticks)
                              : 0;
            const std::int64_t common_den = std::lcm<std::int64_t>(step.den, ticks.den);
            out_time_base_ = step;
            if (common_den <= INT_MAX)
                av_reduce(&out_time_base_.num, &out_time_base_.den,
                          std::gcd<std::int64_t>(step.num, ticks.num), common_den, INT_MAX);
            facts_.time_base_num = out_time_base_.num;
            facts_.time_base_den = out_time_base_.den;
            // The filter gives a frame for each step from the first frame to the input's end,
            // each rounded to the nearer step: known ahead where the stream says how long it
            // lasts.
            facts_.frames = -1;
            if (stream_->duration > 0 && stream_->duration != AV_NOPTS_VALUE) {
                const long long start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
                const long long first =
                    av_rescale_q_rnd(Stamp(current_.get()) - clip_start_, ticks, step, AV_ROUND_NEAR_INF);
                const long long end =
                    av_rescale_q_rnd(start + stream_->duration - clip_start_, ticks, step, AV_ROUND_NEAR_INF);
                if (end > first) facts_.frames = end - first;
            }
            OpenRateFilter(*current_);
            FeedRateFilter(current_.get());
        }
    }

    bool still() const override { return picture_; }
    bool timed() const override { return !picture_; }

    bool Read(YcPixel* dst, int stride) override
    {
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
        if (!Advance()) return false;
        Convert(current_.get(), dst, stride);
        return true;
    }

    bool Skip() override { return picture_ || Advance(); }

    void Finish(bool reached_end) override
    {
        if (picture_ || !reached_end) return;
        long long expected = input_frames_ > 0 ? input_frames_ : packets_;
        if (max_frames_ > 0 && fps_.num == 0) expected = std::min(expected, max_frames_);
        frames_lost_ = std::max(0LL, expected - decoded_);
        if (read_error_ != 0 && frames_lost_ == 0) frames_lost_ = std::max(0LL, packets_ - decoded_);
        if (frames_lost_ > 0 || read_error_ != 0 || damaged_frames_ > 0) {
            damage_ = std::to_string(frames_lost_) + " of " + std::to_string(std::max(expected, decoded_)) +
                      " frames could not be read";
            if (damaged_frames_ > 0)
                damage_ += ", " + std::to_string(damaged_frames_) + " decoded with errors";
            if (read_error_ != 0)
                damage_ += " (" + AvError(read_error_) + ")";
            else if (const std::string why = LastMediaLogLine(); !why.empty())
                damage_ += " (" + why + ")";
            if (frames_lost_ == 0 && damaged_frames_ == 0)
                frames_lost_ = 1; // a read error that hid its count
        }
    }

    bool dropped_transparency() const override { return saw_transparency_.load(); }

private:
    // The container's metadata, and a description of the streams and chapters not carried.
    void DescribeTheRest(int video, int audio)
    {
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(format_->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            const std::string key = e->key;
            // What the muxer writes of its own.
            if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" ||
                key == "encoder")
                continue;
            facts_.metadata.emplace_back(key, e->value);
        }
        int counts[AVMEDIA_TYPE_NB] = {};
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVStream* st = format_->streams[i];
            if (static_cast<int>(i) == video || static_cast<int>(i) == audio) continue;
            if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue; // cover art
            const int type = st->codecpar->codec_type;
            if (type >= 0 && type < AVMEDIA_TYPE_NB) ++counts[type];
        }
        std::string text;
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
        const bool has_audio = audio >= 0;
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
        facts_.time_base_num = stream_->time_base.num;
        facts_.time_base_den = stream_->time_base.den;
        AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        facts_.rate_num = rate.num;
        facts_.rate_den = rate.den;
        input_rate_ = rate;
        facts_.variable_rate = stream_->r_frame_rate.num > 0 && av_cmp_q(stream_->r_frame_rate, rate) != 0;
        AVRational sar = f.sample_aspect_ratio.num > 0 ? f.sample_aspect_ratio : stream_->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0 && scaled_) {
            // Scaling to another size keeps the picture's shape: the pixels' shape follows.
            av_reduce(&sar.num, &sar.den, static_cast<std::int64_t>(sar.num) * current_->width * height_,
                      static_cast<std::int64_t>(sar.den) * current_->height * width_, 1 << 30);
        }
        if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
            facts_.sar_num = sar.num;
            facts_.sar_den = sar.den;
        }
        facts_.matrix = f.colorspace;
        facts_.range = f.color_range;
        facts_.primaries = f.color_primaries;
        facts_.transfer = f.color_trc;
        facts_.yuv = desc != nullptr && (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
        if (facts_.yuv && IsFullRange(&f)) facts_.range = AVCOL_RANGE_JPEG;
        facts_.bits = desc != nullptr ? desc->comp[0].depth : 8;
        if (facts_.yuv && desc != nullptr && desc->nb_components >= 3) {
            if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
                facts_.chroma = 444;
            else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
                facts_.chroma = 422;
            else
                facts_.chroma = 420;
        }
        facts_.alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        facts_.frames = stream_->nb_frames > 0 ? stream_->nb_frames : -1;
        input_frames_ = facts_.frames;
        DescribeTheRest(video, audio);
        std::size_t matrix_size = 0;
        const std::uint8_t* matrix =
            av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
        if (matrix != nullptr && matrix_size >= 36)
            facts_.display_matrix.assign(reinterpret_cast<const char*>(matrix), 36);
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
        if (facts_.mastering_display.empty())
            facts_.mastering_display = frame_blob(AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
        if (facts_.content_light.empty())
            facts_.content_light = frame_blob(AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
        facts_.field_order = stream_->codecpar->field_order;
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = av_dict_get(stream_->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr)
            if (std::string(tag->key) != "encoder" && std::string(tag->key) != "vendor_id")
                facts_.video_metadata.emplace_back(tag->key, tag->value);
        // The audio is read through an input of its own, in step with the video: a pipe cannot
        // be read twice.
        if (has_audio && r.keep_audio && r.piped)
            facts_.audio_lost = "the audio is not kept: input '" + r.input +
                                "' is a pipe, and its audio would have to be read a second time";
        else if (has_audio && r.keep_audio) {
            facts_.audio_input = r.input;
            facts_.audio_format = r.input_format;
        }
    }

    long long Stamp(const AVFrame* f) const
    {
        return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : last_stamp_ + 1;
    }

    // The next frame from the decoder into `f`; false at the end of the input.
    bool Decode(AVFrame* f)
    {
        if (max_frames_ > 0 && decoded_ >= max_frames_ && fps_.num == 0) return false;
        for (;;) {
            const auto start = Clock::now();
            int e = avcodec_receive_frame(decoder_.get(), f);
            if (e == 0) {
                wait_seconds += Since(start);
                ++decoded_;
                if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++damaged_frames_;
                return true;
            }
            if (e == AVERROR_EOF) {
                wait_seconds += Since(start);
                return false;
            }
            if (e != AVERROR(EAGAIN)) {
                // The decoder failed on what it was given: that frame is lost, the rest goes on.
                wait_seconds += Since(start);
                if (draining_) return false;
                continue;
            }
            if (draining_) return false;
            e = av_read_frame(format_.get(), packet_.get());
            if (e < 0) {
                if (e != AVERROR_EOF) read_error_ = e;
                draining_ = true;
                avcodec_send_packet(decoder_.get(), nullptr);
                wait_seconds += Since(start);
                continue;
            }
            if (packet_->stream_index == stream_->index) {
                ++packets_;
                avcodec_send_packet(decoder_.get(), packet_.get());
            }
            av_packet_unref(packet_.get());
            wait_seconds += Since(start);
        }
    }

    // Makes current_ the frame to deliver next and sets its timestamp.
    bool Advance()
    {
        if (fps_.num == 0) {
            if (!first_) {
                if (!Decode(current_.get())) return false;
            }
            first_ = false;
            long long stamp = Stamp(current_.get());
            if (pts_ >= 0 && stamp <= pts_) stamp = pts_ + 1; // timestamps only move forward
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
        // A constant rate, through libavfilter's fps filter: the frames and timestamps that
        // `ffmpeg -vf fps=RATE` gives, in the time base 1 / RATE.
        for (;;) {
            if (max_frames_ > 0 && converted_ >= max_frames_) return false;
            av_frame_unref(current_.get());
            const int e = av_buffersink_get_frame(rate_sink_, current_.get());
            if (e >= 0) {
                ++converted_;
                const AVRational step = av_inv_q(fps_);
                pts_ = av_rescale_q(current_->pts, step, out_time_base_) +
                       av_rescale_q(clip_start_, stream_->time_base, out_time_base_);
                duration_ = av_rescale_q(1, step, out_time_base_);
                return true;
            }
            if (e == AVERROR_EOF) return false;
            if (e != AVERROR(EAGAIN)) RateFilterFailed(e);
            if (Decode(next_.get()))
                FeedRateFilter(next_.get());
            else
                CloseRateFilter();
        }
    }

    // The fps filter between the decoder and the conversion, set up for the first frame.
    void OpenRateFilter(const AVFrame& first)
    {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) throw std::bad_alloc();
        const AVRational sar =
            first.sample_aspect_ratio.den > 0 ? first.sample_aspect_ratio : AVRational{0, 1};
        const std::string source_args =
            "video_size=" + std::to_string(first.width) + "x" + std::to_string(first.height) +
            ":pix_fmt=" + std::to_string(first.format) +
            ":time_base=" + std::to_string(stream_->time_base.num) + "/" +
            std::to_string(stream_->time_base.den) + ":pixel_aspect=" + std::to_string(sar.num) + "/" +
            std::to_string(sar.den);
        const std::string rate_args = "fps=" + std::to_string(fps_.num) + "/" + std::to_string(fps_.den);
        AVFilterContext* rate = nullptr;
        int e = avfilter_graph_create_filter(&rate_source_, avfilter_get_by_name("buffer"), "in",
                                             source_args.c_str(), nullptr, graph_.get());
        if (e >= 0)
            e = avfilter_graph_create_filter(&rate, avfilter_get_by_name("fps"), "fps", rate_args.c_str(),
                                             nullptr, graph_.get());
        if (e >= 0)
            e = avfilter_graph_create_filter(&rate_sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                             nullptr, graph_.get());
        if (e >= 0) e = avfilter_link(rate_source_, 0, rate, 0);
        if (e >= 0) e = avfilter_link(rate, 0, rate_sink_, 0);
        if (e >= 0) e = avfilter_graph_config(graph_.get(), nullptr);
        if (e < 0) RateFilterFailed(e);
    }

    // Hands a decoded frame to the filter, stamped as ffmpeg stamps it, and remembers where it
    // ends: the input's end for the filter is the last frame's end.
    void FeedRateFilter(AVFrame* f)
    {
        const long long stamp = Stamp(f);
        long long duration = f->pkt_duration;
        if (duration <= 0)
            duration =
                fed_ && stamp > last_stamp_
                    ? stamp - last_stamp_
                    : std::max<long long>(1, av_rescale_q(1, av_inv_q(input_rate_), stream_->time_base));
        fed_ = true;
        last_stamp_ = stamp;
        end_stamp_ = std::max(end_stamp_, stamp + duration);
        f->pts = stamp - clip_start_;
        const int e = av_buffersrc_add_frame_flags(rate_source_, f, 0);
        if (e < 0) RateFilterFailed(e);
    }

    void CloseRateFilter()
    {
        const int e = av_buffersrc_close(rate_source_, end_stamp_ - clip_start_, 0);
        if (e < 0) RateFilterFailed(e);
    }

    [[noreturn]] void RateFilterFailed(int e) const
    {
        if (e == AVERROR(ENOMEM)) throw std::bad_alloc();
        throw RenderError(kExitInput, "ffmpeg cannot convert the frame rate of input '" + input_ + "' to " +
                                          std::to_string(fps_.num) + "/" + std::to_string(fps_.den) + ": " +
                                          AvError(e));
    }

    // A frame in flight, made host pixels by the plug-in's thread: the decoder's own frame (a
    // reference to it: the decoder's pool holds one frame more, as an encoder's input holds one
    // in ffmpeg's chain), converted to packed RGB in the memory lent to FinishStaged(); or,
    // where that RGB does not fit there (16 bits a component with alpha: 8 bytes a pixel), the
    // packed RGB itself.
    struct DecodedFrame final : Staged {
        FramePtr decoded = NewFrame();
        FramePtr packed;
    };

    std::unique_ptr<Staged> NewStaged(std::size_t lent_bytes) override
    {
        if (picture_) return nullptr;
        lent_bytes_ = lent_bytes;
        return std::make_unique<DecodedFrame>();
    }

    bool ReadStaged(Staged& staged) override
    {
        if (!Advance()) return false;
        auto& frame = static_cast<DecodedFrame&>(staged);
        const auto start = Clock::now();
        PrepareScaler(current_.get());
        av_frame_unref(frame.decoded.get());
        if (packed_layout_.bytes != 0 && packed_layout_.bytes <= lent_bytes_)
            av_frame_move_ref(frame.decoded.get(), current_.get());
        else
            ToPacked(current_.get(), frame.packed);
        convert_seconds += Since(start);
        return true;
    }

    void FinishStaged(Staged& staged, YcPixel* dst, int stride, void* lent) override
    {
        auto& frame = static_cast<DecodedFrame&>(staged);
        const auto start = Clock::now();
        if (frame.decoded->buf[0] != nullptr) {
            // The conversion and its scaler as ReadStaged() left them: the next frame is read
            // only after this call.
            // The frame over the lent memory is made once, and again where the scaler is made
            // anew or the memory moves: swscale lets go of it within Scale().
            if (!lent_packed_ ||
                lent_packed_->data[0] != static_cast<std::uint8_t*>(lent) + packed_layout_.offset[0])
                lent_packed_ = LendFrame(packed_format_, width_, height_, packed_layout_,
                                         static_cast<std::uint8_t*>(lent));
            Scale(sws_.get(), frame.decoded.get(), lent_packed_.get());
            av_frame_unref(frame.decoded.get()); // back to the decoder's pool
            FromPacked(*lent_packed_, dst, stride);
        } else {
            FromPacked(*frame.packed, dst, stride);
        }
        finish_seconds += Since(start);
    }

    void Convert(const AVFrame* f, YcPixel* dst, int stride)
    {
        const auto start = Clock::now();
        ToPacked(f, packed_frame_);
        FromPacked(*packed_frame_, dst, stride);
        convert_seconds += Since(start);
    }

    // The scaler from `f`'s format and size to packed RGB (RGBA with alpha, 16 bits a component
    // with more than 8), made anew where it changes.
    void PrepareScaler(const AVFrame* f)
    {
        if (!scaled_ && (f->width != width_ || f->height != height_))
            throw RenderError(kExitInput, "input '" + input_ + "' changes its frame size from " +
                                              std::to_string(width_) + "x" + std::to_string(height_) +
                                              " to " + std::to_string(f->width) + "x" +
                                              std::to_string(f->height) + " (use --size)");
        if (!sws_ || f->width != sws_width_ || f->height != sws_height_ || f->format != sws_format_) {
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
            const bool alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
            const bool wide = desc != nullptr && desc->comp[0].depth > 8;
            packed_format_ = wide ? (alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                  : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
            sws_ = MakeScaler(f->width, f->height, f->format, width_, height_, packed_format_, f->colorspace,
                              IsFullRange(f), SWS_CS_DEFAULT, true);
            if (!sws_)
                throw RenderError(kExitInput, "input '" + input_ + "': cannot convert its pixels (" +
                                                  (desc != nullptr ? desc->name : "unknown format") +
                                                  ") to RGB");
            sws_width_ = f->width;
            sws_height_ = f->height;
            sws_format_ = f->format;
            packed_layout_ = LayOutPlanes(packed_format_, width_, height_);
            lent_packed_.reset();
        }
    }

    // Converts `f` to packed RGB into `packed`, which is made for that format and size where it
    // is not.
    void ToPacked(const AVFrame* f, FramePtr& packed)
    {
        PrepareScaler(f);
        if (!packed || packed->format != packed_format_) {
            packed = NewFrame();
            packed->width = width_;
            packed->height = height_;
            packed->format = packed_format_;
            if (av_frame_get_buffer(packed.get(), 0) < 0) throw std::bad_alloc();
        }
        Scale(sws_.get(), f, packed.get());
    }

    // Host pixels of a packed frame (ToPacked()), on the row workers.
    void FromPacked(const AVFrame& packed_frame, YcPixel* dst, int stride)
    {
        const auto format = static_cast<AVPixelFormat>(packed_frame.format);
        const int components = format == AV_PIX_FMT_RGBA || format == AV_PIX_FMT_RGBA64 ? 4 : 3;
        const bool wide = format == AV_PIX_FMT_RGB48 || format == AV_PIX_FMT_RGBA64;
        const std::uint8_t* packed = packed_frame.data[0];
        const std::size_t line_bytes = static_cast<std::size_t>(packed_frame.linesize[0]);
        const int width = width_;
        std::atomic<bool> transparent{false};
        ForRowSlices(height_, [&](int first_row, int end_row) {
            bool any = false;
            for (int y = first_row; y < end_row; ++y)
                any |=
                    RgbLineToYc(packed + static_cast<std::size_t>(y) * line_bytes, components, wide,
                                dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), width);
            if (any) transparent.store(true);
        });
        if (transparent.load()) saw_transparency_.store(true);
    }

    std::string input_;
    bool picture_;
    bool scaled_ = false;
    InputPtr format_;
    AVStream* stream_ = nullptr;
    CodecPtr decoder_;
    PacketPtr packet_;
    FramePtr current_;
    FramePtr next_;
    bool first_ = true;
    bool draining_ = false;
    long long max_frames_ = -1;
    long long input_frames_ = -1; // as the stream says; facts_.frames is the output's, with --fps
    long long decoded_ = 0;
    long long packets_ = 0;
    long long damaged_frames_ = 0;
    long long last_stamp_ = -1;
    int read_error_ = 0;
    AVRational fps_{0, 1}; // --fps; 0/1: the input's own frames
    FilterGraphPtr graph_; // with --fps: buffer -> fps -> buffersink
    AVFilterContext* rate_source_ = nullptr;
    AVFilterContext* rate_sink_ = nullptr;
    AVRational input_rate_{25, 1};
    long long clip_start_ = 0;             // the clip's start, in the stream's time base
    AVRational out_time_base_{1, 25};      // of the frames given with --fps
    bool fed_ = false;                     // a frame went into the fps filter
    long long converted_ = 0;              // frames out of the fps filter
    long long end_stamp_ = AV_NOPTS_VALUE; // where the last frame fed ends
    std::vector<YcPixel> picture_pixels_;

    SwsPtr sws_;
    int sws_width_ = 0;
    int sws_height_ = 0;
    int sws_format_ = -1;
    AVPixelFormat packed_format_ = AV_PIX_FMT_RGB24;
    PlaneLayout packed_layout_;                 // of packed_format_, in memory lent to FinishStaged()
    FramePtr lent_packed_;                      // FinishStaged()'s frame over that memory
    std::size_t lent_bytes_ = 0;                // the size of that memory
    FramePtr packed_frame_;                     // Read()'s
    std::atomic<bool> saw_transparency_{false}; // set by the thread that finishes the frames
};

} // namespace
} // namespace libav

std::unique_ptr<FrameSource> OpenMediaVideo(const DecodeRequest& request)
{
    return std::make_unique<libav::MediaSource>(request, false);
}

std::unique_ptr<FrameSource> OpenMediaPicture(const DecodeRequest& request)
{
    return std::make_unique<libav::MediaSource>(request, true);
}

} // namespace qvrender
