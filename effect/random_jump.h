// Jumping the effect's random generator ahead by any number of draws at once.
//
// One draw maps a state s to A·s + C (mod 2^32). n draws compose to Aⁿ·s + Cₙ, with
// Cₙ = C·(Aⁿ⁻¹ + … + A + 1), all mod 2^32: the same affine form, so two jumps compose like two
// draws do. A thread that builds rows y0 and below starts from the state the single-threaded
// build reaches at row y0, and the state left for the next build is the same.
#pragma once

#include <cstdint>

#include "effect/random.h"

struct RandomJump {
    std::uint32_t multiplier = 1; // Aⁿ
    std::uint32_t increment = 0;  // Cₙ

    constexpr std::uint32_t Apply(std::uint32_t state) const { return state * multiplier + increment; }

    // This jump followed by `then`.
    constexpr RandomJump Then(RandomJump then) const
    {
        return RandomJump{multiplier * then.multiplier, increment * then.multiplier + then.increment};
    }
};

// The jump over `draws` draws, by repeated squaring: at most 64 squarings whatever the count.
constexpr RandomJump JumpOver(std::uint64_t draws)
{
    RandomJump result{};
    RandomJump power{214013u, 2531011u}; // one draw: AdvanceRandomState
    while (draws != 0) {
        if ((draws & 1u) != 0) result = result.Then(power);
        power = power.Then(power);
        draws >>= 1;
    }
    return result;
}

static_assert(JumpOver(0).Apply(12345u) == 12345u);
static_assert(JumpOver(1).Apply(12345u) == AdvanceRandomState(12345u));
static_assert(JumpOver(3).Apply(0u) == AdvanceRandomState(AdvanceRandomState(AdvanceRandomState(0u))));
// The period of a full-period generator mod 2^32: every state comes back after 2^32 draws.
static_assert(JumpOver(std::uint64_t{1} << 32).Apply(987654321u) == 987654321u);
