// The library back end's frames, called directly: swscale's slice threads against one thread,
// planes laid out in memory of ours as FFmpeg lays a frame of its own, and the three ways a
// decoded frame can wait for the plug-in's thread, which give the same host pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "render/libav/common.h"
#include "render/libav/media.h"
#include "render/pipeline.h"

namespace qvrender::libav {
namespace {

namespace fs = std::filesystem;

// A frame of `format` filled with pseudo-random samples in the format's range.
FramePtr NoiseFrame(AVPixelFormat format, int width, int height, std::uint32_t seed)
{
    FramePtr f = NewFrame();
    f->width = width;
    f->height = height;
    f->format = format;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int depth = desc->comp[0].depth;
    std::uint32_t state = seed;
    for (int p = 0; p < 4 && f->data[p] != nullptr; ++p) {
        const int rows = p == 0 || p == 3 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* row = f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
            for (int x = 0; x < f->linesize[p]; ++x) {
                state = state * 1664525u + 1013904223u;
                row[x] = static_cast<std::uint8_t>(state >> 24);
            }
            if (depth > 8 && depth < 16) // little-endian samples of `depth` bits
                for (int x = 1; x < f->linesize[p]; x += 2)
                    row[x] = static_cast<std::uint8_t>(row[x] & ((1 << (depth - 8)) - 1));
        }
    }
    return f;
}

// The bytes of each line of each plane, without the padding after them.
std::string Lines(const AVFrame& f)
{
    std::string bytes;
    int line_bytes[4] = {};
    if (av_image_fill_linesizes(line_bytes, static_cast<AVPixelFormat>(f.format), f.width) < 0) return bytes;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    for (int p = 0; p < 4 && f.data[p] != nullptr; ++p) {
        const int rows = p == 0 || p == 3 ? f.height : AV_CEIL_RSHIFT(f.height, desc->log2_chroma_h);
        for (int y = 0; y < rows; ++y)
            bytes.append(
                reinterpret_cast<const char*>(f.data[p] + static_cast<std::ptrdiff_t>(y) * f.linesize[p]),
                static_cast<std::size_t>(line_bytes[p]));
    }
    return bytes;
}

// The conversions the renderer makes (decoded frames to packed RGB, scaled or not; RGB to the
// encoder's YUV) give the same bytes on several slice threads as on one.
TEST(ScalerSlices, SeveralThreadsGiveOneThreadsBytes)
{
    struct Case {
        AVPixelFormat from;
        int width, height;
        AVPixelFormat to;
        int to_width, to_height;
        int from_matrix;
        bool from_full;
        int to_matrix;
        bool to_full;
    };
    const int cs = SWS_CS_DEFAULT;
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 644, 362, AV_PIX_FMT_RGB24, 644, 362, cs, false, cs, true},
        {AV_PIX_FMT_YUV420P, 643, 361, AV_PIX_FMT_RGB24, 643, 361, cs, false, cs, true},
        {AV_PIX_FMT_YUV422P, 643, 361, AV_PIX_FMT_RGB24, 643, 361, cs, false, cs, true},
        {AV_PIX_FMT_YUV444P, 643, 361, AV_PIX_FMT_RGB24, 643, 361, SWS_CS_ITU709, true, cs, true},
        {AV_PIX_FMT_YUV420P10LE, 643, 361, AV_PIX_FMT_RGB48, 643, 361, cs, false, cs, true},
        {AV_PIX_FMT_YUVA444P12LE, 643, 361, AV_PIX_FMT_RGBA64, 643, 361, cs, false, cs, true},
        {AV_PIX_FMT_ARGB, 643, 361, AV_PIX_FMT_RGBA, 643, 361, cs, true, cs, true},
        {AV_PIX_FMT_YUV420P, 643, 361, AV_PIX_FMT_RGB24, 322, 182, cs, false, cs, true},
        {AV_PIX_FMT_YUV420P, 644, 362, AV_PIX_FMT_RGB24, 1001, 577, cs, false, cs, true},
        {AV_PIX_FMT_RGB24, 644, 362, AV_PIX_FMT_YUV420P, 644, 362, cs, true, SWS_CS_ITU709, false},
        {AV_PIX_FMT_RGB24, 644, 362, AV_PIX_FMT_YUV422P, 644, 362, cs, true, SWS_CS_ITU709, false},
        {AV_PIX_FMT_RGB24, 643, 361, AV_PIX_FMT_YUV444P, 643, 361, cs, true, SWS_CS_ITU709, true},
        {AV_PIX_FMT_RGB48, 644, 362, AV_PIX_FMT_YUV420P10, 644, 362, cs, true, SWS_CS_ITU709, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.from)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " to " + av_get_pix_fmt_name(c.to) + " " +
                     std::to_string(c.to_width) + "x" + std::to_string(c.to_height));
        const FramePtr from = NoiseFrame(c.from, c.width, c.height, 7);
        std::string want;
        for (const int threads : {1, 2, 3, 8}) {
            const SwsPtr sws = MakeScaler(c.width, c.height, c.from, c.to_width, c.to_height, c.to,
                                          c.from_matrix, c.from_full, c.to_matrix, c.to_full, threads);
            ASSERT_TRUE(sws);
            FramePtr to = NewFrame();
            to->width = c.to_width;
            to->height = c.to_height;
            to->format = c.to;
            ASSERT_EQ(av_frame_get_buffer(to.get(), 0), 0);
            Scale(sws.get(), from.get(), to.get());
            const std::string got = Lines(*to);
            if (threads == 1)
                want = got;
            else
                EXPECT_TRUE(got == want) << threads << " threads";
        }
    }
}

