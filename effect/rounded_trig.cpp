#include "effect/rounded_trig.h"

#include <cstdint>
#include <limits>

// Double-double arithmetic: a value is hi + lo with |lo| at most half an ulp of hi. Every step
// below is a plain IEEE double operation; none may be fused with another.

namespace {

struct Dd {
    double hi;
    double lo;
};

// a + b exactly.
Dd TwoSum(double a, double b)
{
    const double s = a + b;
    const double b_part = s - a;
    const double e = (a - (s - b_part)) + (b - b_part);
    return {s, e};
}

// a + b exactly, when |a| ≥ |b| or a is 0.
Dd FastTwoSum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// a = hi + lo with at most 26 significant bits in each part (Veltkamp).
Dd Split(double a)
{
    const double t = 134217729.0 * a; // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

// a × b exactly (Dekker); the arguments here are far from overflow and underflow.
Dd TwoProduct(double a, double b)
{
    const double p = a * b;
    const Dd x = Split(a);
    const Dd y = Split(b);
    const double e = ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
    return {p, e};
}

Dd Add(Dd a, Dd b)
{
    Dd s = TwoSum(a.hi, b.hi);
    const Dd t = TwoSum(a.lo, b.lo);
    s = FastTwoSum(s.hi, s.lo + t.hi);
    return FastTwoSum(s.hi, s.lo + t.lo);
}

Dd Subtract(Dd a, Dd b) { return Add(a, Dd{-b.hi, -b.lo}); }

Dd Multiply(Dd a, Dd b)
{
    const Dd p = TwoProduct(a.hi, b.hi);
    return FastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// a / d for a small integer d (exact in double).
Dd DivideBySmall(Dd a, double d)
{
    const double q1 = a.hi / d;
    const Dd p = TwoProduct(q1, d);
    const Dd r = TwoSum(a.hi, -p.hi);
    const double q2 = (((r.hi + r.lo) - p.lo) + a.lo) / d;
    return FastTwoSum(q1, q2);
}

// pi/2 = kHalfPi1 + kHalfPi2 + kHalfPi3 to about 2^-160.
constexpr double kHalfPi1 = 0x1.921fb54442d18p+0;
constexpr double kHalfPi2 = 0x1.1a62633145c07p-54;
constexpr double kHalfPi3 = -0x1.f1976b7ed8fbcp-110;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;

// Terms of the series kept: for |r| ≤ pi/4 (plus a little) the first one left out is below
// 2^-115 of the result.
constexpr int kSeriesTerms = 16;

struct Reduced {
    Dd r;              // x − n × pi/2, |r| ≤ pi/4 give or take an ulp of the estimate
    unsigned quadrant; // n mod 4
};

Reduced Reduce(double x)
{
    // Nearest multiple of pi/2: an estimate that is off by one only moves r a hair past pi/4.
    // |q| ≤ 2^20 × 2/pi within the domain, so n fits an int32, whose conversions are SSE2
    // instructions on every target (a 64-bit one would go through the x87 unit on 32-bit x86).
    const double q = x * kTwoOverPi;
    const std::int32_t n = static_cast<std::int32_t>(q < 0.0 ? q - 0.5 : q + 0.5);
    const double nd = static_cast<double>(n);
    const Dd p1 = TwoProduct(nd, kHalfPi1);
    const Dd p2 = TwoProduct(nd, kHalfPi2);
    Dd r = TwoSum(x, -p1.hi);
    r = Subtract(r, Dd{p1.lo, 0.0});
    r = Subtract(r, p2);
    r = Subtract(r, Dd{nd * kHalfPi3, 0.0});
    return {r, static_cast<unsigned>(n) & 3u};
}

// Levels of the nested series below kExactLevels are summed in double-double; the deeper ones
// in plain double, since their rounding reaches the result scaled by at most r^12 / 13! < 2^-36
// of it. The whole evaluation is good to about 2^-86 of the value (measured with MPFR over the
// table angles), and the table angle nearest to a rounding boundary lies 2^-16 of an ulp from
// it: every entry is rounded correctly with a wide margin.
constexpr int kExactLevels = 7;

// sin r = r (1 − r²/(2·3) (1 − r²/(4·5) (1 − …)))
Dd SinSeries(Dd r)
{
    const Dd z = Multiply(r, r);
    double tail = 1.0;
    for (int k = kSeriesTerms; k >= kExactLevels; --k) {
        tail = 1.0 - z.hi * tail / static_cast<double>((2 * k) * (2 * k + 1));
    }
    Dd s{tail, 0.0};
    for (int k = kExactLevels - 1; k >= 1; --k) {
        const Dd t = DivideBySmall(Multiply(z, s), static_cast<double>((2 * k) * (2 * k + 1)));
        s = Subtract(Dd{1.0, 0.0}, t);
    }
    return Multiply(r, s);
}

// cos r = 1 − r²/(1·2) (1 − r²/(3·4) (1 − …))
Dd CosSeries(Dd r)
{
    const Dd z = Multiply(r, r);
    double tail = 1.0;
    for (int k = kSeriesTerms; k >= kExactLevels; --k) {
        tail = 1.0 - z.hi * tail / static_cast<double>((2 * k - 1) * (2 * k));
    }
    Dd s{tail, 0.0};
    for (int k = kExactLevels - 1; k >= 1; --k) {
        const Dd t = DivideBySmall(Multiply(z, s), static_cast<double>((2 * k - 1) * (2 * k)));
        s = Subtract(Dd{1.0, 0.0}, t);
    }
    return s;
}

bool InDomain(double x) { return x >= -0x1p20 && x <= 0x1p20; } // false for NaN

// The double nearest to hi + lo: hi itself, once the pair is normalised.
double Nearest(Dd v) { return FastTwoSum(v.hi, v.lo).hi; }

} // namespace

double RoundedCos(double x)
{
    if (!InDomain(x)) return std::numeric_limits<double>::quiet_NaN();
    const Reduced a = Reduce(x);
    switch (a.quadrant) {
    case 0: return Nearest(CosSeries(a.r));
    case 1: return -Nearest(SinSeries(a.r));
    case 2: return -Nearest(CosSeries(a.r));
    default: return Nearest(SinSeries(a.r));
    }
}

double RoundedSin(double x)
{
    if (!InDomain(x)) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return x; // keeps the sign of a zero
    const Reduced a = Reduce(x);
    switch (a.quadrant) {
    case 0: return Nearest(SinSeries(a.r));
    case 1: return Nearest(CosSeries(a.r));
    case 2: return -Nearest(SinSeries(a.r));
    default: return -Nearest(CosSeries(a.r));
    }
}
