// The SSE2 row kernels, beside the plain ones: set up once per field object (InitBuildKernels in
// effect/particle_field.cpp, InitReleasedRunKernel in effect/composition.cpp), as FFmpeg's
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

// Columns x_begin .. x_end − 1 of row y, every one of them released: the pixel pass two pixels
// at a time, the landings of each chunk written in traversal order.
template <typename Pixel>
void ComposeReleasedRunSse2(const compose_rows::Frame<Pixel>& f, int y, int x_begin, int x_end);

extern template void ComposeReleasedRunSse2<YcPixel>(const compose_rows::Frame<YcPixel>&, int, int, int);
extern template void ComposeReleasedRunSse2<Rgba8>(const compose_rows::Frame<Rgba8>&, int, int, int);

} // namespace x86

#endif
