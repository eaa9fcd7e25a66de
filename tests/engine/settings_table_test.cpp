// The table of settings: the rows that shape the field are exactly what the rebuild rule
// compares, and every type reads back what was written, bit for bit, in the block's byte order.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "effect/settings_table.h"

namespace {

struct Block {
    unsigned char bytes[kSettingsBlockSize];
};

Block Defaults()
{
    Block b{};
    WriteDefaultSettings(b.bytes);
    return b;
}

// Changing one row alone, to another value it can hold, rebuilds the field exactly when the
// table says the row shapes it; changing the geometry always does.
TEST(SettingsTable, RowsThatShapeTheFieldAreWhatTheRebuildRuleCompares)
{
    for (const SettingInfo& s : kSettings) {
        SCOPED_TRACE(s.key);
        const Block before = Defaults();
        Block after = before;
        WriteSetting(after.bytes, s, s.default_value + 1.0);
        ASSERT_NE(std::memcmp(before.bytes, after.bytes, kSettingsBlockSize), 0);
        EXPECT_EQ(FieldShapeDiffers(before.bytes, after.bytes), s.shapes_field);
        EXPECT_EQ(FieldShapeDiffers(after.bytes, before.bytes), s.shapes_field);
        if (s.type == SettingType::Double) {
            // A NaN is a change even against the very same bits; −0.0 equals +0.0.
            WriteSetting(after.bytes, s, std::numeric_limits<double>::quiet_NaN());
            EXPECT_EQ(FieldShapeDiffers(after.bytes, after.bytes), s.shapes_field);
            Block zero = before;
            Block negative_zero = before;
            WriteSetting(zero.bytes, s, 0.0);
            WriteSetting(negative_zero.bytes, s, -0.0);
            EXPECT_FALSE(FieldShapeDiffers(zero.bytes, negative_zero.bytes));
        }
    }
    for (const std::size_t offset : kFrameGeometryOffsets) {
        Block after = Defaults();
        after.bytes[offset] ^= 1u;
        EXPECT_TRUE(FieldShapeDiffers(Defaults().bytes, after.bytes)) << offset;
    }
    EXPECT_FALSE(FieldShapeDiffers(Defaults().bytes, Defaults().bytes));
}

TEST(SettingsTable, ValuesReadBackAsWrittenLittleEndian)
{
    const Block defaults = Defaults();
    struct Case {
        SettingId id;
        double value;
        unsigned char first_byte; // the lowest byte, stored first
    };
    const Case cases[] = {
        {SettingId::BackgroundBlue, 200.0, 200},
        {SettingId::TriggerX, -2.0, 0xfe},
        {SettingId::TriggerY, 2147483647.0, 0xff},
        {SettingId::SpreadSpeed, -0.0, 0x00},
        {SettingId::AccelY, std::bit_cast<double>(std::uint64_t{0x7ff4000000000123}), 0x23},
    };
    for (const Case& c : cases) {
        const SettingInfo& s = Setting(c.id);
        SCOPED_TRACE(s.key);
        Block b = defaults;
        WriteSetting(b.bytes, s, c.value);
        const double back = ReadSetting(b.bytes, s);
        EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0);
        EXPECT_EQ(b.bytes[s.offset], c.first_byte);
        // Nothing outside the field changes.
        for (std::size_t i = 0; i < kSettingsBlockSize; ++i)
            if (i < s.offset || i >= s.offset + SettingTypeSize(s.type))
                EXPECT_EQ(b.bytes[i], defaults.bytes[i]) << i;
    }
}

} // namespace
