#include "render/row_slices.h"

#include <algorithm>

#if defined(QV_RENDER_THREADS)
#include <cfenv>
#include <system_error>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#endif

namespace qvrender {

#if defined(QV_RENDER_THREADS)

namespace {

// Fewer rows than this in a slice cost more in handing over than they save.
constexpr int kMinRowsPerSlice = 32;

// Slices per thread: a thread that another program holds up leaves its few rows to the others.
constexpr int kSlicesPerThread = 4;

constexpr int kMostSharedThreads = 16;

int SliceCount(int rows, int threads)
{
    if (threads <= 1) return 1;
    return std::max(1, std::min(rows / kMinRowsPerSlice, threads * kSlicesPerThread));
}

int SliceBound(int rows, int slices, int k)
{
    return static_cast<int>(static_cast<long long>(rows) * k / slices);
}

// A thread's floating-point environment. MinGW's fegetenv and fesetenv keep the x87 unit's
// state and leave MXCSR alone, so the SSE unit's control word is taken and set beside it.
struct FloatEnvironment {
    std::fenv_t environment{};
#if defined(__SSE__)
    unsigned mxcsr = 0;
#endif

    void Take()
    {
        std::fegetenv(&environment);
#if defined(__SSE__)
        mxcsr = _mm_getcsr();
#endif
    }

    void Set() const
    {
        std::fesetenv(&environment);
#if defined(__SSE__)
        _mm_setcsr(mxcsr);
#endif
    }
};

} // namespace

// One caller's frame, on the caller's stack for the length of its Run. Its counts are read and
// written under the workers' mutex.
struct RowWorkers::Job {
    Task task = nullptr;
    void* context = nullptr;
    int rows = 0;
    int slices = 0;
    int taken = 0;    // slices handed out
    int finished = 0; // slices run to their end
    FloatEnvironment environment{};
    Job* next = nullptr; // in the list of jobs with slices not yet taken
};

RowWorkers::RowWorkers(int threads)
{
    for (int i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { WorkerLoop(); });
        } catch (const std::system_error&) {
            break; // fewer threads, the same rows
        }
    }
}

RowWorkers::~RowWorkers()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    posted_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

int RowWorkers::threads() const { return static_cast<int>(workers_.size()) + 1; }

void RowWorkers::Unlink(const Job& job)
{
    for (Job** link = &jobs_; *link != nullptr; link = &(*link)->next) {
        if (*link == &job) {
            *link = job.next;
            return;
        }
    }
}

void RowWorkers::Run(int rows, Task task, void* context)
{
    const int slices = SliceCount(rows, threads());
    if (slices <= 1) {
        task(context, 0, rows);
        return;
    }
    Job job;
    job.task = task;
    job.context = context;
    job.rows = rows;
    job.slices = slices;
    job.environment.Take();
    std::unique_lock<std::mutex> lock(mutex_);
    Job** tail = &jobs_;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &job;
    lock.unlock();
    posted_.notify_all();
    // The caller runs slices of its own frame too, in its own environment, until none is left.
    lock.lock();
    while (job.taken < job.slices) {
        const int k = job.taken++;
        if (job.taken == job.slices) Unlink(job);
        lock.unlock();
        task(context, SliceBound(rows, slices, k), SliceBound(rows, slices, k + 1));
        lock.lock();
        ++job.finished;
    }
    finished_.wait(lock, [&job] { return job.finished == job.slices; });
}

void RowWorkers::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        posted_.wait(lock, [this] { return stopping_ || jobs_ != nullptr; });
        if (stopping_) return; // a caller runs the slices left of its own frame
        Job& job = *jobs_;
        const int k = job.taken++;
        if (job.taken == job.slices) Unlink(job);
        lock.unlock();
        FloatEnvironment own;
        own.Take();
        job.environment.Set();
        job.task(job.context, SliceBound(job.rows, job.slices, k), SliceBound(job.rows, job.slices, k + 1));
        own.Set();
        lock.lock();
        // The job lives until its caller sees every slice finished, which needs this mutex.
        if (++job.finished == job.slices) finished_.notify_all();
    }
}

RowWorkers& RowWorkers::Shared()
{
    // Never destroyed: a stage still converting while the process exits would find its workers
    // gone.
    static RowWorkers* const shared = [] {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        return new RowWorkers(std::clamp(cores, 1, kMostSharedThreads));
    }();
    return *shared;
}

#else

RowWorkers::RowWorkers(int) {}

RowWorkers::~RowWorkers() = default;

int RowWorkers::threads() const { return 1; }

void RowWorkers::Run(int rows, Task task, void* context) { task(context, 0, rows); }

RowWorkers& RowWorkers::Shared()
{
    static RowWorkers shared(1);
    return shared;
}

#endif

} // namespace qvrender
