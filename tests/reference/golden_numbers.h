// Numbers every build must reproduce bit for bit: checked natively and under wine64 by
// tests/engine/same_numbers_test.cpp, and in the shipped 32-bit file by the emulated host
// (tests/emu), which reads the constants below from this file.
//
// Hashes are FNV-1a, 64 bits, over the doubles' 8 little-endian bytes each.
#pragma once

#include <cstdint>

// The direction table: for k = 0 … 32767, cos then sin of kFullTurn × (k / 32767.0).
inline constexpr std::uint64_t kDirectionTableHash = 0x7e1b272fc802de32;

// A field built for a fixed case: the default settings with the values below, built by a thread
// whose generator was never seeded (state 1); hashed over release_time, vel_x and vel_y of the
// cells of columns 0 … width − 1, row after row.
inline constexpr int kGoldenWidth = 37;
inline constexpr int kGoldenHeight = 11;
inline constexpr int kGoldenStride = 40;
inline constexpr int kGoldenTriggerX = 5;
inline constexpr int kGoldenTriggerY = 3;
inline constexpr double kGoldenSpreadSpeed = 2.5;
inline constexpr double kGoldenSpeedMean = 4.0;
inline constexpr double kGoldenSpeedRange = 3.0;
inline constexpr std::uint64_t kGoldenFieldHash = 0xdf03359996f3d28e;
