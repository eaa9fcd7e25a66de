// Speed of the effect engine against floors measured in the same run. A floor is the fastest
// way this machine moves the same bytes; where there are several ways, each is timed and the
// fastest is the floor.
//   build     BuildParticleField for the geometry of the current field (the block is reused),
//             against writing the field's 24 bytes per cell with streaming stores and with
//             memset, and (at the two small sizes) against the literal reference build into a
//             field kept from before;
//   build_new_block
//             BuildParticleField for a new geometry (block released, allocated, faulted in),
//             against allocating a block, writing 24 bytes per cell into it and releasing it;
//   frame     ProcessFrame through the descriptor with a built field, with the default
//             settings and with settings scaled to the frame (see Settings), against filling
//             the background, reading the frame and the field and copying the frame: the
//             whole fill first with ordinary or with streaming stores, or row after row; and,
//             with most pixels in flight, against the literal reference composition.
//   build_first_frame
//             BuildParticleField and the frame composed right after it with most pixels in
//             flight, together: where the build's stores leave the field (memory or the caches)
//             is where that frame reads it (with the SSE2 rows too, as build_first_frame_sse2);
//   build_floor_gather
//             the build's gather floor: the generator's draws, the gathers from the speed and
//             direction tables and the 24-byte stores of each cell, with no arithmetic (through
//             the cache, and with streaming stores; the build is held to the one that stores as
//             the engine does at that size, and compared with the faster too);
//   frame_floor_landing
//             the composition's landing floor, per settings and phase: the same background
//             fills, copies and cell reads as the engine and the same landing stores to the
//             same targets, in the same order, taken from a list made before the timing;
//   build_sse2, frame_sse2
//             build and frame with the SSE2 rows where the fastest rows are wider (the field
//             object's RowKernels::Sse2), against the same floors and against the fastest;
//   frame_avx2
//             frame with the AVX2 rows where the fastest rows decide with AVX-512
//             (RowKernels::Avx2; the build is the same), against the same floors and against
//             the fastest;
//   build_threads, frame_threads
//             the build and the composition with most pixels in flight on 1 to 8 threads
//             (effect/parallel.h; 1 thread is the plain single-threaded call), in real time;
//   frame_floor_landing_threads
//             the landing floor of the composition with most pixels in flight on 1 to 8 threads
//             of the engine's pool, in slices of rows cut as the engine cuts its bands: each slice
//             fills, copies and reads its own rows and stores the landings whose targets lie in
//             them, in traversal order; no arithmetic, so its scaling is what the memory gives
//             the composition's bytes, and frame_threads on 8 threads is held against it.
// Sizes 640x360 to 7680x4320, each with the stride equal to the width and 128 pixels wider.
// After the usual table it prints each ratio (engine time / floor time) and the goal, and the
// thread scaling (1 thread's real time / n threads' real time).
#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/parallel.h"
#include "effect/particle_field.h"
#include "host/boundary.h"
#include "host/engine_settings.h"
#include "host/plugin.h"
#include "host/plugin_field.h"
#include "host/settings.h"
#include "tests/reference/reference_engine.h"

namespace {

struct Size {
    std::string name;
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
};

std::vector<Size> Sizes()
{
    const std::int32_t dims[][2] = {{640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}, {7680, 4320}};
    std::vector<Size> sizes;
    for (const auto& d : dims) {
        const std::string n = std::to_string(d[0]) + "x" + std::to_string(d[1]);
        sizes.push_back(Size{n, d[0], d[1], d[0]});
        sizes.push_back(Size{n + "s" + std::to_string(d[0] + 128), d[0], d[1], d[0] + 128});
    }
    return sizes;
}

// The default settings, and the same scaled to the frame: speeds, spread and accelerations ×
// width / 1920, so that every size has the same share of landing pixels at a given phase
// (at 1920 the two are the same).
struct Settings {
    const char* name;
    bool scaled;
};
const Settings kSettings[] = {{"default", false}, {"scaled", true}};

// Offsets across the animation, as fractions of the last release time (trigger at the centre):
// nothing released, the front halfway out, most pixels released, all gone.
struct Phase {
    const char* name;
    double fraction_of_last_release; // < 0: a fixed offset long after every release
};
const Phase kPhases[] = {
    {"none_released", 0.0}, {"front_middle", 0.5}, {"most_in_flight", 0.9}, {"all_gone", -1.0}};

SettingsRecord SettingsFor(const Size& size, bool scaled = false)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = size.width;
    s.frame_height = size.height;
    s.frame_stride = size.stride;
    s.trigger_x = size.width / 2;
    s.trigger_y = size.height / 2;
    if (scaled) {
        const double k = size.width / 1920.0;
        s.spread_speed *= k;
        s.speed_mean *= k;
        s.speed_range *= k;
        s.accel_x *= k;
        s.accel_y *= k;
    }
    return s;
}

std::int32_t OffsetFor(const Size& size, const SettingsRecord& s, const Phase& phase)
{
    if (phase.fraction_of_last_release < 0.0) return 20000;
    const double half_w = size.width / 2.0;
    const double half_h = size.height / 2.0;
    const double last_release = std::sqrt(half_w * half_w + half_h * half_h) / s.spread_speed;
    return static_cast<std::int32_t>(last_release * phase.fraction_of_last_release);
}

std::vector<YcPixel> Picture(const Size& size)
{
    std::vector<YcPixel> pixels(static_cast<std::size_t>(size.stride) * size.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const auto v = static_cast<std::uint32_t>(i) * 2654435761u;
        pixels[i] = YcPixel{static_cast<std::int16_t>(v & 0x0fff), static_cast<std::int16_t>(v >> 20),
                            static_cast<std::int16_t>(i & 0x7ff)};
    }
    return pixels;
}

std::size_t FieldBytes(const Size& size) { return static_cast<std::size_t>(size.stride) * size.height * 24; }

// Whether the engine's build writes a field of this size with streaming stores (the bytes of its
// cells, the stride's padding not counted, as the build counts them).
bool BuildStreams(const Size& size)
{
    return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) *
               sizeof(ParticleCell) >=
           kStreamingBuildBytes;
}

// ---- Writing bytes as fast as this machine can -------------------------------------------

