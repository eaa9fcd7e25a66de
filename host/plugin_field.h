// The plug-in's one particle field and its draw tables, for the processing callback and for
// tests, fuzzers and benchmarks that look at the field the plug-in holds.
#pragma once

#include "effect/particle_field.h"

// In static storage for the whole load, all zero until the first build.
extern ParticleField plugin_field;

// The draw tables every build of the plug-in uses, filled on the first call.
const DrawTables& PluginDrawTables();
