// The library back end's GIF output.
#include "render/libav/common.h"
#include "render/libav/output_file.h"

namespace qvrender::libav {
namespace {

// Freeing the graph frees every filter made in it as well, so source_ and sink_ point into graph_
// and are valid only while it lives.
struct GraphDeleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};

// An animated GIF: a palette made for the whole clip (FFmpeg's palettegen and paletteuse, as
// the ffmpeg program would), each frame with its own delay from the timestamps, looping.
class GifSink : public FrameSink {
public:
    GifSink(const EncodeRequest& r, const StreamFacts& facts)
        : width_(r.width)
        , height_(r.height)
        , output_(r.path, "gif")
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_GIF);
        if (codec == nullptr) ThrowNoEncoder("gif");
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        const AVRational time_base{facts.time_base_num, facts.time_base_den};
        encoder_->width = width_;
        encoder_->height = height_;
        encoder_->pix_fmt = AV_PIX_FMT_PAL8;
        encoder_->time_base = time_base;
        // The encoder is opened before its parameters are copied to the stream, so the stream gets
        // the settings that opening fills in.
        const int e = avcodec_open2(encoder_.get(), codec, nullptr);
        if (e < 0) output_.Failed("set up the encoder for", e);
        stream_ = output_.NewStream();
        avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
        stream_->time_base = time_base;
        // The GIF muxer's loop count, 0 meaning repeat forever; it is set before the header is
        // written.
        av_opt_set_int(output_.context()->priv_data, "loop", 0, 0);
        output_.WriteHeader();
        MakeGraph(time_base);
        frame_ = NewFrame();
        frame_->width = width_;
        frame_->height = height_;
        frame_->format = AV_PIX_FMT_RGB24;
        filtered_ = NewFrame();
        packet_ = NewPacket();
    }

    void Write(const FrameView& view) override
    {
        const auto start = Clock::now();
        // Timestamps are counted from the first frame, so the GIF starts at 0: a first pts of 3000
        // and a next of 3040 become 0 and 40.
        if (origin_ == AV_NOPTS_VALUE) origin_ = view.pts;
        // The first call finds no buffer, so av_frame_make_writable() fails and one is allocated.
        // Later calls find the buffer still shared with the buffer source (KEEP_REF), and it is
        // copied into a new one before being overwritten.
        int e = av_frame_make_writable(frame_.get());
        if (e < 0 && frame_->data[0] == nullptr) e = av_frame_get_buffer(frame_.get(), 0);
        if (e < 0) throw std::bad_alloc();
        // view.rgb holds packed RGB24 rows of width * 3 bytes with no padding. The frame's rows
        // are linesize[0] apart, so each row is copied on its own.
        const std::size_t line = static_cast<std::size_t>(width_) * 3;
        for (int y = 0; y < height_; ++y)
            std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0],
                        view.rgb + static_cast<std::size_t>(y) * line, line);
        frame_->pts = view.pts - origin_;
        // Keyed by the same relative pts that the encoder's packets carry, because the source's
        // time base is the encoder's. ReceivePacket() uses it to give a packet its frame's delay
        // when the encoder leaves the duration at 0.
        durations_[frame_->pts] = view.duration;
        e = av_buffersrc_add_frame_flags(source_, frame_.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
        if (e < 0) output_.Failed("make the gif", e);
        Pull();
        wait_seconds += Since(start);
    }

    void Finish() override
    {
        const auto start = Clock::now();
        // A null frame ends the filter's input. Only then does palettegen emit its palette, and
        // paletteuse let through every frame it held. That is why Pull() runs before the encoder
        // is flushed, and why frames sent after the flush would be refused.
        const int e = av_buffersrc_add_frame_flags(source_, nullptr, 0);
        if (e < 0) output_.Failed("make the gif", e);
        Pull();
        avcodec_send_frame(encoder_.get(), nullptr);
        Drain();
        output_.Finish();
        finish_seconds += Since(start);
    }

