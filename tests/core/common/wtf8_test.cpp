#include "core/common/wtf8.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qmk::wtf8 {
namespace {

std::string hex(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

TEST(Wtf8, WideRoundTrip) {
    struct Case {
        const char* label;
        std::u16string units;
        std::string bytes;
    };
    const Case cases[] = {
        {"ascii", u"Report.txt", "Report.txt"},
        {"two and three bytes", u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
        {"pair", u"a\U0001F600b",
         "a\xF0\x9F\x98\x80"
         "b"},
        {"lone high at the end", std::u16string(u"x") + char16_t(0xD83D), "x\xED\xA0\xBD"},
        {"lone low in the middle", std::u16string(u"a") + char16_t(0xDC00) + u"b",
         "a\xED\xB0\x80"
         "b"},
        {"high then a letter", std::u16string(1, char16_t(0xDBFF)) + u"Z", "\xED\xAF\xBFZ"},
        {"low then high", std::u16string{char16_t(0xDC01), char16_t(0xD801)},
         "\xED\xB0\x81\xED\xA0\x81"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out = "pre";
        push_wide(out, c.units);
        EXPECT_EQ(hex(out), hex("pre" + c.bytes));
        std::u16string back;
        to_wide(c.bytes, back);
        EXPECT_EQ(back, c.units);
        std::vector<uint16_t> units16;
        to_wide(c.bytes, units16);
        EXPECT_EQ(units16.size(), c.units.size());
    }
}

TEST(Wtf8, EveryLoneSurrogateRoundTrips) {
    for (char32_t u = 0xD800; u <= 0xDFFF; ++u) {
        for (const std::u16string& units :
             {std::u16string(1, char16_t(u)), u"a" + std::u16string(1, char16_t(u)) + u"b",
              std::u16string(1, char16_t(u)) + u"\U00010000"}) {
            std::string bytes;
            push_wide(bytes, units);
            std::u16string back;
            to_wide(bytes, back);
            ASSERT_EQ(back, units) << std::hex << static_cast<uint32_t>(u);
        }
    }
    // A stored lone surrogate takes three bytes 0xED 0xA0..0xBF 0x80..0xBF.
    std::string b;
    push_wide(b, std::u16string(1, char16_t(0xDFFF)));
    EXPECT_EQ(hex(b), hex("\xED\xBF\xBF"));
}

TEST(Wtf8, CutSequenceNeverReadsPastTheInput) {
    // Each input sits in a heap block of exactly its size, so a read past the
    // end is caught by the address sanitizer.
    const std::string cases[] = {"\xC3", "a\xE4\xB8", "\xF0\x9F\x98", "\xF0", "\xED\xA0"};
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c));
        auto block = std::make_unique<char[]>(c.size());
        std::copy(c.begin(), c.end(), block.get());
        std::u16string out;
        to_wide(std::string_view(block.get(), c.size()), out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), u'\uFFFD');
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(std::string_view(block.get(), c.size()))));
        EXPECT_FALSE(to_native(std::string_view(block.get(), c.size())).empty());
    }
}

