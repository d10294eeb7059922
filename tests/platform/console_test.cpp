/*
 * Table-driven test of choose_bytes. From an optional UTF-8 switch value, the console code page
 * and the text, it decides whether output stays UTF-8 or is converted to the code page.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>

namespace qmk::platform {
namespace {

TEST(ConsoleBytes, ChoiceFollowsSwitchCodePageAndText) {
    struct Case {
        const char* name;
        std::optional<std::string_view> utf8_switch;
        uint32_t code_page;
        std::string_view text;
        ByteChoice want;
    };
    // This text holds non-ASCII characters, the only kind of text for which conversion is chosen
    // in the table.
    const std::string_view chinese = "掃描失敗 / scan failed: x\n";
    const Case cases[] = {
        {"big5 console converts", std::nullopt, 950, chinese, ByteChoice::CodePage},
        {"switch 1 forces utf-8", "1", 950, chinese, ByteChoice::Utf8},
        {"switch true does not", "true", 950, chinese, ByteChoice::CodePage},
        {"switch 01 does not", "01", 950, chinese, ByteChoice::CodePage},
        {"empty switch does not", "", 950, chinese, ByteChoice::CodePage},
        {"no console", std::nullopt, 0, chinese, ByteChoice::Utf8},
        {"utf-8 console", std::nullopt, 65001, chinese, ByteChoice::Utf8},
        {"ascii stays", std::nullopt, 950, "scan failed\n", ByteChoice::Utf8},
        {"empty text", std::nullopt, 950, "", ByteChoice::Utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the exact switch "1" forces UTF-8, while "true", "01" and "" leave the choice
        // alone. Code page 0 (no console) and 65001 keep UTF-8, and ASCII-only or empty text stays
        // UTF-8 even on code page 950.
        EXPECT_EQ(choose_bytes(c.utf8_switch, c.code_page, c.text), c.want);
    }
}

}  // namespace
}  // namespace qmk::platform
