// The engine on several threads against the engine on one, bit for bit: the generator's jump,
// the build by rows (cells, field object, generator state), the composition and the transitions
// (every pixel of the scratch buffer, the columns beyond the width included), over a table of
// hard cases with 1, 2, 3 and 8 threads, with each row kernel (plain, SSE2, and AVX2 where the
// processor has it); the pixels are those of the plain rows on one thread. The single-threaded
// engine is held to the literal reference elsewhere.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <xmmintrin.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/parallel.h"
#include "effect/particle_field.h"
#include "effect/random.h"
#include "effect/random_jump.h"
#include "effect/transition.h"
#include "host/engine_settings.h"
#include "host/pixel_settings.h"
#include "host/settings.h"

// Allocations counted while `counting` is set: a frame after set-up must make none. A sanitizer's
// runtime brings its own operator new, so under one nothing is counted and the test is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_SANITIZER_NEW 1
#endif
#endif

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

#if !defined(QV_SANITIZER_NEW)
void* operator new(std::size_t bytes)
{
    if (counting.load()) allocations.fetch_add(1);
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const int kThreadCounts[] = {1, 2, 3, 8};

const DrawTables& Tables()
{
    static const std::unique_ptr<DrawTables> tables = [] {
        auto t = std::make_unique<DrawTables>();
        FillDrawTables(*t);
        return t;
    }();
    return *tables;
}

struct FieldDeleter {
    void operator()(ParticleField* field) const
    {
        FreeParticleField(*field);
        delete field;
    }
};
using OwnedField = std::unique_ptr<ParticleField, FieldDeleter>;

// ---- The generator's jump ----------------------------------------------------------------

TEST(RandomJump, EqualsStepping)
{
    const std::uint32_t starts[] = {0u, 1u, 0x2545f491u, 0xffffffffu};
    for (const std::uint32_t start : starts) {
        std::uint32_t stepped = start;
        std::uint64_t steps = 0;
        // Every count up to 5000, then counts a build of 1920×1080 and of 4K makes.
        const std::uint64_t far[] = {2ull * 1920 * 1080, 2ull * 3840 * 2160};
        for (; steps <= 5000; ++steps) {
            ASSERT_EQ(JumpOver(steps).Apply(start), stepped)
                << "start " << start << ", " << steps << " draws";
            stepped = AdvanceRandomState(stepped);
        }
        for (const std::uint64_t target : far) {
            for (; steps < target; ++steps) stepped = AdvanceRandomState(stepped);
            EXPECT_EQ(JumpOver(target).Apply(start), stepped)
                << "start " << start << ", " << target << " draws";
        }
    }
    // Two jumps make the jump over their sum.
    EXPECT_EQ(JumpOver(123456).Then(JumpOver(7890123)).Apply(42u), JumpOver(123456 + 7890123).Apply(42u));
}

// ---- The pool ----------------------------------------------------------------------------

TEST(WorkerPool, RunsEveryIndexOnceAndSeesTheCallersWrites)
{
    for (const int threads : {1, 2, 3, 8}) {
        WorkerPool pool(threads);
        struct Job {
            std::vector<int> input;
            std::vector<int> output;
        } job;
        for (int round = 0; round < 51; ++round) {
            // The last round has more indices than one task can hand out.
            const int count = round == 50 ? 70000 : 1 + (round * 7) % 19;
            job.input.assign(static_cast<std::size_t>(count), round);
            job.output.assign(static_cast<std::size_t>(count), -1);
            pool.Run(
                [](void* context, int k) {
                    auto& j = *static_cast<Job*>(context);
                    j.output[static_cast<std::size_t>(k)] += j.input[static_cast<std::size_t>(k)] + k + 1;
                },
                &job, count);
            for (int k = 0; k < count; ++k) ASSERT_EQ(job.output[static_cast<std::size_t>(k)], round + k);
        }
    }
}

// ---- The table of hard cases -------------------------------------------------------------

struct Case {
    const char* name;
    std::int32_t width, height;
    std::int32_t field_stride, image_stride, scratch_stride;
    void (*edit)(SettingsRecord&);
    std::vector<std::int32_t> offsets;
    // Rewrites the built field's velocities so that every released pixel lands on row
    // `height / 2` at the first offset: every slice writes to one band.
    bool onto_one_row = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void Centre(SettingsRecord& s)
{
    s.trigger_x = s.frame_width / 2;
    s.trigger_y = s.frame_height / 2;
    s.accel_x = 0.04;
    s.accel_y = -0.11;
}

const Case kCases[] = {
    {"odd size", 37, 23, 37, 37, 37, Centre, {0, 1, 4, 9, 25, 80}},
    {"strides wider than the width, each its own", 37, 23, 41, 45, 39, Centre, {0, 3, 9, 25}},
    {"single column", 1, 31, 3, 1, 2, [](SettingsRecord& s) { s.trigger_y = 15; }, {0, 2, 9}},
    {"one row", 57, 1, 57, 60, 58, Centre, {0, 5, 20}},
    {"two rows", 33, 2, 35, 33, 34, Centre, {0, 3, 12}},
    {"fewer rows than threads", 129, 5, 131, 129, 130, Centre, {0, 6, 30}},
    {"wide odd rows",
     301,
     30,
     305,
     301,
     333,
     [](SettingsRecord& s) {
         s.trigger_x = 150;
         s.trigger_y = 15;
         s.spread_speed = 7.0;
         s.accel_x = -0.04;
     },
     {0, 9, 30, 70}},
    {"every pixel released at once",
     50,
     19,
     52,
     57,
     51,
     [](SettingsRecord& s) {
         s.spread_speed = 0.0;
         s.accel_y = 0.3;
     },
     {0, 1, 2, 5}},
    {"released pixels landing on one row", 61, 27, 64, 61, 63, Centre, {40}, true},
    {"pixels falling into the rows below",
     48,
     40,
     48,
     48,
     48,
     [](SettingsRecord& s) {
         s.trigger_y = 0;
         s.speed_mean = 0.5;
         s.speed_range = 1.0;
         s.accel_y = 0.02;
     },
     {10, 30, 60}},
    {"trigger outside the frame",
     40,
     21,
     40,
     43,
     40,
     [](SettingsRecord& s) {
         s.trigger_x = -30;
         s.trigger_y = 70;
     },
     {0, 20, 40}},
    {"trigger near the 32-bit limits",
     40,
     21,
     40,
     40,
     40,
     [](SettingsRecord& s) {
         s.trigger_x = std::numeric_limits<std::int32_t>::max();
         s.trigger_y = std::numeric_limits<std::int32_t>::min() + 100;
         s.spread_speed = 1e9;
     },
     {0, 2, 3, 5, 2000000000}},
    // A slice's first row cannot move this trigger in 32 bits: the build takes one thread.
    {"trigger at the lowest row number",
     40,
     21,
     40,
     40,
     40,
     [](SettingsRecord& s) {
         s.trigger_x = -7;
         s.trigger_y = std::numeric_limits<std::int32_t>::min();
         s.spread_speed = 1e9;
     },
     {0, 2, 3, 5}},
    {"negative spread speed",
     31,
     17,
     31,
     31,
     31,
     [](SettingsRecord& s) { s.spread_speed = -3.0; },
     {0, 1, 5}},
    {"subnormal spread speed",
     31,
     17,
     31,
     31,
     31,
     [](SettingsRecord& s) { s.spread_speed = 1e-310; },
     {0, 1, 5}},
    {"NaN spread speed", 31, 17, 33, 31, 31, [](SettingsRecord& s) { s.spread_speed = kNaN; }, {0, 10}},
    {"infinite spread speed",
     31,
     17,
     31,
     31,
     31,
     [](SettingsRecord& s) { s.spread_speed = kInf; },
     {0, 1, 5}},
    {"NaN mean speed", 31, 17, 31, 31, 31, [](SettingsRecord& s) { s.speed_mean = kNaN; }, {0, 5, 10}},
    {"infinite speed range", 31, 17, 31, 31, 31, [](SettingsRecord& s) { s.speed_range = kInf; }, {0, 5, 10}},
    {"NaN and infinite accelerations",
     31,
     17,
     31,
     31,
     31,
     [](SettingsRecord& s) {
         s.accel_x = kNaN;
         s.accel_y = -kInf;
     },
     {0, 5, 10}},
    {"huge accelerations",
     31,
     17,
     31,
     31,
     31,
     [](SettingsRecord& s) {
         s.accel_x = 1e300;
         s.accel_y = -1e-300;
     },
     {0, 5, 10}},
    {"before the first frame",
     31,
     17,
     31,
     31,
     31,
     [](SettingsRecord& s) { s.spread_speed = -1.0; },
     {-5, -1}},
};

SettingsRecord SettingsOf(const Case& c)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = c.width;
    s.frame_height = c.height;
    s.frame_stride = c.field_stride;
    c.edit(s);
    return s;
}

// Every released pixel of the field lands on row height / 2 at frame offset t0, in its own
// column. The bounds the composition may use to skip columns no longer hold for such a field,
// so its largest speed is made unknown.
void SteerOntoOneRow(ParticleField& field, const SettingsRecord& s, std::int32_t t0)
{
    const double target_row = s.frame_height / 2;
    for (std::int32_t y = 0; y < s.frame_height; ++y) {
        for (std::int32_t x = 0; x < s.frame_width; ++x) {
            ParticleCell& cell = field.cells[static_cast<std::size_t>(y) * s.frame_stride + x];
            const double t = t0 - cell.release_time;
            cell.vel_x = 0.0;
            cell.vel_y = t > 0.0 ? (target_row - y - s.accel_y * t * t) / t : 0.0;
        }
    }
    field.max_speed = kInf;
}

void ExpectSameField(const ParticleField& got, const ParticleField& want, const SettingsRecord& s)
{
    ASSERT_EQ(got.cells == nullptr, want.cells == nullptr);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.stride, want.stride);
    EXPECT_EQ(std::memcmp(&got.min_release, &want.min_release, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&got.max_speed, &want.max_speed, sizeof(double)), 0);
    EXPECT_EQ(got.shape.width, want.shape.width);
    EXPECT_EQ(got.shape.trigger_x, want.shape.trigger_x);
    EXPECT_EQ(got.shape.trigger_y, want.shape.trigger_y);
    EXPECT_EQ(std::memcmp(&got.shape.spread_speed, &want.shape.spread_speed, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(got.speed_for_draw, want.speed_for_draw, kDrawValues * sizeof(double)), 0);
    if (got.cells == nullptr) return;
    int rows_differing = 0;
    for (std::int32_t y = 0; y < s.frame_height; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * s.frame_stride;
        if (std::memcmp(got.cells + at, want.cells + at, static_cast<std::size_t>(s.frame_width) * 24) != 0 &&
            ++rows_differing <= 3)
            ADD_FAILURE() << "row " << y << " differs";
    }
}

// The cells beyond the width of every row hold what they held before the build.
void ExpectUntouchedBeyondWidth(const ParticleField& field, const SettingsRecord& s, unsigned char mark)
{
    for (std::int32_t y = 0; y < s.frame_height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(field.cells + static_cast<std::size_t>(y) *
                                                                                   s.frame_stride);
        for (std::size_t i = static_cast<std::size_t>(s.frame_width) * 24;
             i < static_cast<std::size_t>(s.frame_stride) * 24; ++i)
            ASSERT_EQ(row[i], mark) << "row " << y << " byte " << i;
    }
}

template <typename Pixel>
Pixel MakePixel(std::size_t i, int salt)
{
    Pixel p{};
    unsigned char bytes[sizeof(Pixel)];
    for (std::size_t k = 0; k < sizeof(Pixel); ++k)
        bytes[k] =
            static_cast<unsigned char>((i >> (8 * (k % 3))) + k * 31 + static_cast<std::size_t>(salt) * 101);
    std::memcpy(&p, bytes, sizeof p);
    return p;
}

template <typename Pixel>
std::vector<Pixel> Pixels(std::size_t count, int salt)
{
    std::vector<Pixel> pixels(count);
    for (std::size_t i = 0; i < count; ++i) pixels[i] = MakePixel<Pixel>(i, salt);
    return pixels;
}

// Every element of the scratch buffers, the columns beyond the width included.
template <typename Pixel>
void ExpectSamePixels(const std::vector<Pixel>& got, const std::vector<Pixel>& want, std::int32_t stride)
{
    int differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(Pixel)) != 0 && ++differing <= 3)
            ADD_FAILURE() << "pixel " << i % static_cast<std::size_t>(stride) << ", "
                          << i / static_cast<std::size_t>(stride) << " differs";
    }
    EXPECT_EQ(differing, 0);
}

