#include "render/memory_budget.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "render/decoder_threads.h"
#include "render/render_error.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace qvrender {
namespace {

constexpr std::uint64_t kFieldBytesPerPixel = 24; // one ParticleCell a pixel
constexpr std::uint64_t kHostPixelBytes = 6;      // Y, Cb, Cr of 16 bits
constexpr std::uint64_t kHostBuffers = 2;         // the host's frame and its scratch frame
constexpr std::uint64_t kInputSlots = 1;          // see pipeline.h
constexpr std::uint64_t kOutputSlots = 3;         // 1 where no sink reads host pixels

// libx264 at CRF 20, preset veryfast, its own thread count: measured at 3840x2160 4:2:0 8-bit
// with 1, 4 and 12 threads (ffmpeg's peak resident memory of 77, 113 and 165 bytes a pixel, the
// program's own share included); the floor below stays under every figure. More chroma or
// more bits grow every plane.
std::uint64_t X264Bytes(std::uint64_t pixels, int chroma, bool wide, int cores)
{
    const std::uint64_t threads = static_cast<std::uint64_t>(std::clamp(cores * 3 / 2, 1, 64));
    std::uint64_t per_pixel_x6 = (60 + 7 * threads) * 6; // in sixths of a byte, for 4:2:2's 4/3
    if (chroma == 444) per_pixel_x6 = per_pixel_x6 * 2;
    if (chroma == 422) per_pixel_x6 = per_pixel_x6 * 4 / 3;
    if (wide) per_pixel_x6 *= 2; // 16-bit samples
    return pixels * per_pixel_x6 / 6;
}

#if !defined(_WIN32)
// A "key: value kB" line of a /proc file, in bytes; false if absent.
bool ProcKilobytes(const char* file, const std::string& key, std::uint64_t* bytes)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kb = 0;
        if (!(fields >> kb)) return false;
        *bytes = kb * 1024;
        return true;
    }
    return false;
}

// A file holding one number (or "max"); false for "max", absent or unreadable.
bool ReadNumber(const std::string& path, std::uint64_t* value)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return false;
    std::istringstream parse(word);
    return static_cast<bool>(parse >> *value);
}

// The tightest memory limit of this process's cgroup and its parents, less their usage.
bool CgroupRoom(std::uint64_t* room, std::string* where)
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        const bool v2 = controllers.empty();
        const bool v1 = controllers.find("memory") != std::string::npos;
        if (!v2 && !v1) continue;
        const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
        const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
        for (;;) {
            std::uint64_t limit = 0;
            std::uint64_t usage = 0;
            // cgroup v1 writes "no limit" as a huge number.
            if (ReadNumber(root + path + limit_file, &limit) && limit < (std::uint64_t{1} << 60)) {
                ReadNumber(root + path + usage_file, &usage);
                const std::uint64_t left = limit > usage ? limit - usage : 0;
                if (!found || left < *room) {
                    *room = left;
                    *where = "the cgroup's memory limit (" +
                             std::string(v2 ? "memory.max" : "memory.limit_in_bytes") + " " +
                             SizeText(limit) + ", " + SizeText(usage) + " in use)";
                }
                found = true;
            }
            if (path.empty() || path == "/") break;
            const std::size_t slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
            if (path == "/") path.clear();
        }
    }
    return found;
}
#endif

} // namespace

