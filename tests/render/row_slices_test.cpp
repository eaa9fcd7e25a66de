// The renderer's row workers (render/row_slices.h): the colour conversions on 1, 2, 3 and 8
// threads give the bytes of one plain loop; every row is handed out once; several stages may hand
// the workers frames at the same time; slices compute in the caller's floating-point
// environment; and after the first frame a frame allocates nothing, so no thread is created
// either (a std::thread allocates its state). And the queues that hand frames between the
// stages allocate nothing per frame either.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "render/row_slices.h"
#include "sim/yc_colour.h"

#if defined(QV_RENDER_THREADS)
#include "render/frame_queue.h"
#endif

// The sanitizers' runtimes bring their own operator new, so under one nothing is counted and the
// allocation test is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_SANITIZER_NEW 1
#endif
#endif

namespace {
// Only allocations made while this is true are counted, so the test framework's own allocations
// and the first frame are left out. Atomic because worker threads allocate through the same
// operator new as the test's thread.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

#if !defined(QV_SANITIZER_NEW)
// Replaces the global operator new for the whole test binary, so an allocation on any thread, the
// workers' included, passes here and is counted. A zero-byte request asks malloc for one byte so
// that a usable non-null pointer comes back; a failed malloc throws, as the standard operator new
// does.
void* operator new(std::size_t bytes)
{
    if (counting.load()) allocations.fetch_add(1);
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
// Both deletes must pair with the malloc above; the sized form ignores the size and frees the same
// way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace qvrender {
namespace {

// With 8 threads, the 0-row and 1-row shapes have fewer rows than threads, so runs where some
// threads get no rows are covered too.
const int kThreadCounts[] = {1, 2, 3, 8};

struct Shape {
    int rows;
    int width;
    // The columns from width to stride are padding the conversions must neither read as pixels nor
    // write.
    int stride; // host pixels a line, at least the width
};

// Odd sizes, strides wider than the width, frames just under and over the size that is split,
// and a 4K height.
const Shape kShapes[] = {{1, 1, 1},     {63, 5, 7},      {64, 3, 3},     {65, 17, 20},
                         {200, 33, 40}, {1081, 97, 101}, {2160, 16, 16}, {0, 4, 4}};

// Deterministic for a seed: each byte is the low 8 bits of one mt19937 output. Convert and Plain
// both seed their output buffers with 7 and 8, so both start from the same garbage, and a row left
// unwritten or written in the wrong place shows as a difference.
std::vector<std::uint8_t> Bytes(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Fills all rows times stride pixels, the padding columns included, with random bytes, so pixels
// may hold values no RGB colour produces. The memcpy is skipped for the 0-row shape because memcpy
// needs valid pointers even for zero bytes.
std::vector<YcPixel> HostPixels(const Shape& s, unsigned seed)
{
    const std::vector<std::uint8_t> bytes =
        Bytes(static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.stride) * sizeof(YcPixel), seed);
    std::vector<YcPixel> pixels(static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.stride));
    if (!bytes.empty()) std::memcpy(pixels.data(), bytes.data(), bytes.size());
    return pixels;
}

// Both conversions of one frame on `workers`, into buffers full of garbage: host pixels to RGB,
// and RGB to host pixels (whose padding must stay as it was).
struct Converted {
    // Packed, rows times width times 3 bytes, with no padding between rows.
    std::vector<std::uint8_t> rgb;
    // Rows times stride pixels; the padding keeps the garbage from HostPixels(s, 8).
    std::vector<YcPixel> host;
};

// The slice functions capture nothing, so everything they need reaches them through this struct as
// the void* context.
struct ConvertContext {
    const Shape* shape;
    const YcPixel* pixels;
    std::uint8_t* rgb;
    const std::uint8_t* rgb_in;
    YcPixel* host;
    // Only to_rgb counts; a row handed out twice counts 2, a row never handed out stays 0.
    std::atomic<int>* calls; // per row
};

Converted Convert(RowWorkers* workers, const Shape& s, const std::vector<YcPixel>& pixels,
                  const std::vector<std::uint8_t>& rgb_in, std::vector<std::atomic<int>>* calls)
{
    Converted out;
    out.rgb = Bytes(static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.width) * 3, 7);
    out.host = HostPixels(s, 8);
    // c lives on Convert's stack and out is read after Run returns, so the test needs Run to
    // finish every slice before it returns.
    ConvertContext c{&s, pixels.data(), out.rgb.data(), rgb_in.data(), out.host.data(), calls->data()};
    // Converts rows [first_row, end_row). For shape {65, 17, 20}, row 2 reads from pixel 40 (2 ×
    // stride) and writes from byte 102 (2 × 17 × 3).
    const auto to_rgb = [](void* context, int first_row, int end_row) {
        auto& k = *static_cast<ConvertContext*>(context);
        const std::size_t w = static_cast<std::size_t>(k.shape->width);
        for (int y = first_row; y < end_row; ++y) {
            const std::size_t row = static_cast<std::size_t>(y);
            qvsim::YcRowToRgb(k.pixels + row * static_cast<std::size_t>(k.shape->stride), k.rgb + row * w * 3,
                              w);
            // Atomic because slices of one frame run on different threads.
            k.calls[y].fetch_add(1);
        }
    };
    // Reads rgb_in, not out.rgb, so this pass does not depend on the one before it.
    const auto to_host = [](void* context, int first_row, int end_row) {
        auto& k = *static_cast<ConvertContext*>(context);
        const std::size_t w = static_cast<std::size_t>(k.shape->width);
        for (int y = first_row; y < end_row; ++y) {
            const std::size_t row = static_cast<std::size_t>(y);
            qvsim::RgbRowToYc(k.rgb_in + row * w * 3,
                              k.host + row * static_cast<std::size_t>(k.shape->stride), w);
        }
    };
    // For the 0-row shape both runs must hand out nothing and leave the empty buffers as they are.
    workers->Run(s.rows, to_rgb, &c);
    workers->Run(s.rows, to_host, &c);
    return out;
}

// The plain loops, on the test's thread.
Converted Plain(const Shape& s, const std::vector<YcPixel>& pixels, const std::vector<std::uint8_t>& rgb_in)
{
    const std::size_t width = static_cast<std::size_t>(s.width);
    const std::size_t stride = static_cast<std::size_t>(s.stride);
    Converted out;
    out.rgb = Bytes(static_cast<std::size_t>(s.rows) * width * 3, 7);
    out.host = HostPixels(s, 8);
    // Both conversions write different buffers, so doing them row by row together gives the same
    // bytes as two separate passes.
    for (std::size_t y = 0; y < static_cast<std::size_t>(s.rows); ++y) {
        qvsim::YcRowToRgb(pixels.data() + y * stride, out.rgb.data() + y * width * 3, width);
        qvsim::RgbRowToYc(rgb_in.data() + y * width * 3, out.host.data() + y * stride, width);
    }
    return out;
}

// Compares the raw memory, so YcPixel needs no operator==. The empty check keeps memcmp away from
// the null data() an empty vector may give.
bool SameBytes(const std::vector<YcPixel>& a, const std::vector<YcPixel>& b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(YcPixel)) == 0);
}

