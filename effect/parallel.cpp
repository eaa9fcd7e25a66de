#include "effect/parallel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "effect/random_jump.h"

// ---- The pool ----------------------------------------------------------------------------

namespace {

constexpr std::uint32_t Generation(std::uint64_t claim) { return static_cast<std::uint32_t>(claim >> 32); }
constexpr int NextIndex(std::uint64_t claim) { return static_cast<int>((claim >> 16) & 0xffffu); }
constexpr int Count(std::uint64_t claim) { return static_cast<int>(claim & 0xffffu); }

// Waits up to about 50 µs for `ready`, pausing the processor between looks and offering it to
// other threads now and then: on a machine with more runnable threads than processors, a
// waiting thread must not hold up the one it waits for.
template <typename Ready>
bool SpinFor(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 1;; ++i) {
        if (ready()) return true;
#if defined(__SSE2__)
        _mm_pause();
#endif
        if ((i & 63) == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
    }
}

} // namespace

WorkerPool::WorkerPool(int threads)
{
    for (int i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { WorkerLoop(); });
        } catch (const std::system_error&) {
            break; // fewer threads, same results
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
    }
    start_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::Run(Task task, void* context, int count)
{
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
        for (int k = 0; k < count; ++k) task(context, k);
        return;
    }
    // Indices beyond what the claim word holds run on the caller, after the others.
    for (int k = 0xffff; k < count; ++k) task(context, k);
    count = std::min(count, 0xffff);
    std::fegetenv(&environment_);
    task_.store(task, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    const std::uint32_t generation = Generation(claim_.load(std::memory_order_relaxed)) + 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        claim_.store((std::uint64_t{generation} << 32) | static_cast<std::uint64_t>(count),
                     std::memory_order_release);
    }
    start_.notify_all();
    RunIndices(generation);
    const auto all_done = [&] { return finished_.load(std::memory_order_acquire) == count; };
    if (!SpinFor(all_done)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, all_done);
    }
}

// Takes indices of task `generation` until none is left. The task and its context are read
// before the index is taken; taking it succeeds only while the task is still current, so what
// was read belongs to it.
void WorkerPool::RunIndices(std::uint32_t generation)
{
    std::uint64_t claim = claim_.load(std::memory_order_acquire);
    for (;;) {
        if (Generation(claim) != generation || NextIndex(claim) >= Count(claim)) return;
        const Task task = task_.load(std::memory_order_relaxed);
        void* const context = context_.load(std::memory_order_relaxed);
        if (!claim_.compare_exchange_weak(claim, claim + (std::uint64_t{1} << 16), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;
        // The index is taken, so the task is current and environment_ is the caller's for it.
        std::fenv_t own;
        std::fegetenv(&own);
        std::fesetenv(&environment_);
        task(context, NextIndex(claim));
        std::fesetenv(&own);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == Count(claim)) {
            // The last index: the caller may be asleep.
            {
                std::lock_guard<std::mutex> lock(mutex_);
            }
            done_.notify_one();
        }
        claim = claim_.load(std::memory_order_acquire);
    }
}

void WorkerPool::WorkerLoop()
{
    std::uint32_t seen = 0;
    for (;;) {
        const auto news = [&] {
            return stopping_.load(std::memory_order_acquire) ||
                   Generation(claim_.load(std::memory_order_acquire)) != seen;
        };
        if (!SpinFor(news)) {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, news);
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        seen = Generation(claim_.load(std::memory_order_acquire));
        RunIndices(seen);
    }
}

int HardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, 256u));
}

// ---- Scratch space -----------------------------------------------------------------------