// Writes `bytes` bytes at `at`, repeating the 48-byte `pattern` (which starts at `at`), with
// streaming stores for every aligned 16-byte block: they go to memory without reading the
// lines first and without evicting the cache. The caller issues the fence.
void StreamPattern(unsigned char* at, std::size_t bytes, const unsigned char (&pattern)[48])
{
    std::size_t i = 0;
    const std::size_t head =
        std::min<std::size_t>(bytes, (16 - reinterpret_cast<std::uintptr_t>(at) % 16) % 16);
    for (; i < head; ++i) at[i] = pattern[i % 48];
    // From here on the pattern is read from offset i: three 16-byte blocks rotated by i.
    unsigned char rotated[48];
    for (int k = 0; k < 48; ++k) rotated[k] = pattern[(i + k) % 48];
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rotated));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rotated + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rotated + 32));
    for (; i + 48 <= bytes; i += 48) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(at + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(at + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(at + i + 32), c);
    }
    std::size_t k = 0;
    for (; i + 16 <= bytes; i += 16, k += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(at + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(rotated + k)));
    for (; i < bytes; ++i, ++k) at[i] = rotated[k];
}

// Copies `bytes` bytes with streaming stores for every aligned 16-byte block of the target.
void StreamCopy(unsigned char* to, const unsigned char* from, std::size_t bytes)
{
    std::size_t i = 0;
    const std::size_t head =
        std::min<std::size_t>(bytes, (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16);
    for (; i < head; ++i) to[i] = from[i];
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    for (; i + 16 <= bytes; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    for (; i < bytes; ++i) to[i] = from[i];
}

// Reads `bytes` bytes, folding them with XOR: no latency chain worth the name, so the loop is
// bound by memory, not by arithmetic.
__m128i Fold(const unsigned char* from, std::size_t bytes, __m128i folded)
{
    __m128i second = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        folded = _mm_xor_si128(folded, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        second = _mm_xor_si128(second, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16)));
    }
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, from + i, 8);
        folded = _mm_xor_si128(folded, _mm_cvtsi64_si128(static_cast<long long>(word)));
    }
    return _mm_xor_si128(folded, second);
}

void PixelPattern(YcPixel pixel, unsigned char (&pattern)[48])
{
    for (int k = 0; k < 8; ++k) std::memcpy(pattern + 6 * k, &pixel, sizeof pixel);
}

// ---- Build -------------------------------------------------------------------------------

// The plug-in's field object with the given row kernels for one benchmark, then its own again.
class PluginKernels {
public:
    explicit PluginKernels(RowKernels kernels)
        : saved_(plugin_field.kernels)
    {
        plugin_field.kernels = kernels;
    }
    ~PluginKernels() { plugin_field.kernels = saved_; }
    PluginKernels(const PluginKernels&) = delete;
    PluginKernels& operator=(const PluginKernels&) = delete;

private:
    RowKernels saved_;
};

void BuildEngine(benchmark::State& state, Size size, RowKernels kernels)
{
    const PluginKernels with(kernels);
    const SettingsRecord s = SettingsFor(size);
    std::uint32_t random_state = 0;
    BuildParticleField(plugin_field, PluginDrawTables(), s, random_state); // pages faulted in untimed
    for (auto _ : state) {
        BuildParticleField(plugin_field, PluginDrawTables(), s, random_state);
        benchmark::DoNotOptimize(CurrentParticleField(plugin_field));
    }
    FreeParticleField(plugin_field);
}

// A rebuild for a new geometry: the old block is released and a new one allocated and
// faulted in.
void BuildEngineNewBlock(benchmark::State& state, Size size)
{
    const SettingsRecord s = SettingsFor(size);
    std::uint32_t random_state = 0;
    for (auto _ : state) {
        FreeParticleField(plugin_field);
        BuildParticleField(plugin_field, PluginDrawTables(), s, random_state);
        benchmark::DoNotOptimize(CurrentParticleField(plugin_field));
    }
    FreeParticleField(plugin_field);
}

// The literal reference into a field built once before: the timing holds no allocation.
void BuildReference(benchmark::State& state, Size size)
{
    const SettingsRecord s = SettingsFor(size);
    std::uint32_t random_state = 0;
    reference::Field field;
    reference::BuildFieldInto(s, random_state, field);
    for (auto _ : state) {
        reference::BuildFieldInto(s, random_state, field);
        benchmark::DoNotOptimize(field.cells.data());
        benchmark::ClobberMemory();
    }
}

// The bytes of a build: columns 0 .. width − 1 of every row, 24 bytes each.
void StreamCells(unsigned char* cells, const Size& size)
{
    unsigned char pattern[48];
    for (int k = 0; k < 48; ++k) pattern[k] = static_cast<unsigned char>(k * 37 + 1);
    const std::size_t row_bytes = static_cast<std::size_t>(size.width) * 24;
    for (std::int32_t y = 0; y < size.height; ++y)
        StreamPattern(cells + static_cast<std::size_t>(y) * size.stride * 24, row_bytes, pattern);
    _mm_sfence();
}

void SetCells(unsigned char* cells, const Size& size)
{
    const std::size_t row_bytes = static_cast<std::size_t>(size.width) * 24;
    for (std::int32_t y = 0; y < size.height; ++y)
        std::memset(cells + static_cast<std::size_t>(y) * size.stride * 24, 0x5a, row_bytes);
}

template <void (*Write)(unsigned char*, const Size&)>
void BuildFloor(benchmark::State& state, Size size)
{
    auto* cells = static_cast<unsigned char*>(std::malloc(FieldBytes(size)));
    // Pages faulted in outside the timing (not with zeros, which a compiler may turn into a
    // calloc that touches nothing).
    std::memset(cells, 0x33, FieldBytes(size));
    for (auto _ : state) {
        Write(cells, size);
        benchmark::DoNotOptimize(cells);
        benchmark::ClobberMemory();
    }
    std::free(cells);
}

// A new block each time, as build_new_block: allocated, written, released.
void BuildFloorNewBlock(benchmark::State& state, Size size)
{
    for (auto _ : state) {
        auto* cells = static_cast<unsigned char*>(std::malloc(FieldBytes(size)));
        StreamCells(cells, size);
        benchmark::DoNotOptimize(cells);
        benchmark::ClobberMemory();
        std::free(cells);
    }
}