// The case's field, built on one thread with `kernels`.
OwnedField SingleThreadedField(const SettingsRecord& s, RowKernels kernels)
{
    std::uint32_t state = 0x2545f491u;
    OwnedField field(new ParticleField());
    field->kernels = kernels;
    BuildParticleField(*field, Tables(), ShapeOf(s), state);
    return field;
}

template <typename Pixel>
void ComposeAgainstOneThread(const Case& c, RowKernels kernels)
{
    const SettingsRecord s = SettingsOf(c);
    const OwnedField field = SingleThreadedField(s, kernels);
    ASSERT_NE(field->cells, nullptr);
    if (c.onto_one_row) SteerOntoOneRow(*field, s, c.offsets.front());

    const std::size_t rows = static_cast<std::size_t>(c.height);
    const std::vector<Pixel> image = Pixels<Pixel>(rows * static_cast<std::size_t>(c.image_stride), 1);
    const std::vector<Pixel> garbage = Pixels<Pixel>(rows * static_cast<std::size_t>(c.scratch_stride), 2);
    const Pixel background = MakePixel<Pixel>(0xABCDEF, 3);
    for (const int threads : kThreadCounts) {
        ParallelEngine engine(threads);
        for (const std::int32_t offset : c.offsets) {
            SCOPED_TRACE(std::to_string(threads) + " threads, frame offset " + std::to_string(offset));
            const FrameMotion motion{offset, s.accel_x, s.accel_y};
            std::vector<Pixel> want = garbage;
            std::vector<Pixel> got = garbage;
            FrameBuffers<Pixel> frame;
            frame.image = image.data();
            frame.image_stride = c.image_stride;
            frame.scratch = want.data();
            frame.scratch_stride = c.scratch_stride;
            frame.width = c.width;
            frame.height = c.height;
            // The plain rows on one thread give the pixels every row kernel must give, on any
            // number of threads (one thread: the field's own rows in ComposeFrame).
            field->kernels = RowKernels::Plain;
            ASSERT_TRUE(ComposeFrame(*field, frame, motion, background));
            field->kernels = kernels;
            frame.scratch = got.data();
            ASSERT_TRUE(engine.Compose(*field, frame, motion, background));
            ExpectSamePixels(got, want, c.scratch_stride);
        }
    }
}