// A frame laid out in memory of ours has the line sizes of a frame of the library's own, and
// its planes fit in the bytes the layout says.
TEST(PlaneLayout, LinesAsTheLibrarysOwnFrames)
{
    const AVPixelFormat formats[] = {AV_PIX_FMT_RGB24,   AV_PIX_FMT_RGBA,     AV_PIX_FMT_RGB48,
                                     AV_PIX_FMT_RGBA64,  AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P10};
    const int sizes[][2] = {{1, 1}, {2, 2}, {37, 23}, {643, 361}, {644, 362}, {1920, 1080}, {3840, 2160}};
    for (const AVPixelFormat format : formats) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(size[0]) + "x" +
                         std::to_string(size[1]));
            FramePtr own = NewFrame();
            own->width = size[0];
            own->height = size[1];
            own->format = format;
            ASSERT_EQ(av_frame_get_buffer(own.get(), 0), 0);
            const PlaneLayout layout = LayOutPlanes(format, size[0], size[1]);
            ASSERT_GT(layout.bytes, 0u);
            std::size_t end = 0;
            for (int p = 0; p < 4; ++p) {
                EXPECT_EQ(layout.linesize[p], own->linesize[p]) << "plane " << p;
                EXPECT_EQ(layout.offset[p] % 64, 0u);
                if (own->data[p] == nullptr) continue;
                EXPECT_GE(layout.offset[p], end);
                const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
                const int rows = p == 0 || p == 3 ? size[1] : AV_CEIL_RSHIFT(size[1], desc->log2_chroma_h);
                end = layout.offset[p] + static_cast<std::size_t>(layout.linesize[p]) * rows;
            }
            EXPECT_GE(layout.bytes, end + 256);
        }
    }
}

bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -loglevel error -version >/dev/null 2>&1") == 0; }

class DecodedFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("qv_libav_test_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// All the frames of `source` as host pixels (stride = width), read as `how` says: 0 by Read(),
// 1 waiting as the decoder's frame (memory lent for its conversion), 2 waiting as packed RGB
// (no memory lent).
std::vector<YcPixel> ReadAll(FrameSource& source, int how)
{
    const int w = source.width();
    const int h = source.height();
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<YcPixel> all;
    std::vector<YcPixel> frame(pixels);
    // The host's spare buffer as the renderer lends it: from its first 64-byte boundary.
    std::vector<YcPixel> spare(pixels + 96);
    const auto at = reinterpret_cast<std::uintptr_t>(spare.data());
    const std::size_t skip = (64 - at % 64) % 64;
    std::uint8_t* lent = reinterpret_cast<std::uint8_t*>(spare.data()) + skip;
    std::unique_ptr<FrameSource::Staged> staged;
    if (how != 0) staged = source.NewStaged(how == 1 ? spare.size() * sizeof(YcPixel) - skip : 0);
    for (;;) {
        if (how == 0) {
            if (!source.Read(frame.data(), w)) break;
        } else {
            if (!source.ReadStaged(*staged)) break;
            source.FinishStaged(*staged, frame.data(), w, lent);
        }
        all.insert(all.end(), frame.begin(), frame.end());
    }
    source.Finish(true);
    return all;
}

TEST_F(DecodedFrames, EveryWayOfWaitingGivesTheSameHostPixels)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* make; // ffmpeg's output options after the test source
        const char* size; // of the source
        int width = 0;    // --size, 0: the input's
        int height = 0;
        const char* fps = "";
    };
    const Case cases[] = {
        {"a.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "66x40"},
        {"b.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv422p", "66x40"},
        {"c.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv444p", "67x41"},
        {"d.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le", "64x40"},
        {"e.mov", "-c:v qtrle -pix_fmt argb", "67x41"},
        {"f.mov", "-c:v prores_ks -pix_fmt yuva444p10le", "64x40"},
        {"a.mp4", "", "", 37, 23},
        {"a.mp4", "", "", 0, 0, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " fps '" + c.fps + "'");
        const fs::path clip = dir_ / c.name;
        if (*c.make != '\0') {
            const std::string make =
                std::string("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                            "testsrc2=size=") +
                c.size + ":rate=25 -frames:v 6 " + c.make + " '" + clip.string() + "'";
            ASSERT_EQ(std::system(make.c_str()), 0);
        }
        DecodeRequest request;
        request.input = clip.string();
        request.width = c.width;
        request.height = c.height;
        request.fps = c.fps;
        request.keep_audio = false;
        std::vector<YcPixel> ways[3];
        for (int how = 0; how < 3; ++how) ways[how] = ReadAll(*OpenMediaVideo(request), how);
        ASSERT_FALSE(ways[0].empty());
        for (int how = 1; how < 3; ++how) {
            ASSERT_EQ(ways[how].size(), ways[0].size()) << how;
            EXPECT_EQ(std::memcmp(ways[how].data(), ways[0].data(), ways[0].size() * sizeof(YcPixel)), 0)
                << how;
        }
    }
}

// An encoder frame lent from the host's memory is written again once the encoder has sent it
// and its packets have been taken: libx264, at the renderer's settings and on its frame
// threads, holds no reference to it by then (it copies the picture within the send).
TEST(LentFrames, TheEncoderLetsGoOnceItsPacketsAreTaken)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) GTEST_SKIP() << "no libx264";
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P}) {
        SCOPED_TRACE(av_get_pix_fmt_name(format));
        CodecPtr encoder(avcodec_alloc_context3(codec));
        ASSERT_TRUE(encoder);
        encoder->width = 320;
        encoder->height = 180;
        encoder->pix_fmt = format;
        encoder->time_base = AVRational{1, 25};
        encoder->thread_count = 0;
        av_opt_set(encoder->priv_data, "preset", "veryfast", 0);
        av_opt_set(encoder->priv_data, "crf", "20", 0);
        ASSERT_EQ(avcodec_open2(encoder.get(), codec, nullptr), 0);
        const PlaneLayout layout = LayOutPlanes(format, 320, 180);
        std::vector<std::uint8_t> memory(layout.bytes + 64);
        std::uint8_t* lent = memory.data() + (64 - reinterpret_cast<std::uintptr_t>(memory.data()) % 64) % 64;
        const FramePtr frame = LendFrame(format, 320, 180, layout, lent);
        const PacketPtr packet = NewPacket();
        int packets = 0;
        for (int i = 0; i < 40; ++i) {
            const FramePtr noise = NoiseFrame(format, 320, 180, static_cast<std::uint32_t>(i));
            ASSERT_EQ(av_frame_copy(frame.get(), noise.get()), 0);
            frame->pts = i;
            ASSERT_EQ(avcodec_send_frame(encoder.get(), frame.get()), 0);
            while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
                ++packets;
                av_packet_unref(packet.get());
            }
            ASSERT_EQ(av_buffer_get_ref_count(frame->buf[0]), 1) << "frame " << i;
        }
        EXPECT_GT(packets, 0); // the encoder was working on frames sent before while it let go
    }
}

