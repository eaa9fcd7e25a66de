#include "obs/engine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "effect/float_state.h"
#include "effect/parallel.h"
#include "effect/settings_table.h"

namespace qvobs {

namespace {

// Frames smaller than this are composed on the calling thread.
constexpr std::int64_t kPoolMinPixels = 512 * 512;

std::mutex engines_mutex;
std::unique_ptr<ParallelEngine> compose_engine; // used with compose_mutex held
std::mutex compose_mutex;
std::unique_ptr<ParallelEngine> build_engine; // used with build_mutex held
std::mutex build_mutex;

ParallelEngine* Engine(std::unique_ptr<ParallelEngine>& engine)
{
    std::lock_guard lock(engines_mutex);
    if (engine == nullptr) engine.reset(new (std::nothrow) ParallelEngine(ThreadsFromEnvironment()));
    return engine.get();
}

} // namespace

QV_FLOAT_WORK bool ComposeOnThreads(const ParticleField& field, const FrameBuffers<Rgba8>& frame,
                                    const FrameMotion& motion, Rgba8 background)
{
    // A small frame composes in well under a millisecond on one thread, less than the pool's
    // hand-offs cost once the machine is busy (they wait for every worker to be scheduled).
    if (std::int64_t{frame.width} * frame.height < kPoolMinPixels)
        return ComposeFrame(field, frame, motion, background);
    std::lock_guard compose_lock(compose_mutex);
    ParallelEngine* engine = Engine(compose_engine);
    if (engine == nullptr) return ComposeFrame(field, frame, motion, background);
    return engine->Compose(field, frame, motion, background);
}

QV_FLOAT_WORK bool TransitionOnThreads(const ParticleField& field, const TransitionBuffers<Rgba8>& buffers,
                                       const PixelMotion& motion, const TransitionSpan& span, double progress)
{
    if (std::int64_t{buffers.width} * buffers.height < kPoolMinPixels)
        return ComposeTransition(field, buffers, motion, span, progress);
    std::lock_guard compose_lock(compose_mutex);
    ParallelEngine* engine = Engine(compose_engine);
    if (engine == nullptr) return ComposeTransition(field, buffers, motion, span, progress);
    return engine->ComposeTransition(field, buffers, motion, span, progress);
}

QV_FLOAT_WORK void BuildOnThreads(ParticleField& field, const DrawTables& tables,
                                  const SettingsRecord& settings, std::uint32_t& random_state)
{
    // The record is the settings block the table of settings lays out.
    const FieldShape shape = ReadFieldShape(reinterpret_cast<const unsigned char*>(&settings));
    std::lock_guard build_lock(build_mutex);
    ParallelEngine* engine = Engine(build_engine);
    if (engine == nullptr) {
        BuildParticleField(field, tables, shape, random_state);
        return;
    }
    engine->Build(field, tables, shape, random_state);
}

void ReleaseEngines()
{
    std::lock_guard build_lock(build_mutex);
    std::lock_guard compose_lock(compose_mutex);
    std::lock_guard lock(engines_mutex);
    compose_engine.reset();
    build_engine.reset();
}

} // namespace qvobs