// Transition frames from the start to the end, the ends and a NaN progress included, with
// picture B behind in a stride of its own (the field's).
template <typename Pixel>
void TransitionAgainstOneThread(const Case& c, RowKernels kernels)
{
    const SettingsRecord s = SettingsOf(c);
    const OwnedField field = SingleThreadedField(s, kernels);
    ASSERT_NE(field->cells, nullptr);
    const PixelMotion motion = MotionOf(s);
    const TransitionSpan span = TransitionTimes(ShapeOf(s), motion);

    const std::size_t rows = static_cast<std::size_t>(c.height);
    const std::vector<Pixel> from = Pixels<Pixel>(rows * static_cast<std::size_t>(c.image_stride), 1);
    const std::vector<Pixel> to = Pixels<Pixel>(rows * static_cast<std::size_t>(c.field_stride), 4);
    const std::vector<Pixel> garbage = Pixels<Pixel>(rows * static_cast<std::size_t>(c.scratch_stride), 2);
    for (const int threads : kThreadCounts) {
        ParallelEngine engine(threads);
        for (const double progress : {0.0, 1e-9, 0.01, 0.1, 0.3, 0.5, 0.77, 0.999, 1.0, kNaN}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, progress " + std::to_string(progress));
            std::vector<Pixel> want = garbage;
            std::vector<Pixel> got = garbage;
            TransitionBuffers<Pixel> buffers{from.data(), c.image_stride,   to.data(), c.field_stride,
                                             want.data(), c.scratch_stride, c.width,   c.height};
            field->kernels = RowKernels::Plain; // as for the frames
            ASSERT_TRUE(ComposeTransition(*field, buffers, motion, span, progress));
            field->kernels = kernels;
            buffers.out = got.data();
            ASSERT_TRUE(engine.ComposeTransition(*field, buffers, motion, span, progress));
            ExpectSamePixels(got, want, c.scratch_stride);
        }
    }
}

