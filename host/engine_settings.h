// The plug-in's settings record translated into the engine's types, at the plug-in's edge: what
// shapes the particle field and what only moves the pixels. Header only, and without the
// plug-in's globals, so that tests, tools and benchmarks that hold records use it too.
#pragma once

#include <cstdint>

#include "effect/field_settings.h"
#include "effect/particle_field.h"
#include "host/pixel_settings.h"

inline FieldShape ShapeOf(const SettingsRecord& s)
{
    FieldShape shape;
    shape.width = s.frame_width;
    shape.height = s.frame_height;
    shape.stride = s.frame_stride;
    shape.trigger_x = s.trigger_x;
    shape.trigger_y = s.trigger_y;
    shape.spread_speed = s.spread_speed;
    shape.speed_mean = s.speed_mean;
    shape.speed_range = s.speed_range;
    return shape;
}

inline PixelMotion MotionOf(const SettingsRecord& s)
{
    PixelMotion motion;
    motion.accel_x = s.accel_x;
    motion.accel_y = s.accel_y;
    motion.background.red = s.background[BackgroundRedByte];
    motion.background.green = s.background[BackgroundGreenByte];
    motion.background.blue = s.background[BackgroundBlueByte];
    return motion;
}

// A field built from a record's shape (its geometry, trigger point and speeds), for the
// plug-in's glue and for tests and tools that hold records.
inline void BuildParticleField(ParticleField& field, const DrawTables& tables, const SettingsRecord& settings,
                               std::uint32_t& random_state)
{
    BuildParticleField(field, tables, ShapeOf(settings), random_state);
}
