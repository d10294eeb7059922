/*
 * Builds a one-sheet XLSX package as seven XML texts and hands them to zip::write_zip in a fixed
 * order. write_workbook computes the sheet's used range once with sheet_extent. workbook() needs
 * that range for the filter's defined name, and worksheet() needs it for the dimension and the
 * autoFilter; the other parts are constant text. Every string taken from the sheet passes through
 * xml_escape, which walks the UTF-8 with next_code_point and drops what xml_forbidden rejects. The
 * style number of each cell is written into the sheet as an index into the cellXfs list that
 * styles() builds.
 */
#include "core/reports/xlsx.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/common/wtf8.hpp"
#include "core/reports/markup.hpp"
#include "core/reports/zip.hpp"

namespace qmk::xlsx {
namespace {

constexpr std::string_view DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view NS_R =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

constexpr uint32_t REPLACEMENT = 0xFFFD;

/// Decodes one code point of strict UTF-8 at `pos` and advances; an ill-formed sequence
/// (overlong, surrogate, beyond U+10FFFF, cut short) gives U+FFFD for its first byte.
uint32_t next_code_point(std::string_view s, size_t& pos) {
    const wtf8::Decoded d = wtf8::decode_at(s, pos);
    // A zero length marks an ill-formed sequence. Stepping a single byte keeps the loops in
    // xml_escape and sheet_name moving forward, and the bytes after it are decoded afresh.
    if (d.len == 0) {
        ++pos;
        return REPLACEMENT;
    }
    pos += d.len;
    return d.code_point;
}

/// Characters that XML 1.0 documents cannot hold at all.
bool xml_forbidden(uint32_t cp) {
    // Below 0x20 only tab, line feed and carriage return are allowed, so for example 0x00 or 0x1B
    // is forbidden.
    if (cp < 0x20) return cp != 0x09 && cp != 0x0A && cp != 0x0D;
    return cp == 0xFFFE || cp == 0xFFFF;
}

// There is one Override for each non-rels part that write_workbook adds; a part added there needs
// its own Override here.
std::string content_types() {
    std::string s(DECL);
    s += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
         "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
         "</Types>";
    return s;
}

// Points the package at its two root parts, xl/workbook.xml and docProps/app.xml.
std::string package_rels() {
    std::string s(DECL);
    s += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
         "</Relationships>";
    return s;
}

std::string app_props() {
    std::string s(DECL);
    s += "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "extended-properties\"><Application>Ferrovane</Application></Properties>";
    return s;
}

// rId1 here must name the worksheet, because workbook() links its only sheet through r:id="rId1";
// rId2 brings in the style sheet.
std::string workbook_rels() {
    std::string s(DECL);
    s += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/styles\" Target=\"styles.xml\"/>"
         "</Relationships>";
    return s;
}

// The six cellXfs entries are in the order of the style:: constants, TEXT at 0 through CENTRED at
// 5, and a cell's style is written straight into s="…". Reordering or inserting entries shifts
// every style already in use, and the count attribute must follow any change. The custom number
// formats 164 and 165 are used by ONE_DECIMAL and DATE.
std::string styles() {
    std::string s(DECL);
    s += "<styleSheet xmlns=\"";
    s += NS_MAIN;
    s += "\">\n"
         "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"0.0\"/>"
         "<numFmt numFmtId=\"165\" formatCode=\"yyyy/mm/dd\"/></numFmts>\n"
         "<fonts count=\"2\">"
         "<font><sz val=\"11\"/><name val=\"Microsoft JhengHei\"/><family val=\"2\"/></font>"
         "<font><b/><sz val=\"11\"/><name val=\"Microsoft JhengHei\"/><family val=\"2\"/></font>"
         "</fonts>\n"
         "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill>"
         "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFE9E8E3\"/>"
         "<bgColor indexed=\"64\"/></patternFill></fill></fills>\n"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border>"
         "</borders>\n"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
         "borderId=\"0\"/></cellStyleXfs>\n"
         "<cellXfs count=\"6\">\n"
         "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>\n"
         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" "
         "applyFont=\"1\" applyFill=\"1\" applyAlignment=\"1\">"
         "<alignment horizontal=\"center\"/></xf>\n"
         "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
         "applyNumberFormat=\"1\"/>\n"
         "<xf numFmtId=\"3\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
         "applyNumberFormat=\"1\"/>\n"
         "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
         "applyNumberFormat=\"1\"/>\n"
         "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
         "applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>\n"
         "</cellXfs>\n"
         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
         "</cellStyles>\n"
         "</styleSheet>";
    return s;
}

/// The last cell of the sheet's used range ("H12"), shared by the dimension and the filter.
struct Extent {
    std::string column;
    uint64_t row;
};

// Example: 12 rows whose longest holds 8 cells give column index 7, so the extent is "H" and 12. A
// sheet with no rows, or with only empty rows, still reports A1, so the range is never A1:A0.
Extent sheet_extent(const Sheet& sheet) {
    size_t widest = 0;
    for (const auto& r : sheet.rows) widest = std::max(widest, r.size());
    const uint32_t last_col = widest == 0 ? 0 : static_cast<uint32_t>(widest - 1);
    const uint64_t last_row = std::max<uint64_t>(sheet.rows.size(), 1);
    return {column_letters(last_col), last_row};
}

// The single sheet gets sheetId 1 and relationship rId1. With a filter, the hidden
// _xlnm._FilterDatabase name carries the same range as the worksheet's autoFilter, as an absolute
// reference such as 'Name'!$A$1:$H$12.
std::string workbook(const Sheet& sheet, const Extent& ext) {
    std::string s(DECL);
    s += "<workbook xmlns=\"";
    s += NS_MAIN;
    s += "\" xmlns:r=\"";
    s += NS_R;
    s += "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"";
    const std::string name = xml_escape(sheet.name);
    s += name;
    s += "\" sheetId=\"1\" r:id=\"rId1\"/></sheets>";
    if (sheet.filter) {
        s += "<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" "
             "hidden=\"1\">'";
        // The escaped name sits inside single quotes, so each apostrophe in it is doubled, as a
        // quoted sheet reference requires.
        for (char c : name) {
            s.push_back(c);
            if (c == '\'') s.push_back('\'');
        }
        s += "'!$A$1:$" + ext.column + "$" + std::to_string(ext.row) + "</definedName>" +
             "</definedNames>";
    }
    s += "</workbook>";
    return s;
}

// Column widths get exactly one decimal; for example 12.34 becomes "12.3".
std::string one_decimal(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr);
}

// The blocks follow the element order of a SpreadsheetML worksheet: dimension, sheetViews, cols,
// sheetData, then autoFilter. Moving a block out of this sequence breaks that order.
std::string worksheet(const Sheet& sheet, const Extent& ext) {
    const std::string range = "A1:" + ext.column + std::to_string(ext.row);
    std::string s(DECL);
    s += "<worksheet xmlns=\"";
    s += NS_MAIN;
    s += "\" xmlns:r=\"";
    s += NS_R;
    s += "\"><dimension ref=\"" + range + "\"/>";
    // A filtered sheet freezes row 1: the pane splits below it and the scrolling area starts at
    // A2.
    if (sheet.filter) {
        s += "<sheetViews><sheetView workbookViewId=\"0\" tabSelected=\"1\">"
             "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
             "</sheetView></sheetViews>";
    }
    if (!sheet.widths.empty()) {
        s += "<cols>";
        // Each width gets its own <col> for columns 1, 2, … in turn; columns past the end of the
        // list keep the default width.
        for (size_t i = 0; i < sheet.widths.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            s += "<col min=\"";
            s += n;
            s += "\" max=\"";
            s += n;
            s += "\" width=\"";
            s += one_decimal(sheet.widths[i]);
            s += "\" customWidth=\"1\"/>";
        }
        s += "</cols>";
    }
    s += "<sheetData>";
    // Column letters are computed once per column index and reused for every row. The list grows
    // only when a wider row than any seen so far appears.
    std::vector<std::string> letters;
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
        const auto& row = sheet.rows[r];
        // Rows are written densely: row r+1 holds sheet.rows[r], and every cell, Empty ones
        // included, gets an explicit reference such as "C7".
        const std::string rn = std::to_string(r + 1);
        s += "<row r=\"" + rn + "\">";
        for (size_t k = 0; k < row.size(); ++k) {
            if (k >= letters.size()) letters.push_back(column_letters(static_cast<uint32_t>(k)));
            const Cell& c = row[k];
            s += "<c r=\"";
            s += letters[k];
            s += rn;
            s += "\" s=\"";
            s += std::to_string(c.style);
            switch (c.kind) {
                case Cell::Kind::Text:
                    // Inline strings avoid a shared-string part, and xml:space="preserve" keeps
                    // the text's leading and trailing spaces.
                    s += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
                    s += xml_escape(c.text);
                    s += "</t></is></c>";
                    break;
                case Cell::Kind::Number:
                    s += "\"><v>";
                    s += number_text(c.number);
                    s += "</v></c>";
                    break;
                case Cell::Kind::Empty:
                    // An empty cell is still written so that its style, for example the header
                    // fill, shows.
                    s += "\"/>";
                    break;
            }
        }
        s += "</row>";
    }
    s += "</sheetData>";
    if (sheet.filter) s += "<autoFilter ref=\"" + range + "\"/>";
    s += "</worksheet>";
    return s;
}

}  // namespace