class Parallel : public ::testing::TestWithParam<Case> {};

TEST_P(Parallel, BuildGivesTheSingleThreadedField)
{
    const Case& c = GetParam();
    const SettingsRecord s = SettingsOf(c);
    for (const RowKernels kernels :
         {RowKernels::Fastest, RowKernels::Avx2, RowKernels::Sse2, RowKernels::Plain}) {
        std::uint32_t want_state = 0x2545f491u;
        OwnedField want(new ParticleField());
        want->kernels = kernels;
        BuildParticleField(*want, Tables(), s, want_state);
        for (const int threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + ", " + RowKernelsInstructionSet(kernels) +
                         " rows");
            ParallelEngine engine(threads);
            OwnedField got(new ParticleField());
            got->kernels = kernels;
            std::uint32_t got_state = 0x2545f491u;
            // A first build sizes the block; marked, it must keep its bytes beyond the width
            // through the second, which reuses it.
            engine.Build(*got, Tables(), ShapeOf(s), got_state);
            ASSERT_NE(got->cells, nullptr);
            std::memset(static_cast<void*>(got->cells), 0xA5, got->bytes);
            got_state = 0x2545f491u;
            engine.Build(*got, Tables(), ShapeOf(s), got_state);
            EXPECT_EQ(got_state, want_state);
            ExpectSameField(*got, *want, s);
            ExpectUntouchedBeyondWidth(*got, s, 0xA5);
        }
    }
}

