// The AVX2 row kernels, beside the SSE2 ones: four pixels at a time, chosen at run time over the
// SSE2 rows when the processor has AVX2 and the operating system saves its registers
// (Avx2Usable), for field objects that ask for the fastest rows. Each lane's arithmetic is
// exactly that of the plain rows, so every result is the same bits on either path.
//
// Only where the engine is built for 64-bit x86 outside Windows (the renderer, the frei0r and
// OBS modules, the tests and benchmarks): the 32-bit plug-in keeps the SSE2 rows, its baseline,
// instruction for instruction (its host calls it with a stack aligned to 4 bytes, and its tests
// run on an emulator without AVX); 64-bit Windows compilers do not align the stack for spilled
// 32-byte registers. The kernels carry the AVX2 target on the functions themselves, not on
// their file: an inline function of a shared header that the compiler emits out of line in
// this file is then plain baseline code, and the linker may keep it for every caller.
#pragma once

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define QV_AVX2_ROWS 1
#else
#define QV_AVX2_ROWS 0
#endif

#if QV_AVX2_ROWS

#include "effect/build_rows.h"
#include "effect/compose_rows.h"
#include "effect/particle_field.h"

namespace x86 {

// True when CPUID reports AVX2 and OSXSAVE, XGETBV reports the XMM and YMM state enabled by the
// operating system, and the environment variable QUORVEL_NO_AVX2 is unset or empty (which
// keeps every field on the SSE2 rows, for comparing the two in a host). Worked out once.
bool Avx2Usable();

// Whether a field object that asks for `choice` runs the AVX2 rows: the fastest rows, or the
// AVX2 ones by name, where Avx2Usable().
inline bool Avx2RowsFor(RowKernels choice)
{
    return (choice == RowKernels::Fastest || choice == RowKernels::Avx2) && Avx2Usable();
}

// The build's rows, through the cache and with streaming stores (the caller fences those).
// Call only when Avx2Usable().
build_rows::BuildKernels Avx2BuildKernels();

// FillSpeedTableSse2's contract, sixteen entries a step. Call only when Avx2Usable().
int FillSpeedTableAvx2(const DrawTables& tables, double lower, double span, double* speed_for_draw,
                       double* max_speed, bool* nan_speed);

// The decide kernel (compose_rows::DecideKernel) four pixels at a time. Call only when
// Avx2Usable().
int DecideAvx2(const compose_rows::Flight& f, int y, int x_begin, int x_end, compose_rows::Landing* out);

} // namespace x86

#endif