namespace {

// One landing of a released pixel: element `target` of the scratch buffer takes the pixel in
// `value` (its first bytes: pixels up to 8 bytes), read from the image while its row is at hand.
struct Landing {
    std::ptrdiff_t target;
    unsigned char value[8];
};
static_assert(sizeof(YcPixel) <= sizeof(Landing::value) && sizeof(Rgba8) <= sizeof(Landing::value));

// Landings are kept in chunks taken from their slice's arena; a band's list in a slice is a
// chain of chunks.
constexpr int kChunkLandings = 1024;

// Threads an engine starts at most.
constexpr int kMostThreads = 256;

// Slices of a composition per thread.
constexpr int kSlicesPerThread = 4;

// A band's list in one slice: a chain of chunks. The list always has a chunk with room for one
// more landing at `cursor`, so a landing is written first and counted after (cursor advanced
// or not), without a branch.
struct BandList {
    Landing* cursor = nullptr; // where the next landing goes
    Landing* end = nullptr;    // end of the last chunk
    int first = -1;            // first chunk
    int last = -1;             // last chunk
};

struct SliceLandings {
    std::unique_ptr<Landing[]> arena; // chunks × kChunkLandings
    std::unique_ptr<int[]> next;      // chunk after each chunk in its list, or −1
    int chunks = 0;
    int used = 0;                // chunks handed out this frame
    std::vector<BandList> lists; // by destination band
};

// Gives `list` a new last chunk. The arena holds a chunk for every kChunkLandings pixels of the
// slice and one more per band, and a pixel lands at most once, so it cannot run out.
void NewChunk(SliceLandings& landings, BandList& list)
{
    const int chunk = landings.used++;
    landings.next[chunk] = -1;
    if (list.last < 0)
        list.first = chunk;
    else
        landings.next[list.last] = chunk;
    list.last = chunk;
    list.cursor = &landings.arena[static_cast<std::size_t>(chunk) * kChunkLandings];
    list.end = list.cursor + kChunkLandings;
}

// Rows [begin, end) of slice k of n over `height` rows: as even as whole rows allow.
std::int32_t SliceBegin(std::int32_t height, int slices, int k)
{
    return static_cast<std::int32_t>(static_cast<std::int64_t>(height) * k / slices);
}

} // namespace

struct ParallelEngine::Scratch {
    // Composition.
    std::vector<ReleasedSpan> spans;       // by row
    std::vector<std::int32_t> band_of_row; // by row
    std::vector<SliceLandings> slices;
};

ParallelEngine::ParallelEngine(int threads)
    : pool_(threads <= 0 ? HardwareThreads() : std::min(threads, kMostThreads))
    , scratch_(std::make_unique<Scratch>())
{}

ParallelEngine::~ParallelEngine() = default;

// ---- Build -------------------------------------------------------------------------------

namespace {

struct BuildJob {
    const ParticleField* field; // prepared: its block, speed table and shape set
    const DrawTables* tables;
    std::int32_t width;
    std::int32_t height;
    std::uint32_t first_state;
    int slices;
    double* least; // by slice
};

void BuildSlice(void* context, int k)
{
    const BuildJob& job = *static_cast<const BuildJob*>(context);
    const std::int32_t y0 = SliceBegin(job.height, job.slices, k);
    const std::int32_t y1 = SliceBegin(job.height, job.slices, k + 1);
    // The state a single-threaded build has at the slice's first cell.
    std::uint32_t state = JumpOver(2 * static_cast<std::uint64_t>(job.width) * static_cast<std::uint64_t>(y0))
                              .Apply(job.first_state);
    job.least[k] = FillParticleRows(*job.field, *job.tables, y0, y1, state);
}

} // namespace

void ParallelEngine::Build(ParticleField& field, const DrawTables& tables, const FieldShape& shape,
                           std::uint32_t& random_state)
{
    const FieldShape s = shape;
    constexpr int kMaxSlices = 256;
    const int slices = static_cast<int>(std::min<std::int64_t>(std::min(threads(), kMaxSlices), s.height));
    // One thread or no rows to share: the plain path.
    if (slices <= 1 || s.width <= 0) {
        BuildParticleField(field, tables, s, random_state);
        return;
    }
    // The block, kept or allocated as the build would, and the speed table; no block: no cell
    // written and no draw made.
    if (!PrepareParticleField(field, tables, s)) return;

    double least[kMaxSlices];
    BuildJob job{&field, &tables, s.width, s.height, random_state, slices, least};
    pool_.Run(&BuildSlice, &job, slices);

    double field_least = std::numeric_limits<double>::infinity();
    for (int k = 0; k < slices; ++k) {
        if (least[k] < field_least) field_least = least[k];
    }
    field.min_release = field_least;
    random_state = JumpOver(2 * static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height))
                       .Apply(random_state);
}

