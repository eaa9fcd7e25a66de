// The input's audio in step with the video, for the video output: copied packet by packet
// where the container takes its codec, otherwise decoded and encoded again as AAC.
#pragma once

#include "render/libav/common.h"
#include "render/libav/output_file.h"

namespace qvrender::libav {

struct SwrDeleter {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// Its stream is one of `output`'s, which must outlive it, and is made before the header.
class AudioTrack {
public:
    // `from_start`: the render starts at the input's first frame, so the audio before that
    // frame is kept too (the output starts with the earlier of the two, as ffmpeg's does).
    AudioTrack(const StreamFacts& facts, OutputFile* output, std::vector<std::string>* notes, bool from_start)
        : output_(output)
        , from_start_(from_start)
    {
        input_ = OpenInput(facts.audio_input, facts.audio_format);
        const int index = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index < 0) return;
        in_ = input_->streams[index];
        for (unsigned i = 0; i < input_->nb_streams; ++i)
            if (static_cast<int>(i) != index) input_->streams[i]->discard = AVDISCARD_ALL;
        packet_ = NewPacket();
        const AVCodecID codec = in_->codecpar->codec_id;
        const char* container = output->context()->oformat->name;
        if (avformat_query_codec(output->context()->oformat, codec, FF_COMPLIANCE_NORMAL) == 1) {
            out_ = output->NewStream();
            avcodec_parameters_copy(out_->codecpar, in_->codecpar);
            out_->codecpar->codec_tag = 0;
            out_->time_base = in_->time_base;
            av_dict_copy(&out_->metadata, in_->metadata, 0);
            return;
        }
        const std::string why = SetUpReencoding();
        if (!why.empty()) {
            notes->push_back(std::string("the audio (") + avcodec_get_name(codec) +
                             ") is not kept: " + container + " cannot hold it as it is, and " + why);
            out_ = nullptr;
            return;
        }
        notes->push_back(std::string("the audio (") + avcodec_get_name(codec) +
                         ") is re-encoded as AAC: " + container + " cannot hold it as it is");
    }

    // Writes the audio up to `until` seconds from the first video frame, which is `origin`
    // seconds into the input.
    void WriteUntil(double origin, double until)
    {
        while (out_ != nullptr && !ended_) {
            if (!pending_) {
                if (av_read_frame(input_.get(), packet_.get()) < 0) {
                    ended_ = true; // the end of the audio (or of what can be read of it)
                    return;
                }
                if (packet_->stream_index != in_->index) {
                    av_packet_unref(packet_.get());
                    continue;
                }
                pending_ = true;
            }
            const long long stamp = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            const double at =
                stamp == AV_NOPTS_VALUE ? last_ : static_cast<double>(stamp) * av_q2d(in_->time_base);
            if (at - origin >= until) return;
            pending_ = false;
            last_ = at;
            // Before the first frame rendered: kept from the input's start; otherwise only a packet
            // that still sounds at the first frame (its start is cut by the player, not dropped).
            const double length = static_cast<double>(packet_->duration) * av_q2d(in_->time_base);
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
                Decode(packet_.get());
                av_packet_unref(packet_.get());
                continue;
            }
            const long long shift =
                av_rescale_q(static_cast<long long>(origin * AV_TIME_BASE), AV_TIME_BASE_Q, in_->time_base);
            if (packet_->pts != AV_NOPTS_VALUE) packet_->pts -= shift;
            if (packet_->dts != AV_NOPTS_VALUE) packet_->dts -= shift;
            output_->WritePacket(out_, packet_.get(), in_->time_base);
        }
    }

    // Where the audio starts in the input, in seconds, when the render keeps what comes before
    // the first frame; otherwise (or unknown) infinity.
    double KeptStartSeconds() const
    {
        if (!from_start_ || out_ == nullptr || in_->start_time == AV_NOPTS_VALUE)
            return std::numeric_limits<double>::infinity();
        return static_cast<double>(in_->start_time) * av_q2d(in_->time_base);
    }

