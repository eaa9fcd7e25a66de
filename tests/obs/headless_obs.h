// The real libobs, headless: an X display on Xvfb (run under xvfb-run -a), EGL and OpenGL on
// Mesa, a canvas with BGRA output read back through the raw video callback, and modules loaded
// one by one. One instance per test program: libobs starts once per process.
#pragma once

#include <obs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// One output frame: BGRA bytes, lines of width × 4 bytes, and OBS's time stamp.
struct Frame {
    std::uint64_t timestamp_ns = 0;
    std::vector<std::uint8_t> bgra;
};

class HeadlessObs {
public:
    // Starts libobs with a canvas of width × height at fps frames a second; false (with the
    // reason in `error`) if anything failed. With `read_output` false nothing reads OBS's
    // output back (as in OBS neither recording nor streaming), and no frame is captured.
    bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::string& error,
               bool read_output = true);
    void Stop();

    // Opens and initialises the module at `binary` with its data folder; false if refused.
    bool LoadModule(const std::string& binary, const std::string& data);

    // Keeps every frame OBS outputs from now on, until TakeFrames.
    void StartCapture();
    // The frames output since StartCapture (or the last TakeFrames), waiting until at least
    // `count` have come or `timeout` has passed.
    std::vector<Frame> TakeFrames(std::size_t count, std::chrono::milliseconds timeout);
    // Drops what has been captured and waits for `count` frames rendered after the call (so
    // that a change made before it has reached them), returning them.
    std::vector<Frame> FramesAfterChange(std::size_t count, std::chrono::milliseconds timeout);
    void StopCapture();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint64_t frame_interval_ns() const { return interval_ns_; }

private:
    static void OnFrame(void* param, video_data* frame);

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t interval_ns_ = 0;
    bool capturing_ = false;
    std::uint64_t not_before_ns_ = 0; // frames stamped earlier are not kept
    bool started_ = false;
    bool reading_output_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Frame> frames_;
    void* display_ = nullptr;
};

// Writes a 24-bit BMP of width × height from BGRA pixels (alpha dropped: the picture is opaque).
bool WriteBmp(const std::string& path, const std::vector<std::uint8_t>& bgra, std::uint32_t width,
              std::uint32_t height);

} // namespace qvtest
