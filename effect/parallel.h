// The engine on several threads, giving exactly the pixels of one thread.
//
// A ParallelEngine owns a pool of worker threads, started once when it is made, and the
// scratch space its frames need, grown only when a frame is larger than every one before: no
// thread is created and nothing is allocated per frame after that. One engine serves one
// caller at a time (its builds and frames must not overlap); separate engines are independent.
//
// With one thread it calls BuildParticleField and ComposeFrame themselves, on the caller's
// thread: the plain path. The plug-in does not link this file and starts no threads.
//
// The build by rows: PrepareParticleField once, then the rows cut into four slices per thread,
// handed out as threads come free, each filled by FillParticleRows. The generator's state at a slice's first row is the
// single-threaded state jumped ahead by 2 × width × (rows before), so every cell gets the draws
// it gets on one thread, and the state left for the next build is the one a single-threaded
// build leaves.
//
// A transition frame is composed by the same passes, with picture B behind instead of the
// background colour.
//
// The composition: "the last write in traversal order wins" must hold, while a pixel may land on
// any row. The rows are cut into destination bands, a few per thread, and again, twice as
// finely, into the slices that are decided. Three passes, each on every thread, each waiting for
// the one before (the last two hand out their heaviest slices or bands first):
//   1. each slice works out, for each of its rows, which columns are released;
//   2. each slice decides its released pixels in traversal order and lists each landing (the
//      offset of its target and the pixel itself) in the list of its destination band; a
//      landing on a pixel that is not released is dropped when that pixel comes later in
//      traversal order (its own copy would cover it) and kept when it comes earlier;
//   3. each band fills its released runs with the background, copies its unreleased runs, and
//      then applies the lists of every slice, in slice order, writing each listed pixel.
// A frame whose scratch spans more than 2³² pixels (offsets beyond 32 bits) is composed on one
// thread.
// A band thus sees the writes to it in traversal order, and each band is written by one thread.
#pragma once

#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "effect/field_settings.h"
#include "effect/pixels.h"
#include "effect/transition.h"

namespace compose_rows {
template <typename Pixel>
struct Frame;
} // namespace compose_rows

// A fixed set of worker threads that run one task at a time, the caller's thread taking part.
// Run() returns when every index of the task has run; everything the task wrote is then
// visible to the caller, and everything the caller wrote before Run() is visible to the task.
// Between tasks a worker waits a few tens of microseconds awake (the passes of one frame follow
// each other closely), then sleeps until the next task. Every index runs in the caller's
// floating-point environment (rounding, flush-to-zero, exception masks), whatever the thread's
// own, which is put back afterwards: the threads compute exactly as the caller would.
class WorkerPool {
public:
    using Task = void (*)(void* context, int index);

    // `threads` counts the caller: threads − 1 workers are started (at least 1 thread in all).
    // If the system refuses a thread, the pool goes on with those it has.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs task(context, k) once for every k in [0, count), spread over the threads (indices
    // from 65535 on run on the caller's thread).
    void Run(Task task, void* context, int count);

private:
    void WorkerLoop();
    void RunIndices(std::uint32_t generation);

    std::vector<std::thread> workers_;
    // The current task: its generation (bits 32 to 63), the next index to hand out (16 to 31)
    // and the count (0 to 15), in one word, so that an index is only ever taken for the task it
    // belongs to. A new task is published only after every index of the one before has run.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::fenv_t environment_{};    // the caller's, for the current task
    std::atomic<int> finished_{0}; // indices of the current task run to their end
    std::atomic<bool> stopping_{false};
    std::mutex mutex_; // for sleeping: claim_ changes and stopping_ is set under it
    std::condition_variable start_;
    std::condition_variable done_;
};

// The number of threads the machine offers (at least 1).
int HardwareThreads();

// The threads a host's pool is asked for by the environment variable QUORVEL_THREADS: a count
// from 1 to 256 (1 is the plain single-threaded path), or 0 (one thread per processor) when it
// is unset or not such a number. For the frei0r and OBS modules, whose hosts pass no options.
int ThreadsFromEnvironment();

class ParallelEngine {
public:
    // threads ≤ 0: one per processor the machine offers; at most 256.
    explicit ParallelEngine(int threads);
    ~ParallelEngine();
    ParallelEngine(const ParallelEngine&) = delete;
    ParallelEngine& operator=(const ParallelEngine&) = delete;

    int threads() const { return pool_.threads(); }

    // BuildParticleField on every thread: the same cells, the same field object and the same
    // random_state afterwards.
    void Build(ParticleField& field, const DrawTables& tables, const FieldShape& shape,
               std::uint32_t& random_state);

    // ComposeFrame on every thread: the same pixels written, the same result.
    template <typename Pixel>
    bool Compose(const ParticleField& field, const FrameBuffers<Pixel>& frame, const FrameMotion& motion,
                 Pixel background);

    // ComposeTransition on every thread: the same pixels written, the same result. The ends
    // (progress ≤ 0 or NaN, progress ≥ 1) are copies of a picture, done on the caller's thread.
    template <typename Pixel>
    bool ComposeTransition(const ParticleField& field, const TransitionBuffers<Pixel>& buffers,
                           const PixelMotion& motion, const TransitionSpan& span, double progress);

    struct Scratch; // the space of the passes, kept from frame to frame

private:
    template <typename Pixel, typename Behind>
    bool ComposeOver(const ParticleField& field, const compose_rows::Frame<Pixel>& f, const Behind& behind);

    WorkerPool pool_;
    std::unique_ptr<Scratch> scratch_;
};

extern template bool ParallelEngine::Compose<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                                      const FrameMotion&, YcPixel);
extern template bool ParallelEngine::Compose<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&,
                                                    const FrameMotion&, Rgba8);
extern template bool ParallelEngine::ComposeTransition<YcPixel>(const ParticleField&,
                                                                const TransitionBuffers<YcPixel>&,
                                                                const PixelMotion&, const TransitionSpan&,
                                                                double);
extern template bool ParallelEngine::ComposeTransition<Rgba8>(const ParticleField&,
                                                              const TransitionBuffers<Rgba8>&,
                                                              const PixelMotion&, const TransitionSpan&,
                                                              double);
