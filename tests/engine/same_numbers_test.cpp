// The same numbers in every build: the direction table and a field built for a fixed case hash
// to the constants of tests/reference/golden_numbers.h here (native and 64-bit Windows) and in
// the emulated 32-bit host. Natively, the cosines and sines are also compared with MPFR, whose
// results are rounded to nearest by definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(QV_HAVE_MPFR)
#include <mpfr.h>
#endif

#include "effect/particle_field.h"
#include "effect/random.h"
#include "effect/rounded_trig.h"
#include "host/engine_settings.h"
#include "host/plugin_field.h"
#include "host/settings.h"
#include "tests/reference/golden_numbers.h"

namespace {

constexpr int kTableSize = 32768;

double TableAngle(int k) { return kFullTurn * (k / 32767.0); }

class Fnv1a {
public:
    void Add(double v)
    {
        unsigned char bytes[8];
        std::memcpy(bytes, &v, sizeof bytes); // every target here is little-endian
        for (unsigned char b : bytes) hash_ = (hash_ ^ b) * 0x100000001b3u;
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325u;
};

TEST(SameNumbers, DirectionTableHashesToTheGoldenValue)
{
    // The plug-in's own table, as its builds read it.
    const DrawTables& tables = PluginDrawTables();
    Fnv1a hash;
    for (int k = 0; k < kTableSize; ++k) {
        hash.Add(tables.direction[k].cos_angle);
        hash.Add(tables.direction[k].sin_angle);
    }
    EXPECT_EQ(hash.value(), kDirectionTableHash) << std::hex << "0x" << hash.value();
}

TEST(SameNumbers, FixedFieldHashesToTheGoldenValue)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = kGoldenWidth;
    s.frame_height = kGoldenHeight;
    s.frame_stride = kGoldenStride;
    s.trigger_x = kGoldenTriggerX;
    s.trigger_y = kGoldenTriggerY;
    s.spread_speed = kGoldenSpreadSpeed;
    s.speed_mean = kGoldenSpeedMean;
    s.speed_range = kGoldenSpeedRange;
    std::uint32_t state = 1;    // a thread never seeded
    static ParticleField built; // holds a 256 KiB table: not for the stack
    BuildParticleField(built, PluginDrawTables(), s, state);
    const ParticleCell* field = CurrentParticleField(built);
    ASSERT_NE(field, nullptr);
    Fnv1a hash;
    for (int y = 0; y < kGoldenHeight; ++y) {
        for (int x = 0; x < kGoldenWidth; ++x) {
            const ParticleCell& c = field[y * kGoldenStride + x];
            hash.Add(c.release_time);
            hash.Add(c.vel_x);
            hash.Add(c.vel_y);
        }
    }
    FreeParticleField(built);
    EXPECT_EQ(hash.value(), kGoldenFieldHash) << std::hex << "0x" << hash.value();
}

#if defined(QV_HAVE_MPFR)

double MpfrCos(double x)
{
    mpfr_t v;
    mpfr_init2(v, 53);
    mpfr_set_d(v, x, MPFR_RNDN);
    mpfr_cos(v, v, MPFR_RNDN);
    const double r = mpfr_get_d(v, MPFR_RNDN);
    mpfr_clear(v);
    return r;
}

double MpfrSin(double x)
{
    mpfr_t v;
    mpfr_init2(v, 53);
    mpfr_set_d(v, x, MPFR_RNDN);
    mpfr_sin(v, v, MPFR_RNDN);
    const double r = mpfr_get_d(v, MPFR_RNDN);
    mpfr_clear(v);
    return r;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RoundedTrig, FullTurnIsEightTimesTheNearestQuarterPi)
{
    mpfr_t v;
    mpfr_init2(v, 53);
    mpfr_const_pi(v, MPFR_RNDN); // pi/4 rounded is pi rounded, divided by 4 exactly
    const double quarter_pi = mpfr_get_d(v, MPFR_RNDN) / 4.0;
    mpfr_clear(v);
    EXPECT_TRUE(SameBits(kFullTurn, quarter_pi * 4.0 * 2.0));
}

TEST(RoundedTrig, EveryTableAngleIsRoundedToNearest)
{
    int wrong = 0;
    for (int k = 0; k < kTableSize; ++k) {
        const double a = TableAngle(k);
        if (!SameBits(RoundedCos(a), MpfrCos(a)) || !SameBits(RoundedSin(a), MpfrSin(a))) {
            if (++wrong <= 5) ADD_FAILURE() << "k = " << k << ", angle " << a;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(RoundedTrig, OtherArgumentsInTheDomain)
{
    // Negative arguments, the nearest doubles to multiples of pi/2 (where the reduction cancels
    // most), tiny ones and the ends of the domain.
    const double cases[] = {
        -0.0,
        1e-300,
        -1e-9,
        0.5,
        -0.7853981633974483,
        0.7853981633974484,
        1.5707963267948966,
        3.141592653589793,
        -3.141592653589793,
        4.71238898038469,
        6.283185307179586,
        6.283185307179587,
        7.0,
        -100.25,
        12345.678,
        0x1p20,
        -0x1p20,
    };
    for (double x : cases) {
        EXPECT_TRUE(SameBits(RoundedCos(x), MpfrCos(x))) << x;
        EXPECT_TRUE(SameBits(RoundedSin(x), MpfrSin(x))) << x;
    }
}

#endif

TEST(RoundedTrig, OutsideTheDomainIsNotANumber)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0x1p21, -1e300}) {
        EXPECT_TRUE(std::isnan(RoundedCos(x))) << x;
        EXPECT_TRUE(std::isnan(RoundedSin(x))) << x;
    }
}

} // namespace
