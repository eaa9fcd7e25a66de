// The frei0r module's entries as a host calls them, with arbitrary parameter values (any bit
// pattern: NaN, infinities, huge and negative numbers, bad indices) and arbitrary times. Every
// frame is compared with the literal reference engine run on the settings the parameters map
// to, from generator state 0, RGBA pixels moved whole; the output buffer carries guard pixels
// on both sides that must stay untouched.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "frei0r/parameters.h"
#include "host/boundary.h"
#include "tests/frei0r/reference_frame.h"

namespace {

[[noreturn]] void Fail(const char* what, long long detail = -1)
{
    std::fprintf(stderr, "frei0r: %s (%lld)\n", what, detail);
    std::abort();
}

constexpr unsigned kMaxSide = 48;
constexpr std::size_t kGuard = 16;
constexpr std::uint32_t kGuardPixel = 0xa5c3e1f7u;

// Every instance builds and composes on two threads, the module's threaded path (the plain
// path is the process_frame fuzzer's), unless the environment already says how many.
[[maybe_unused]] const int kThreadsSet = setenv("QUORVEL_THREADS", "2", 0);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const unsigned width = in.ConsumeIntegralInRange<unsigned>(1, kMaxSide);
    const unsigned height = in.ConsumeIntegralInRange<unsigned>(1, kMaxSide);
    f0r_instance_t inst = f0r_construct(width, height);
    if (inst == nullptr) Fail("construct refused a small frame", width);

    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<std::uint32_t> picture(pixels);
    const std::uint32_t salt = in.ConsumeIntegral<std::uint32_t>();
    for (std::size_t i = 0; i < pixels; ++i) picture[i] = static_cast<std::uint32_t>(i) * 2654435761u ^ salt;

    qvfrei0r::ParameterValues values = qvfrei0r::DefaultParameterValues();
    int frames = 0;
    while (in.remaining_bytes() > 0 && frames < 6) {
        const int op = in.ConsumeIntegralInRange<int>(-1, qvfrei0r::ParameterCount + 1);
        if (op == qvfrei0r::Background) {
            f0r_param_color_t c{};
            c.r = in.ConsumeFloatingPoint<float>();
            c.g = in.ConsumeFloatingPoint<float>();
            c.b = in.ConsumeFloatingPoint<float>();
            if (in.ConsumeBool()) { // raw bits: NaNs of every kind
                const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
                std::memcpy(&c.g, &bits, sizeof bits);
            }
            f0r_set_param_value(inst, &c, op);
            values.background = qvfrei0r::Colour{c.r, c.g, c.b};
        } else if (op >= 0 && op < qvfrei0r::ParameterCount) {
            double v = 0.0;
            if (in.ConsumeBool()) {
                v = in.ConsumeFloatingPoint<double>();
            } else {
                const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
                std::memcpy(&v, &bits, sizeof v);
            }
            f0r_set_param_value(inst, &v, op);
            values.number[op] = v;
            double back = 0.0;
            f0r_get_param_value(inst, &back, op);
            if (std::memcmp(&back, &v, sizeof v) != 0) Fail("get differs from set", op);
        } else if (op == qvfrei0r::ParameterCount || op == -1) {
            double v = 0.5;
            f0r_set_param_value(inst, &v, op); // an index the module does not have
        } else {
            const double time = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-2.0, 30.0)
                                                 : in.ConsumeFloatingPoint<double>();
            std::vector<std::uint32_t> out(pixels + 2 * kGuard, kGuardPixel);
            f0r_update(inst, time, picture.data(), out.data() + kGuard);
            for (std::size_t k = 0; k < kGuard; ++k) {
                if (out[k] != kGuardPixel || out[kGuard + pixels + k] != kGuardPixel)
                    Fail("wrote outside the frame");
            }
            // A time the host lost (far before any clip) takes the instance's count of frames.
            const std::vector<std::uint32_t> want = qvfrei0r_test::ReferenceFrameAt(
                values, width, height,
                qvfrei0r::UpdateFrameOffset(values, time, static_cast<std::uint64_t>(frames)), picture);
            if (std::memcmp(want.data(), out.data() + kGuard, pixels * 4) != 0)
                Fail("frame differs from the reference", frames);
            ++frames;
        }
    }
    f0r_destruct(inst);
    return 0;
}
