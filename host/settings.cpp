#include "host/settings.h"

#include <cstring>

SettingsRecord live_settings{};
SettingsRecord settings_snapshot{};

void InitDefaultSettings(SettingsRecord* settings)
{
    settings->frame_width = 1;
    settings->frame_height = 1;
    settings->frame_stride = 1;
    settings->background[BackgroundBlueByte] = 0;
    settings->background[BackgroundGreenByte] = 0;
    settings->background[BackgroundRedByte] = 0;
    settings->trigger_x = 0;
    settings->trigger_y = 0;
    settings->spread_speed = 3.0;
    settings->speed_mean = 5.0;
    settings->speed_range = 5.0;
    settings->accel_x = 0.0;
    settings->accel_y = 0.1;
}

int SettingsChanged(const SettingsRecord* settings)
{
    const SettingsRecord& live = *settings;
    const SettingsRecord& snap = settings_snapshot;
    if (live.frame_width != snap.frame_width) return 1;
    if (live.frame_height != snap.frame_height) return 1;
    if (live.frame_stride != snap.frame_stride) return 1;
    if (live.trigger_x != snap.trigger_x) return 1;
    if (live.trigger_y != snap.trigger_y) return 1;
    // Written as "not equal" on purpose: a NaN compares unordered, so it counts as a change.
    if (!(live.spread_speed == snap.spread_speed)) return 1;
    if (!(live.speed_mean == snap.speed_mean)) return 1;
    if (!(live.speed_range == snap.speed_range)) return 1;
    return 0;
}

void CopySettingsToSnapshot(const SettingsRecord* settings)
{
    std::memcpy(&settings_snapshot, settings, sizeof(SettingsRecord));
}
