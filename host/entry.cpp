// The plug-in's only export and the descriptor it hands the host.
#include "effect/float_state.h"
#include "host/boundary.h"
#include "host/plugin.h"
#include "host/settings.h"
#if defined(_WIN32)
#include "host/stack_guard.h"
#endif

namespace {

// "クオルベフィルタ" in Shift-JIS.
constexpr char kDisplayName[] = "\x83\x4e\x83\x49\x83\x8b\x83\x78\x83\x74\x83\x42\x83\x8b\x83\x5e";
// "Ver 0.1.0 by ネボリ" in Shift-JIS.
constexpr char kInfoText[] = "Ver 0.1.0 by \x83\x6c\x83\x7b\x83\x8a";

} // namespace

// Statically initialised: loading the library runs no code of ours.
static FilterDescriptor filter_descriptor = {
    kFilterFlags,
    kConfigWindowWidth,
    kConfigWindowHeight,
    kDisplayName,
    {},
    &ProcessFrame,
    {},
    &ConfigWindowProc,
    {},
    &live_settings,
    static_cast<std::int32_t>(sizeof(SettingsRecord)),
    kInfoText,
    {},
    nullptr,
    0,
    nullptr,
    {},
};

#if !defined(_WIN32)
#define QV_NO_STACK_PROTECTOR
#endif

namespace {

QV_FLOAT_WORK FilterDescriptor* GetFilterTableWork()
{
    // The plug-in starts without a field. A field left from an earlier call is our own block
    // (the pointer is only ever null or a block we allocated), so it is released rather than
    // leaked.
    ReleasePluginField();
    InitDefaultSettings(&live_settings);
    CopySettingsToSnapshot(&live_settings);
    return &filter_descriptor;
}

} // namespace

// Without a stack guard of its own: the guard is seeded here, under this very frame.
extern "C" QV_NO_STACK_PROTECTOR FilterDescriptor* QV_CDECL GetFilterTable(void)
{
#if defined(_WIN32)
    SeedStackGuard();
#endif
    const FloatState engine_state;
    return GetFilterTableWork();
}
