// Builds particle fields on a thread of its own, so that no frame ever waits for a build (a
// 1080p field takes about 67 ms on one core, four frames at 60 fps).
//
// The render thread asks for the field of its settings and geometry on every frame; the worker
// builds the latest request only (requests made while a build runs replace each other), and the
// render thread takes the finished field when it is ready, keeping the previous one until then.
// Every build starts from generator state 0, so the same settings and geometry always give the
// same field, whichever thread built it and whenever.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "effect/particle_field.h"
#include "host/pixel_settings.h"

namespace qvobs {

// A built field and the settings it was built from. The object is large (the field carries its
// speed table), so it lives on the heap.
struct BuiltField {
    ParticleField field{};
    SettingsRecord settings{};
    ~BuiltField();
};

// The draw tables every build reads, filled on first use; null if they could not be allocated.
const DrawTables* SharedDrawTables();

// Builds `settings`' field now, on the calling thread; null without memory.
std::unique_ptr<BuiltField> BuildField(const SettingsRecord& settings);

class FieldWorker {
public:
    FieldWorker() = default;
    ~FieldWorker();
    FieldWorker(const FieldWorker&) = delete;
    FieldWorker& operator=(const FieldWorker&) = delete;

    // Asks for the field of `settings`, unless it is the one asked for last.
    void Request(const SettingsRecord& settings);

    // The field finished since the last call, if any.
    std::unique_ptr<BuiltField> TakeReady();

    // Releases `field` on the worker's thread: a 4K field is 200 MB, whose release the render
    // thread should not wait for.
    void Retire(std::unique_ptr<BuiltField> field);

    // Waits until the last request is built and taken or ready (for tests and shut-down).
    void WaitIdle();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<SettingsRecord> pending_;
    std::optional<SettingsRecord> last_requested_;
    std::unique_ptr<BuiltField> ready_;
    std::vector<std::unique_ptr<BuiltField>> retired_;
    bool building_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace qvobs
