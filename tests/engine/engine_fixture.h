// What the engine's kernel tests share: the draw tables, field objects that free their block,
// and pictures whose every pixel tells its position and buffer apart, with a byte comparison
// that reports the first differences.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "host/engine_settings.h"

namespace engine_fixture {

// Filled once for the whole program, then only read.
inline const DrawTables& Tables()
{
    static const std::unique_ptr<DrawTables> tables = [] {
        auto t = std::make_unique<DrawTables>();
        FillDrawTables(*t);
        return t;
    }();
    return *tables;
}

struct FieldDeleter {
    void operator()(ParticleField* field) const
    {
        FreeParticleField(*field);
        delete field;
    }
};
using OwnedField = std::unique_ptr<ParticleField, FieldDeleter>;

// A field built from the record's shape with the given row kernels, drawing from `state`.
inline OwnedField BuildWith(RowKernels kernels, const SettingsRecord& s, std::uint32_t& state)
{
    OwnedField field(new ParticleField());
    field->kernels = kernels;
    BuildParticleField(*field, Tables(), s, state);
    return field;
}

inline OwnedField BuildField(const SettingsRecord& s, std::uint32_t& state)
{
    return BuildWith(kDefaultRowKernels, s, state);
}

// A pixel that tells its position and buffer apart from every other.
template <typename Pixel>
Pixel MakePixel(std::size_t i, int salt);

template <>
inline YcPixel MakePixel<YcPixel>(std::size_t i, int salt)
{
    return YcPixel{static_cast<std::int16_t>(i & 0x7fff), static_cast<std::int16_t>((i >> 15) & 0x7fff),
                   static_cast<std::int16_t>(salt)};
}

template <>
inline Rgba8 MakePixel<Rgba8>(std::size_t i, int salt)
{
    return Rgba8{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                 static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(salt)};
}

template <typename Pixel>
std::vector<Pixel> Pixels(std::size_t count, int salt)
{
    std::vector<Pixel> pixels(count);
    for (std::size_t i = 0; i < count; ++i) pixels[i] = MakePixel<Pixel>(i, salt);
    return pixels;
}

// Pixels whose bytes differ (the first three reported), or −1 for buffers of other sizes.
template <typename Pixel>
int Mismatches(const std::vector<Pixel>& got, const std::vector<Pixel>& want)
{
    if (got.size() != want.size()) return -1;
    int count = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(Pixel)) != 0) {
            if (++count <= 3) ADD_FAILURE() << "pixel " << i << " differs";
        }
    }
    return count;
}

} // namespace engine_fixture
