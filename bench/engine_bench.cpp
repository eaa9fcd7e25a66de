// Speed of the effect engine against baselines measured in the same run:
//   build     BuildParticleField for the geometry of the current field (the block is reused),
//             against writing 24 bytes per cell into a block kept from before, and against the
//             literal reference build;
//   build_new_block
//             BuildParticleField for a new geometry (block released, allocated, faulted in),
//             against allocating a block and writing 24 bytes per cell into it;
//   frame     ProcessFrame through the descriptor with a built field, against filling the
//             background, reading the frame and the field and writing the frame once, and
//             against the literal reference composition.
// After the usual table it prints each ratio (engine time / baseline time).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "effect/random.h"
#include "host/boundary.h"
#include "host/settings.h"
#include "tests/reference/reference_engine.h"

namespace {

struct Size {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
};

const Size kSizes[] = {
    {"1920x1080", 1920, 1080, 1920},
    {"3840x2160", 3840, 2160, 3840},
    {"1920x1080s2048", 1920, 1080, 2048},
};

// Offsets across the animation, as fractions of the last release time (trigger at the centre,
// spread speed 3): nothing released, the front halfway out, most pixels released, all gone.
struct Phase {
    const char* name;
    double fraction_of_last_release; // < 0: a fixed offset long after every release
};
const Phase kPhases[] = {{"none_released", 0.0}, {"front_middle", 0.5}, {"most_in_flight", 0.9},
                         {"all_gone", -1.0}};

SettingsRecord SettingsFor(const Size& size)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = size.width;
    s.frame_height = size.height;
    s.frame_stride = size.stride;
    s.trigger_x = size.width / 2;
    s.trigger_y = size.height / 2;
    return s;
}