// A frame step whose Process() writes the whole of its spare buffer, as it may, and copies the
// frame there (where the engine's frames end up).
class ScribblingStep final : public FrameStep {
public:
    ScribblingStep(int width, int height)
        : pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        , input_(pixels_)
        , spare_(pixels_ + kSparePixels)
    {}
    YcPixel* input() override { return input_.data(); }
    YcPixel* spare() override { return spare_.data(); }
    const YcPixel* Process(int frame_number) override
    {
        std::fill(spare_.begin(), spare_.end(),
                  YcPixel{static_cast<std::int16_t>(frame_number * 97), 1234, -999});
        std::copy(input_.begin(), input_.end(), spare_.begin());
        return spare_.data();
    }

private:
    std::size_t pixels_;
    std::vector<YcPixel> input_;
    std::vector<YcPixel> spare_;
};

// An H.264 output alone is lent its frames in the spare buffer, which Process() writes: the
// pictures equal those of the same output beside a raw one (frames of its own), at 4:2:0 and
// 4:2:2.
TEST_F(DecodedFrames, AnEncoderLentTheSpareBufferGetsEveryFrameIntact)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    for (const char* chroma : {"yuv420p", "yuv422p"}) {
        SCOPED_TRACE(chroma);
        const fs::path clip = dir_ / "in.mp4";
        const std::string make = std::string("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                             "testsrc2=size=64x48:rate=25 -frames:v 30 -c:v libx264 -preset "
                                             "ultrafast -pix_fmt ") +
                                 chroma + " '" + clip.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
        DecodeRequest decode;
        decode.input = clip.string();
        decode.keep_audio = false;
        std::vector<YcPixel> pictures[2];
        for (int run = 0; run < 2; ++run) { // beside a raw output, then alone
            const fs::path out = dir_ / (std::string(chroma) + "-" + std::to_string(run) + ".mkv");
            const std::unique_ptr<FrameSource> source = OpenMediaVideo(decode);
            const int w = source->width();
            const int h = source->height();
            EncodeRequest request;
            request.path = out.string();
            request.width = w;
            request.height = h;
            request.fps = "25";
            std::vector<std::string> notes;
            std::vector<std::unique_ptr<FrameSink>> sinks;
            sinks.push_back(OpenMediaSink(request, source->facts(), &notes));
            if (run == 0)
                sinks.push_back(MakeRawSink((dir_ / (std::string(chroma) + ".raw")).string(), w, h));
            bool rgb = false;
            bool pixels = false;
            for (const auto& sink : sinks) {
                rgb = rgb || sink->needs_rgb();
                pixels = pixels || sink->needs_pixels();
            }
            ScribblingStep step(w, h);
            Progress progress(false, -1);
            StageSeconds seconds;
            const PipelineFrames frames{source.get(), &sinks, w, h, w, 0, -1, rgb, pixels};
            Pipeline pipeline(frames, step, progress, seconds, [] {});
            EXPECT_EQ(pipeline.Run(), 30);
            for (const auto& sink : sinks) sink->Finish();
            DecodeRequest back;
            back.input = out.string();
            back.keep_audio = false;
            pictures[run] = ReadAll(*OpenMediaVideo(back), 0);
        }
        ASSERT_EQ(pictures[0].size(), 30u * 64u * 48u);
        ASSERT_EQ(pictures[1].size(), pictures[0].size());
        std::size_t same = 0; // pixels alike before the first difference
        while (same < pictures[0].size() &&
               std::memcmp(&pictures[1][same], &pictures[0][same], sizeof(YcPixel)) == 0)
            ++same;
        EXPECT_EQ(same, pictures[0].size()) << "frame " << same / (64 * 48) << ", pixel " << same % (64 * 48);
    }
}

} // namespace
} // namespace qvrender::libav