// The build's gather floor: per pair of cells the four draws from the pair's starting state
// (the generator's chain is one multiply-add a pair, as in the engine), the two speed-table and
// the two direction-table gathers, and the 48 bytes of the two cells, stored without any
// arithmetic on the values (the speed stands where the release time goes).
template <bool kStream>
void BuildFloorGather(benchmark::State& state, Size size)
{
    auto* cells = static_cast<double*>(std::malloc(FieldBytes(size)));
    std::memset(cells, 0x33, FieldBytes(size));
    std::vector<double> speed_for_draw(kDrawValues);
    for (int k = 0; k < kDrawValues; ++k) speed_for_draw[static_cast<std::size_t>(k)] = 2.5 + k / 6553.4;
    const Direction* const direction = PluginDrawTables().direction;
    const double* const speed = speed_for_draw.data();
    constexpr std::uint32_t a1 = 214013u, c1 = 2531011u;
    constexpr std::uint32_t a2 = a1 * a1, c2 = c1 * a1 + c1;
    constexpr std::uint32_t a3 = a2 * a1, c3 = c2 * a1 + c1;
    constexpr std::uint32_t a4 = a3 * a1, c4 = c3 * a1 + c1;
    std::uint32_t s = 0;
    for (auto _ : state) {
        for (std::int32_t y = 0; y < size.height; ++y) {
            double* row = cells + static_cast<std::size_t>(y) * size.stride * 3;
            std::int32_t x = 0;
            if (kStream && (reinterpret_cast<std::uintptr_t>(row) & 15u) != 0 && size.width >= 3) {
                const int r1 = static_cast<int>(((s * a1 + c1) >> 16) & 0x7fffu);
                const int r2 = static_cast<int>(((s * a2 + c2) >> 16) & 0x7fffu);
                s = s * a2 + c2;
                row[0] = speed[r1];
                row[1] = direction[r2].cos_angle;
                row[2] = direction[r2].sin_angle;
                x = 1;
            }
            for (; size.width - x >= 2; x += 2) {
                const int speed0 = static_cast<int>(((s * a1 + c1) >> 16) & 0x7fffu);
                const int angle0 = static_cast<int>(((s * a2 + c2) >> 16) & 0x7fffu);
                const int speed1 = static_cast<int>(((s * a3 + c3) >> 16) & 0x7fffu);
                const int angle1 = static_cast<int>(((s * a4 + c4) >> 16) & 0x7fffu);
                s = s * a4 + c4;
                const __m128d d0 = _mm_load_pd(&direction[angle0].cos_angle);
                const __m128d d1 = _mm_load_pd(&direction[angle1].cos_angle);
                const __m128d s0 = _mm_load_sd(&speed[speed0]);
                const __m128d s1 = _mm_load_sd(&speed[speed1]);
                double* c = row + 3 * static_cast<std::ptrdiff_t>(x);
                const __m128d first = _mm_unpacklo_pd(s0, d0);    // speed 0, cos 0
                const __m128d second = _mm_shuffle_pd(d0, s1, 1); // sin 0, speed 1
                if (kStream) {
                    _mm_stream_pd(c, first);
                    _mm_stream_pd(c + 2, second);
                    _mm_stream_pd(c + 4, d1);
                } else {
                    _mm_storeu_pd(c, first);
                    _mm_storeu_pd(c + 2, second);
                    _mm_storeu_pd(c + 4, d1);
                }
            }
            for (; x < size.width; ++x) {
                const int r1 = static_cast<int>(((s * a1 + c1) >> 16) & 0x7fffu);
                const int r2 = static_cast<int>(((s * a2 + c2) >> 16) & 0x7fffu);
                s = s * a2 + c2;
                row[3 * x] = speed[r1];
                row[3 * x + 1] = direction[r2].cos_angle;
                row[3 * x + 2] = direction[r2].sin_angle;
            }
        }
        if (kStream) _mm_sfence();
        benchmark::DoNotOptimize(cells);
        benchmark::ClobberMemory();
    }
    std::free(cells);
}

// ---- Frame -------------------------------------------------------------------------------

int QV_CDECL BenchQuerySelection(void*, int* first, int* last)
{
    *first = 0;
    *last = 0;
    return 1;
}

int QV_CDECL BenchColourToYc(YcPixel* out, const std::uint8_t* bgr, int)
{
    *out = YcPixel{bgr[0], bgr[1], bgr[2]};
    return 1;
}

HostServices bench_services{};

void FrameEngine(benchmark::State& state, Size size, Settings settings, Phase phase, RowKernels kernels)
{
    const PluginKernels with(kernels);
    FilterDescriptor* filter = GetFilterTable();
    bench_services.query_selection = &BenchQuerySelection;
    bench_services.colour_to_yc = &BenchColourToYc;
    filter->services = &bench_services;
    const SettingsRecord s = SettingsFor(size, settings.scaled);
    std::memcpy(filter->settings_data, &s, sizeof s);
    std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    ProcInfo info{};
    info.width = size.width;
    info.height = size.height;
    info.stride = size.stride;
    info.frame_number = OffsetFor(size, s, phase);
    SeedRandom(0);
    info.image = image.data();
    info.scratch = scratch.data();
    filter->process_callback(filter, &info); // builds the field
    for (auto _ : state) {
        info.image = image.data();
        info.scratch = scratch.data();
        filter->process_callback(filter, &info);
        benchmark::DoNotOptimize(info.image);
        benchmark::ClobberMemory();
    }
    FreeParticleField(plugin_field);
}