TEST_P(Parallel, ComposeGivesTheSingleThreadedHostPixels)
{
    ComposeAgainstOneThread<YcPixel>(GetParam(), RowKernels::Fastest);
}

TEST_P(Parallel, ComposeGivesTheSingleThreadedRgbaPixels)
{
    ComposeAgainstOneThread<Rgba8>(GetParam(), RowKernels::Fastest);
}

TEST_P(Parallel, ComposeOfPlainRowsGivesTheSingleThreadedPixels)
{
    ComposeAgainstOneThread<Rgba8>(GetParam(), RowKernels::Plain);
}

// Where the fastest rows are the AVX-512 or AVX2 ones, the AVX2 and SSE2 rows as well (each is
// the SSE2 or the plain rows where the processor lacks it, compared then all the same).
TEST_P(Parallel, ComposeOfSse2RowsGivesTheSingleThreadedPixels)
{
    ComposeAgainstOneThread<YcPixel>(GetParam(), RowKernels::Sse2);
}

TEST_P(Parallel, ComposeOfAvx2RowsGivesTheSingleThreadedPixels)
{
    ComposeAgainstOneThread<YcPixel>(GetParam(), RowKernels::Avx2);
}

TEST_P(Parallel, TransitionGivesTheSingleThreadedPixels)
{
    TransitionAgainstOneThread<YcPixel>(GetParam(), RowKernels::Fastest);
    TransitionAgainstOneThread<Rgba8>(GetParam(), RowKernels::Fastest);
    TransitionAgainstOneThread<Rgba8>(GetParam(), RowKernels::Plain);
    TransitionAgainstOneThread<YcPixel>(GetParam(), RowKernels::Sse2);
    TransitionAgainstOneThread<Rgba8>(GetParam(), RowKernels::Avx2);
}

