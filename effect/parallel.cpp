#include "effect/parallel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "effect/compose_rows.h"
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

int ThreadsFromEnvironment()
{
    const char* text = std::getenv("QUORVEL_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    int threads = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        threads = threads * 10 + (*p - '0');
        if (threads > 256) return 0;
    }
    return threads;
}

// ---- Scratch space -----------------------------------------------------------------------

namespace {

// One listed write of a released pixel: element `target` of the scratch buffer takes `pixel`.
// The pixel is taken from the image as its row is decided, reading the row forwards beside its
// cells; when the lists held the pixel's offset instead and the write read it, those reads went
// all over the image, and with 8 threads at 3840×2160 the frame took about a tenth longer.
// 8 bytes a landing for 4-byte pixels, 12 for 6-byte ones. A frame whose scratch offsets do not
// fit 32 bits (OffsetsFit) is composed on one thread.
template <typename Pixel>
struct ListedWrite {
    std::uint32_t target;
    Pixel pixel;
};
static_assert(sizeof(ListedWrite<Rgba8>) == 8 && sizeof(ListedWrite<YcPixel>) == 12);

// Whether every element y × stride + x of a buffer of `width` × `height` pixels (height ≥ 2) is
// an offset that ListedWrite holds: the last one, (height − 1) × stride + width − 1, is at most
// 2³² − 1. Tested by a division, which cannot overflow for any stride.
bool OffsetsFit(std::int32_t width, std::int32_t height, std::ptrdiff_t stride)
{
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (stride < 0 || width < 1 || height < 2) return false;
    const auto rows_before_last = static_cast<std::uint64_t>(height) - 1;
    const auto last_column = static_cast<std::uint64_t>(width) - 1;
    return static_cast<std::uint64_t>(stride) <= (kMost - last_column) / rows_before_last;
}

// Landings are kept in chunks taken from their slice's arena; a band's list in a slice is a
// chain of chunks.
constexpr int kChunkLandings = 1024;

// How far ahead of a list's next landing its line is fetched: about three lines (at 3840×2160
// on 8 threads the frame took 0.93 of the time it took without the fetch).
constexpr std::uintptr_t kListWriteAhead = 192;

// Threads an engine starts at most.
constexpr int kMostThreads = 256;

// Slices of a build or a composition per thread, handed out as threads come free: a thread that
// the system stops for a while holds up the work by a quarter of its share, not by all of it.
constexpr int kSlicesPerThread = 4;

// Slices a composition decides per band it writes (see ComposeOver).
constexpr int kSlicesPerBand = 2;

// A band's list in one slice: a chain of chunks. The list always has a chunk with room for one
// more landing at `cursor`, so a landing is written first and counted after (cursor advanced
// or not), without a branch.
template <typename Pixel>
struct BandList {
    ListedWrite<Pixel>* cursor = nullptr; // where the next landing goes
    ListedWrite<Pixel>* end = nullptr;    // end of the last chunk
    int first = -1;                       // first chunk
    int last = -1;                        // last chunk
};

template <typename Pixel>
struct SliceLandings {
    std::unique_ptr<ListedWrite<Pixel>[]> arena; // chunks × kChunkLandings
    std::unique_ptr<int[]> next;                 // chunk after each chunk in its list, or −1
    int chunks = 0;
    int used = 0;                       // chunks handed out this frame
    std::vector<BandList<Pixel>> lists; // by destination band
    std::vector<std::int64_t> listed;   // landings in each list, counted once the slice is decided
};

// Gives `list` a new last chunk. The arena holds a chunk for every kChunkLandings pixels of the
// slice and one more per band, and a pixel lands at most once, so it cannot run out.
template <typename Pixel>
void NewChunk(SliceLandings<Pixel>& landings, BandList<Pixel>& list)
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

// The landings in `list` of `landings` this frame.
template <typename Pixel>
std::int64_t Listed(const SliceLandings<Pixel>& landings, const BandList<Pixel>& list)
{
    std::int64_t whole_chunks = 0;
    for (int chunk = list.first; chunk != list.last; chunk = landings.next[chunk]) ++whole_chunks;
    return whole_chunks * kChunkLandings +
           (list.cursor - &landings.arena[static_cast<std::size_t>(list.last) * kChunkLandings]);
}

// Units 0 .. n − 1 in the order a pass hands them out: by decreasing weight, ties in index
// order. The heaviest go first, so that the pass ends on light units and its threads finish
// closer together.
void HeaviestFirst(const std::vector<std::int64_t>& weight, int n, std::vector<int>& order)
{
    for (int k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k;
    // (std::sort, which allocates nothing: a frame allocates nothing once set up.)
    std::sort(order.begin(), order.begin() + n, [&](int a, int b) {
        const std::int64_t wa = weight[static_cast<std::size_t>(a)];
        const std::int64_t wb = weight[static_cast<std::size_t>(b)];
        return wa != wb ? wa > wb : a < b;
    });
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
    // The order in which slices are decided and bands applied, and their weights (landings, and
    // a share of the pixels). The slices' weights are kept for the next frame, which is decided
    // in their order: a frame's landings differ little from the frame before's.
    std::vector<int> slice_order;
    std::vector<int> band_order;
    std::vector<std::int64_t> slice_weight;
    std::vector<std::int64_t> band_weight;
    int weighted_slices = 0; // the slices and height slice_weight was counted for (0: none)
    std::int32_t weighted_height = 0;
    // The lists of each slice, for the pixel kind of the frames composed (a host composes one).
    std::vector<SliceLandings<YcPixel>> yc_slices;
    std::vector<SliceLandings<Rgba8>> rgba_slices;

    template <typename Pixel>
    std::vector<SliceLandings<Pixel>>& Slices()
    {
        if constexpr (std::is_same_v<Pixel, YcPixel>)
            return yc_slices;
        else
            return rgba_slices;
    }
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
    const int slices = threads() <= 1 ? 1
                                      : static_cast<int>(std::min<std::int64_t>(
                                            std::min(threads() * kSlicesPerThread, kMaxSlices), s.height));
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

using namespace compose_rows;

template <typename Pixel, typename Behind>
struct ComposeJob {
    Frame<Pixel> f;
    Behind behind;
    DecideKernel decide;
    bool skip;
    int slices; // the cut of the rows pass 2 decides by
    int bands;  // the cut pass 3 writes by (and the lists of each slice)
    ReleasedSpan* spans;
    const std::int32_t* band_of_row;
    SliceLandings<Pixel>* landings;
    const int* slice_order; // pass 2's slices, by the index the pool hands out
    const int* band_order;  // pass 3's bands, likewise
};

template <typename Job>
void CopyRows(void* context, int k)
{
    const Job& job = *static_cast<const Job*>(context);
    const std::int32_t y1 = SliceBegin(job.f.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.f.height, job.slices, k); y < y1; ++y)
        CopyRun(job.f, y, 0, job.f.width);
}

// Pass 1: the released columns of the slice's rows.
template <typename Job>
void FindSpans(void* context, int k)
{
    const Job& job = *static_cast<const Job*>(context);
    const std::int32_t y1 = SliceBegin(job.f.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.f.height, job.slices, k); y < y1; ++y)
        job.spans[y] = ReleasedColumns(*job.f.particles, y, job.f.t0);
    auto& landings = job.landings[k];
    landings.used = 0;
    for (int b = 0; b < job.bands; ++b) {
        auto& list = landings.lists[static_cast<std::size_t>(b)];
        list = {};
        NewChunk(landings, list);
    }
}

// The sink of pass 2: each landing of a released pixel of row y is listed in the list of the
// band of its target row, unless its target is an unreleased pixel later in traversal order,
// whose own copy covers it.
template <typename Job>
struct ListLandings {
    const Job& job;
    decltype(*job.landings)& landings;
    std::int32_t y;
    decltype(job.f.image) row_pixels; // row y of the image

