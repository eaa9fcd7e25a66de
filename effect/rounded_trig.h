// Cosine and sine for the direction tables, from the plug-in's own code: the same bits in every
// build (native, 32- and 64-bit Windows), whatever math library the platform has.
//
// Each result is the exact value rounded once to the nearest double: the argument is reduced by
// a 159-bit pi/2 and the series is summed in double-double arithmetic (about 86 correct bits),
// using only IEEE double additions, subtractions, multiplications and divisions, so the outcome
// does not depend on the compiler's choices as long as it contracts nothing (-ffp-contract=off)
// and keeps doubles in SSE registers. The tests compare every table angle with MPFR.
#pragma once

// atan(1.0) × 4.0 × 2.0 in double: 4 × 2 × (pi/4 rounded to double), that is 2pi rounded.
inline constexpr double kFullTurn = 0x1.921fb54442d18p+2;

// For finite |x| up to 2^20; the tables need 0 ≤ x ≤ kFullTurn. NaN for other arguments.
double RoundedCos(double x);
double RoundedSin(double x);