MemoryNeed EstimateMemory(const RenderShape& s)
{
    MemoryNeed need;
    const std::uint64_t pixels = static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height);
    const std::uint64_t host_frame =
        static_cast<std::uint64_t>(s.stride) * static_cast<std::uint64_t>(s.height) * kHostPixelBytes;
    need.field = pixels * kFieldBytesPerPixel;
    const std::uint64_t output_slots = s.pixels ? kOutputSlots : 1;
    // The decoded frame waits as the decoder's own (a reference: one frame more in its pool),
    // converted through packed RGB in the spare host buffer; RGB of 16 bits a component may
    // not fit there and then waits as packed RGB instead (see pipeline.h).
    const bool decoder_frame_waits = s.staged_input && s.input_pixels > 0;
    // An 8-bit H.264 output alone takes its frames as the encoder's own, made on the plug-in's
    // thread: no frame of RGB waits for it; at 4:2:0 and 4:2:2 the encoder's frame is lent from
    // the spare host buffer and takes no memory of its own.
    const bool encoder_frames =
        s.rgb && !s.pixels && !s.wide && s.encoders.size() == 1 && s.encoders.front() == EncoderKind::H264;
    const bool encoder_frame_lent = encoder_frames && s.chroma != 444;
    need.frames = (kHostBuffers + (decoder_frame_waits ? 0 : kInputSlots)) * host_frame +
                  (s.pixels ? output_slots * host_frame : 0) +
                  (s.rgb && !encoder_frames ? output_slots * pixels * 3 : 0);
    if (s.input_pixels > 0) {
        // Frames the decoder's threads hold (4:2:0 8-bit as the least), and the packed RGB the
        // input is converted through where it is not the spare host buffer.
        const std::uint64_t threads = static_cast<std::uint64_t>(DecoderThreads(s.cores));
        const std::uint64_t decoder_frames = threads + 3 + (decoder_frame_waits ? 1 : 0);
        const std::uint64_t packed = pixels * (s.wide ? 8 : 3);
        need.input = static_cast<std::uint64_t>(s.input_pixels) * 3 / 2 * decoder_frames +
                     (!decoder_frame_waits ? packed
                      : s.wide             ? kInputSlots * packed
                                           : 0);
    }
    for (const EncoderKind kind : s.encoders) {
        switch (kind) {
        case EncoderKind::H264:
            // The frame handed to the encoder, unless lent, and the encoder's own.
            need.encoders += (encoder_frame_lent ? 0 : pixels * (s.wide ? 6 : 3)) +
                             X264Bytes(pixels, s.chroma, s.wide, s.cores);
            break;
        case EncoderKind::Gif:
            need.encoders += pixels * 3 * static_cast<std::uint64_t>(std::max(1LL, s.frames));
            break;
        case EncoderKind::Png: need.encoders += pixels * (s.wide ? 12 : 6); break;
        case EncoderKind::External:
        case EncoderKind::Raw: break;
        }
    }
    return need;
}

std::string SizeText(std::uint64_t bytes)
{
    char text[32];
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    if (gib >= 1)
        std::snprintf(text, sizeof(text), "%.1f GiB", gib);
    else
        std::snprintf(text, sizeof(text), "%.0f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

bool MemoryAvailable(std::uint64_t* bytes, std::string* what)
{
#if defined(_WIN32)
    (void)bytes;
    (void)what;
    return false;
#else
    bool found = false;
    const auto consider = [&](std::uint64_t room, const std::string& name) {
        if (found && room >= *bytes) return;
        *bytes = room;
        *what = name;
        found = true;
    };
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::uint64_t mapped = 0;
        ProcKilobytes("/proc/self/status", "VmSize", &mapped);
        const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
        consider(cap > mapped ? cap - mapped : 0, "the address-space limit (ulimit -v " + SizeText(cap) +
                                                      ", " + SizeText(mapped) + " mapped already)");
    }
    std::uint64_t room = 0;
    std::string where;
    if (CgroupRoom(&room, &where)) consider(room, where);
    std::uint64_t available = 0;
    if (ProcKilobytes("/proc/meminfo", "MemAvailable", &available))
        consider(available, "the memory available (MemAvailable)");
    return found;
#endif
}

void CheckMemory(const MemoryNeed& need, int width, int height)
{
    std::uint64_t available = 0;
    std::string what;
    if (!MemoryAvailable(&available, &what) || need.total() <= available) return;
    std::string parts = "the effect's field " + SizeText(need.field) + ", frames " + SizeText(need.frames);
    if (need.input > 0) parts += ", decoding " + SizeText(need.input);
    if (need.encoders > 0) parts += ", encoding " + SizeText(need.encoders);
    throw RenderError(kExitNoMemory, "not enough memory for frames of " + std::to_string(width) + "x" +
                                         std::to_string(height) + ": the render needs about " +
                                         SizeText(need.total()) + " (" + parts + ") and " + what +
                                         " leaves " + SizeText(available) +
                                         "; choose a smaller --size (or --no-memory-check to try anyway)");
}

} // namespace qvrender
