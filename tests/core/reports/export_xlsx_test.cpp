/*
 * Checks write_xlsx. The bytes it returns are opened with read_zip, and parts_of picks out the
 * workbook and sheet parts. between then cuts out XML fragments so the test can compare cell
 * markup, styles, column widths, the dimension and filter ranges, the sheet name and escaping.
 * date_serial is checked on its own. Two tests give the parts to xmllint, when it is installed, to
 * check well-formedness and how line breaks read back.
 */
#include "core/reports/export_xlsx.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/folder_table.hpp"
#include "support/tempdir.hpp"
#include "support/tz_guard.hpp"
#include "support/zip_reader.hpp"

namespace qmk::export_ {
namespace {

using testing::folder_columns;

struct Parts {
    std::string workbook;
    std::string sheet;
};

// On any failure it returns empty parts, so later finds fail instead of reading out of range.
Parts parts_of(const Table& t) {
    auto bytes = write_xlsx(t);
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    auto listing = testing_support::read_zip(*bytes);
    EXPECT_TRUE(listing.ok) << listing.problem;
    // Relies on the archive having exactly seven entries, the workbook fourth and the sheet
    // seventh.
    if (listing.entries.size() != 7) return {};
    return {listing.entries[3].data, listing.entries[6].data};
}

// Returns the text between the first "from" and the next "to" after it, or an empty string if
// either is missing.
std::string between(const std::string& s, std::string_view from, std::string_view to) {
    const size_t a = s.find(from);
    if (a == std::string::npos) return {};
    const size_t b = s.find(to, a + from.size());
    return b == std::string::npos ? std::string() : s.substr(a + from.size(), b - a - from.size());
}

TEST(ExportXlsx, EmptyFolderTable) {
    Table t{"資料", folder_columns(), {}};
    const Parts p = parts_of(t);
    // Six columns become eight sheet columns, A to H, because Size adds unit and bytes. With no
    // rows, the range is the header row only.
    EXPECT_NE(p.sheet.find("<dimension ref=\"A1:H1\"/>"), std::string::npos);
    EXPECT_NE(p.sheet.find("<autoFilter ref=\"A1:H1\"/>"), std::string::npos);
    EXPECT_NE(p.workbook.find("'資料'!$A$1:$H$1"), std::string::npos);
    // The header-based widths for name, type, size, unit, bytes, count, date and path, in that
    // order. The bytes column gets 20 and the date column 12.
    const double want[] = {8.0, 8.0, 8.0, 8.0, 20.0, 10.0, 12.0, 8.0};
    std::string cols;
    for (size_t i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i + 1);
        cols += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + one_decimal(want[i]) +
                "\" customWidth=\"1\"/>";
    }
    EXPECT_EQ(between(p.sheet, "<cols>", "</cols>"), cols);
    EXPECT_EQ(column_widths({"名稱", "檔案數", "大小（位元組）"}),
              (std::vector<double>{8, 10, 18}));
}

TEST(ExportXlsx, CellsByColumnKind) {
    testing_support::TzGuard tz("CST-8");
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "資";
    Table t{"x", folder_columns(), {}};
    // The first data row is sheet row 2. Its 512-byte size and zero mtime test the whole-number
    // and empty-date cases.
    t.rows.push_back({Cell::of_text("abcdef"), Cell::of_text("資料夾"), Cell::of_num(512),
                      Cell::of_num(3), Cell::of_num(0), Cell::of_text("D:\\abcdef")});
    t.rows.push_back({Cell::of_text("x"), Cell::of_text("文件"), Cell::of_num(1280),
                      Cell::of_text("+7"),
                      Cell::of_num(1714541400),  // 2024-05-01 13:30 at UTC+8
                      Cell::of_text(wide)});
    const Parts p = parts_of(t);
    const std::string row2 = between(p.sheet, "<row r=\"2\">", "</row>");
    // Text goes in as an inline string with style 0. 512 bytes is written whole with style 3, next
    // to the unit "B" in style 5. An mtime of 0 leaves G2 styled but with no value.
    EXPECT_EQ(
        row2,
        "<c r=\"A2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">abcdef</t></is></c>"
        "<c r=\"B2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">資料夾</t></is></c>"
        "<c r=\"C2\" s=\"3\"><v>512</v></c>"
        "<c r=\"D2\" s=\"5\" t=\"inlineStr\"><is><t xml:space=\"preserve\">B</t></is></c>"
        "<c r=\"E2\" s=\"3\"><v>512</v></c>"
        "<c r=\"F2\" s=\"3\"><v>3</v></c>"
        "<c r=\"G2\" s=\"0\"/>"
        "<c r=\"H2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\">D:\\abcdef</t>"
        "</is></c>");
    const std::string row3 = between(p.sheet, "<row r=\"3\">", "</row>");
    // 1280 becomes 1.3 with the decimal style 2. The text "+7" in the count column becomes the
    // number 7. The date is a serial with style 4: 13:30 is 13.5 / 24 = 0.5625 of a day.
    EXPECT_NE(row3.find("<c r=\"C3\" s=\"2\"><v>1.3</v></c><c r=\"D3\" s=\"5\" t=\"inlineStr\">"
                        "<is><t xml:space=\"preserve\">KB</t></is></c><c r=\"E3\" s=\"3\"><v>1280"
                        "</v></c><c r=\"F3\" s=\"3\"><v>7</v></c><c r=\"G3\" s=\"4\"><v>45413.5625"
                        "</v></c>"),
              std::string::npos)
        << row3;
    // Widths: "abcdef" is 2 + 6 × 1.1; 資料夾 is 2 + 3 × 2.1; 40 wide characters cap at 80.
    const std::string cols = between(p.sheet, "<cols>", "</cols>");
    EXPECT_NE(cols.find("<col min=\"1\" max=\"1\" width=\"8.6\""), std::string::npos) << cols;
    EXPECT_NE(cols.find("<col min=\"2\" max=\"2\" width=\"8.3\""), std::string::npos) << cols;
    EXPECT_NE(cols.find("<col min=\"8\" max=\"8\" width=\"80.0\""), std::string::npos) << cols;
    // The range covers the header plus two data rows.
    EXPECT_NE(p.sheet.find("<dimension ref=\"A1:H3\"/>"), std::string::npos);
}

TEST(ExportXlsx, DateSerials) {
    testing_support::TzGuard tz("CST-8");
    // The serial counts days in local time, where 25569 is 1970-01-01. 2024-05-01 13:30 at UTC+8
    // gives 45413.5625.
    EXPECT_EQ(date_serial(1714541400), 45413.5625);
    // One second after the epoch reads as 08:00 local, which is 480 of the day's 1440 minutes. The
    // extra second is not seen in the result.
    EXPECT_EQ(date_serial(1), 25569 + 480.0 / 1440);  // 1970-01-01 08:00 local
    // A second guard switches to UTC, so exactly 365 days after the epoch is 25569 + 365 with no
    // fraction.
    testing_support::TzGuard utc("UTC0");
    EXPECT_EQ(date_serial(86400 * 365), 25569 + 365.0);
}

TEST(ExportXlsx, SheetNames) {
    // The characters []:*?/\' are removed, so "C:" becomes "C". A name left empty, all spaces or
    // only control characters becomes 匯出. Ordinary spaces around other text are kept, and long
    // names are cut to 31 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"C:", "C"},
        {"[]:*?/\\'", "匯出"},
        {"   ", "匯出"},
        {"\xE3\x80\x80", "匯出"},  // an ideographic space alone
        {" a b ", " a b "},
        {"\x01\x02", "匯出"},  // control characters cannot be a sheet name
        {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        Table t{name, folder_columns(), {}};
        EXPECT_EQ(between(parts_of(t).workbook, "<sheet name=\"", "\""), want);
    }
}

TEST(ExportXlsx, NamesXmlCannotHoldStayOut) {
    Table t{"x", folder_columns(), {}};
    // The explicit length keeps the embedded NUL in the string. The expected text shows that NUL,
    // ESC and the last three bytes are dropped, & < > " are escaped, and the apostrophe stays.
    t.rows.push_back({Cell::of_text(std::string("a\0b\x1b&<>\"'\xEF\xBF\xBE", 13)),
                      Cell::of_text("其他"), Cell::of_num(1), Cell::of_num(1), Cell::of_num(0),
                      Cell::of_text("p")});
    const Parts p = parts_of(t);
    EXPECT_NE(p.sheet.find(">ab&amp;&lt;&gt;&quot;'</t>"), std::string::npos);
}

// Every part of a workbook full of awkward names is well-formed XML to libxml2.
TEST(ExportXlsx, PartsAreWellFormedXml) {
    // Runs through a shell, so the test is skipped where xmllint is not on the PATH.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
    // Quotes, an apostrophe, markup characters and a control byte in the table name go through the
    // sheet name and the workbook's range name.
    Table t{"it's <&> \"q\" \x01", folder_columns(), {}};
    // Each name carries content XML cannot hold raw, or that looks like markup. A well-formed
    // result shows it was dropped or escaped.
    const std::string nasty[] = {std::string("nul\0", 4),
                                 "\x0b\x0c",
                                 "\xEF\xBF\xBF",
                                 "\xED\xA0\x80",
                                 "\xFF\xFE",
                                 "]]>",
                                 "<!--",
                                 "&#0;",
                                 "a\r\nb",
                                 "\xF0\x9F\x98\x80"};
    for (const auto& n : nasty) {
        t.rows.push_back({Cell::of_text(n), Cell::of_text("其他"), Cell::of_num(1), Cell::of_num(1),
                          Cell::of_num(0), Cell::of_text("D:\\" + n)});
    }
    auto bytes = write_xlsx(t);
    ASSERT_TRUE(bytes);
    auto listing = testing_support::read_zip(*bytes);
    ASSERT_TRUE(listing.ok);
    qmk::testing::TempDir dir;
    for (const auto& e : listing.entries) {
        SCOPED_TRACE(e.name);
        const std::string file = dir / "part.xml";
        std::ofstream(file, std::ios::binary) << e.data;
        // xmllint exits with 0 only when the part parses as well-formed XML.
        EXPECT_EQ(std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()), 0);
    }
}

