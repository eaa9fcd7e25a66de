// The SSE2 row kernels, beside the plain ones: set up once per field object (InitBuildKernels in
// effect/particle_field.cpp, ChooseDecideKernel in effect/composition.cpp), as FFmpeg's
// ff_*_init_x86 replaces its C functions. Declared only where the compiler targets SSE2.
#pragma once

#if defined(__SSE2__)

#include "effect/build_rows.h"
#include "effect/compose_rows.h"
#include "effect/particle_field.h"

namespace x86 {

// The build's rows, through the cache and with streaming stores (the caller fences those).
build_rows::BuildKernels Sse2BuildKernels();

// Fills speed_for_draw[k] = lower + tables.draw_fraction[k] × span from k = 0, eight entries a
// step, and returns the first k it did not fill; *max_speed is the largest |speed| of the
// entries that are not NaN (0 if none), *nan_speed whether one is NaN.
int FillSpeedTableSse2(const DrawTables& tables, double lower, double span, double* speed_for_draw,
                       double* max_speed, bool* nan_speed);

// The decide kernel (compose_rows::DecideKernel) two pixels at a time.
int DecideSse2(const compose_rows::Flight& f, int y, int x_begin, int x_end, compose_rows::Landing* out);

} // namespace x86

#endif