void FrameReference(benchmark::State& state, Size size, Settings settings, Phase phase)
{
    const SettingsRecord s = SettingsFor(size, settings.scaled);
    // The engine's own field, which the tests hold bit-identical to the reference's: the
    // reference build, with its cosine and sine summed in double-double arithmetic, would take
    // most of a minute at 7680x4320.
    ParticleField engine_field{};
    std::uint32_t random_state = 0;
    BuildParticleField(engine_field, PluginDrawTables(), s, random_state);
    reference::Field field;
    field.present = true;
    field.geometry = reference::Geometry{size.width, size.height, size.stride};
    field.cells.resize(static_cast<std::size_t>(size.width) * size.height);
    for (std::int32_t y = 0; y < size.height; ++y) {
        for (std::int32_t x = 0; x < size.width; ++x) {
            const ParticleCell& c =
                CurrentParticleField(engine_field)[static_cast<std::size_t>(y) * size.stride + x];
            field.cells[static_cast<std::size_t>(y) * size.width + x] =
                reference::Cell{c.release_time, c.vel_x, c.vel_y};
        }
    }
    FreeParticleField(engine_field);
    const std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    const std::int32_t offset = OffsetFor(size, s, phase);
    for (auto _ : state) {
        reference::ComposeFrame(field, s, offset, image, scratch, YcPixel{1, 2, 3});
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
}

// The least memory traffic of a composition: fill the frame with the background, read every
// pixel and its 24-byte cell, and copy the pixel into the frame. Three ways, the fastest of
// which is the floor: the whole fill first, then reading and copying, with ordinary stores
// (`cached`) or with streaming stores (`stream`); and fill, read and copy row after row, so
// that the fill of a row is still in the cache when the copy overwrites it (`rows`).
enum class FloorWay {
    Cached,
    Stream,
    Rows
};

void FillRow(unsigned char* row, std::size_t bytes, const unsigned char (&pattern)[48])
{
    std::size_t i = 0;
    for (; i + 48 <= bytes; i += 48) std::memcpy(row + i, pattern, 48);
    std::memcpy(row + i, pattern, bytes - i);
}

template <FloorWay kWay>
void FrameFloor(benchmark::State& state, Size size)
{
    const std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    std::vector<std::uint64_t> field(image.size() * 3);
    for (std::size_t i = 0; i < field.size(); ++i) field[i] = i * 0x9e3779b97f4a7c15u;
    unsigned char pattern[48];
    PixelPattern(YcPixel{1, 2, 3}, pattern);
    const std::size_t row_bytes = static_cast<std::size_t>(size.width) * sizeof(YcPixel);
    auto* frame = reinterpret_cast<unsigned char*>(scratch.data());
    const auto* picture = reinterpret_cast<const unsigned char*>(image.data());
    const auto* cells = reinterpret_cast<const unsigned char*>(field.data());
    const std::size_t cell_row_bytes = 24 * static_cast<std::size_t>(size.width);
    for (auto _ : state) {
        __m128i folded = _mm_setzero_si128();
        if (kWay == FloorWay::Rows) {
            for (std::int32_t y = 0; y < size.height; ++y) {
                const std::size_t base = static_cast<std::size_t>(y) * size.stride;
                FillRow(frame + base * sizeof(YcPixel), row_bytes, pattern);
                folded = Fold(cells + 24 * base, cell_row_bytes, folded);
                std::memcpy(frame + base * sizeof(YcPixel), picture + base * sizeof(YcPixel), row_bytes);
            }
        } else {
            for (std::int32_t y = 0; y < size.height; ++y) {
                unsigned char* row = frame + static_cast<std::size_t>(y) * size.stride * sizeof(YcPixel);
                if (kWay == FloorWay::Stream)
                    StreamPattern(row, row_bytes, pattern);
                else
                    FillRow(row, row_bytes, pattern);
            }
            for (std::int32_t y = 0; y < size.height; ++y) {
                const std::size_t base = static_cast<std::size_t>(y) * size.stride;
                folded = Fold(cells + 24 * base, cell_row_bytes, folded);
                if (kWay == FloorWay::Stream)
                    StreamCopy(frame + base * sizeof(YcPixel), picture + base * sizeof(YcPixel), row_bytes);
                else
                    std::memcpy(frame + base * sizeof(YcPixel), picture + base * sizeof(YcPixel), row_bytes);
            }
            if (kWay == FloorWay::Stream) _mm_sfence();
        }
        benchmark::DoNotOptimize(folded);
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
}

// The composition's landing floor for one field, settings and phase, worked out before the
// timing: the field, the released columns of every row, the landings (target and source index,
// in traversal order, with the index of each row's first), the picture and the frame written.
// The landings come from the plain formulas: reading the list adds 8 bytes a landing that the
// engine's pass on one thread does not read.
struct LandingFloor {
    Size size;
    std::unique_ptr<ParticleField> field;
    const unsigned char* cell_bytes = nullptr; // the field's cells
    double t0 = 0.0;
    bool released = false; // whether any cell is released at t0
    std::vector<ReleasedSpan> spans;
    std::vector<std::uint32_t> landings; // target, source, ...
    std::vector<std::size_t> row_landings;
    std::vector<YcPixel> image;
    std::vector<YcPixel> scratch;
    YcPixel background{1, 2, 3};

    LandingFloor(Size frame_size, Settings settings, Phase phase)
        : size(frame_size)
        , field(std::make_unique<ParticleField>())
        , spans(static_cast<std::size_t>(frame_size.height))
        , row_landings(static_cast<std::size_t>(frame_size.height) + 1, 0)
        , image(Picture(frame_size))
        , scratch(image.size())
    {
        const SettingsRecord s = SettingsFor(size, settings.scaled);
        std::uint32_t random_state = 0;
        BuildParticleField(*field, PluginDrawTables(), s, random_state);
        t0 = OffsetFor(size, s, phase);
        released = t0 > ParticleFieldMinReleaseTime(*field);
        const ParticleCell* const cells = CurrentParticleField(*field);
        cell_bytes = reinterpret_cast<const unsigned char*>(cells);
        for (std::int32_t y = 0; y < size.height; ++y) {
            spans[static_cast<std::size_t>(y)] = ReleasedColumns(*field, y, t0);
            const ReleasedSpan span = spans[static_cast<std::size_t>(y)];
            for (std::int32_t x = 0; x < size.width; ++x) {
                if (((span.begin <= x && x < span.end) != span.outside) == false) continue;
                const ParticleCell& c = cells[static_cast<std::size_t>(y) * size.stride + x];
                const double t = t0 - c.release_time;
                const double px = (((s.accel_x * t) * t + t * c.vel_x) + x) + 0.5;
                const double py = (((s.accel_y * t) * t + t * c.vel_y) + y) + 0.5;
                if (px >= 0.0 && px < size.width && py >= 0.0 && py < size.height) {
                    landings.push_back(static_cast<std::uint32_t>(
                        static_cast<std::int64_t>(py) * size.stride + static_cast<std::int64_t>(px)));
                    landings.push_back(
                        static_cast<std::uint32_t>(static_cast<std::int64_t>(y) * size.stride + x));
                }
            }
            row_landings[static_cast<std::size_t>(y) + 1] = landings.size() / 2;
        }
    }
    ~LandingFloor() { FreeParticleField(*field); }
    LandingFloor(const LandingFloor&) = delete;
    LandingFloor& operator=(const LandingFloor&) = delete;

    void Fill(std::int32_t y, std::int32_t b, std::int32_t e)
    {
        if (e > b)
            FillBackground(scratch.data() + static_cast<std::size_t>(y) * size.stride + b, e - b, 1, 0,
                           background);
    }
    void Copy(std::int32_t y, std::int32_t b, std::int32_t e)
    {
        if (e > b)
            std::memcpy(scratch.data() + static_cast<std::size_t>(y) * size.stride + b,
                        image.data() + static_cast<std::size_t>(y) * size.stride + b,
                        static_cast<std::size_t>(e - b) * sizeof(YcPixel));
    }
    __m128i Read(std::int32_t y, std::int32_t b, std::int32_t e, __m128i folded) const
    {
        if (e <= b) return folded;
        return Fold(cell_bytes + 24 * (static_cast<std::size_t>(y) * size.stride + b),
                    24 * static_cast<std::size_t>(e - b), folded);
    }
    // Row y's released runs filled with the background.
    void FillReleased(std::int32_t y)
    {
        const ReleasedSpan span = spans[static_cast<std::size_t>(y)];
        if (span.outside) {
            Fill(y, 0, span.begin);
            Fill(y, span.end, size.width);
        } else {
            Fill(y, span.begin, span.end);
        }
    }
    // Row y's unreleased runs copied and the cells of its released runs read.
    __m128i CopyAndRead(std::int32_t y, __m128i folded)
    {
        const ReleasedSpan span = spans[static_cast<std::size_t>(y)];
        if (span.outside) {
            folded = Read(y, 0, span.begin, folded);
            Copy(y, span.begin, span.end);
            folded = Read(y, span.end, size.width, folded);
        } else {
            Copy(y, 0, span.begin);
            folded = Read(y, span.begin, span.end, folded);
            Copy(y, span.end, size.width);
        }
        return folded;
    }
};

// The composition's landing floor: what the engine's pass must do at the least for this field,
// settings and phase. The released runs of every row filled with the background, then row
// after row the unreleased runs copied, the cells of the released runs read, and the landing
// pixels stored to their targets in traversal order.
void FrameFloorLanding(benchmark::State& state, Size size, Settings settings, Phase phase)
{
    LandingFloor floor(size, settings, phase);
    for (auto _ : state) {
        if (!floor.released) {
            for (std::int32_t y = 0; y < size.height; ++y) floor.Copy(y, 0, size.width);
        } else {
            for (std::int32_t y = 0; y < size.height; ++y) floor.FillReleased(y);
            __m128i folded = _mm_setzero_si128();
            YcPixel* const out = floor.scratch.data();
            const YcPixel* const in = floor.image.data();
            for (std::int32_t y = 0; y < size.height; ++y) {
                folded = floor.CopyAndRead(y, folded);
                const std::uint32_t* l =
                    floor.landings.data() + 2 * floor.row_landings[static_cast<std::size_t>(y)];
                const std::uint32_t* const end =
                    floor.landings.data() + 2 * floor.row_landings[static_cast<std::size_t>(y) + 1];
                for (; l != end; l += 2) out[l[0]] = in[l[1]];
            }
            benchmark::DoNotOptimize(folded);
        }
        benchmark::DoNotOptimize(floor.scratch.data());
        benchmark::ClobberMemory();
    }
}

// A rebuild and the frame composed right after it, with most pixels in flight (the frame reads
// every cell): whether the build's stores go to memory or through the caches changes where that
// frame finds the field, so the two are timed together. The field is the engine's own object,
// with the given row kernels; one thread.
void BuildFirstFrame(benchmark::State& state, Size size, RowKernels kernels)
{
    const SettingsRecord s = SettingsFor(size);
    auto field = std::make_unique<ParticleField>();
    field->kernels = kernels;
    std::uint32_t random_state = 0;
    const std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    const FrameBuffers<YcPixel> frame{image.data(), size.stride, scratch.data(),
                                      size.stride,  size.width,  size.height};
    const FrameMotion motion{OffsetFor(size, s, kPhases[2]), s.accel_x, s.accel_y};
    BuildParticleField(*field, PluginDrawTables(), s, random_state); // pages faulted in untimed
    ComposeFrame(*field, frame, motion, YcPixel{1, 2, 3});
    for (auto _ : state) {
        BuildParticleField(*field, PluginDrawTables(), s, random_state);
        ComposeFrame(*field, frame, motion, YcPixel{1, 2, 3});
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
    FreeParticleField(*field);
}

// ---- Threads -----------------------------------------------------------------------------

// Thread counts of the scaling benchmarks, and the sizes they run at.
const int kThreadCounts[] = {1, 2, 3, 4, 6, 8};

bool ScalingSize(const Size& size)
{
    return size.stride == size.width && (size.width == 640 || size.width == 1920 || size.width == 3840);
}

void BuildThreads(benchmark::State& state, Size size, int threads)
{
    const SettingsRecord s = SettingsFor(size);
    ParallelEngine engine(threads);
    auto field = std::make_unique<ParticleField>();
    std::uint32_t random_state = 0;
    engine.Build(*field, PluginDrawTables(), ShapeOf(s), random_state); // pages faulted in untimed
    for (auto _ : state) {
        engine.Build(*field, PluginDrawTables(), ShapeOf(s), random_state);
        benchmark::DoNotOptimize(field->cells);
        benchmark::ClobberMemory();
    }
    FreeParticleField(*field);
}

// The build's bytes streamed on `threads` threads of the engine's pool, a slice of rows each:
// no arithmetic, so its scaling is what the memory gives writing a field at once.
void BuildFloorStreamThreads(benchmark::State& state, Size size, int threads)
{
    WorkerPool pool(threads);
    auto* cells = static_cast<unsigned char*>(std::malloc(FieldBytes(size)));
    std::memset(cells, 0x33, FieldBytes(size)); // pages faulted in untimed
    struct Job {
        unsigned char* cells;
        Size size;
        int slices;
    } job{cells, size, threads};
    const auto slice = [](void* context, int k) {
        const Job& j = *static_cast<const Job*>(context);
        Size rows = j.size;
        const std::int32_t first = static_cast<std::int32_t>(std::int64_t{j.size.height} * k / j.slices);
        rows.height = static_cast<std::int32_t>(std::int64_t{j.size.height} * (k + 1) / j.slices) - first;
        StreamCells(j.cells + static_cast<std::size_t>(first) * j.size.stride * 24, rows);
    };
    for (auto _ : state) {
        pool.Run(slice, &job, threads);
        benchmark::DoNotOptimize(cells);
        benchmark::ClobberMemory();
    }
    std::free(cells);
}

void FrameThreads(benchmark::State& state, Size size, int threads)
{
    const SettingsRecord s = SettingsFor(size);
    ParallelEngine engine(threads);
    auto field = std::make_unique<ParticleField>();
    std::uint32_t random_state = 0;
    BuildParticleField(*field, PluginDrawTables(), s, random_state);
    const std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    FrameBuffers<YcPixel> frame{image.data(), size.stride, scratch.data(),
                                size.stride,  size.width,  size.height};
    const FrameMotion motion{OffsetFor(size, s, kPhases[2]), s.accel_x, s.accel_y};
    engine.Compose(*field, frame, motion, YcPixel{1, 2, 3}); // scratch space set up untimed
    for (auto _ : state) {
        engine.Compose(*field, frame, motion, YcPixel{1, 2, 3});
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
    FreeParticleField(*field);
}

// The composition's landing floor with most pixels in flight on `threads` threads of the
// engine's pool, its rows cut into slices as the engine cuts its bands (four per thread): a slice
// fills, copies and reads its own rows as the landing floor does, then stores in traversal
// order the landings whose target lies in its rows, so that every pixel is written by one
// thread. The landings are grouped by the slice of their target before the timing. Nothing
// waits between slices and there is no arithmetic, so its scaling is what the memory gives the
// composition's own bytes.
void FrameFloorLandingThreads(benchmark::State& state, Size size, int threads)
{
    WorkerPool pool(threads);
    LandingFloor floor(size, kSettings[0], kPhases[2]);
    const int slices =
        static_cast<int>(std::min<std::int64_t>(std::int64_t{4} * pool.threads(), size.height));
    std::vector<std::int32_t> first_row(static_cast<std::size_t>(slices) + 1);
    std::vector<int> slice_of_row(static_cast<std::size_t>(size.height));
    for (int k = 0; k <= slices; ++k)
        first_row[static_cast<std::size_t>(k)] =
            static_cast<std::int32_t>(std::int64_t{size.height} * k / slices);
    for (int k = 0; k < slices; ++k)
        for (std::int32_t y = first_row[static_cast<std::size_t>(k)];
             y < first_row[static_cast<std::size_t>(k) + 1]; ++y)
            slice_of_row[static_cast<std::size_t>(y)] = k;
    // The landings of each target slice, in traversal order (a stable counting sort).
    const std::size_t count = floor.landings.size() / 2;
    const auto target_slice = [&](std::size_t i) {
        return slice_of_row[floor.landings[2 * i] / static_cast<std::uint32_t>(size.stride)];
    };
    std::vector<std::size_t> slice_landings(static_cast<std::size_t>(slices) + 1, 0);
    for (std::size_t i = 0; i < count; ++i) ++slice_landings[static_cast<std::size_t>(target_slice(i)) + 1];
    for (int k = 0; k < slices; ++k)
        slice_landings[static_cast<std::size_t>(k) + 1] += slice_landings[static_cast<std::size_t>(k)];
    std::vector<std::uint32_t> by_slice(floor.landings.size());
    std::vector<std::size_t> cursor(slice_landings.begin(), slice_landings.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = cursor[static_cast<std::size_t>(target_slice(i))]++;
        by_slice[2 * at] = floor.landings[2 * i];
        by_slice[2 * at + 1] = floor.landings[2 * i + 1];
    }
    // Each slice's fold of the cells it read, a cache line apart from the others.
    struct alignas(64) Folded {
        __m128i value;
    };
    std::vector<Folded> folded(static_cast<std::size_t>(slices));
    struct Job {
        LandingFloor* floor;
        const std::int32_t* first_row;
        const std::size_t* slice_landings;
        const std::uint32_t* by_slice;
        Folded* folded;
    } job{&floor, first_row.data(), slice_landings.data(), by_slice.data(), folded.data()};
    const auto slice = [](void* context, int k) {
        const Job& j = *static_cast<const Job*>(context);
        LandingFloor& f = *j.floor;
        const std::int32_t y0 = j.first_row[k];
        const std::int32_t y1 = j.first_row[k + 1];
        __m128i fold = _mm_setzero_si128();
        if (!f.released) {
            for (std::int32_t y = y0; y < y1; ++y) f.Copy(y, 0, f.size.width);
        } else {
            for (std::int32_t y = y0; y < y1; ++y) f.FillReleased(y);
            for (std::int32_t y = y0; y < y1; ++y) fold = f.CopyAndRead(y, fold);
            YcPixel* const out = f.scratch.data();
            const YcPixel* const in = f.image.data();
            const std::uint32_t* l = j.by_slice + 2 * j.slice_landings[k];
            const std::uint32_t* const end = j.by_slice + 2 * j.slice_landings[k + 1];
            for (; l != end; l += 2) out[l[0]] = in[l[1]];
        }
        j.folded[k].value = fold;
    };
    for (auto _ : state) {
        pool.Run(slice, &job, slices);
        __m128i all = _mm_setzero_si128();
        for (const Folded& f : folded) all = _mm_xor_si128(all, f.value);
        benchmark::DoNotOptimize(all);
        benchmark::DoNotOptimize(floor.scratch.data());
        benchmark::ClobberMemory();
    }
}

// ---- Registration and the ratio report ---------------------------------------------------

// Repetitions of every benchmark: three, or what --benchmark_repetitions asks for (a count set on
// a benchmark overrides the flag, so main reads the flag itself).
int repetitions = 3;

void Add(benchmark::internal::Benchmark* b)
{
    // The ratios use the medians of the repetitions, which other work on the machine disturbs
    // least.
    b->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

std::string FrameName(const Size& size, const Settings& settings, const Phase& phase)
{
    // At 1920 pixels the scaled settings are the defaults: one run serves both.
    const char* kind = size.width == 1920 ? "default" : settings.name;
    return size.name + "/" + kind + "/" + phase.name;
}

// The SSE2 rows are timed beside the fastest ones where those are wider, and the AVX2 rows where
// the fastest decide with AVX-512.
bool CompareSse2()
{
    const char* const fastest = RowKernelsInstructionSet(RowKernels::Fastest);
    return std::strcmp(fastest, "AVX2") == 0 || std::strcmp(fastest, "AVX-512") == 0;
}
bool CompareAvx2() { return std::strcmp(RowKernelsInstructionSet(RowKernels::Fastest), "AVX-512") == 0; }

void Register()
{
    for (const Size& size : Sizes()) {
        const std::string& n = size.name;
        Add(benchmark::RegisterBenchmark(("build/" + n).c_str(), BuildEngine, size, RowKernels::Fastest));
        if (CompareSse2())
            Add(benchmark::RegisterBenchmark(("build_sse2/" + n).c_str(), BuildEngine, size,
                                             RowKernels::Sse2));
        Add(benchmark::RegisterBenchmark(("build_floor_stream/" + n).c_str(), BuildFloor<StreamCells>, size));
        Add(benchmark::RegisterBenchmark(("build_floor_memset/" + n).c_str(), BuildFloor<SetCells>, size));
        Add(benchmark::RegisterBenchmark(("build_floor_gather_cached/" + n).c_str(), BuildFloorGather<false>,
                                         size));
        Add(benchmark::RegisterBenchmark(("build_floor_gather_stream/" + n).c_str(), BuildFloorGather<true>,
                                         size));
        if (size.stride == size.width) {
            Add(benchmark::RegisterBenchmark(("build_first_frame/" + n).c_str(), BuildFirstFrame, size,
                                             RowKernels::Fastest));
            if (CompareSse2())
                Add(benchmark::RegisterBenchmark(("build_first_frame_sse2/" + n).c_str(), BuildFirstFrame,
                                                 size, RowKernels::Sse2));
        }
        if (ScalingSize(size)) {
            for (const int threads : kThreadCounts) {
                const std::string t = "/" + std::to_string(threads);
                // The processor time of every thread of the process: the work, against the one
                // of one thread; the real time gives the speed-up.
                Add(benchmark::RegisterBenchmark(("build_threads/" + n + t).c_str(), BuildThreads, size,
                                                 threads)
                        ->MeasureProcessCPUTime());
                Add(benchmark::RegisterBenchmark(("build_floor_stream_threads/" + n + t).c_str(),
                                                 BuildFloorStreamThreads, size, threads)
                        ->MeasureProcessCPUTime());
                Add(benchmark::RegisterBenchmark(
                        ("frame_threads/" + n + "/default/most_in_flight" + t).c_str(), FrameThreads, size,
                        threads)
                        ->MeasureProcessCPUTime());
                Add(benchmark::RegisterBenchmark(
                        ("frame_floor_landing_threads/" + n + "/default/most_in_flight" + t).c_str(),
                        FrameFloorLandingThreads, size, threads)
                        ->MeasureProcessCPUTime());
            }
        }
        // The literal reference build sums cosine and sine in double-double arithmetic: about
        // 1.5 µs a cell, so it is timed at the two small sizes only.
        if (size.width <= 1280 && size.stride == size.width)
            Add(benchmark::RegisterBenchmark(("build_reference/" + n).c_str(), BuildReference, size));
        if (size.stride == size.width) {
            Add(benchmark::RegisterBenchmark(("build_new_block/" + n).c_str(), BuildEngineNewBlock, size));
            Add(benchmark::RegisterBenchmark(("build_new_block_floor/" + n).c_str(), BuildFloorNewBlock,
                                             size));
        }
        Add(benchmark::RegisterBenchmark(("frame_floor_cached/" + n).c_str(), FrameFloor<FloorWay::Cached>,
                                         size));
        Add(benchmark::RegisterBenchmark(("frame_floor_stream/" + n).c_str(), FrameFloor<FloorWay::Stream>,
                                         size));
        Add(benchmark::RegisterBenchmark(("frame_floor_rows/" + n).c_str(), FrameFloor<FloorWay::Rows>,
                                         size));
        for (const Settings& settings : kSettings) {
            if (settings.scaled && size.width == 1920) continue;
            for (const Phase& phase : kPhases) {
                const std::string p = FrameName(size, settings, phase);
                Add(benchmark::RegisterBenchmark(("frame/" + p).c_str(), FrameEngine, size, settings, phase,
                                                 RowKernels::Fastest));
                if (CompareSse2())
                    Add(benchmark::RegisterBenchmark(("frame_sse2/" + p).c_str(), FrameEngine, size, settings,
                                                     phase, RowKernels::Sse2));
                if (CompareAvx2())
                    Add(benchmark::RegisterBenchmark(("frame_avx2/" + p).c_str(), FrameEngine, size, settings,
                                                     phase, RowKernels::Avx2));
                Add(benchmark::RegisterBenchmark(("frame_floor_landing/" + p).c_str(), FrameFloorLanding,
                                                 size, settings, phase));
                if (size.stride == size.width && std::string(phase.name) == "most_in_flight")
                    Add(benchmark::RegisterBenchmark(("frame_reference/" + p).c_str(), FrameReference, size,
                                                     settings, phase));
            }
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions where there are several, else the single figure; in
        // milliseconds, the unit of every benchmark here. The ratios use the time the thread
        // ran (the table's CPU column; everything here runs on one thread): on a virtual
        // machine whose host runs other guests, the real time also counts the moments the
        // processor was given to them, which falls on whichever benchmark ran then.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                ms_[name] = run.GetAdjustedCPUTime();
                real_ms_[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration && ms_.count(name) == 0) {
                ms_[name] = run.GetAdjustedCPUTime();
                real_ms_[name] = run.GetAdjustedRealTime();
            }
        }
    }

    void PrintRatios() const
    {
        std::printf("\nratios of the median CPU times (engine time / floor or reference time; "
                    "below 1 means the engine is faster)\n");
        for (const Size& size : Sizes()) {
            const std::string& n = size.name;
            if (!Measured(n)) continue;
            std::printf("%s\n", n.c_str());
            Ratio("build/" + n, {"build_floor_stream/" + n, "build_floor_memset/" + n}, 2.0);
            // The build against the gather floor that stores as the engine does at this size
            // (streamed from kStreamingBuildBytes on, through the caches below: the first frame
            // after a build gains or loses what the build's stores save, see
            // build_first_frame), with the goal; then against the faster of the two floors.
            const std::string gather =
                BuildStreams(size) ? "build_floor_gather_stream/" + n : "build_floor_gather_cached/" + n;
            Ratio("build/" + n, {gather}, 1.2);
            Ratio("build_sse2/" + n, {gather}, 1.2);
            Ratio("build/" + n, {"build_floor_gather_cached/" + n, "build_floor_gather_stream/" + n}, 0.0);
            Ratio("build_sse2/" + n, {"build_floor_gather_cached/" + n, "build_floor_gather_stream/" + n},
                  0.0);
            Ratio("build/" + n, {"build_sse2/" + n}, 0.0);
            Ratio("build/" + n, {"build_reference/" + n}, 0.0);
            Ratio("build_new_block/" + n, {"build_new_block_floor/" + n}, 0.0);
            // Where the frame is small enough to stay in the cache, arithmetic weighs more.
            const double frame_goal = size.width <= 640 ? 2.0 : 1.5;
            for (const Settings& settings : kSettings) {
                if (settings.scaled && size.width == 1920) continue;
                for (const Phase& phase : kPhases) {
                    const std::string p = FrameName(size, settings, phase);
                    Ratio("frame/" + p,
                          {"frame_floor_cached/" + n, "frame_floor_stream/" + n, "frame_floor_rows/" + n},
                          frame_goal);
                    Ratio("frame/" + p, {"frame_reference/" + p}, 0.0);
                    Ratio("frame/" + p, {"frame_floor_landing/" + p}, 1.3);
                    Ratio("frame_avx2/" + p, {"frame_floor_landing/" + p}, 1.3);
                    Ratio("frame_sse2/" + p, {"frame_floor_landing/" + p}, 1.3);
                    Ratio("frame/" + p, {"frame_avx2/" + p}, 0.0);
                    Ratio("frame/" + p, {"frame_sse2/" + p}, 0.0);
                }
            }
        }
    }

    // 1 thread's median real time / n threads', for the build and the composition with most
    // pixels in flight. Real time, since the work of all threads is what is divided.
    void PrintScaling() const
    {
        std::printf("\nthread scaling: median real time of 1 thread / of n threads (the speed-up), and the\n"
                    "processor time of all threads / of 1 thread (the work, waiting included)\n");
        for (const Size& size : Sizes()) {
            if (!ScalingSize(size)) continue;
            for (const char* kind : {"build_threads/", "build_floor_stream_threads/", "frame_threads/",
                                     "frame_floor_landing_threads/"}) {
                const std::string base = kind + size.name + (kind[0] == 'f' ? "/default/most_in_flight" : "");
                const auto one = real_ms_.find(base + "/1");
                if (one == real_ms_.end()) continue;
                std::printf("  %-44s", base.c_str());
                for (const int threads : kThreadCounts) {
                    const auto n = real_ms_.find(base + "/" + std::to_string(threads));
                    if (n == real_ms_.end() || n->second <= 0.0) continue;
                    const auto cpu_one = ms_.find(base + "/1");
                    const auto cpu_n = ms_.find(base + "/" + std::to_string(threads));
                    std::printf("  %d: %.2f (%.2f ms; work %.2f)", threads, one->second / n->second,
                                n->second, cpu_n->second / cpu_one->second);
                }
                const auto eight = real_ms_.find(base + "/8");
                if (std::strcmp(kind, "build_floor_stream_threads/") == 0 ||
                    std::strcmp(kind, "frame_floor_landing_threads/") == 0) {
                    // The floor: how far the memory lets 8 threads go at all.
                    std::printf("\n");
                    continue;
                }
                if (std::strcmp(kind, "build_threads/") == 0) {
                    // The build on 8 threads against its bytes streamed on 8 threads.
                    const auto floor8 = real_ms_.find("build_floor_stream_threads/" + size.name + "/8");
                    if (eight != real_ms_.end() && floor8 != real_ms_.end() && floor8->second > 0.0)
                        std::printf("  8 threads / their stream floor: %.2f", eight->second / floor8->second);
                }
                if (std::strcmp(kind, "frame_threads/") == 0) {
                    // The composition on 8 threads against its landing floor on 8 threads, and how
                    // far the memory lets that floor go from 1 thread to 8.
                    const std::string floor =
                        "frame_floor_landing_threads/" + size.name + "/default/most_in_flight";
                    const auto floor1 = real_ms_.find(floor + "/1");
                    const auto floor8 = real_ms_.find(floor + "/8");
                    if (floor8 != real_ms_.end() && floor8->second > 0.0) {
                        if (eight != real_ms_.end())
                            std::printf("  8 threads / their landing floor on 8 threads: %.2f",
                                        eight->second / floor8->second);
                        if (floor1 != real_ms_.end())
                            std::printf("  landing floor 8 vs 1: %.2f", floor1->second / floor8->second);
                    }
                }
                if (eight != real_ms_.end() && size.width >= 1920) {
                    const double goal = kind[0] == 'b' ? 5.0 : 4.0;
                    const double ratio = one->second / eight->second;
                    std::printf("  goal 8 vs 1 >= %.0f: %s", goal, ratio >= goal ? "met" : "NOT met");
                }
                std::printf("\n");
            }
        }
    }

private:
    // Whether any engine benchmark of size `n` ran (a filter may have left it out).
    bool Measured(const std::string& n) const
    {
        if (ms_.count("build/" + n) != 0) return true;
        const auto frame = ms_.lower_bound("frame/" + n + "/");
        return frame != ms_.end() && frame->first.rfind("frame/" + n + "/", 0) == 0;
    }

    // engine / the fastest of `others`.
    void Ratio(const std::string& engine, const std::vector<std::string>& others, double goal) const
    {
        const auto a = ms_.find(engine);
        if (a == ms_.end()) return;
        std::string floor_name;
        double floor = 0.0;
        for (const std::string& other : others) {
            const auto b = ms_.find(other);
            if (b == ms_.end() || b->second <= 0.0) continue;
            if (floor_name.empty() || b->second < floor) {
                floor_name = other;
                floor = b->second;
            }
        }
        if (floor_name.empty()) return;
        const double ratio = a->second / floor;
        std::printf("  %-44s / %-34s %7.3f  (%.3f / %.3f ms)", engine.c_str(), floor_name.c_str(), ratio,
                    a->second, floor);
        if (goal > 0.0) std::printf("  goal <= %.1f: %s", goal, ratio <= goal ? "met" : "NOT met");
        std::printf("\n");
    }

    std::map<std::string, double> ms_;
    std::map<std::string, double> real_ms_;
};

// The load of the machine (1, 5 and 15 minutes), printed before and after the run.
void PrintLoad(const char* when)
{
    double load[3] = {-1.0, -1.0, -1.0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1.0;
        std::fclose(f);
    }
    std::printf("load average %s: %.2f %.2f %.2f; %d processors; fastest rows: %s\n", when, load[0], load[1],
                load[2], HardwareThreads(), RowKernelsInstructionSet(RowKernels::Fastest));
}

} // namespace

int main(int argc, char** argv)
{
    constexpr const char kRepetitionsFlag[] = "--benchmark_repetitions=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kRepetitionsFlag, sizeof kRepetitionsFlag - 1) == 0) {
            const int count = std::atoi(argv[i] + sizeof kRepetitionsFlag - 1);
            if (count > 0) repetitions = count;
        }
    }
    Register();
    // The repetitions of all benchmarks run interleaved in random order unless the command
    // line says otherwise: on a machine shared with other work, the load then weighs on an
    // engine figure and its floor alike instead of on whichever ran at a busy moment.
    std::vector<char*> args(argv, argv + argc);
    bool interleaving_given = false;
    for (int i = 1; i < argc; ++i)
        if (std::strstr(argv[i], "benchmark_enable_random_interleaving") != nullptr)
            interleaving_given = true;
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!interleaving_given) args.insert(args.begin() + 1, interleave);
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
    RatioReporter reporter;
    PrintLoad("before");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintLoad("after");
    reporter.PrintRatios();
    reporter.PrintScaling();
    benchmark::Shutdown();
    return 0;
}