INSTANTIATE_TEST_SUITE_P(Table, Parallel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- One engine over frames of changing size ---------------------------------------------

TEST(ParallelEngine, KeepsGivingTheSingleThreadedFramesAsTheGeometryChanges)
{
    // Larger, smaller and larger again: the scratch space grows and is reused.
    const std::int32_t sizes[][3] = {
        {64, 40, 70}, {200, 90, 200}, {17, 9, 19}, {640, 120, 641}, {64, 40, 64}};
    ParallelEngine engine(8);
    OwnedField want(new ParticleField());
    OwnedField got(new ParticleField());
    std::uint32_t want_state = 7u;
    std::uint32_t got_state = 7u;
    for (const auto& size : sizes) {
        SettingsRecord s{};
        InitDefaultSettings(&s);
        s.frame_width = size[0];
        s.frame_height = size[1];
        s.frame_stride = size[2];
        Centre(s);
        BuildParticleField(*want, Tables(), s, want_state);
        engine.Build(*got, Tables(), ShapeOf(s), got_state);
        ASSERT_EQ(got_state, want_state);
        ExpectSameField(*got, *want, s);
        const std::size_t count = static_cast<std::size_t>(size[2]) * static_cast<std::size_t>(size[1]);
        const std::vector<YcPixel> image = Pixels<YcPixel>(count, 4);
        for (const std::int32_t offset : {0, 10, 60, 200}) {
            std::vector<YcPixel> a(count);
            std::vector<YcPixel> b(count);
            FrameBuffers<YcPixel> frame{image.data(), size[2], a.data(), size[2], size[0], size[1]};
            const FrameMotion motion{offset, s.accel_x, s.accel_y};
            ASSERT_TRUE(ComposeFrame(*want, frame, motion, YcPixel{1, 2, 3}));
            frame.scratch = b.data();
            ASSERT_TRUE(engine.Compose(*got, frame, motion, YcPixel{1, 2, 3}));
            ASSERT_EQ(std::memcmp(a.data(), b.data(), count * sizeof(YcPixel)), 0)
                << size[0] << "x" << size[1] << " at offset " << offset;
        }
    }
}

// The workers compute in the caller's floating-point state, not in the one they started with:
// a host may run the engine on a thread that flushes subnormals to zero (then a subnormal
// spread speed is 0) or rounds another way. The engine is made before the state is set, so its
// workers started in the default one.
TEST(ParallelEngine, ThreadsComputeInTheCallersFloatingPointState)
{
    struct State {
        const char* name;
        unsigned mxcsr_set; // bits set in MXCSR on the caller's thread
    };
    const State states[] = {{"flush to zero, denormals are zero", 0x8040u},
                            {"round toward zero", 0x6000u},
                            {"round up", 0x4000u}};
    ParallelEngine engine(8);
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        SettingsRecord s{};
        InitDefaultSettings(&s);
        s.frame_width = 97;
        s.frame_height = 61;
        s.frame_stride = 97;
        Centre(s);
        s.spread_speed = 3e-310;
        s.speed_mean = 1e300;
        s.accel_y = 1.0 / 3.0;
        const std::vector<YcPixel> image = Pixels<YcPixel>(97 * 61, 6);
        std::vector<YcPixel> want(image.size());
        std::vector<YcPixel> got(image.size());
        OwnedField one(new ParticleField());
        OwnedField many(new ParticleField());
        std::uint32_t one_state = 9u;
        std::uint32_t many_state = 9u;
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(saved | state.mxcsr_set);
        BuildParticleField(*one, Tables(), s, one_state);
        engine.Build(*many, Tables(), ShapeOf(s), many_state);
        FrameBuffers<YcPixel> frame{image.data(), 97, want.data(), 97, 97, 61};
        const FrameMotion motion{3, s.accel_x, s.accel_y};
        const bool one_composed = ComposeFrame(*one, frame, motion, YcPixel{1, 2, 3});
        frame.scratch = got.data();
        const bool many_composed = engine.Compose(*many, frame, motion, YcPixel{1, 2, 3});
        _mm_setcsr(saved);
        EXPECT_TRUE(one_composed && many_composed);
        EXPECT_EQ(many_state, one_state);
        ExpectSameField(*many, *one, s);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(YcPixel)), 0);
    }
}