// A name's carriage returns and line feeds come back from an XML reader byte for byte (a raw
// carriage return would come back as a line feed).
TEST(ExportXlsx, LineBreaksOfANameSurviveAnXmlReader) {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
    // CR alone, CRLF, LF alone and LF followed by CR, so each mix of line ends is checked
    // separately.
    const std::string names[] = {"a\rb", "c\r\nd", "e\nf", "g\n\rh"};
    Table t{"x", folder_columns(), {}};
    for (const auto& n : names)
        t.rows.push_back({Cell::of_text(n), Cell::of_text("其他"), Cell::of_num(1), Cell::of_num(1),
                          Cell::of_num(0), Cell::of_text("p")});
    const Parts p = parts_of(t);
    qmk::testing::TempDir dir;
    const std::string file = dir / "sheet.xml";
    std::ofstream(file, std::ios::binary) << p.sheet;
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(i);
        // The first cell of row i + 2 (the header is row 1), as libxml2 reads it.
        const std::string out = dir / "name.txt";
        const std::string xpath =
            "string(//*[local-name()='c'][@r='A" + std::to_string(i + 2) + "'])";
        // XPath's string() joins all the text inside the cell, which is the name as a parser sees
        // it.
        ASSERT_EQ(std::system(
                      ("xmllint --xpath \"" + xpath + "\" '" + file + "' > '" + out + "'").c_str()),
                  0);
        std::ifstream in(out, std::ios::binary);
        std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(read.empty());
        read.pop_back();  // the line end xmllint puts after the value
        // Byte-for-byte equality shows each CR was written in a form the reader does not turn into
        // a line feed.
        EXPECT_EQ(read, names[i]);
    }
}

}  // namespace
}  // namespace qmk::export_
