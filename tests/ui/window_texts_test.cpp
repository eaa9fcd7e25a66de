// The window's Shift-JIS texts against glibc's own CP932 converter (iconv), from the words
// written here in UTF-8.
#include "ui/window_texts.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

// The CP932 bytes of a UTF-8 text, as iconv converts it; empty on failure.
std::string ToCp932(const std::string& utf8)
{
    iconv_t converter = iconv_open("CP932", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv has no CP932 converter";
        return {};
    }
    std::string in = utf8;
    std::string out(utf8.size() * 2 + 8, '\0');
    char* in_ptr = in.data();
    std::size_t in_left = in.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    const std::size_t converted = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(converter);
    if (converted == static_cast<std::size_t>(-1) || in_left != 0) {
        ADD_FAILURE() << "iconv cannot convert " << utf8;
        return {};
    }
    out.resize(out.size() - out_left);
    return out;
}

TEST(WindowTexts, AreTheShiftJisBytesOfTheWords)
{
    EXPECT_EQ(std::string(kFontFaceName), ToCp932("ＭＳ Ｐゴシック"));

    const char* groups[kGroupCount] = {"背景色", "発動座標", "クオルベ速度", "初速", "加速度"};
    for (int g = 0; g < kGroupCount; ++g) {
        EXPECT_EQ(std::string(kGroupTexts[g]), ToCp932(groups[g])) << groups[g];
    }
    const char* labels[kValueFieldCount] = {"R", "G", "B", "X", "Y", "速度", "平均", "範囲", "X", "Y"};
    for (int k = 0; k < kValueFieldCount; ++k) {
        EXPECT_EQ(std::string(kLabelTexts[k]), ToCp932(labels[k])) << labels[k];
    }
}

} // namespace