// ASCII bytes are handled one at a time. Any byte from 0x80 up starts a UTF-8 decode, so a valid
// multi-byte character is re-encoded by push_code_point and an ill-formed one becomes U+FFFD.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            ++pos;
            const char ch = static_cast<char>(c);
            // A reader turns a raw carriage return into a line feed; a reference keeps it.
            if (ch == '\r') {
                out += "&#13;";
            } else if (!markup::append_entity(out, ch) && !xml_forbidden(c)) {
                out.push_back(ch);
            }
            continue;
        }
        const uint32_t cp = next_code_point(text, pos);
        if (!xml_forbidden(cp)) wtf8::push_code_point(out, cp);
    }
    return out;
}

std::string sheet_name(std::string_view text) {
    std::string out;
    size_t kept = 0;
    size_t pos = 0;
    // The limit of 31 counts kept code points, not bytes, and dropped characters do not count
    // toward it. A name of 40 letters keeps its first 31, and an invalid byte kept as U+FFFD
    // counts as one.
    while (pos < text.size() && kept < 31) {
        const uint32_t cp = next_code_point(text, pos);
        switch (cp) {
            case '[':
            case ']':
            case ':':
            case '*':
            case '?':
            case '/':
            case '\\':
            case '\'':
                continue;
            default:
                break;
        }
        // Dropped here rather than only in the XML, so an all-control name is seen as
        // empty and gets the fallback name instead of an empty sheet name.
        if (xml_forbidden(cp)) continue;
        wtf8::push_code_point(out, cp);
        ++kept;
    }
    return out;
}

