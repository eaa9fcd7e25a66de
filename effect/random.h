// The effect's random generator, as pure functions of a 32-bit state that the caller keeps.
// The C runtime's rand() is never used: its state is shared with the host process.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t AdvanceRandomState(std::uint32_t state) { return state * 214013u + 2531011u; }

// Bits 16 to 30 of a state: 0 to 32767.
inline constexpr int RandomFromState(std::uint32_t state)
{
    return static_cast<int>((state >> 16) & 0x7fffu);
}

// Advances `state` (state × 214013 + 2531011 mod 2^32) and returns bits 16 to 30 of the new
// state: 0 to 32767.
inline int NextRandom(std::uint32_t& state)
{
    state = AdvanceRandomState(state);
    return RandomFromState(state);
}