    void Finish(double origin, double end)
    {
        WriteUntil(origin, end);
        if (!encoder_ || out_ == nullptr) return;
        Decode(nullptr);
        Encode(true);
    }

private:
    // Returns why the audio cannot be re-encoded, or nothing.
    std::string SetUpReencoding()
    {
        const AVCodec* decoder = avcodec_find_decoder(in_->codecpar->codec_id);
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (decoder == nullptr || encoder == nullptr) return "this FFmpeg cannot re-encode it";
        decoder_.reset(avcodec_alloc_context3(decoder));
        encoder_.reset(avcodec_alloc_context3(encoder));
        if (!decoder_ || !encoder_) throw std::bad_alloc();
        avcodec_parameters_to_context(decoder_.get(), in_->codecpar);
        decoder_->pkt_timebase = in_->time_base;
        if (avcodec_open2(decoder_.get(), decoder, nullptr) < 0) return "it cannot be decoded";
        if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&decoder_->ch_layout, std::max(1, decoder_->ch_layout.nb_channels));
        int rate = decoder_->sample_rate;
        bool supported = encoder->supported_samplerates == nullptr;
        for (const int* r = encoder->supported_samplerates; r != nullptr && *r != 0; ++r)
            supported |= *r == rate;
        if (!supported) rate = 48000;
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = rate;
        av_channel_layout_copy(&encoder_->ch_layout, &decoder_->ch_layout);
        encoder_->bit_rate = 96000LL * std::min(encoder_->ch_layout.nb_channels, 6);
        encoder_->time_base = AVRational{1, rate};
        if (output_->global_header()) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(encoder_.get(), encoder, nullptr) < 0)
            return "the AAC encoder refuses its channels";
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &encoder_->ch_layout, encoder_->sample_fmt, rate, &decoder_->ch_layout,
                                decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            return "its samples cannot be converted";
        }
        resampler_.reset(swr);
        fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, 4096));
        decoded_ = NewFrame();
        encoded_ = NewFrame();
        out_packet_ = NewPacket();
        if (!fifo_) throw std::bad_alloc();
        out_ = output_->NewStream();
        avcodec_parameters_from_context(out_->codecpar, encoder_.get());
        out_->time_base = encoder_->time_base;
        av_dict_copy(&out_->metadata, in_->metadata, 0);
        return {};
    }

    // Decodes a packet (null: the decoder's last samples) into the queue of samples to encode.
    void Decode(const AVPacket* packet)
    {
        if (avcodec_send_packet(decoder_.get(), packet) < 0 && packet != nullptr) return; // a damaged packet
        std::vector<std::uint8_t*> planes(static_cast<std::size_t>(encoder_->ch_layout.nb_channels));
        for (;;) {
            const bool flushing = avcodec_receive_frame(decoder_.get(), decoded_.get()) < 0;
            if (flushing && packet != nullptr) return;
            const int in_samples = flushing ? 0 : decoded_->nb_samples;
            const int room = swr_get_out_samples(resampler_.get(), in_samples);
            if (room > 0) {
                if (av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room) < 0)
                    throw std::bad_alloc();
                std::vector<std::vector<float>> buffers(planes.size(),
                                                        std::vector<float>(static_cast<std::size_t>(room)));
                for (std::size_t c = 0; c < planes.size(); ++c)
                    planes[c] = reinterpret_cast<std::uint8_t*>(buffers[c].data());
                const int got = swr_convert(
                    resampler_.get(), planes.data(), room,
                    flushing ? nullptr : const_cast<const std::uint8_t**>(decoded_->extended_data),
                    in_samples);
                if (got > 0) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes.data()), got);
            }
            if (!flushing) av_frame_unref(decoded_.get());
            Encode(false);
            if (flushing) return;
        }
    }

    // Encodes whole encoder frames from the queue; at the end also the rest, and the encoder's own.
    void Encode(bool end)
    {
        const int size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
        while (av_audio_fifo_size(fifo_.get()) >= size || (end && av_audio_fifo_size(fifo_.get()) > 0)) {
            const int n = std::min(size, av_audio_fifo_size(fifo_.get()));
            av_frame_unref(encoded_.get());
            encoded_->nb_samples = n;
            encoded_->format = encoder_->sample_fmt;
            encoded_->sample_rate = encoder_->sample_rate;
            av_channel_layout_copy(&encoded_->ch_layout, &encoder_->ch_layout);
            if (av_frame_get_buffer(encoded_.get(), 0) < 0) throw std::bad_alloc();
            av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(encoded_->data), n);
            encoded_->pts = samples_;
            samples_ += n;
            if (avcodec_send_frame(encoder_.get(), encoded_.get()) < 0) return;
            Drain();
        }
        if (end) {
            avcodec_send_frame(encoder_.get(), nullptr);
            Drain();
        }
    }

    void Drain()
    {
        while (avcodec_receive_packet(encoder_.get(), out_packet_.get()) == 0)
            output_->WritePacket(out_, out_packet_.get(), encoder_->time_base);
    }

    OutputFile* output_;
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

} // namespace qvrender::libav