private:
    void MakeGraph(AVRational time_base)
    {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) throw std::bad_alloc();
        // pix_fmt is passed as the enum's number. The time base is the encoder's, so pts pass
        // through the source unchanged.
        const std::string args = "video_size=" + std::to_string(width_) + "x" + std::to_string(height_) +
                                 ":pix_fmt=" + std::to_string(AV_PIX_FMT_RGB24) +
                                 ":time_base=" + std::to_string(time_base.num) + "/" +
                                 std::to_string(time_base.den) + ":pixel_aspect=1/1";
        int e = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args.c_str(),
                                             nullptr, graph_.get());
        if (e >= 0)
            e = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                             nullptr, graph_.get());
        // The sink's one format, set as av_opt_set_int_list would (without the list terminator),
        // spelled out so that the length is an int.
        const AVPixelFormat palette_format = AV_PIX_FMT_PAL8;
        // Limits the sink to PAL8, so the graph's output is what the GIF encoder was opened with.
        if (e >= 0)
            e = av_opt_set_bin(sink_, "pix_fmts", reinterpret_cast<const std::uint8_t*>(&palette_format),
                               static_cast<int>(sizeof palette_format), AV_OPT_SEARCH_CHILDREN);
        // avfilter_graph_parse_ptr() names its open ends from our side: "in" is the source's
        // output feeding the parsed chain, and "out" is the sink's input it ends in.
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        if (outputs == nullptr || inputs == nullptr) e = AVERROR(ENOMEM);
        if (e >= 0) {
            outputs->name = av_strdup("in");
            outputs->filter_ctx = source_;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = sink_;
            // split sends one copy of the frames to palettegen, which with stats_mode=full makes a
            // single palette from every frame. paletteuse holds the other copy until that palette
            // arrives, then maps each frame to it with ordered Bayer dithering.
            e = avfilter_graph_parse_ptr(
                graph_.get(),
                "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer:bayer_scale=4",
                &inputs, &outputs, nullptr);
        }
        // Both lists are freed whether parsing succeeded or not; the parser may have consumed and
        // replaced them.
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        if (e >= 0) e = avfilter_graph_config(graph_.get(), nullptr);
        if (e < 0) output_.Failed("make the gif", e);
    }

    // Encodes what the palette filter has let through (everything, once the palette is made).
    void Pull()
    {
        for (;;) {
            const int e = av_buffersink_get_frame(sink_, filtered_.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) output_.Failed("make the gif", e);
            // The sink's time base need not equal the encoder's, so each pts is rescaled before
            // encoding.
            filtered_->pts =
                av_rescale_q(filtered_->pts, av_buffersink_get_time_base(sink_), encoder_->time_base);
            const int sent = avcodec_send_frame(encoder_.get(), filtered_.get());
            // The frame is released before the error check, so filtered_ is empty for the next
            // av_buffersink_get_frame().
            av_frame_unref(filtered_.get());
            if (sent < 0) output_.Failed("encode", sent);
            Drain();
        }
    }

    void Drain()
    {
        // Writes packets until the encoder has none ready (EAGAIN) or none left (EOF).
        while (ReceivePacket(encoder_.get(), packet_.get(), durations_, output_.path()))
            output_.WritePacket(stream_, packet_.get(), encoder_->time_base);
    }

    int width_;
    int height_;
    OutputFile output_; // destroyed last: removes what an unfinished output wrote
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph_;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    FramePtr frame_;
    FramePtr filtered_;
    PacketPtr packet_;
    // AV_NOPTS_VALUE until the first Write() sets it.
    long long origin_ = AV_NOPTS_VALUE;
    std::map<long long, long long> durations_;
};

} // namespace

std::unique_ptr<FrameSink> OpenGifOutput(const EncodeRequest& request, const StreamFacts& facts)
{
    return std::make_unique<GifSink>(request, facts);
}

} // namespace qvrender::libav