// ---- Composition -------------------------------------------------------------------------

namespace {

template <typename Pixel>
struct ComposeJob {
    const ParticleField* field;
    const Pixel* image;
    std::ptrdiff_t image_stride;
    Pixel* scratch;
    std::ptrdiff_t scratch_stride;
    std::int32_t width;
    std::int32_t height;
    double t0;
    double accel_x;
    double accel_y;
    Pixel background;
    bool bounds_usable;
    int slices;
    ReleasedSpan* spans;
    const std::int32_t* band_of_row;
    SliceLandings* landings;
};

// Whether the composition may rule out windows of columns without reading their cells:
// accelerations and speeds small enough for the bound below.
bool BoundsUsable(const ParticleField& field, const FrameMotion& motion)
{
    return std::fabs(motion.accel_x) <= 1e6 && std::fabs(motion.accel_y) <= 1e6 &&
           ParticleFieldMaxSpeed(field) <= 1e6;
}

// Lowest value of a × t² + b × t for t in [lo, hi].
double QuadraticMin(double a, double b, double lo, double hi)
{
    const double at_lo = a * lo * lo + b * lo;
    const double at_hi = a * hi * hi + b * hi;
    double least = at_lo < at_hi ? at_lo : at_hi;
    if (a > 0.0) {
        const double vertex = -b / (2.0 * a);
        if (vertex > lo && vertex < hi) {
            const double at_vertex = a * vertex * vertex + b * vertex;
            if (at_vertex < least) least = at_vertex;
        }
    }
    return least;
}

// True when every released pixel of columns x_begin .. x_end − 1 of row y certainly lands
// outside the frame: with t0 − release_time in [t_lo, t_hi] (release times are monotonic in the
// distance from the trigger column, so the ends of the columns and the trigger column bound
// them) and every velocity within ±max_speed, the exact position a × t² + v × t + x + 0.5 lies
// more than a margin beyond one edge, and the margin (a pixel, plus a billionth of the
// magnitudes involved) is far wider than the rounding of the double operations. The single-
// threaded pass rules out windows by the same bound.
template <typename Pixel>
bool WindowLeavesFrame(const ComposeJob<Pixel>& job, std::int32_t y, std::int32_t x_begin, std::int32_t x_end)
{
    const ParticleField& field = *job.field;
    const std::int64_t trigger_x = field.shape.trigger_x;
    const double a = CellReleaseTime(field, x_begin, y);
    const double b = CellReleaseTime(field, x_end - 1, y);
    double least = a < b ? a : b;
    double most = a < b ? b : a;
    if (trigger_x > x_begin && trigger_x < x_end - 1) {
        const double c = CellReleaseTime(field, static_cast<std::int32_t>(trigger_x), y);
        if (c < least) least = c;
        if (c > most) most = c;
    }
    const double t_lo = job.t0 - most;
    const double t_hi = job.t0 - least;
    if (!(t_lo > 0.0) || !(t_hi <= 1e7)) return false;
    const double s = ParticleFieldMaxSpeed(field);
    const double magnitude = (std::fabs(job.accel_x) + std::fabs(job.accel_y)) * t_hi * t_hi + s * t_hi +
                             static_cast<double>(job.width) + static_cast<double>(job.height) + 2.0;
    const double margin = 1.0 + magnitude * 1e-9;
    if (QuadraticMin(job.accel_y, -s, t_lo, t_hi) + y + 0.5 > job.height + margin) return true;
    if (-QuadraticMin(-job.accel_y, -s, t_lo, t_hi) + y + 0.5 < -margin) return true;
    if (QuadraticMin(job.accel_x, -s, t_lo, t_hi) + x_begin + 0.5 > job.width + margin) return true;
    if (-QuadraticMin(-job.accel_x, -s, t_lo, t_hi) + (x_end - 1) + 0.5 < -margin) return true;
    return false;
}

// Columns ruled out, or not, by one test of WindowLeavesFrame.
constexpr std::int32_t kSkipWindow = 256;

template <typename Pixel>
void CopyRows(void* context, int k)
{
    const ComposeJob<Pixel>& job = *static_cast<const ComposeJob<Pixel>*>(context);
    const std::int32_t y1 = SliceBegin(job.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.height, job.slices, k); y < y1; ++y) {
        std::memcpy(job.scratch + static_cast<std::ptrdiff_t>(y) * job.scratch_stride,
                    job.image + static_cast<std::ptrdiff_t>(y) * job.image_stride,
                    static_cast<std::size_t>(job.width) * sizeof(Pixel));
    }
}

