#include "obs/field_worker.h"

#include <new>

#include <util/profiler.h>

#include "effect/float_state.h"
#include "obs/engine.h"
#include "obs/settings.h"

namespace qvobs {

namespace {
// A scope of OBS's profiler, on the builder's thread.
constexpr const char* kProfileBuild = "quorvel: build the field";
} // namespace

BuiltField::~BuiltField() { FreeParticleField(field); }

const DrawTables* SharedDrawTables()
{
    // Filled once, on the first call (function-local initialisation runs once whatever the
    // thread), then only read.
    static const DrawTables* const tables = [] {
        auto* filled = new (std::nothrow) DrawTables;
        if (filled != nullptr) {
            const FloatState engine_state;
            FillDrawTables(*filled);
        }
        return filled;
    }();
    return tables;
}

std::unique_ptr<BuiltField> BuildField(const SettingsRecord& settings)
{
    const DrawTables* tables = SharedDrawTables();
    if (tables == nullptr) return nullptr;
    std::unique_ptr<BuiltField> built(new (std::nothrow) BuiltField{});
    if (built == nullptr) return nullptr;
    // The builder's thread took the state of the thread that started it, whatever OBS or a
    // plug-in had left there.
    const FloatState engine_state;
    std::uint32_t state = 0;
    profile_start(kProfileBuild);
    BuildOnThreads(built->field, *tables, settings, state);
    profile_end(kProfileBuild);
    built->settings = settings;
    return built;
}

FieldWorker::~FieldWorker()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FieldWorker::Request(const SettingsRecord& settings)
{
    {
        std::lock_guard lock(mutex_);
        if (last_requested_ && SameFieldShape(*last_requested_, settings)) return;
        last_requested_ = settings;
        pending_ = settings;
        if (!thread_.joinable()) thread_ = std::thread(&FieldWorker::Run, this);
    }
    wake_.notify_one();
}

void FieldWorker::Retire(std::unique_ptr<BuiltField> field)
{
    if (field == nullptr) return;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread(&FieldWorker::Run, this);
        retired_.push_back(std::move(field));
    }
    wake_.notify_one();
}

std::unique_ptr<BuiltField> FieldWorker::TakeReady()
{
    std::lock_guard lock(mutex_);
    return std::move(ready_);
}

void FieldWorker::WaitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !pending_ && !building_; });
}

void FieldWorker::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || pending_ || !retired_.empty(); });
        if (stop_) return;
        if (!retired_.empty()) {
            std::vector<std::unique_ptr<BuiltField>> releasing = std::move(retired_);
            retired_.clear();
            lock.unlock();
            releasing.clear();
            lock.lock();
            continue;
        }
        const SettingsRecord settings = *pending_;
        pending_.reset();
        building_ = true;
        lock.unlock();
        std::unique_ptr<BuiltField> built = BuildField(settings);
        std::unique_ptr<BuiltField> replaced;
        lock.lock();
        building_ = false;
        if (built != nullptr) {
            // Published even when a newer request waits: it is closer to what is asked for
            // than the field on screen.
            replaced = std::move(ready_);
            ready_ = std::move(built);
        } else if (!pending_) {
            // No memory: let the next request of the same settings try again.
            last_requested_.reset();
        }
        if (replaced != nullptr) {
            lock.unlock();
            replaced.reset();
            lock.lock();
        }
        idle_.notify_all();
    }
}

} // namespace qvobs