TEST(Wtf8, LossyDecodeReplacesMaximalSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xED\xA0\x80", R + R + R},  // a stored lone surrogate reads as three U+FFFD
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xC0\xAF", R + R},                  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE0\x80\x80", R + R + R},
        {"\xE2\x82", R},  // cut short: one subpart
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(hex(to_utf8_lossy(c.in)), hex(c.want));
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    }
    EXPECT_EQ(utf16_to_utf8_lossy(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a" + R + "b");
    EXPECT_EQ(utf16_to_utf8_lossy(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Wtf8, DecodeAtGivesCodePointAndLengthOrZero) {
    struct Case {
        std::string in;
        size_t pos;
        uint32_t cp;
        size_t len;
    };
    const Case cases[] = {
        {"a", 0, 'a', 1},
        {"x\xC3\xA9", 1, 0xE9, 2},
        {"\xE2\x82\xAC", 0, 0x20AC, 3},
        {"\xEF\xBF\xBF", 0, 0xFFFF, 3},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"\xE2\x82\xAC", 1, 0, 0},      // continuation byte
        {"\xE2\x82", 0, 0, 0},          // cut short
        {"\xC0\xAF", 0, 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0, 0},      // overlong
        {"\xED\xA0\x80", 0, 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
        {"\xFF", 0, 0, 0},
        {"ab", 2, 0, 0},  // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in) + "at " + std::to_string(c.pos));
        const Decoded d = decode_at(c.in, c.pos);
        EXPECT_EQ(d.code_point, c.cp);
        EXPECT_EQ(d.len, c.len);
    }
}

TEST(Wtf8, WellFormedWtf8AllowsLoneSurrogatesOnly) {
    struct Case {
        std::string in;
        bool whole;  // well-formed as it stands
        bool cut;    // well-formed when it may end inside a sequence
    };
    const Case cases[] = {
        {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, true},
        {"\xED\xA0\x80", true, true},                // lone high surrogate
        {"\xED\xB0\x80x\xED\xA0\x80", true, true},   // low, then high: no pair
        {"\xED\xA0\x80\xED\xB0\x80", false, false},  // a pair in three-byte halves
        {"a\xE4\xB8", false, true},                  // cut inside a character
        {"a\xF0", false, true},
        {"a\xE4\x28", false, false},  // a wrong byte before the end
        {"\xC3\x28", false, false},
        {"\xC0\xAF", false, false},          // overlong
        {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
        {"\xFF", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(is_valid_wtf8(c.in), c.whole);
        EXPECT_EQ(is_valid_wtf8(c.in, true), c.cut);
    }
}

TEST(Wtf8, NativeNameMapping) {
    struct Case {
        std::string native;
        std::string wtf8;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid UTF-8 is kept
        {"caf\xE9", "caf\xED\xB3\xA9"},  // Latin-1 byte -> U+DCE9
        {"\xFF\x80", "\xED\xB3\xBF\xED\xB2\x80"},
        {"\xED\xA0\x80", "\xED\xB3\xAD\xED\xB2\xA0\xED\xB2\x80"},  // encoded surrogate: 3 bytes
        {"\xE4\xB8", "\xED\xB3\xA4\xED\xB2\xB8"},                  // cut sequence
        {"a\\b", "a\\b"},
        // Long ASCII runs are read a word at a time: a byte above 0x7F just before, at and
        // after a word's end, and after several words.
        {"abcdefg\xE9", "abcdefg\xED\xB3\xA9"},
        {"abcdefgh\xE9xyz", "abcdefgh\xED\xB3\xA9xyz"},
        {"abcdefghi\xC3\xA9", "abcdefghi\xC3\xA9"},
        {"abcdefghijklmnopqrstuvw\xFFz", "abcdefghijklmnopqrstuvw\xED\xB3\xBFz"},
        {"0123456789abcdef", "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.native));
        EXPECT_EQ(hex(from_native(c.native)), hex(c.wtf8));
        EXPECT_EQ(hex(to_native(c.wtf8)), hex(c.native));
    }
    // A lone surrogate that no native name produces keeps its bytes.
    EXPECT_EQ(hex(to_native("\xED\xA0\x80")), hex("\xED\xA0\x80"));
}

TEST(Wtf8, MillionRandomNativeNamesRoundTrip) {
    std::mt19937_64 rng(20261212);
    // Mix fully random bytes with runs of valid multi-byte characters and
    // near-valid sequences, so both halves of the mapping get exercised.
    const std::string pieces[] = {"a",
                                  "/",
                                  "\xC3\xA9",
                                  "\xE4\xB8\xAD",
                                  "\xF0\x9F\x98\x80",
                                  "\xED\x9F\xBF",
                                  "\xED\xA0\x80",
                                  "\xED\xB2\x80",
                                  "\xF4\x8F\xBF\xBF",
                                  "\xE0\xA0",
                                  "\xC2",
                                  "\x80"};
    std::string name, mapped, back;
    std::u16string wide;
    for (int i = 0; i < 1'000'000; ++i) {
        name.clear();
        const uint64_t r = rng();
        const int len = static_cast<int>(r % 24);
        const bool structured = (r >> 8) & 1;
        for (int k = 0; k < len; ++k) {
            const uint64_t x = rng();
            if (structured) {
                name += pieces[x % std::size(pieces)];
            } else {
                name.push_back(static_cast<char>(x & 0xFF));
            }
        }
        mapped.clear();
        push_native(mapped, name);
        back.clear();
        push_to_native(back, mapped);
        ASSERT_EQ(back, name) << hex(name);
        // The mapped form is well-formed WTF-8: it survives UTF-16 unchanged.
        if ((i & 15) == 0) {
            wide.clear();
            to_wide(mapped, wide);
            std::string again;
            push_wide(again, wide);
            ASSERT_EQ(again, mapped) << hex(name);
        }
    }
}

}  // namespace
}  // namespace qmk::wtf8
