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

#include "effect/exact_conversions.h"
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

// The conversions the 32-bit build makes without the x87 unit give the compiler's own values
// (on this 64-bit target, one SSE2 instruction or its correctly rounded sequence): every
// rounding case near the 53-bit limit, the ends of both ranges, ties to even, and a sweep.
TEST(ExactConversions, AgreeWithThePlainConversions)
{
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    std::uint64_t unsigned_cases[] = {0,
                                      1,
                                      0x7fffffffu,
                                      0x80000000u,
                                      0xffffffffu,
                                      0x100000000u,
                                      (std::uint64_t{1} << 53) - 1,
                                      std::uint64_t{1} << 53,
                                      (std::uint64_t{1} << 53) + 1, // a tie, to even
                                      (std::uint64_t{1} << 53) + 3, // a tie, to even (up)
                                      (std::uint64_t{1} << 63) - 1,
                                      std::uint64_t{1} << 63,
                                      0xfffffffffffff400u, // a tie between 2^64 − 2^11 and 2^64
                                      0xfffffffffffffbffu,
                                      ~std::uint64_t{0}};
    for (const std::uint64_t v : unsigned_cases) {
        EXPECT_TRUE(same(RoundedDouble(v), static_cast<double>(v))) << v;
        const auto i = static_cast<std::int64_t>(v);
        EXPECT_TRUE(same(RoundedDouble(i), static_cast<double>(i))) << i;
        if (i != std::numeric_limits<std::int64_t>::min())
            EXPECT_TRUE(same(RoundedDouble(-i), static_cast<double>(-i))) << -i;
    }
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (int k = 0; k < 200000; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t v = x >> (k % 64); // every magnitude
        ASSERT_TRUE(same(RoundedDouble(v), static_cast<double>(v))) << v;
        const auto i = static_cast<std::int64_t>(x) >> (k % 64);
        ASSERT_TRUE(same(RoundedDouble(i), static_cast<double>(i))) << i;
        ASSERT_TRUE(same(ExactDouble(static_cast<std::uint32_t>(x)),
                         static_cast<double>(static_cast<std::uint32_t>(x))));
    }
    const double magnitudes[] = {0.0, -0.0, 1.5, -1e300, -5e-324, std::numeric_limits<double>::infinity()};
    for (const double m : magnitudes) EXPECT_TRUE(same(AbsoluteValue(m), std::fabs(m))) << m;
    EXPECT_TRUE(std::isnan(AbsoluteValue(-std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(std::signbit(AbsoluteValue(-std::numeric_limits<double>::quiet_NaN())));
}

} // namespace