// Pass 1: the released columns of the slice's rows.
template <typename Pixel>
void FindSpans(void* context, int k)
{
    const ComposeJob<Pixel>& job = *static_cast<const ComposeJob<Pixel>*>(context);
    const std::int32_t y1 = SliceBegin(job.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.height, job.slices, k); y < y1; ++y)
        job.spans[y] = ReleasedColumns(*job.field, y, job.t0);
    SliceLandings& landings = job.landings[k];
    landings.used = 0;
    for (int b = 0; b < job.slices; ++b) {
        BandList& list = landings.lists[static_cast<std::size_t>(b)];
        list = BandList{};
        NewChunk(landings, list);
    }
}

// A released pixel of column x, row y that lands on (tx, ty) of the frame when `lands` is 1:
// listed in the list of the band of row ty, unless its target is an unreleased pixel later in
// traversal order, whose own copy covers it. With `lands` 0 the target must still lie in the
// frame; nothing is listed.
template <typename Pixel>
inline void Land(const ComposeJob<Pixel>& job, SliceLandings& landings, std::int32_t x, std::int32_t y,
                 std::int32_t tx, std::int32_t ty, int lands)
{
    const ReleasedSpan& span = job.spans[ty];
    const int released =
        static_cast<int>((span.begin <= tx) & (tx < span.end)) ^ static_cast<int>(span.outside);
    const int earlier = static_cast<int>(ty < y) | (static_cast<int>(ty == y) & static_cast<int>(tx < x));
    BandList& list = landings.lists[static_cast<std::size_t>(job.band_of_row[ty])];
    list.cursor->target = static_cast<std::ptrdiff_t>(ty) * job.scratch_stride + tx;
    std::memcpy(list.cursor->value, &job.image[static_cast<std::ptrdiff_t>(y) * job.image_stride + x],
                sizeof(Pixel));
    list.cursor += lands & (released | earlier);
    if (list.cursor == list.end) NewChunk(landings, list);
}

// Columns x0 .. x_end − 1 of row y, one pixel at a time, as the plain pass reads.
template <typename Pixel>
void DecidePlain(const ComposeJob<Pixel>& job, SliceLandings& landings, std::int32_t y, std::int32_t x0,
                 std::int32_t x_end)
{
    const ParticleCell* const cells = job.field->cells + static_cast<std::ptrdiff_t>(y) * job.field->stride;
    const double width = job.width;
    const double height = job.height;
    for (std::int32_t x = x0; x < x_end; ++x) {
        const ParticleCell& cell = cells[x];
        const double t = job.t0 - cell.release_time;
        if (!(t > 0.0)) continue;
        const double px = (((job.accel_x * t) * t + t * cell.vel_x) + x) + 0.5;
        const double py = (((job.accel_y * t) * t + t * cell.vel_y) + y) + 0.5;
        if (px >= 0.0 && px < width && py >= 0.0 && py < height)
            Land(job, landings, x, y, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), 1);
    }
}

// How far ahead the pass fetches cells: 2 KiB, about 85 cells.
constexpr std::uintptr_t kCellPrefetchBytes = 2048;

// Pixels decided per step: first all of them without a branch, then only the pairs with a
// landing pixel are converted and listed.
constexpr int kDecideChunk = 64;

