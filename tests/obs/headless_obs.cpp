/*
 * Drives one headless libobs per process. Start opens an X display, starts libobs on EGL, resets
 * video to a BGRA canvas and resets audio, and, when asked, registers OnFrame as a raw video
 * callback; Stop undoes these steps in reverse. OnFrame runs on OBS's video thread and copies each
 * output frame into frames_ under mutex_, while capturing_ is set and the frame's stamp is not
 * below not_before_ns_. StartCapture, FramesAfterChange, TakeFrames and StopCapture set those
 * fields and drain frames_ under the same mutex, waking on arrived_. WriteBmp stores BGRA pixels
 * as an uncompressed 24-bit bottom-up BMP.
 */
#include "tests/obs/headless_obs.h"

#include <X11/Xlib.h>
#include <obs-nix-platform.h>

#include <cstdio>
#include <cstring>

namespace qvtest {

bool HeadlessObs::Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::string& error,
                        bool read_output)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        error = "no X display (run under xvfb-run -a)";
        return false;
    }
    display_ = display;
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display);
    if (!obs_startup("en-US", nullptr, nullptr)) {
        error = "obs_startup failed";
        return false;
    }
    // Set as soon as obs_startup succeeds, so that Stop shuts libobs down even if a later step
    // here fails.
    started_ = true;

    obs_video_info ovi{};
    ovi.graphics_module = "libobs-opengl";
    ovi.fps_num = fps;
    ovi.fps_den = 1;
    ovi.base_width = width;
    ovi.base_height = height;
    ovi.output_width = width;
    ovi.output_height = height;
    // RGBA reads back all zeros in this libobs; BGRA is copied from the canvas as it is.
    ovi.output_format = VIDEO_FORMAT_BGRA;
    ovi.adapter = 0;
    ovi.gpu_conversion = true;
    ovi.colorspace = VIDEO_CS_SRGB;
    ovi.range = VIDEO_RANGE_FULL;
    ovi.scale_type = OBS_SCALE_POINT;
    const int video = obs_reset_video(&ovi);
    if (video != OBS_VIDEO_SUCCESS) {
        error = "obs_reset_video failed: " + std::to_string(video);
        return false;
    }
    obs_audio_info oai{};
    oai.samples_per_sec = 48000;
    oai.speakers = SPEAKERS_STEREO;
    if (!obs_reset_audio(&oai)) {
        error = "obs_reset_audio failed";
        return false;
    }
    width_ = width;
    height_ = height;
    // Read only after obs_reset_video so that it follows the fps just set; at 30 fps it is about
    // 33,333,333 ns.
    interval_ns_ = obs_get_frame_interval_ns();
    if (read_output) obs_add_raw_video_callback(nullptr, OnFrame, this);
    reading_output_ = read_output;
    return true;
}

void HeadlessObs::Stop()
{
    if (!started_) return;
    if (reading_output_) obs_remove_raw_video_callback(OnFrame, this);
    // Clears every output channel, so that no source stays set as output when obs_shutdown runs.
    for (int channel = 0; channel < MAX_CHANNELS; ++channel)
        obs_set_output_source(static_cast<std::uint32_t>(channel), nullptr);
    obs_shutdown();
    started_ = false;
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
    display_ = nullptr;
}

bool HeadlessObs::LoadModule(const std::string& binary, const std::string& data)
{
    obs_module_t* module = nullptr;
    if (obs_open_module(&module, binary.c_str(), data.c_str()) != MODULE_SUCCESS) return false;
    return obs_init_module(module);
}

void HeadlessObs::OnFrame(void* param, video_data* frame)
{
    auto* self = static_cast<HeadlessObs*>(param);
    std::lock_guard lock(self->mutex_);
    if (!self->capturing_ || frame->timestamp < self->not_before_ns_) return;
    Frame kept;
    kept.timestamp_ns = frame->timestamp;
    // OBS's linesize may exceed width × 4, so each line is copied on its own and its padding
    // dropped; at width 320 every kept line is 1280 bytes.
    const std::size_t row = static_cast<std::size_t>(self->width_) * 4;
    kept.bgra.resize(row * self->height_);
    for (std::uint32_t y = 0; y < self->height_; ++y) {
        std::memcpy(kept.bgra.data() + y * row,
                    frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0], row);
    }
    self->frames_.push_back(std::move(kept));
    // Wakes TakeFrames, whose predicate checks the count again.
    self->arrived_.notify_all();
}

void HeadlessObs::StartCapture()
{
    std::lock_guard lock(mutex_);
    frames_.clear();
    not_before_ns_ = 0;
    capturing_ = true;
}

std::vector<Frame> HeadlessObs::TakeFrames(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // wait_for also returns on timeout, so fewer than count frames, or none, may be returned.
    arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    std::vector<Frame> taken(std::make_move_iterator(frames_.begin()),
                             std::make_move_iterator(frames_.end()));
    frames_.clear();
    return taken;
}

std::vector<Frame> HeadlessObs::FramesAfterChange(std::size_t count, std::chrono::milliseconds timeout)
{
    // The frame being rendered now may or may not see the change; every frame from the next
    // tick on does. A frame's time stamp is at most its tick's time (OBS may output a late
    // frame in the slots it missed, from the first missed slot on), so a frame stamped after
    // the current tick was rendered after it.
    {
        std::lock_guard lock(mutex_);
        frames_.clear();
        // At 30 fps, with the current tick at time T, only frames stamped at T + 33.3 ms or later
        // are kept.
        not_before_ns_ = obs_get_video_frame_time() + interval_ns_;
        capturing_ = true;
    }
    return TakeFrames(count, timeout);
}

void HeadlessObs::StopCapture()
{
    std::lock_guard lock(mutex_);
    capturing_ = false;
    frames_.clear();
}

bool WriteBmp(const std::string& path, const std::vector<std::uint8_t>& bgra, std::uint32_t width,
              std::uint32_t height)
{
    // Each BMP line is padded to a multiple of 4 bytes: width 320 gives 960 bytes, width 5 gives
    // 15 rounded up to 16.
    const std::uint32_t row = (width * 3 + 3) / 4 * 4;
    const std::uint32_t image_bytes = row * height;
    std::uint8_t header[54] = {};
    const auto put32 = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, 54 + image_bytes);
    // Offset 10 is where the pixels start, after the 14-byte file header and the 40-byte info
    // header; 14 is the info header's size, 26 the plane count and 28 the bits per pixel; the zero
    // at 30 means no compression.
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height); // bottom-up lines
    header[26] = 1;
    header[28] = 24;
    put32(34, image_bytes);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
    std::vector<std::uint8_t> line(row, 0);
    // y-- > 0 counts down from height − 1 to 0 without wrapping the unsigned value, so the bottom
    // line is written first.
    for (std::uint32_t y = height; ok && y-- > 0;) {
        // Copies each pixel's B, G and R and skips alpha; the line's padding bytes stay zero from
        // when it was made.
        for (std::uint32_t x = 0; x < width; ++x) std::memcpy(&line[x * 3], &bgra[(y * width + x) * 4], 3);
        ok = std::fwrite(line.data(), 1, row, file) == row;
    }
    // fclose runs even after a failed write, so the file is always closed.
    return std::fclose(file) == 0 && ok;
}

} // namespace qvtest
