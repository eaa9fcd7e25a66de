// The library back end's output object on its own: what stands at the output's name after a
// finished output, an unfinished one, and one whose name another program took meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "render/libav/output_file.h"

namespace qvrender::libav {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stream of one 2x2 RGB picture, in FFmpeg's text format of frame checksums ("framecrc"),
// which needs no encoder.
AVStream* AddPictureStream(OutputFile* out)
{
    AVStream* stream = out->NewStream();
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    stream->codecpar->width = 2;
    stream->codecpar->height = 2;
    stream->codecpar->format = AV_PIX_FMT_RGB24;
    stream->time_base = AVRational{1, 25};
    return stream;
}

void WritePicture(OutputFile* out, AVStream* stream)
{
    PacketPtr packet = NewPacket();
    ASSERT_EQ(av_new_packet(packet.get(), 12), 0);
    for (int i = 0; i < 12; ++i) packet->data[i] = static_cast<std::uint8_t>(i * 20);
    packet->pts = 0;
    packet->dts = 0;
    packet->duration = 1;
    out->WritePacket(stream, packet.get(), AVRational{1, 25});
}

enum class Stands {
    Nothing,
    Ours,
    Theirs
};

struct Case {
    const char* name;
    bool header;  // the header is written
    bool finish;  // Finish() is called (else the object goes before: an error, an interruption)
    bool appears; // another program writes the name after the header
    bool allowed; // the user allowed replacing (-y)
    int status;   // of Finish(): 0, or the RenderError's
    Stands stands;
};

TEST(RenderOutputFile, Table)
{
    const Case cases[] = {
        {"finished", true, true, false, false, 0, Stands::Ours},
        {"dropped after the header", true, false, false, false, 0, Stands::Nothing},
        {"dropped before the header", false, false, false, false, 0, Stands::Nothing},
        {"name taken meanwhile", true, true, true, false, 4, Stands::Theirs},
        {"name taken meanwhile, -y", true, true, true, true, 0, Stands::Ours},
    };
    const fs::path dir = fs::path(testing::TempDir()) / "quorvel-output-file-test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".crc");
        if (c.allowed) AllowReplacing(path.string());
        int status = 0;
        {
            OutputFile out(path.string(), "framecrc");
            AVStream* stream = AddPictureStream(&out);
            if (c.header) {
                out.WriteHeader();
                WritePicture(&out, stream);
            }
            if (c.appears) std::ofstream(path, std::ios::binary) << "theirs";
            if (c.finish) {
                try {
                    out.Finish();
                } catch (const RenderError& e) {
                    status = e.status();
                    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
                }
            }
        }
        EXPECT_EQ(status, c.status);
        const std::string text = fs::exists(path) ? Read(path) : std::string();
        switch (c.stands) {
        case Stands::Nothing: EXPECT_FALSE(fs::exists(path)); break;
        case Stands::Ours: EXPECT_EQ(text.rfind("#", 0), 0u) << text; break;
        case Stands::Theirs: EXPECT_EQ(text, "theirs"); break;
        }
        // Nothing else is left beside it: no temporary file.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
        fs::remove(path);
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace qvrender::libav