// Columns x_begin .. x_end − 1 of row y, all released: two pixels at a time where SSE2 is
// there, with the arithmetic of both lanes exactly that of the plain pass.
template <typename Pixel>
void DecideRun(const ComposeJob<Pixel>& job, SliceLandings& landings, std::int32_t y, std::int32_t x_begin,
               std::int32_t x_end)
{
    std::int32_t x = x_begin;
#if defined(__SSE2__)
    const double* const cells =
        &job.field->cells[static_cast<std::ptrdiff_t>(y) * job.field->stride].release_time;
    const __m128d zero = _mm_setzero_pd();
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d two = _mm_set1_pd(2.0);
    const __m128d t0 = _mm_set1_pd(job.t0);
    const __m128d accel_x = _mm_set1_pd(job.accel_x);
    const __m128d accel_y = _mm_set1_pd(job.accel_y);
    const __m128d width = _mm_set1_pd(static_cast<double>(job.width));
    const __m128d height = _mm_set1_pd(static_cast<double>(job.height));
    const __m128d row = _mm_set1_pd(static_cast<double>(y));
    __m128d column = _mm_set_pd(x + 1.0, static_cast<double>(x));
    // Landing positions of a step, 0.0 where a pixel does not land (row 0, column 0: in the
    // frame, so that looking up its band is safe).
    __m128d landing_x[kDecideChunk / 2];
    __m128d landing_y[kDecideChunk / 2];
    int land_bits[kDecideChunk / 2];
    int landing_pairs[kDecideChunk / 2];
    // x_end − x ≥ 2 without forming x + 2, which may pass INT_MAX.
    while (x_end - x >= 2) {
        const int count = static_cast<int>(std::min<std::int32_t>(kDecideChunk, (x_end - x) & ~1));
        int pairs = 0;
        for (int j = 0; j < count / 2; ++j) {
            const double* c = cells + 3 * static_cast<std::ptrdiff_t>(x + 2 * j);
            // An address, not a pointer: near the end of the field it lies past the block.
            _mm_prefetch(
                reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(c) + kCellPrefetchBytes),
                _MM_HINT_T0);
            const __m128d a = _mm_loadu_pd(c);     // release_time 0, vel_x 0
            const __m128d b = _mm_loadu_pd(c + 2); // vel_y 0, release_time 1
            const __m128d d = _mm_loadu_pd(c + 4); // vel_x 1, vel_y 1
            const __m128d release_time = _mm_shuffle_pd(a, b, 2);
            const __m128d vel_x = _mm_shuffle_pd(a, d, 1);
            const __m128d vel_y = _mm_shuffle_pd(b, d, 2);
            const __m128d t = _mm_sub_pd(t0, release_time);
            const __m128d px = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(accel_x, t), t), _mm_mul_pd(t, vel_x)), column),
                half);
            const __m128d py = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(accel_y, t), t), _mm_mul_pd(t, vel_y)), row),
                half);
            column = _mm_add_pd(column, two);
            const __m128d lands =
                _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(t, zero),
                                      _mm_and_pd(_mm_cmpge_pd(px, zero), _mm_cmplt_pd(px, width))),
                           _mm_and_pd(_mm_cmpge_pd(py, zero), _mm_cmplt_pd(py, height)));
            landing_x[j] = _mm_and_pd(px, lands);
            landing_y[j] = _mm_and_pd(py, lands);
            land_bits[j] = _mm_movemask_pd(lands);
            landing_pairs[pairs] = j; // listed without a branch
            pairs += land_bits[j] != 0 ? 1 : 0;
        }
        for (int p = 0; p < pairs; ++p) {
            const int j = landing_pairs[p];
            const __m128i tx = _mm_cvttpd_epi32(landing_x[j]);
            const __m128i ty = _mm_cvttpd_epi32(landing_y[j]);
            const int bits = land_bits[j];
            const std::int32_t sx = x + 2 * j;
            Land(job, landings, sx, y, _mm_cvtsi128_si32(tx), _mm_cvtsi128_si32(ty), bits & 1);
            Land(job, landings, sx + 1, y, _mm_cvtsi128_si32(_mm_shuffle_epi32(tx, 1)),
                 _mm_cvtsi128_si32(_mm_shuffle_epi32(ty, 1)), bits >> 1);
        }
        x += count;
    }
