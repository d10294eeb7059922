/*
 * Checks the Unicode text helpers. to_lower does full lowercasing, including mappings that make
 * the text longer, final sigma and characters outside the BMP, and it reads ill-formed bytes as
 * U+FFFD. ascii_lower changes only ASCII letters, and is_white_space with trim_white_space follows
 * the white-space property.
 */
#include "core/tree/text.hpp"

#include <gtest/gtest.h>

namespace qmk::text {
namespace {

TEST(Text, FullUnicodeLowerCase) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"Banana", "banana"},
        {"\xC3\x80"
         "B",
         "\xC3\xA0"
         "b"},                                     // ÀB -> àb
        {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot (grows)
        {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},  // ΑΣ -> ας (final sigma)
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
        {"C:\\Data\\X", "c:\\data\\x"},
        {"A\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},  // ill-formed bytes read as U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) {
        // Labelling each case with its input shows which row failed.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.want);
    }
}

// '@' and '[' sit just before 'A' and just after 'Z' in ASCII, so they test the range ends; the
// non-ASCII bytes must pass through unchanged.
TEST(Text, AsciiLowerCaseTouchesOnlyAToZ) {
    EXPECT_EQ(ascii_lower("\xC3\x80"
                          "BcD\\Z@["),
              "\xC3\x80"
              "bcd\\z@[");
}

TEST(Text, WhiteSpaceProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u2028', U'\u202F', U'\u3000'}) {
        SCOPED_TRACE(static_cast<uint32_t>(c));
        EXPECT_TRUE(is_white_space(c));
    }
    // These look blank or are control or format characters but do not count as white space.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'_', U'\0'}) {
        SCOPED_TRACE(static_cast<uint32_t>(c));
        EXPECT_FALSE(is_white_space(c));
    }
    // Trimming removes blanks of any listed kind from both ends but keeps the inner ASCII space;
    // input made only of blanks trims to the empty string.
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
    EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
}  // namespace qmk::text
