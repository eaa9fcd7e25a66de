// The live budget of the OBS filter: OBS renders a canvas of a picture at its frame rate for a
// while without the filter (the floor) and with it, and the program prints the frames OBS
// missed in each run (lagged: a frame not rendered in its interval), the time of OBS's own
// frame and of its parts, and the filter's scopes in OBS's profiler: the source rendered into a
// texture, staged and (a tick later) mapped (the GPU round trip's first half), composed by the
// engine on the filter's composing thread, uploaded and drawn (the second half). Run it under
// xvfb-run -a:
//
//   xvfb-run -a -s "-screen 0 640x480x24" build/native/bench/obs_live_bench 1920 1080 60 20 [light]
//
// "light": nothing reads OBS's output back (OBS neither recording nor streaming); by default a
// raw video callback takes every frame, as a recording does.
#include <obs.h>
#include <util/profiler.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/obs/headless_obs.h"

namespace {

struct Run {
    std::uint32_t total = 0;
    std::uint32_t lagged = 0;
};

std::vector<std::uint8_t> Picture(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>((x * 7) ^ (y * 3));
            p[2] = static_cast<std::uint8_t>(y);
            p[3] = 0xff;
        }
    }
    return bgra;
}

Run Measure(double seconds)
{
    const std::uint32_t total = obs_get_total_frames();
    const std::uint32_t lagged = obs_get_lagged_frames();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return Run{obs_get_total_frames() - total, obs_get_lagged_frames() - lagged};
}

struct Scope {
    const char* name;
    std::uint64_t count = 0;
    double median_ms = 0, p99_ms = 0, max_ms = 0;
};

// Median, 99th percentile and maximum of a profiler entry's times, in ms.
void Describe(profiler_snapshot_entry_t* entry, Scope& scope)
{
    profiler_time_entries_t* times = profiler_snapshot_entry_times(entry);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < times->num; ++i) count += times->array[i].count;
    scope.count = count;
    if (count == 0) return;
    // Entries are sorted by time, longest first.
    std::uint64_t seen = 0;
    bool have_p99 = false;
    for (std::size_t i = 0; i < times->num; ++i) {
        seen += times->array[i].count;
        const double ms = static_cast<double>(times->array[i].time_delta) / 1000.0;
        if (i == 0) scope.max_ms = ms;
        if (!have_p99 && seen * 100 >= count) {
            scope.p99_ms = ms;
            have_p99 = true;
        }
        if (seen * 2 >= count) {
            scope.median_ms = ms;
            break;
        }
    }
}

void Find(profiler_snapshot_entry_t* entry, std::vector<Scope>& scopes)
{
    const char* name = profiler_snapshot_entry_name(entry);
    for (Scope& s : scopes) {
        if (std::strcmp(name, s.name) == 0) Describe(entry, s);
    }
    profiler_snapshot_enumerate_children(
        entry,
        [](void* context, profiler_snapshot_entry_t* child) {
            Find(child, *static_cast<std::vector<Scope>*>(context));
            return true;
        },
        &scopes);
}

std::vector<Scope> ProfiledScopes()
{
    std::vector<Scope> scopes = {{"tick_sources"},
                                 {"render_video"},
                                 {"render_main_texture"},
                                 {"render_output_texture"},
                                 {"stage_output_texture"},
                                 {"output_frame"},
                                 {"quorvel_filter: render the source"},
                                 {"quorvel_filter: stage"},
                                 {"quorvel_filter: map"},
                                 {"quorvel_filter: compose (engine)"},
                                 {"quorvel_filter: upload and draw"},
                                 {"quorvel: build the field"}};
    profiler_snapshot_t* snap = profile_snapshot_create();
    profiler_snapshot_enumerate_roots(
        snap,
        [](void* context, profiler_snapshot_entry_t* root) {
            Find(root, *static_cast<std::vector<Scope>*>(context));
            return true;
        },
        &scopes);
    profile_snapshot_free(snap);
    return scopes;
}

void Print(const char* phase, const std::vector<Scope>& scopes)
{
    std::printf("  %s:\n", phase);
    for (const Scope& s : scopes) {
        if (s.count == 0) continue;
        std::printf("    %-36s %6llu calls, median %7.2f ms, 99th percentile %7.2f ms, max %7.2f ms\n",
                    s.name, static_cast<unsigned long long>(s.count), s.median_ms, s.p99_ms, s.max_ms);
    }
}

void ResetProfiler()
{
    profiler_stop();
    profiler_free();
    profiler_start();
}

// Builds of a field finished since the profiler was last reset.
std::uint64_t BuildsFinished()
{
    for (const Scope& s : ProfiledScopes()) {
        if (std::strcmp(s.name, "quorvel: build the field") == 0) return s.count;
    }
    return 0;
}

