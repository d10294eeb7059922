// A minimal XLSX workbook writer.
//
// One worksheet with inline strings (no shared-string part), a fixed style sheet and
// fixed package parts; the worksheet XML is built as text. The seven parts are packed
// by `zip::write_zip` as stored entries, so a package must stay below 4 GiB: past that
// the writer returns an error instead of wrapping an offset.
//
// Every text that reaches the XML goes through `xml_escape`, which also drops what
// XML 1.0 cannot carry (control characters other than tab, LF and CR, U+FFFE, U+FFFF)
// and replaces invalid UTF-8 and lone surrogates with U+FFFD, so no single name can
// make the workbook unreadable. A carriage return is written as "&#13;": a reader
// takes a raw one (alone or before a line feed) for a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qmk::xlsx {

/// A worksheet cell: text, number or nothing, with a style index of the fixed style sheet.
struct Cell {
    enum class Kind : uint8_t { Text, Number, Empty };
    Kind kind = Kind::Empty;
    std::string text;
    double number = 0;
    uint8_t style = 0;

    static Cell make_text(std::string t, uint8_t s) {
        Cell c;
        c.kind = Kind::Text;
        c.text = std::move(t);
        c.style = s;
        return c;
    }
    static Cell make_number(double v, uint8_t s) {
        Cell c;
        c.kind = Kind::Number;
        c.number = v;
        c.style = s;
        return c;
    }
    static Cell make_empty(uint8_t s) {
        Cell c;
        c.style = s;
        return c;
    }
};

/// Style indices of the fixed style sheet.
namespace style {
inline constexpr uint8_t TEXT = 0;
inline constexpr uint8_t HEADER = 1;
inline constexpr uint8_t ONE_DECIMAL = 2;
inline constexpr uint8_t THOUSANDS = 3;
inline constexpr uint8_t DATE = 4;
inline constexpr uint8_t CENTRED = 5;
}  // namespace style

struct Sheet {
    std::string name;  // already made safe by `sheet_name`
    std::vector<std::vector<Cell>> rows;
    std::vector<double> widths;  // column widths in character units; may be empty
    bool filter = false;         // freeze row 1 and give it filter buttons
};

/// Drops [ ] : * ? / \ and the apostrophe (and what XML cannot carry), then keeps at most
/// the first 31 characters.
std::string sheet_name(std::string_view text);

/// Escapes a text for XML content and attribute values (see the header comment).
std::string xml_escape(std::string_view text);

/// The letters of a 0-based column index: 0 A, 25 Z, 26 AA, 701 ZZ, 702 AAA.
std::string column_letters(uint32_t index);

/// The number as the shortest decimal text that reads back as the same double, without
/// an exponent and without a trailing ".0".
std::string number_text(double v);

/// The bytes of the workbook package of one sheet.
Result<std::string> write_workbook(const Sheet& sheet);

}  // namespace qmk::xlsx
