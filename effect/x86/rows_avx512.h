// The AVX-512 decide kernel, beside the SSE2 and AVX2 ones: eight pixels at a time, chosen at
// run time over the AVX2 kernel when the processor has AVX-512 F, DQ and VL and the operating
// system saves the opmask and 512-bit registers (Avx512Usable), for field objects that ask for
// the fastest rows. Each lane's arithmetic is exactly that of the plain rows, so every landing
// is the same on any path. The build keeps the AVX2 rows: its four-lane square roots and
// divisions and its gathers gain little from wider lanes.
//
// Only where the AVX2 rows are built (effect/x86/rows_avx2.h says why: 64-bit x86 outside
// Windows); the kernel carries its target on the function, as the AVX2 ones do.
#pragma once

#include "effect/x86/rows_avx2.h"

#if QV_AVX2_ROWS

#include <cstddef>
#include <cstdint>

#include "effect/compose_rows.h"

namespace x86 {

// True when Avx2Usable(), CPUID reports AVX-512 F, DQ and VL, XGETBV reports the opmask and
// the upper ZMM state enabled by the operating system, and the environment variable
// QUORVEL_NO_AVX512 is unset or empty (which keeps every field on the AVX2 kernel, for
// comparing the two in a host). Worked out once.
bool Avx512Usable();

// The decide kernel (compose_rows::DecideKernel) eight pixels at a time. Call only when
// Avx512Usable().
int DecideAvx512(const compose_rows::Flight& f, int y, int x_begin, int x_end, compose_rows::Landing* out);

// Columns a call of DecideTargetsAvx512 is given at most.
inline constexpr int kTargetColumns = 256;

// The single-thread composition's form of DecideAvx512: the landings of columns x_begin ..
// x_end − 1 of row y (every one released, x_end − x_begin ≤ kTargetColumns), the same ones in
// the same traversal order, given as the element index ty × stride + tx of each landing's
// target in a frame of `stride` elements a row (targets[k]) and its column (columns[k]); the
// result counts them. Both arrays have room for kTargetColumns entries, and entries past the
// count may be written too. No landing record between deciding and writing: the caller
// copies each pixel from the two arrays. Call only when Avx512Usable().
int DecideTargetsAvx512(const compose_rows::Flight& f, int y, int x_begin, int x_end, std::ptrdiff_t stride,
                        std::int64_t* targets, std::int32_t* columns);

} // namespace x86

#endif