    void Take(const Landing* at, int count)
    {
        for (int k = 0; k < count; ++k) {
            const std::int32_t x = at[k].x;
            const std::int32_t tx = at[k].tx;
            const std::int32_t ty = at[k].ty;
            const ReleasedSpan& span = job.spans[ty];
            const int released =
                static_cast<int>((span.begin <= tx) & (tx < span.end)) ^ static_cast<int>(span.outside);
            const int earlier =
                static_cast<int>(ty < y) | (static_cast<int>(ty == y) & static_cast<int>(tx < x));
            // Written first and counted after, without a branch.
            auto& list = landings.lists[static_cast<std::size_t>(job.band_of_row[ty])];
            list.cursor->target =
                static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(ty) * job.f.scratch_stride + tx);
            list.cursor->pixel = row_pixels[x];
            list.cursor += released | earlier;
            // The line a few landings on, fetched ahead of its writes: the band's thread read it
            // last frame, and a write waits while another cache gives it up. The hint asks for
            // the line to write; x86-64's baseline has no such fetch, so there it is fetched to
            // read, which the measurement above was made with. (An address only: it may lie past
            // the chunk.)
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(list.cursor) +
                                                             kListWriteAhead),
                               1);
            if (list.cursor == list.end) NewChunk(landings, list);
        }
    }
};