// Bijective base 26: each step after the first subtracts one before dividing, because there is no
// zero digit. Example 27: 27 % 26 gives B, then k = 27 / 26 - 1 = 0 puts A in front, so the result
// is "AB".
std::string column_letters(uint32_t index) {
    uint64_t k = index;
    std::string out(1, static_cast<char>('A' + k % 26));
    while (k >= 26) {
        k = k / 26 - 1;
        out.insert(out.begin(), static_cast<char>('A' + k % 26));
    }
    return out;
}

std::string number_text(double v) {
    if (v == 0) return "0";  // also folds -0
    char buf[400];
    // Fixed format without a precision gives the shortest text that reads back exactly, so 0.1
    // gives "0.1". The 400-byte buffer leaves room for the 309 integer digits of the largest
    // double, and a conversion error falls back to "0".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec != std::errc{}) return "0";
    return std::string(buf, res.ptr);
}

// The order of the parts here is their order inside the ZIP, with [Content_Types].xml first. A
// size or count that does not fit a plain ZIP comes back as the error from zip::write_zip.
Result<std::string> write_workbook(const Sheet& sheet) {
    const Extent ext = sheet_extent(sheet);
    std::vector<zip::Entry> parts;
    parts.reserve(7);
    parts.push_back({"[Content_Types].xml", content_types()});
    parts.push_back({"_rels/.rels", package_rels()});
    parts.push_back({"docProps/app.xml", app_props()});
    parts.push_back({"xl/workbook.xml", workbook(sheet, ext)});
    parts.push_back({"xl/_rels/workbook.xml.rels", workbook_rels()});
    parts.push_back({"xl/styles.xml", styles()});
    parts.push_back({"xl/worksheets/sheet1.xml", worksheet(sheet, ext)});
    return zip::write_zip(parts);
}

}  // namespace qmk::xlsx
