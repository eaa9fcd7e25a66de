// Composes the filter's frames on a thread of its own, between OBS's ticks, so that the render
// thread only hands a read-back picture over and uploads a finished frame.
//
// One job at a time: the render thread submits a job when the worker is free, and takes the
// finished frame on a later tick (it never waits for it). The job's input is only read, and
// must stay valid, and its field alive, until the frame is taken. The frame is ComposeFrame's
// for the job's picture, field, settings and frame offset, whichever thread composes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "host/pixel_settings.h"

namespace qvobs {

class ComposeWorker {
public:
    struct Job {
        const Rgba8* input = nullptr;    // frame_width × frame_height BGRA pixels
        std::ptrdiff_t input_stride = 0; // in pixels
        const ParticleField* field = nullptr;
        SettingsRecord settings{}; // with the picture's geometry
        std::int32_t frame_offset = 0;
        std::uint64_t tag = 0; // the caller's, handed back with the frame
    };
    struct Finished {
        SettingsRecord settings{};
        std::uint64_t tag = 0;
    };

    ComposeWorker() = default;
    ~ComposeWorker(); // waits for the job running
    ComposeWorker(const ComposeWorker&) = delete;
    ComposeWorker& operator=(const ComposeWorker&) = delete;

    // True from Submit until the frame is taken.
    bool Busy();
    // Starts `job`; false (and nothing started) if the worker is busy or has no thread.
    bool Submit(const Job& job);
    // If the job is finished: its frame (lines of frame_width pixels, no padding) swapped into
    // `frame`, and the job's settings and tag; the worker is free again.
    std::optional<Finished> TakeFinished(std::vector<Rgba8>& frame);
    // Waits until the job submitted, if any, is finished (for shut-down).
    void WaitFinished();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::optional<Job> job_; // submitted, not yet composed
    bool running_ = false;   // a job being composed
    bool done_ = false;      // a job composed, its frame not yet taken
    bool stop_ = false;
    std::vector<Rgba8> frame_;       // the job's frame; the worker's only while running_
    SettingsRecord last_settings_{}; // of the job composed last
    std::uint64_t last_tag_ = 0;
    std::thread thread_;
};

} // namespace qvobs