TEST(RowWorkers, ConversionsOnAnyNumberOfThreadsGiveThePlainBytes)
{
    // The plain result is computed once per shape and compared against every thread count.
    for (const Shape& s : kShapes) {
        const std::vector<YcPixel> pixels = HostPixels(s, 1);
        const std::vector<std::uint8_t> rgb_in = Bytes(static_cast<std::size_t>(s.rows) * s.width * 3, 2);
        const Converted plain = Plain(s, pixels, rgb_in);
        for (const int threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << s.rows << " rows of " << s.width << " (stride " << s.stride
                                            << "), " << threads << " threads");
            // A new RowWorkers for each case, so each thread count starts from a pool that has run
            // nothing yet.
            RowWorkers workers(threads);
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(s.rows));
            const Converted got = Convert(&workers, s, pixels, rgb_in, &calls);
            EXPECT_EQ(got.rgb, plain.rgb);
            EXPECT_TRUE(SameBytes(got.host, plain.host));
            // ASSERT stops at the first bad row instead of reporting thousands of them.
            for (int y = 0; y < s.rows; ++y)
                ASSERT_EQ(calls[static_cast<std::size_t>(y)].load(), 1) << "row " << y;
        }
    }
}

#if defined(QV_RENDER_THREADS)
TEST(RowWorkers, StagesMayHandFramesInAtTheSameTime)
{
    // Four workers shared by three stage threads, so frames from different stages must queue or
    // interleave without mixing their rows.
    RowWorkers workers(4);
    const Shape s{1081, 97, 101};
    const std::vector<YcPixel> pixels = HostPixels(s, 3);
    const std::vector<std::uint8_t> rgb_in = Bytes(static_cast<std::size_t>(s.rows) * s.width * 3, 4);
    const Converted plain = Plain(s, pixels, rgb_in);
    // Mismatches are counted on the stage threads and checked once on the test's thread after the
    // join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> stages;
    for (int stage = 0; stage < 3; ++stage) {
        // Captures by reference; s, pixels, rgb_in, plain and workers outlive the stages because
        // every stage is joined below. Each frame has its own calls vector and output buffers, so
        // only the inputs are shared, and only for reading.
        stages.emplace_back([&] {
            for (int frame = 0; frame < 40; ++frame) {
                std::vector<std::atomic<int>> calls(static_cast<std::size_t>(s.rows));
                const Converted got = Convert(&workers, s, pixels, rgb_in, &calls);
                if (got.rgb != plain.rgb || !SameBytes(got.host, plain.host)) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& t : stages) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
#endif

TEST(RowWorkers, SlicesComputeInTheCallersFloatingPointEnvironment)
{
    RowWorkers workers(8);
    const int rows = 512;
    std::vector<double> thirds(rows);
    // Volatile so the division cannot be folded at compile time in the default rounding mode; it
    // must run at run time in the mode that is set.
    volatile double one = 1;
    volatile double three = 3;
    const int before = std::fegetround();
    for (const int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        // Computed on the caller's thread in the current mode. Under FE_DOWNWARD and FE_UPWARD,
        // one third rounds to neighbouring doubles, so a slice computed in another rounding mode
        // gives a different value.
        const double expected = one / three;
        struct Context {
            std::vector<double>* thirds;
            volatile double* one;
            volatile double* three;
        } c{&thirds, &one, &three};
        // Several frames, so that workers take slices, not only the caller.
        for (int frame = 0; frame < 20; ++frame) {
            // 0.0 is never a third, so a row no slice wrote in this frame fails, and a value left
            // from the previous frame cannot hide it.
            std::fill(thirds.begin(), thirds.end(), 0.0);
            workers.Run(
                rows,
                [](void* context, int first_row, int end_row) {
                    auto& k = *static_cast<Context*>(context);
                    for (int y = first_row; y < end_row; ++y)
                        (*k.thirds)[static_cast<std::size_t>(y)] = *k.one / *k.three;
                },
                &c);
            for (int y = 0; y < rows; ++y)
                ASSERT_EQ(thirds[static_cast<std::size_t>(y)], expected) << "mode " << mode << ", row " << y;
        }
        // Puts back the mode found before the test, so later tests run in it even though the next
        // pass sets its own mode.
        std::fesetround(before);
    }
}

TEST(RowWorkers, AFrameAfterTheFirstAllocatesNothingAndStartsNoThread)
{
#if defined(QV_SANITIZER_NEW)
    GTEST_SKIP() << "the sanitizer's operator new cannot be counted";
#endif
    // A 4K-height frame, so the rows are split among the workers rather than done on the caller
    // alone.
    const Shape s{2160, 64, 70};
    const std::vector<YcPixel> pixels = HostPixels(s, 5);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(s.rows) * s.width * 3);
    const auto convert = [&] {
        const YcPixel* in = pixels.data();
        std::uint8_t* out = rgb.data();
        // The lambda captures pointers and a reference; the count below requires that handing it
        // to ForRowSlices allocates nothing after the first frame.
        ForRowSlices(s.rows, [in, out, &s](int first_row, int end_row) {
            for (int y = first_row; y < end_row; ++y)
                qvsim::YcRowToRgb(in + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.stride),
                                  out + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) * 3,
                                  static_cast<std::size_t>(s.width));
        });
    };
    convert(); // the first frame starts the workers
    // Reset before counting starts, so allocations from the first frame and earlier tests are
    // dropped.
    allocations.store(0);
    counting.store(true);
    for (int frame = 0; frame < 50; ++frame) convert();
    counting.store(false);
    EXPECT_EQ(allocations.load(), 0);
}

#if defined(QV_RENDER_THREADS)
TEST(SlotQueue, HandsSlotsOnInOrderAndAllocatesNothing)
{
#if defined(QV_SANITIZER_NEW)
    GTEST_SKIP() << "the sanitizer's operator new cannot be counted";
#endif
    // Two queues with four slots circulating: the test's thread pops a free slot from back and
    // pushes it on there; the stage pops it, records it and returns it to back.
    SlotQueue there;
    SlotQueue back;
    for (int s = 0; s < 4; ++s) back.Push(s);
    std::vector<int> seen;
    // Reserved before counting starts, so the stage's push_back never allocates while counting is
    // on.
    seen.reserve(1000);
    allocations.store(0);
    // Counting starts before the stage thread is created, which is why one allocation is allowed
    // below.
    counting.store(true);
    std::thread stage([&] {
        for (;;) {
            const int s = there.Pop();
            // A negative slot means the queue is closed; all 1000 slots must still arrive first,
            // so Close must not drop slots already queued.
            if (s < 0) return;
            seen.push_back(s);
            back.Push(s);
        }
    });
    // back.Pop must wait while all four slots are out, which keeps at most four frames in flight.
    for (int frame = 0; frame < 1000; ++frame) there.Push(back.Pop());
    there.Close();
    stage.join();
    counting.store(false);
    // Starting the stage's thread allocates once; handing the frames on, never.
    EXPECT_LE(allocations.load(), 1);
    ASSERT_EQ(seen.size(), 1000u);
    // Frames 0 to 3 take slots 0 to 3 in the order they were pushed; frame 4 gets slot 0 again
    // once the stage returns it, so frame k carries slot k % 4.
    for (std::size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], static_cast<int>(k % 4)) << k;
}
#endif

} // namespace
} // namespace qvrender
