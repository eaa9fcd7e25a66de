// The built module, loaded by path the way a host loads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/boundary.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using GetFilterTableFn = FilterDescriptor*(QV_CDECL*)();

// Loads the module at construction and unloads it at destruction; Symbol answers null when loading
// failed, so a missing module stops at the handle assertion instead of crashing.
struct LoadedModule {
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(QV_MODULE_PATH);
    ~LoadedModule()
    {
        if (handle) FreeLibrary(handle);
    }
    void* Symbol(const char* name)
    {
        return handle ? reinterpret_cast<void*>(GetProcAddress(handle, name)) : nullptr;
    }
#else
    void* handle = dlopen(QV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~LoadedModule()
    {
        if (handle) dlclose(handle);
    }
    void* Symbol(const char* name) { return handle ? dlsym(handle, name) : nullptr; }
#endif
};

// Sets only the first selected frame, 10; the later frame number 10 + 1000 is measured from it.
int QV_CDECL SelectionFrom10(void*, int* first, int*)
{
    *first = 10;
    return 1;
}
// Takes luma from bgr[2], the red byte in blue-green-red order, so the background red of 200 set
// below ends up as luma 200.
int QV_CDECL RedPixel(YcPixel* out, const std::uint8_t* bgr, int)
{
    *out = YcPixel{bgr[2], 1, 2};
    return 1;
}

TEST(Module, ExportsOnlyTheEntryAndProcessesAFrame)
{
    LoadedModule module;
    ASSERT_NE(module.handle, nullptr) << QV_MODULE_PATH;
    auto get_filter_table = reinterpret_cast<GetFilterTableFn>(module.Symbol("GetFilterTable"));
    ASSERT_NE(get_filter_table, nullptr);
    // These internal names must not be visible from outside; only the table entry is.
    for (const char* hidden : {"ProcessFrame", "BuildParticleField", "live_settings"}) {
        EXPECT_EQ(module.Symbol(hidden), nullptr) << hidden;
    }

    FilterDescriptor* d = get_filter_table();
    EXPECT_EQ(get_filter_table(), d);
    EXPECT_EQ(d->settings_size, 63);
    HostServices services{};
    services.query_selection = &SelectionFrom10;
    services.colour_to_yc = &RedPixel;
    d->services = &services;
    d->settings_data->background[BackgroundRedByte] = 200;

    // Before the selection starts nothing has moved: the frame comes back as it went in,
    // in the other buffer.
    const int width = 3, height = 2, stride = 4;
    // Scratch starts at -1 so the padding column x = 3 (width 3, stride 4) shows it was never
    // written.
    std::vector<YcPixel> image(stride * height), scratch(stride * height, YcPixel{-1, -1, -1});
    for (int i = 0; i < stride * height; ++i) image[i] = YcPixel{std::int16_t(i), 5, 6};
    ProcInfo info{};
    info.image = image.data();
    info.scratch = scratch.data();
    info.width = width;
    info.height = height;
    info.stride = stride;
    info.frame_number = 4;
    EXPECT_EQ(d->process_callback(d, &info), 1);
    EXPECT_EQ(info.image, scratch.data());
    EXPECT_EQ(info.scratch, image.data());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < stride; ++x) {
            const YcPixel got = scratch[y * stride + x];
            // For example, y = 1, x = 2 was filled with 1 * 4 + 2 = 6 and must come back as 6.
            const std::int16_t want = x < width ? std::int16_t(y * stride + x) : std::int16_t(-1);
            EXPECT_EQ(got.y, want) << x << "," << y;
        }
    }

    // Long after the start every pixel has flown off, leaving the background.
    d->settings_data->speed_mean = 100.0;
    d->settings_data->speed_range = 0.0;
    d->settings_data->accel_y = 100.0;
    // The first call swapped the pointers, so both are set back before the second frame.
    info.image = image.data();
    info.scratch = scratch.data();
    info.frame_number = 10 + 1000;
    d->process_callback(d, &info);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) EXPECT_EQ(scratch[y * stride + x].y, 200);
    // services lives on this stack frame; the pointer is cleared so the module holds nothing that
    // dangles after the test.
    d->services = nullptr;
}

} // namespace
