#include "obs/compose_worker.h"

#include <new>
#include <system_error>
#include <utility>

#include <util/profiler.h>

#include "effect/float_state.h"
#include "obs/time_base.h"

namespace qvobs {

namespace {
// A scope of OBS's profiler, on the worker's thread.
constexpr const char* kProfileCompose = "quorvel_filter: compose (engine)";

// The worker's thread took the floating-point state of the thread that started it, whatever
// OBS or a plug-in had left there: the composition opens the engine's.
void Compose(const ComposeWorker::Job& job, std::vector<Rgba8>& frame)
{
    const FloatState engine_state;
    try {
        frame.resize(static_cast<std::size_t>(job.settings.frame_width) * job.settings.frame_height);
    } catch (const std::bad_alloc&) {
        frame.clear(); // no frame: the caller shows its picture unchanged
        return;
    }
    profile_start(kProfileCompose);
    ComposeBgra(*job.field, job.input, job.input_stride, frame.data(), job.settings, job.frame_offset);
    profile_end(kProfileCompose);
}
} // namespace

ComposeWorker::~ComposeWorker()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ComposeWorker::Busy()
{
    std::lock_guard lock(mutex_);
    return job_ || running_ || done_;
}

bool ComposeWorker::Submit(const Job& job)
{
    {
        std::lock_guard lock(mutex_);
        if (job_ || running_ || done_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&ComposeWorker::Run, this);
            } catch (const std::system_error&) {
                return false; // no thread: the caller shows its picture unchanged
            }
        }
        job_ = job;
    }
    wake_.notify_one();
    return true;
}

std::optional<ComposeWorker::Finished> ComposeWorker::TakeFinished(std::vector<Rgba8>& frame)
{
    std::lock_guard lock(mutex_);
    if (!done_) return std::nullopt;
    done_ = false;
    frame.swap(frame_);
    return Finished{last_settings_, last_tag_};
}

void ComposeWorker::WaitFinished()
{
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return !job_ && !running_; });
}

void ComposeWorker::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || job_; });
        if (stop_) return;
        const Job job = *job_;
        job_.reset();
        running_ = true;
        std::vector<Rgba8> frame = std::move(frame_);
        lock.unlock();
        Compose(job, frame);
        lock.lock();
        frame_ = std::move(frame);
        last_settings_ = job.settings;
        last_tag_ = job.tag;
        running_ = false;
        done_ = true;
        finished_.notify_all();
    }
}

} // namespace qvobs