std::int32_t OffsetFor(const Size& size, const Phase& phase)
{
    if (phase.fraction_of_last_release < 0.0) return 20000;
    const double half_w = size.width / 2.0;
    const double half_h = size.height / 2.0;
    const double last_release = std::sqrt(half_w * half_w + half_h * half_h) / 3.0;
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

// ---- Build -------------------------------------------------------------------------------

void BuildEngine(benchmark::State& state, Size size)
{
    const SettingsRecord s = SettingsFor(size);
    SeedRandom(0);
    BuildParticleField(plugin_field, &s); // the block's pages are faulted in outside the timing
    for (auto _ : state) {
        BuildParticleField(plugin_field, &s);
        benchmark::DoNotOptimize(CurrentParticleField(plugin_field));
    }
    FreeParticleField(plugin_field);
}

// A rebuild for a new geometry: the old block is released and a new one allocated and
// faulted in.
void BuildEngineNewBlock(benchmark::State& state, Size size)
{
    const SettingsRecord s = SettingsFor(size);
    SeedRandom(0);
    for (auto _ : state) {
        FreeParticleField(plugin_field);
        BuildParticleField(plugin_field, &s);
        benchmark::DoNotOptimize(CurrentParticleField(plugin_field));
    }
    FreeParticleField(plugin_field);
}

void BuildReference(benchmark::State& state, Size size)
{
    const SettingsRecord s = SettingsFor(size);
    std::uint32_t random_state = 0;
    for (auto _ : state) {
        reference::Field field = reference::BuildField(s, random_state);
        benchmark::DoNotOptimize(field.cells.data());
    }
}

void WriteCells(double* cells, const Size& size)
{
    for (std::int32_t y = 0; y < size.height; ++y) {
        double* row = cells + static_cast<std::size_t>(y) * size.stride * 3;
        for (std::int32_t x = 0; x < size.width; ++x) {
            row[3 * x] = x;
            row[3 * x + 1] = y;
            row[3 * x + 2] = 0.5;
        }
    }
}

void BuildBaselineFresh(benchmark::State& state, Size size)
{
    const std::size_t bytes = static_cast<std::size_t>(size.stride) * size.height * 24;
    for (auto _ : state) {
        auto* cells = static_cast<double*>(std::malloc(bytes));
        WriteCells(cells, size);
        benchmark::DoNotOptimize(cells);
        benchmark::ClobberMemory();
        std::free(cells);
    }
}

void BuildBaselineKept(benchmark::State& state, Size size)
{
    const std::size_t bytes = static_cast<std::size_t>(size.stride) * size.height * 24;
    auto* cells = static_cast<double*>(std::malloc(bytes));
    WriteCells(cells, size);
    for (auto _ : state) {
        WriteCells(cells, size);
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

void FrameEngine(benchmark::State& state, Size size, Phase phase)
{
    FreeParticleField(plugin_field);
    FilterDescriptor* filter = GetFilterTable();
    bench_services.query_selection = &BenchQuerySelection;
    bench_services.colour_to_yc = &BenchColourToYc;
    filter->services = &bench_services;
    const SettingsRecord s = SettingsFor(size);
    std::memcpy(filter->settings_data, &s, sizeof s);
    std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    ProcInfo info{};
    info.width = size.width;
    info.height = size.height;
    info.stride = size.stride;
    info.frame_number = OffsetFor(size, phase);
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

void FrameReference(benchmark::State& state, Size size, Phase phase)
{
    const SettingsRecord s = SettingsFor(size);
    std::uint32_t random_state = 0;
    const reference::Field field = reference::BuildField(s, random_state);
    const std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    const std::int32_t offset = OffsetFor(size, phase);
    for (auto _ : state) {
        reference::ComposeFrame(field, s, offset, image, scratch, YcPixel{1, 2, 3});
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
}

// Fill the background, then read every pixel and its 24-byte cell and write the pixel once:
// the least memory traffic of a composition. The cells are folded with XOR, which has no
// latency chain worth the name, so the loop is bound by memory, not by arithmetic.
void FrameBaseline(benchmark::State& state, Size size)
{
    const std::vector<YcPixel> image = Picture(size);
    std::vector<YcPixel> scratch(image.size());
    std::vector<std::uint64_t> field(image.size() * 3);
    for (std::size_t i = 0; i < field.size(); ++i) field[i] = i * 0x9e3779b97f4a7c15u;
    const YcPixel background{1, 2, 3};
    for (auto _ : state) {
        for (std::int32_t y = 0; y < size.height; ++y) {
            YcPixel* row = scratch.data() + static_cast<std::size_t>(y) * size.stride;
            for (std::int32_t x = 0; x < size.width; ++x) row[x] = background;
        }
        std::uint64_t folded = 0;
        for (std::int32_t y = 0; y < size.height; ++y) {
            const std::size_t base = static_cast<std::size_t>(y) * size.stride;
            const std::uint64_t* words = field.data() + 3 * base;
            for (std::size_t k = 0; k < 3 * static_cast<std::size_t>(size.width); ++k) folded ^= words[k];
            std::memcpy(scratch.data() + base, image.data() + base, size.width * sizeof(YcPixel));
        }
        benchmark::DoNotOptimize(folded);
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
}

// ---- Registration and the ratio report ---------------------------------------------------

void Add(benchmark::internal::Benchmark* b)
{
    // Three repetitions; the ratios use their medians, which other work on the machine disturbs
    // least.
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true);
}

void Register()
{
    for (const Size& size : kSizes) {
        const std::string n = size.name;
        Add(benchmark::RegisterBenchmark(("build/" + n).c_str(), BuildEngine, size));
        Add(benchmark::RegisterBenchmark(("build_baseline_kept/" + n).c_str(), BuildBaselineKept, size));
        Add(benchmark::RegisterBenchmark(("build_new_block/" + n).c_str(), BuildEngineNewBlock, size));
        Add(benchmark::RegisterBenchmark(("build_baseline_fresh/" + n).c_str(), BuildBaselineFresh, size));
        Add(benchmark::RegisterBenchmark(("build_reference/" + n).c_str(), BuildReference, size));
        Add(benchmark::RegisterBenchmark(("frame_baseline/" + n).c_str(), FrameBaseline, size));
        for (const Phase& phase : kPhases) {
            const std::string p = n + "/" + phase.name;
            Add(benchmark::RegisterBenchmark(("frame/" + p).c_str(), FrameEngine, size, phase));
            Add(benchmark::RegisterBenchmark(("frame_reference/" + p).c_str(), FrameReference, size, phase));
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions where there are several, else the single figure.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                seconds_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && seconds_.count(name) == 0)
                seconds_[name] = run.GetAdjustedRealTime();
        }
    }

    void PrintRatios() const
    {
        std::printf("\nratios of the median times (engine time / other time; "
                    "below 1 means the engine is faster)\n");
        for (const Size& size : kSizes) {
            const std::string n = size.name;
            Ratio("build/" + n, "build_baseline_kept/" + n, 3.0);
            Ratio("build_new_block/" + n, "build_baseline_fresh/" + n, 3.0);
            Ratio("build/" + n, "build_reference/" + n, 0.0);
            for (const Phase& phase : kPhases) {
                const std::string p = n + "/" + phase.name;
                Ratio("frame/" + p, "frame_baseline/" + n, 2.0);
                Ratio("frame/" + p, "frame_reference/" + p, 0.0);
            }
        }
    }

private:
    void Ratio(const std::string& engine, const std::string& other, double goal) const
    {
        const auto a2 = seconds_.find(engine);
        const auto b2 = seconds_.find(other);
        if (a2 == seconds_.end() || b2 == seconds_.end() || b2->second <= 0.0) return;
        const double ratio = a2->second / b2->second;
        std::printf("  %-40s / %-36s %7.3f", engine.c_str(), other.c_str(), ratio);
        if (goal > 0.0) std::printf("   goal <= %.0f: %s", goal, ratio <= goal ? "met" : "NOT met");
        std::printf("\n");
    }

    std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
