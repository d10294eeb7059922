// Text for a terminal: control characters are escaped in one place, the console, and names
// going into a line have their line ends and tabs escaped as well.
#include "cli/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/args.hpp"

namespace qmk::console {
namespace {

using namespace std::string_view_literals;

TEST(EscapeControls, LinesKeepTheirLayoutNamesDoNot) {
    struct Case {
        std::string_view in;
        std::string_view in_lines;  // escape_controls(in, true)
        std::string_view in_name;   // escape_controls(in, false)
    } cases[] = {
        {"plain 資料 text", "plain 資料 text", "plain 資料 text"},
        {"a\nb\tc\n", "a\nb\tc\n", "a\\nb\\tc\\n"},
        // Clipboard write (OSC 52) ended by BEL; clear screen; carriage return; DEL; NUL.
        {"\x1b]52;c;SGk=\x07", "\\x1b]52;c;SGk=\\x07", "\\x1b]52;c;SGk=\\x07"},
        {"\x1b[2J\r\x7f\0x"sv, "\\x1b[2J\\r\\x7f\\x00x", "\\x1b[2J\\r\\x7f\\x00x"},
        // C1 controls as characters: CSI, OSC, NEL.
        {"\xC2\x9B"
         "31m\xC2\x9D\xC2\x85",
         "\\u009b31m\\u009d\\u0085", "\\u009b31m\\u009d\\u0085"},
        // The first characters past the controls stay.
        {"\xC2\xA0\xC3\xA9~", "\xC2\xA0\xC3\xA9~", "\xC2\xA0\xC3\xA9~"},
        // Bytes that are not UTF-8, a lone C1 byte among them.
        {"bad\xFF\x9B.", "bad\\xff\\x9b.", "bad\\xff\\x9b."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_name);
        EXPECT_EQ(escape_controls(c.in, true), c.in_lines);
        EXPECT_EQ(escape_controls(c.in, false), c.in_name);
    }
}

TEST(EscapeControls, EveryLineWrittenAndEveryNameShown) {
    Capture cap;
    out("name \x1b]0;title\x07 ok\n");
    err("\xC2\x9B"
        "2J failed\n");
    EXPECT_EQ(cap.out(), "name \\x1b]0;title\\x07 ok\n");
    EXPECT_EQ(cap.err(), "\\u009b2J failed\n");
    // A name's line feed cannot forge a line; its ill-formed bytes show as U+FFFD.
    EXPECT_EQ(cli::display_text("two\nlines\t\xFF"), "two\\nlines\\t\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qmk::console
