/*
 * Tests the spreadsheet writer's helpers and its whole-workbook output. The helper tests are table
 * driven: each case pairs an input with the exact expected text and runs under SCOPED_TRACE, so a
 * failing case names itself. The workbook tests build a sheet, write it to an in-memory zip and
 * read the zip back with the test reader. They then compare part names, part order, XML
 * declarations and the exact text of the workbook and worksheet parts. Parts are addressed by
 * index, so index 3 is the workbook and 6 the worksheet only while the seven-part order checked in
 * SevenPartsInOrder holds.
 */
#include "core/reports/xlsx.hpp"

#include <gtest/gtest.h>

#include "support/zip_reader.hpp"

namespace qmk::xlsx {
namespace {

using testing_support::read_zip;
using testing_support::ZipListing;

// Column index is zero based and there is no zero digit, so 25 is Z and 26 rolls over to AA, not
// BA. For example, 27 = 1*26 + 1 gives A, then B.
TEST(ColumnLetters, BijectiveBase26) {
    const std::pair<uint32_t, std::string_view> cases[] = {
        {0, "A"},   {7, "H"},   {25, "Z"},   {26, "AA"},   {27, "AB"},
        {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"},
    };
    for (const auto& [k, letters] : cases) {
        SCOPED_TRACE(k);
        EXPECT_EQ(column_letters(k), letters);
    }
}

// Ampersand, angle brackets and double quote become entity references, while the apostrophe stays.
// Control bytes other than tab and line feed are dropped, and so are U+FFFE and U+FFFF. Malformed
// UTF-8 becomes one U+FFFD sequence per bad byte, as in the three-byte lone surrogate, while valid
// multi-byte characters pass through unchanged.
TEST(XmlEscape, EscapesAndDropsWhatXmlCannotHold) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        // A reader takes a raw carriage return for a line feed: only a reference keeps it.
        {"tab\tlf\ncr\r", "tab\tlf\ncr&#13;"},
        {"crlf\r\n", "crlf&#13;\n"},
        {std::string_view("nul\0x", 5), "nulx"},
        {"\x01\x08\x0b\x0c\x1f|", "|"},
        {"資料", "資料"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF-\xEF\xBF\xBD", "-\xEF\xBF\xBD"},  // U+FFFE, U+FFFF dropped
        {"\xED\xB0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a lone surrogate
        {"\xFF"
         "a\xC3",
         "\xEF\xBF\xBD"
         "a\xEF\xBF\xBD"},                         // invalid bytes, cut short
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // outside the BMP
        {"\xC2\x85", "\xC2\x85"},                  // C1 controls are allowed
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(xml_escape(in), out);
    }
}

// sheet_name removes brackets, colon, asterisk, question mark, slashes, apostrophe and control
// bytes, then cuts the name to 31 characters. The cut counts characters, not bytes: the 40-letter
// ASCII name keeps 31, and the 32-character CJK name also keeps 31, though each character is three
// UTF-8 bytes. Spaces are kept, and an all-control name becomes empty.
TEST(SheetName, DropsForbiddenCharactersAndCuts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"C:", "C"},
        {"[a]:*?/\\'b", "ab"},
        {"資料", "資料"},
        {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz01234"},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二",
         "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一"},
        {"\x01\x02", ""},
        {"  ", "  "},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(sheet_name(in), out);
    }
}

// number_text writes the shortest digits that round-trip and never uses an exponent. So 1e20 is
// written out in full, 0.1+0.2 keeps the 17 digits that tell it from 0.3, and negative zero prints
// as 0. The literal 18446744073709551615.0 rounds to the double 2^64, so it prints
// 18446744073709551616.
TEST(NumberText, ShortestWithoutExponent) {
    const std::pair<double, std::string_view> cases[] = {
        {1.5, "1.5"},
        {25569, "25569"},
        {45413.5625, "45413.5625"},
        {0, "0"},
        {-0.0, "0"},
        {1.3, "1.3"},
        {1e20, "100000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {18446744073709551615.0, "18446744073709551616"},
    };
    for (const auto& [v, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(number_text(v), text);
    }
}

// The second row is one cell longer than the header, so the used range reaches column C. The
// apostrophe in the name and the ampersand in a cell exercise quoting and escaping, since the name
// is set directly rather than through sheet_name.
Sheet small_sheet() {
    Sheet s;
    s.name = "It's";
    s.filter = true;
    s.widths = {8.6, 20};
    s.rows = {{Cell::make_text("名稱", style::HEADER), Cell::make_text("大小", style::HEADER)},
              {Cell::make_text("a&b", style::TEXT), Cell::make_number(1.3, style::ONE_DECIMAL),
               Cell::make_empty(style::TEXT)}};
    return s;
}

// Checks that the archive holds exactly seven parts in this order, each starting with the same
// standalone declaration; rfind with position 0 is a prefix test. The declaration ends in a
// newline, so a single-line part has a newline count of 1.
TEST(WriteWorkbook, SevenPartsInOrder) {
    auto zip = write_workbook(small_sheet());
    ASSERT_TRUE(zip);
    auto listing = read_zip(*zip);
    ASSERT_TRUE(listing.ok) << listing.problem;
    const std::vector<std::string> names = {
        "[Content_Types].xml",        "_rels/.rels",   "docProps/app.xml",        "xl/workbook.xml",
        "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};
    ASSERT_EQ(listing.entries.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(listing.entries[i].name, names[i]);
        EXPECT_EQ(listing.entries[i].data.rfind(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n", 0),
                  0u);
        // Only the style sheet spreads over several lines.
        const auto lines =
            std::count(listing.entries[i].data.begin(), listing.entries[i].data.end(), '\n');
        if (names[i] == "xl/styles.xml") {
            EXPECT_EQ(lines, 16);
        } else {
            EXPECT_EQ(lines, 1);
        }
    }
}

// Compares the workbook and worksheet parts byte for byte. The filter's defined name quotes the
// sheet name and doubles its apostrophe, giving 'It''s'!$A$1:$C$2. The worksheet freezes the
// header row and writes width 20 as 20.0. Text goes out as inline strings, with TEXT as s="0",
// HEADER as s="1" and ONE_DECIMAL as s="2". The empty C2 becomes a styled cell with no value.
TEST(WriteWorkbook, WorkbookAndWorksheetText) {
    auto zip = write_workbook(small_sheet());
    ASSERT_TRUE(zip);
    auto listing = read_zip(*zip);
    ASSERT_TRUE(listing.ok);
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string ns =
        " xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    EXPECT_EQ(listing.entries[3].data,
              decl + "<workbook" + ns +
                  "><bookViews><workbookView/></bookViews><sheets><sheet name=\"It's\" "
                  "sheetId=\"1\" r:id=\"rId1\"/></sheets><definedNames><definedName "
                  "name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">'It''s'!$A$1:"
                  "$C$2</definedName></definedNames></workbook>");
    EXPECT_EQ(listing.entries[6].data,
              decl + "<worksheet" + ns +
                  "><dimension ref=\"A1:C2\"/><sheetViews><sheetView workbookViewId=\"0\" "
                  "tabSelected=\"1\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                  "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>"
                  "<col min=\"1\" max=\"1\" width=\"8.6\" customWidth=\"1\"/><col min=\"2\" "
                  "max=\"2\" width=\"20.0\" customWidth=\"1\"/></cols><sheetData><row r=\"1\">"
                  "<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">名稱</t>"
                  "</is></c><c r=\"B1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                  "大小</t></is></c></row><row r=\"2\"><c r=\"A2\" s=\"0\" t=\"inlineStr\"><is>"
                  "<t xml:space=\"preserve\">a&amp;b</t></is></c><c r=\"B2\" s=\"2\"><v>1.3</v>"
                  "</c><c r=\"C2\" s=\"0\"/></row></sheetData><autoFilter ref=\"A1:C2\"/>"
                  "</worksheet>");
}

// With no rows the dimension still reads A1:A1. The searched text is contiguous, so no views,
// columns or filter sit between the dimension, the empty sheetData and the closing tag. The
// workbook has no definedNames because filter stays false.
TEST(WriteWorkbook, EmptySheetWithoutFilterOrWidths) {
    Sheet s;
    s.name = "x";
    auto zip = write_workbook(s);
    ASSERT_TRUE(zip);
    auto listing = read_zip(*zip);
    ASSERT_TRUE(listing.ok);
    const std::string& ws = listing.entries[6].data;
    EXPECT_NE(ws.find("<dimension ref=\"A1:A1\"/><sheetData></sheetData></worksheet>"),
              std::string::npos);
    EXPECT_EQ(listing.entries[3].data.find("definedNames"), std::string::npos);
}

}  // namespace
}  // namespace qmk::xlsx
