/*
 * Checks the text helpers used for terminal output. Widths are counted in characters rather than
 * bytes. Numbers are written with fixed decimals or in their shortest form, and two rounding
 * helpers round halves away from zero. Ill-formed UTF-8 is replaced so it can be shown.
 */
#include "cli/textfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cli/args.hpp"

namespace qmk::cli::fmt {
namespace {

// right pads on the left and left pads on the right. The five columns of "  安裝檔" hold three
// characters, and the emoji counts as one. Text longer than the width comes back unchanged.
TEST(TextFmt, WidthsCountCharactersNotBytes) {
    struct Case {
        std::string text;
        size_t width;
        std::string right, left;
    };
    const std::vector<Case> cases = {
        {"abc", 5, "  abc", "abc  "},
        {"安裝檔", 5, "  安裝檔", "安裝檔  "},
        {"類型:影片 大小>1GB", 14, "  類型:影片 大小>1GB", "類型:影片 大小>1GB  "},
        {"longer than field", 4, "longer than field", "longer than field"},
        {"", 3, "   ", "   "},
        {"😀", 2, " 😀", "😀 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(right(c.text, c.width), c.right);
        EXPECT_EQ(left(c.text, c.width), c.left);
    }
    EXPECT_EQ(char_count("類型:暫存"), 5u);
}

// Rounding works on the exact binary value. 0.25 is an exact tie and goes to even, giving 0.2.
// 0.35 is stored slightly below its decimal, giving 0.3, while 12.345 is stored slightly above,
// giving 12.35. -1.5 ties to -2.
TEST(TextFmt, FixedRoundsExactHalvesToEven) {
    struct Case {
        double v;
        int decimals;
        const char* want;
    };
    const Case cases[] = {
        {1234.5, 0, "1234"}, {1235.5, 0, "1236"},  {0.5, 0, "0"},
        {2.5, 0, "2"},       {0.25, 1, "0.2"},     {0.35, 1, "0.3"},
        {1.25, 1, "1.2"},    {3.0, 2, "3.00"},     {1e20, 0, "100000000000000000000"},
        {-1.5, 0, "-2"},     {12.345, 2, "12.35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(fixed(c.v, c.decimals), c.want);
    }
    EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN(), 1), "NaN");
    EXPECT_EQ(fixed(std::numeric_limits<double>::infinity(), 0), "inf");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 0), "-inf");
}

// The shortest digits that read back to the same double are used, and integral values gain ".0".
// Very small or large magnitudes switch to exponent form without "+" or padding: 9.5e-7 and 1e16,
// whereas 0.00001 and 9999999999999998.0 stay plain.
TEST(TextFmt, ShortestForm) {
    struct Case {
        double v;
        const char* want;
    };
    const Case cases[] = {
        {12.5, "12.5"},
        {3.0, "3.0"},
        {0.07, "0.07"},
        {1234.0, "1234.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.00001, "0.00001"},
        {9.5e-7, "9.5e-7"},
        {1000.0 / 1073741824.0, "9.313225746154785e-7"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e300, "1.5e300"},
        {-2.25, "-2.25"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(shortest(c.v), c.want);
    }
    const std::vector<double> l = {12.5, 3, 0.07};
    // Values are joined with ", " inside brackets. An empty list gives "[]".
    EXPECT_EQ(list(l), "[12.5, 3.0, 0.07]");
    EXPECT_EQ(list({}), "[]");
}

TEST(TextFmt, RoundingHalvesAwayFromZero) {
    EXPECT_EQ(round_half_away(2.5), 3.0);
    EXPECT_EQ(round_half_away(-2.5), -3.0);
    // Unlike fixed(0.25, 1), which gives "0.2", round1 rounds the tie away from zero to 0.3.
    EXPECT_EQ(round1(0.25), 0.3);
    EXPECT_EQ(round1(1234.56), 1234.6);
}

TEST(TextFmt, DisplayTextReplacesIllFormedParts) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"資料", "資料"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // a cut three-byte sequence is one replacement
        {"\xE8\xB3"
         "x",
         "\xEF\xBF\xBD"
         "x"},
        // surrogates encoded in UTF-8 are not valid: each byte is replaced
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(display_text(c.in), c.want);
    }
}

}  // namespace
}  // namespace qmk::cli::fmt