// Pass 2: the released pixels of the slice's rows, in traversal order, listed by band.
template <typename Job>
void DecideSlice(void* context, int index)
{
    const Job& job = *static_cast<const Job*>(context);
    const int k = job.slice_order[index];
    const std::int32_t y1 = SliceBegin(job.f.height, job.slices, k + 1);
    for (std::int32_t y = SliceBegin(job.f.height, job.slices, k); y < y1; ++y) {
        ListLandings<Job> sink{job, job.landings[k], y,
                               job.f.image + static_cast<std::ptrdiff_t>(y) * job.f.image_stride};
        ForEachReleasedRun(job.spans[y], job.f.width, [&](int b, int e) {
            DecideReleasedRun(job.f, job.decide, job.skip, y, b, e, sink);
        });
    }
    // Counted here, where the lists are in this thread's cache, for the order of pass 3.
    auto& landings = job.landings[k];
    for (int b = 0; b < job.bands; ++b)
        landings.listed[static_cast<std::size_t>(b)] =
            Listed(landings, landings.lists[static_cast<std::size_t>(b)]);
}

// Pass 3: band k's rows get what lies behind where released and their own pixels where not,
// then every slice's landings on them, in slice order.
template <typename Job>
void ApplyBand(void* context, int index)
{
    const Job& job = *static_cast<const Job*>(context);
    const int k = job.band_order[index];
    const std::int32_t y1 = SliceBegin(job.f.height, job.bands, k + 1);
    for (std::int32_t y = SliceBegin(job.f.height, job.bands, k); y < y1; ++y)
        FillReleasedCopyOthers(job.f, y, job.spans[y], job.behind);
    auto* const scratch = job.f.scratch;
    // The landings of every slice, in slice order; each target fetched a few landings ahead.
    constexpr int kAhead = 16;
    for (int s = 0; s < job.slices; ++s) {
        const auto& landings = job.landings[s];
        const auto& list = landings.lists[static_cast<std::size_t>(k)];
        for (int chunk = list.first; chunk >= 0; chunk = landings.next[chunk]) {
            const auto* const at = &landings.arena[static_cast<std::size_t>(chunk) * kChunkLandings];
            const int count = chunk == list.last ? static_cast<int>(list.cursor - at) : kChunkLandings;
            int i = 0;
            for (; i + kAhead < count; ++i) {
#if defined(__SSE2__)
                _mm_prefetch(reinterpret_cast<const char*>(scratch + at[i + kAhead].target), _MM_HINT_T0);
#endif
                scratch[at[i].target] = at[i].pixel;
            }
            for (; i < count; ++i) scratch[at[i].target] = at[i].pixel;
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
    if (field.cells == nullptr || field.shape.width != frame.width || field.height != frame.height)
        return false;
    if (!ComposeOver(field, MakeFrame(field, frame, motion),
                     ColourBehind<Pixel>{BackgroundPattern<Pixel>(background)}))
        return ComposeFrame(field, frame, motion, background);
    return true;
}

template <typename Pixel>
bool ParallelEngine::ComposeTransition(const ParticleField& field, const TransitionBuffers<Pixel>& buffers,
                                       const PixelMotion& motion, const TransitionSpan& span, double progress)
{
    const bool between_ends = progress > 0.0 && progress < 1.0;
    if (threads() <= 1 || buffers.height <= 1 || buffers.width <= 0 || !between_ends)
        return ::ComposeTransition(field, buffers, motion, span, progress);
    if (field.cells == nullptr || field.shape.width != buffers.width || field.height != buffers.height)
        return false;
    if (!ComposeOver(field, MakeFrame(field, buffers, motion, span, progress),
                     PictureBehind<Pixel>{buffers.to, buffers.to_stride}))
        return ::ComposeTransition(field, buffers, motion, span, progress);
    return true;
}

// The frame over what lies behind on every thread; false, having written nothing, when the
// space of the passes cannot be had or an offset in the scratch does not fit the lists' 32 bits.
template <typename Pixel, typename Behind>
bool ParallelEngine::ComposeOver(const ParticleField& field, const compose_rows::Frame<Pixel>& f,
                                 const Behind& behind)
{
    // More bands than threads, taken in turn by whichever thread is free: the work of a row
    // differs with its released pixels and the landings on it. Slices are finer still: a
    // slice's landings differ more (rows whose pixels fall out of the frame list few), and the
    // pass that decides them ends when its last slice does.
    const int bands = static_cast<int>(std::min<std::int64_t>(kSlicesPerThread * threads(), f.height));
    const int slices =
        static_cast<int>(std::min<std::int64_t>(kSlicesPerBand * std::int64_t{bands}, f.height));
    using Job = ComposeJob<Pixel, Behind>;
    Job job{f,
            behind,
            ChooseDecideKernel(field.kernels),
            field.kernels != RowKernels::Plain,
            slices,
            bands,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr};

    if (!(f.t0 > ParticleFieldMinReleaseTime(field))) {
        // Nothing released: the frame is the input.
        pool_.Run(&CopyRows<Job>, &job, slices);
        return true;
    }

    if (!OffsetsFit(f.width, f.height, f.scratch_stride)) return false;

    // Space for this frame's geometry, kept for the next frames: allocated only when a frame is
    // larger than all before it.
    Scratch& scratch = *scratch_;
    try {
        const auto rows = static_cast<std::size_t>(f.height);
        if (scratch.spans.size() < rows) scratch.spans.resize(rows);
        if (scratch.band_of_row.size() < rows) scratch.band_of_row.resize(rows);
        if (scratch.slice_order.size() < static_cast<std::size_t>(slices)) {
            scratch.slice_order.resize(static_cast<std::size_t>(slices));
            scratch.slice_weight.resize(static_cast<std::size_t>(slices));
        }
        if (scratch.band_order.size() < static_cast<std::size_t>(bands)) {
            scratch.band_order.resize(static_cast<std::size_t>(bands));
            scratch.band_weight.resize(static_cast<std::size_t>(bands));
        }
        auto& slice_lists = scratch.Slices<Pixel>();
        if (static_cast<int>(slice_lists.size()) < slices)
            slice_lists.resize(static_cast<std::size_t>(slices));
        for (int k = 0; k < slices; ++k) {
            const std::int64_t pixels =
                static_cast<std::int64_t>(f.width) *
                (SliceBegin(f.height, slices, k + 1) - SliceBegin(f.height, slices, k));
            const std::int64_t chunks = (pixels + kChunkLandings - 1) / kChunkLandings + bands;
            if (chunks > std::numeric_limits<int>::max()) throw std::bad_alloc();
            auto& landings = slice_lists[static_cast<std::size_t>(k)];
            if (landings.chunks < chunks) {
                landings.arena.reset();
                landings.next.reset();
                landings.chunks = 0;
                landings.arena.reset(
                    new ListedWrite<Pixel>[static_cast<std::size_t>(chunks) * kChunkLandings]);
                landings.next.reset(new int[static_cast<std::size_t>(chunks)]);
                landings.chunks = static_cast<int>(chunks);
            }
            // (The counts last: when they cannot be had, the next frame tries both again.)
            if (static_cast<int>(landings.listed.size()) < bands) {
                landings.lists.resize(static_cast<std::size_t>(bands));
                landings.listed.resize(static_cast<std::size_t>(bands));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int b = 0; b < bands; ++b) {
        const std::int32_t y1 = SliceBegin(f.height, bands, b + 1);
        for (std::int32_t y = SliceBegin(f.height, bands, b); y < y1; ++y)
            scratch.band_of_row[static_cast<std::size_t>(y)] = b;
    }
    job.spans = scratch.spans.data();
    job.band_of_row = scratch.band_of_row.data();
    job.landings = scratch.Slices<Pixel>().data();
    job.slice_order = scratch.slice_order.data();
    job.band_order = scratch.band_order.data();

    pool_.Run(&FindSpans<Job>, &job, slices);
    // The slices by the weights of the frame before, when it was cut the same way; else top down.
    if (scratch.weighted_slices == slices && scratch.weighted_height == f.height)
        HeaviestFirst(scratch.slice_weight, slices, scratch.slice_order);
    else
        for (int k = 0; k < slices; ++k) scratch.slice_order[static_cast<std::size_t>(k)] = k;
    pool_.Run(&DecideSlice<Job>, &job, slices);
    // Each slice's and each band's landings (a few chunks a list), and a quarter of their pixels
    // (the fill or the cells read, against a landing's list entry and write).
    const auto quarter_of_pixels = [&](int cut, int k) {
        return static_cast<std::int64_t>(f.width) *
               (SliceBegin(f.height, cut, k + 1) - SliceBegin(f.height, cut, k)) / 4;
    };
    for (int k = 0; k < slices; ++k)
        scratch.slice_weight[static_cast<std::size_t>(k)] = quarter_of_pixels(slices, k);
    for (int b = 0; b < bands; ++b)
        scratch.band_weight[static_cast<std::size_t>(b)] = quarter_of_pixels(bands, b);
    for (int k = 0; k < slices; ++k) {
        const auto& landings = job.landings[k];
        for (int b = 0; b < bands; ++b) {
            const std::int64_t listed = landings.listed[static_cast<std::size_t>(b)];
            scratch.slice_weight[static_cast<std::size_t>(k)] += listed;
            scratch.band_weight[static_cast<std::size_t>(b)] += listed;
        }
    }
    scratch.weighted_slices = slices;
    scratch.weighted_height = f.height;
    HeaviestFirst(scratch.band_weight, bands, scratch.band_order);
    pool_.Run(&ApplyBand<Job>, &job, bands);
    return true;
}

template bool ParallelEngine::Compose<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                               const FrameMotion&, YcPixel);
template bool ParallelEngine::Compose<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&,
                                             const FrameMotion&, Rgba8);
template bool ParallelEngine::ComposeTransition<YcPixel>(const ParticleField&,
                                                         const TransitionBuffers<YcPixel>&,
                                                         const PixelMotion&, const TransitionSpan&, double);
template bool ParallelEngine::ComposeTransition<Rgba8>(const ParticleField&, const TransitionBuffers<Rgba8>&,
                                                       const PixelMotion&, const TransitionSpan&, double);