#endif
    DecidePlain(job, landings, y, x, x_end);
}

// Pass 2: the released pixels of the slice's rows, in traversal order, listed by band.
template <typename Pixel>
void DecideSlice(void* context, int k)
{
    const ComposeJob<Pixel>& job = *static_cast<const ComposeJob<Pixel>*>(context);
    SliceLandings& landings = job.landings[k];
    const bool plain = job.field->kernels == RowKernels::Plain;
    const std::int32_t y1 = SliceBegin(job.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.height, job.slices, k); y < y1; ++y) {
        const ReleasedSpan span = job.spans[y];
        const auto decide = [&](std::int32_t b, std::int32_t e) {
            while (e > b) {
                // Windows whose pixels all certainly leave the frame are passed over unread.
                const std::int32_t window_end = e - b > kSkipWindow ? b + kSkipWindow : e;
                if (!job.bounds_usable || !WindowLeavesFrame(job, y, b, window_end)) {
                    if (plain)
                        DecidePlain(job, landings, y, b, window_end);
                    else
                        DecideRun(job, landings, y, b, window_end);
                }
                b = window_end;
            }
        };
        if (span.outside) {
            decide(0, span.begin);
            decide(span.end, job.width);
        } else {
            decide(span.begin, span.end);
        }
    }
}

template <typename Pixel>
void FillRun(const ComposeJob<Pixel>& job, std::int32_t y, std::int32_t b, std::int32_t e)
{
    if (e > b)
        FillBackground(job.scratch + static_cast<std::ptrdiff_t>(y) * job.scratch_stride + b, e - b, 1, 0,
                       job.background);
}

template <typename Pixel>
void CopyRun(const ComposeJob<Pixel>& job, std::int32_t y, std::int32_t b, std::int32_t e)
{
    if (e > b)
        std::memcpy(job.scratch + static_cast<std::ptrdiff_t>(y) * job.scratch_stride + b,
                    job.image + static_cast<std::ptrdiff_t>(y) * job.image_stride + b,
                    static_cast<std::size_t>(e - b) * sizeof(Pixel));
}

// Pass 3: band k's rows get the background where released and their own pixels where not, then
// every slice's landings on them, in slice order.
template <typename Pixel>
void ApplyBand(void* context, int k)
{
    const ComposeJob<Pixel>& job = *static_cast<const ComposeJob<Pixel>*>(context);
    const std::int32_t y1 = SliceBegin(job.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.height, job.slices, k); y < y1; ++y) {
        const ReleasedSpan span = job.spans[y];
        if (span.outside) {
            FillRun(job, y, 0, span.begin);
            CopyRun(job, y, span.begin, span.end);
            FillRun(job, y, span.end, job.width);
        } else {
            CopyRun(job, y, 0, span.begin);
            FillRun(job, y, span.begin, span.end);
            CopyRun(job, y, span.end, job.width);
        }
    }
    Pixel* const scratch = job.scratch;
    // The landings of every slice, in slice order; each target fetched a few landings ahead.
    constexpr int kAhead = 16;
    for (int s = 0; s < job.slices; ++s) {
        const SliceLandings& landings = job.landings[s];
        const BandList& list = landings.lists[static_cast<std::size_t>(k)];
        for (int chunk = list.first; chunk >= 0; chunk = landings.next[chunk]) {
            const Landing* const at = &landings.arena[static_cast<std::size_t>(chunk) * kChunkLandings];
            const int count = chunk == list.last ? static_cast<int>(list.cursor - at) : kChunkLandings;
            int i = 0;
            for (; i + kAhead < count; ++i) {
#if defined(__SSE2__)
                _mm_prefetch(reinterpret_cast<const char*>(scratch + at[i + kAhead].target), _MM_HINT_T0);
#endif
                std::memcpy(&scratch[at[i].target], at[i].value, sizeof(Pixel));
            }
            for (; i < count; ++i) std::memcpy(&scratch[at[i].target], at[i].value, sizeof(Pixel));
        }
    }
}

} // namespace

