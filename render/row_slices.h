// Splits work on the rows of a frame across threads: the renderer's own colour conversions,
// never the plug-in, which the host calls from one thread at a time.
//
// The threads are started once, for the life of the process, and serve every stage: the decoding
// thread, the conversion thread and the encoding thread may each hand the workers a frame at the
// same time, and their slices are run side by side. After the first frame nothing is allocated
// and no thread is created. Builds without threads (the Windows cross toolchains here) run every
// frame in one slice on the calling thread.
#pragma once

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#define QV_RENDER_THREADS 1
#endif

namespace qvrender {

// A fixed set of worker threads that run slices of rows for any number of callers at once, each
// caller's thread taking part in its own frame. Every slice runs in its caller's floating-point
// environment, whatever the worker's own, so a slice computes exactly what it would compute on
// the caller's thread.
class RowWorkers {
public:
    using Task = void (*)(void* context, int first_row, int end_row);

    // `threads` counts the caller: threads − 1 workers are started (at least 1 thread in all). If
    // the system refuses a thread, the workers go on with those they have.
    explicit RowWorkers(int threads);
    ~RowWorkers();
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    int threads() const;

    // Calls task(context, first_row, end_row) for slices that cover rows 0 to rows − 1 once each
    // and returns when all have run: what they wrote is then visible to the caller. Slices of one
    // call may run at the same time on different threads, so the task must write only its own
    // rows (or atomics), and must not throw. With one thread, or fewer than 64 rows, it is one
    // slice, on the calling thread. Nothing is allocated.
    void Run(int rows, Task task, void* context);

    // The renderer's workers: one per processor (at most 16), started by the first call and never
    // stopped, since a stage may still be converting while the process exits.
    static RowWorkers& Shared();

private:
#if defined(QV_RENDER_THREADS)
    struct Job;
    void WorkerLoop();
    void Unlink(const Job& job);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable posted_;   // a job was posted, or the workers stop
    std::condition_variable finished_; // the last slice of some job has run
    Job* jobs_ = nullptr;              // jobs with slices not yet taken, oldest first
    bool stopping_ = false;
#endif
};

// Calls fn(first_row, end_row) for slices that cover rows 0 to rows - 1 once each, on the
// renderer's workers (RowWorkers::Shared). Small frames, and builds without threads, take one
// slice on the calling thread. fn must write only its own rows (or atomics) and must not throw.
template <class Fn>
void ForRowSlices(int rows, Fn fn)
{
    RowWorkers::Shared().Run(
        rows,
        [](void* context, int first_row, int end_row) { (*static_cast<Fn*>(context))(first_row, end_row); },
        &fn);
}

} // namespace qvrender