TEST(ParallelEngine, NeitherBuildsNorFramesAllocateOnceSetUp)
{
#if defined(QV_SANITIZER_NEW)
    GTEST_SKIP() << "the sanitizer's operator new cannot be counted";
#endif
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = 320;
    s.frame_height = 200;
    s.frame_stride = 330;
    Centre(s);
    ParallelEngine engine(8);
    OwnedField field(new ParticleField());
    std::uint32_t state = 0;
    const std::size_t count = 330 * 200;
    const std::vector<Rgba8> image = Pixels<Rgba8>(count, 1);
    std::vector<Rgba8> scratch(count);
    FrameBuffers<Rgba8> frame{image.data(), 330, scratch.data(), 330, 320, 200};
    // Set-up: the first build and the first frame with pixels in flight.
    engine.Build(*field, Tables(), ShapeOf(s), state);
    engine.Compose(*field, frame, FrameMotion{40, s.accel_x, s.accel_y}, Rgba8{1, 2, 3, 4});
    allocations.store(0);
    counting.store(true);
    for (int round = 0; round < 5; ++round) {
        engine.Build(*field, Tables(), ShapeOf(s), state);
        for (const std::int32_t offset : {0, 10, 40, 90, 5000})
            engine.Compose(*field, frame, FrameMotion{offset, s.accel_x, s.accel_y}, Rgba8{1, 2, 3, 4});
    }
    counting.store(false);
    EXPECT_EQ(allocations.load(), 0);
}

TEST(ParallelEngine, RefusesAFieldOfAnotherFrameAsOneThreadDoes)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = 10;
    s.frame_height = 9;
    s.frame_stride = 12;
    std::uint32_t state = 1;
    OwnedField field(new ParticleField());
    BuildParticleField(*field, Tables(), s, state);
    const std::vector<Rgba8> image = Pixels<Rgba8>(16 * 12, 1);
    const std::vector<Rgba8> garbage = Pixels<Rgba8>(16 * 12, 2);
    ParallelEngine engine(3);
    const std::int32_t sizes[][2] = {{11, 9}, {9, 9}, {10, 10}, {10, 8}, {0, 9}, {10, -1}};
    for (const auto& size : sizes) {
        std::vector<Rgba8> a = garbage;
        std::vector<Rgba8> b = garbage;
        FrameBuffers<Rgba8> frame{image.data(), 16, a.data(), 16, size[0], size[1]};
        const FrameMotion motion{50, 0.0, 0.1};
        const bool single = ComposeFrame(*field, frame, motion, Rgba8{1, 2, 3, 4});
        frame.scratch = b.data();
        EXPECT_EQ(engine.Compose(*field, frame, motion, Rgba8{1, 2, 3, 4}), single);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Rgba8)), 0);
    }
}

// Pixels reserved, not committed: only the pages written take memory, so a buffer may span more
// than 2³² pixels for the cost of the few rows a test writes.
template <typename Pixel>
class ReservedPixels {
public:
    explicit ReservedPixels(std::size_t count)
        : bytes_(count * sizeof(Pixel))
    {
        void* p =
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        pixels_ = p == MAP_FAILED ? nullptr : static_cast<Pixel*>(p);
    }
    ~ReservedPixels()
    {
        if (pixels_ != nullptr) munmap(pixels_, bytes_);
    }
    ReservedPixels(const ReservedPixels&) = delete;
    ReservedPixels& operator=(const ReservedPixels&) = delete;
    Pixel* data() const { return pixels_; }

private:
    std::size_t bytes_;
    Pixel* pixels_ = nullptr;
};