template <typename Pixel>
bool ParallelEngine::Compose(const ParticleField& field, const FrameBuffers<Pixel>& frame,
                             const FrameMotion& motion, Pixel background)
{
    if (threads() <= 1 || frame.height <= 1 || frame.width <= 0)
        return ComposeFrame(field, frame, motion, background);
    // More slices than threads, taken in turn by whichever thread is free: the work of a row
    // differs with its released pixels and the landings on it.
    const int slices = static_cast<int>(std::min<std::int64_t>(kSlicesPerThread * threads(), frame.height));
    if (field.cells == nullptr || field.shape.width != frame.width || field.height != frame.height)
        return false;

    ComposeJob<Pixel> job{};
    job.field = &field;
    job.image = frame.image;
    job.image_stride = frame.image_stride;
    job.scratch = frame.scratch;
    job.scratch_stride = frame.scratch_stride;
    job.width = frame.width;
    job.height = frame.height;
    job.t0 = static_cast<double>(motion.frame_offset);
    job.accel_x = motion.accel_x;
    job.accel_y = motion.accel_y;
    job.background = background;
    job.bounds_usable = BoundsUsable(field, motion);
    job.slices = slices;

    if (!(job.t0 > ParticleFieldMinReleaseTime(field))) {
        // Nothing released: the frame is the input.
        pool_.Run(&CopyRows<Pixel>, &job, slices);
        return true;
    }

    // Space for this frame's geometry, kept for the next frames: allocated only when a frame is
    // larger than all before it. Without the memory, one thread does the frame.
    Scratch& scratch = *scratch_;
    try {
        const auto rows = static_cast<std::size_t>(frame.height);
        if (scratch.spans.size() < rows) scratch.spans.resize(rows);
        if (scratch.band_of_row.size() < rows) scratch.band_of_row.resize(rows);
        if (static_cast<int>(scratch.slices.size()) < slices)
            scratch.slices.resize(static_cast<std::size_t>(slices));
        for (int k = 0; k < slices; ++k) {
            const std::int64_t pixels =
                static_cast<std::int64_t>(frame.width) *
                (SliceBegin(frame.height, slices, k + 1) - SliceBegin(frame.height, slices, k));
            const std::int64_t chunks = (pixels + kChunkLandings - 1) / kChunkLandings + slices;
            if (chunks > std::numeric_limits<int>::max()) throw std::bad_alloc();
            SliceLandings& landings = scratch.slices[static_cast<std::size_t>(k)];
            if (landings.chunks < chunks) {
                landings.arena.reset();
                landings.next.reset();
                landings.chunks = 0;
                landings.arena.reset(new Landing[static_cast<std::size_t>(chunks) * kChunkLandings]);
                landings.next.reset(new int[static_cast<std::size_t>(chunks)]);
                landings.chunks = static_cast<int>(chunks);
            }
            if (static_cast<int>(landings.lists.size()) < slices)
                landings.lists.resize(static_cast<std::size_t>(slices));
        }
    } catch (const std::bad_alloc&) {
        return ComposeFrame(field, frame, motion, background);
    }
    for (int k = 0; k < slices; ++k) {
        const std::int32_t y1 = SliceBegin(frame.height, slices, k + 1);
        for (std::int32_t y = SliceBegin(frame.height, slices, k); y < y1; ++y)
            scratch.band_of_row[static_cast<std::size_t>(y)] = k;
    }
    job.spans = scratch.spans.data();
    job.band_of_row = scratch.band_of_row.data();
    job.landings = scratch.slices.data();

    pool_.Run(&FindSpans<Pixel>, &job, slices);
    pool_.Run(&DecideSlice<Pixel>, &job, slices);
    pool_.Run(&ApplyBand<Pixel>, &job, slices);
    return true;
}

template bool ParallelEngine::Compose<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                               const FrameMotion&, YcPixel);
template bool ParallelEngine::Compose<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&,
                                             const FrameMotion&, Rgba8);
