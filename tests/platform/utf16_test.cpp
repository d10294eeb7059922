/*
 * Checks the conversions between WTF-8 byte strings and UTF-16: both ways for well-formed names,
 * and one way for bytes that are not WTF-8.
 */
#include "platform/utf16.hpp"

#include <gtest/gtest.h>

namespace qmk::platform {
namespace {

TEST(Utf16, BothDirectionsKeepEveryName) {
    struct Case {
        const char* what;
        std::string wtf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"ascii", "a.txt", u"a.txt"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"outside the first plane", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone high surrogate", "x\xED\xA0\x80y", std::u16string{u'x', char16_t(0xD800), u'y'}},
        {"lone low surrogate", "\xED\xBF\xBF", std::u16string{char16_t(0xDFFF)}},
    };
    // Each case must survive both directions, so unpaired surrogates, which plain UTF-8 cannot
    // carry, come back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.utf16);
        EXPECT_EQ(wtf8_from_utf16(c.utf16), c.wtf8);
    }
}

TEST(Utf16, BytesThatAreNotWtf8BecomeReplacementCharacters) {
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"stray continuation",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"overlong two bytes", "\xC0\x80", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\x80", u"\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
        {"cut at the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
    };
    // Only one direction is checked, since replacement characters cannot give back the bytes; the
    // count differs by case, two for the two-byte overlong and the cut sequence, one for the
    // three-byte overlong.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf16_from_wtf8(c.bytes), c.utf16);
    }
}

}  // namespace
}  // namespace qmk::platform