// The threaded composition lists its landings by 32-bit offsets into the image and the scratch:
// a frame whose buffer has offsets beyond that (here the last row of one buffer starts at 2³²)
// still gets the single-threaded pixels.
TEST(ParallelEngine, GivesTheSingleThreadedPixelsWhereOffsetsPass32Bits)
{
    constexpr std::int32_t kWidth = 61;
    constexpr std::int32_t kHeight = 3;
    constexpr std::int32_t kColumns = kWidth + 3; // compared, the untouched ones beyond the width too
    constexpr std::ptrdiff_t kNear = 64;
    constexpr std::ptrdiff_t kFar = std::ptrdiff_t{1} << 31;
    struct Strides {
        const char* far_one;
        std::ptrdiff_t image;
        std::ptrdiff_t scratch;
    };
    const Strides cases[] = {{"image", kFar, kNear}, {"scratch", kNear, kFar}};
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = kWidth;
    s.frame_height = kHeight;
    s.frame_stride = kWidth;
    s.trigger_x = kWidth / 2;
    s.trigger_y = 1;
    s.accel_x = 0.3;
    const OwnedField field = SingleThreadedField(s, RowKernels::Fastest);
    ASSERT_NE(field->cells, nullptr);
    for (const Strides& c : cases) {
        SCOPED_TRACE(std::string("far rows in the ") + c.far_one);
        ReservedPixels<Rgba8> image(static_cast<std::size_t>(kHeight * c.image));
        ReservedPixels<Rgba8> scratch(static_cast<std::size_t>(kHeight * c.scratch));
        if (image.data() == nullptr || scratch.data() == nullptr)
            GTEST_SKIP() << "no room to reserve buffers of more than 2^32 pixels";
        for (std::int32_t y = 0; y < kHeight; ++y) {
            for (std::int32_t x = 0; x < kWidth; ++x)
                image.data()[y * c.image + x] = MakePixel<Rgba8>(static_cast<std::size_t>(y * kWidth + x), 1);
        }
        // The scratch's compared columns, garbage first, after a composition.
        const auto compose = [&](auto&& how) {
            for (std::int32_t y = 0; y < kHeight; ++y) {
                for (std::int32_t x = 0; x < kColumns; ++x)
                    scratch.data()[y * c.scratch + x] =
                        MakePixel<Rgba8>(static_cast<std::size_t>(y * kColumns + x), 2);
            }
            EXPECT_TRUE(
                how(FrameBuffers<Rgba8>{image.data(), c.image, scratch.data(), c.scratch, kWidth, kHeight}));
            std::vector<Rgba8> rows;
            for (std::int32_t y = 0; y < kHeight; ++y)
                rows.insert(rows.end(), scratch.data() + y * c.scratch,
                            scratch.data() + y * c.scratch + kColumns);
            return rows;
        };
        for (const int threads : kThreadCounts) {
            ParallelEngine engine(threads);
            for (const std::int32_t offset : {1, 2, 4, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, frame offset " + std::to_string(offset));
                const FrameMotion motion{offset, s.accel_x, s.accel_y};
                const std::vector<Rgba8> want = compose([&](const FrameBuffers<Rgba8>& frame) {
                    return ComposeFrame(*field, frame, motion, Rgba8{1, 2, 3, 4});
                });
                const std::vector<Rgba8> got = compose([&](const FrameBuffers<Rgba8>& frame) {
                    return engine.Compose(*field, frame, motion, Rgba8{1, 2, 3, 4});
                });
                ExpectSamePixels(got, want, kColumns);
            }
        }
    }
}

} // namespace
