// The engine's threads in the OBS module: one pool for the compositions, which the filters'
// composing threads take in turn, and one
// for the builds, which the filters' builder threads take in turn. Both are made on first use
// with one thread per processor (QUORVEL_THREADS sets the count, 1 to 256) and released when OBS unloads the module. Their pixels and
// fields are exactly those of one thread.
#pragma once

#include <cstdint>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "effect/transition.h"
#include "host/pixel_settings.h"

namespace qvobs {

// ComposeFrame on every thread (a frame under 512 × 512 pixels on the caller's); any thread,
// one composition on the pool at a time. All three run in the
// floating-point state of their caller, who opens a FloatState first.
bool ComposeOnThreads(const ParticleField& field, const FrameBuffers<Rgba8>& frame, const FrameMotion& motion,
                      Rgba8 background);

// ComposeTransition on every thread, as ComposeOnThreads composes a frame.
bool TransitionOnThreads(const ParticleField& field, const TransitionBuffers<Rgba8>& buffers,
                         const PixelMotion& motion, const TransitionSpan& span, double progress);

// BuildParticleField on every thread; any thread, one build at a time.
void BuildOnThreads(ParticleField& field, const DrawTables& tables, const SettingsRecord& settings,
                    std::uint32_t& random_state);

// Ends the pools' threads (module unload).
void ReleaseEngines();

} // namespace qvobs