void RestartFilter(obs_source_t* filter)
{
    obs_properties_t* props = obs_source_properties(filter);
    if (obs_property_t* button = obs_properties_get(props, "restart"))
        obs_property_button_clicked(button, filter);
    obs_properties_destroy(props);
}

void Quiet(int level, const char* format, va_list args, void*)
{
    if (level > LOG_WARNING) return;
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FPS SECONDS [light]\n", argv[0]);
        return 2;
    }
    const bool light = argc > 5 && std::strcmp(argv[5], "light") == 0;
    const auto width = static_cast<std::uint32_t>(std::atoi(argv[1]));
    const auto height = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const auto fps = static_cast<std::uint32_t>(std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);
    base_set_log_handler(Quiet, nullptr);

    char home_template[] = "/tmp/quorvel-obs-bench-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr) return 2;
    setenv("HOME", home, 1);
    const std::string picture = std::string(home) + "/picture.bmp";
    qvtest::WriteBmp(picture, Picture(width, height), width, height);

    profiler_start();
    qvtest::HeadlessObs host;
    std::string error;
    if (!host.Start(width, height, fps, error, !light) ||
        !host.LoadModule(QV_OBS_SYSTEM_PLUGINS "/image-source.so", QV_OBS_SYSTEM_DATA "/image-source") ||
        !host.LoadModule(QV_OBS_MODULE_BIN, QV_OBS_MODULE_DATA)) {
        std::fprintf(stderr, "libobs did not start: %s\n", error.c_str());
        return 1;
    }
    obs_post_load_modules();

    obs_data_t* image_settings = obs_data_create();
    obs_data_set_string(image_settings, "file", picture.c_str());
    obs_source_t* image = obs_source_create("image_source", "picture", image_settings, nullptr);
    obs_data_release(image_settings);
    obs_scene_t* scene = obs_scene_create("scene");
    obs_scene_add(scene, image);
    obs_set_output_source(0, obs_scene_get_source(scene));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ResetProfiler();
    const Run floor = Measure(seconds);
    const std::vector<Scope> floor_scopes = ProfiledScopes();

    // Default settings with the trigger at the centre: over the run the effect goes from the
    // first pixels to most of them in flight.
    obs_data_t* filter_settings = obs_data_create();
    obs_data_set_int(filter_settings, "trigger_x", width / 2);
    obs_data_set_int(filter_settings, "trigger_y", height / 2);
    obs_source_t* filter = obs_source_create("quorvel_filter", "disintegration", filter_settings, nullptr);
    obs_data_release(filter_settings);
    obs_source_filter_add(image, filter);
    // The steady run starts once the filter's first field is built (on its builder's thread)
    // and composed frames show; the filter restarts the effect at its start.
    ResetProfiler();
    for (int waited = 0; waited < 600 && BuildsFinished() == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RestartFilter(filter);
    ResetProfiler();
    const Run steady = Measure(seconds);
    const std::vector<Scope> steady_scopes = ProfiledScopes();

    // Then the trigger moves every second, so that the run holds builds of its own.
    ResetProfiler();
    const std::uint32_t total_before = obs_get_total_frames();
    const std::uint32_t lagged_before = obs_get_lagged_frames();
    for (int second = 0; second < static_cast<int>(seconds); ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        obs_data_t* moved = obs_data_create();
        obs_data_set_int(moved, "trigger_x", width / 2 + second * 8);
        obs_source_update(filter, moved);
        obs_data_release(moved);
    }
    const Run rebuilt{obs_get_total_frames() - total_before, obs_get_lagged_frames() - lagged_before};
    const std::vector<Scope> rebuilt_scopes = ProfiledScopes();

    std::printf("%ux%u at %u fps, %.0f s a run, %s; budget per frame %.2f ms\n", width, height, fps, seconds,
                light ? "light: nothing reads the output back" : "the output read back every frame",
                1000.0 / fps);
    std::printf("  without the filter:                  %5u frames, %5u lagged\n", floor.total, floor.lagged);
    std::printf("  with the filter, steady:             %5u frames, %5u lagged\n", steady.total,
                steady.lagged);
    std::printf("  with the filter, rebuilt each second: %4u frames, %5u lagged\n", rebuilt.total,
                rebuilt.lagged);
    Print("without the filter", floor_scopes);
    Print("with the filter, steady", steady_scopes);
    Print("with the filter, rebuilt each second", rebuilt_scopes);

    obs_set_output_source(0, nullptr);
    obs_source_filter_remove(image, filter);
    obs_source_release(filter);
    obs_scene_release(scene);
    obs_source_release(image);
    host.Stop();
    profiler_stop();
    profiler_free();
    std::filesystem::remove_all(home);
    return 0;
}
