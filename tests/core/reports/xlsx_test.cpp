#include "core/reports/xlsx.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/zip_reader.hpp"

namespace qmk::xlsx {
namespace {

using testing_support::read_zip;
using testing_support::ZipListing;

TEST(Crc32, KnownVectors) {
    struct Case {
        std::string_view data;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data));
        EXPECT_EQ(crc32(c.data), c.crc);
    }
    // Continuing over pieces gives the CRC of the whole.
    EXPECT_EQ(crc32_update(crc32("12345"), "6789"), 0xCBF43926u);
}

TEST(Crc32, TableIsTheSameFromManyThreads) {
    std::vector<const std::array<uint32_t, 256>*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &crc32_table(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(crc32_table()[1], 0x77073096u);
    EXPECT_EQ(crc32_table()[255], 0x2D02EF8Du);
}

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

TEST(XmlEscape, EscapesAndDropsWhatXmlCannotHold) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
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

TEST(WriteZip, LayoutMatchesTheCentralDirectory) {
    std::vector<ZipEntry> entries = {
        {"a.txt", "hello"}, {"dir/b.bin", std::string(3, '\0')}, {"empty", ""}};
    auto zip = write_zip(entries);
    ASSERT_TRUE(zip);
    auto listing = read_zip(*zip);
    ASSERT_TRUE(listing.ok) << listing.problem;
    ASSERT_EQ(listing.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(listing.entries[i].name, entries[i].name);
        EXPECT_EQ(listing.entries[i].data, entries[i].data);
        EXPECT_EQ(listing.entries[i].crc, crc32(entries[i].data));
    }
    // The end record's directory offset is where the last entry's data ended.
    EXPECT_EQ(listing.central_offset, 3 * 30u + 5 + 5 + 9 + 3 + 5 + 0);
    // Local header of the first entry, byte for byte.
    const std::string head(
        "PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00"
        "\x86\xA6\x10\x36\x05\x00\x00\x00\x05\x00\x00\x00\x05\x00\x00\x00"
        "a.txthello",
        40);
    EXPECT_EQ(zip->substr(0, head.size()), head);
}

TEST(WriteZip, RefusesWhatTheFieldsCannotHold) {
    const uint64_t gib4 = 0x100000000ull;
    struct Case {
        std::string what;
        std::vector<std::pair<uint64_t, uint64_t>> sizes;
        bool ok;
    };
    const Case cases[] = {
        {"small", {{5, 100}, {7, 200}}, true},
        {"one entry of 4 GiB", {{5, gib4}}, false},
        {"two entries that together pass 4 GiB", {{5, gib4 / 2}, {5, gib4 / 2}}, false},
        {"data fits but the directory offset passes 4 GiB", {{5, gib4 - 40}}, false},
        {"largest archive that fits", {{5, gib4 - 200}}, true},
        {"name too long", {{70000, 1}}, false},
        {"too many entries", std::vector<std::pair<uint64_t, uint64_t>>(70000, {1, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = zip_size(c.sizes);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    auto r = zip_size({{5, gib4}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("4 GiB"), std::string::npos);
}

// Random archives written by write_zip must be read back unchanged by Info-ZIP's unzip.
TEST(WriteZip, RoundTripThroughUnzip) {
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip missing";
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("zip_rt_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<ZipEntry> entries;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            ZipEntry e;
            e.name = "d" + std::to_string(rng() % 3) + "/f" + std::to_string(i) + ".bin";
            const size_t len = (rng() % 4 == 0) ? 0 : rng() % 5000;
            for (size_t j = 0; j < len; ++j) e.data.push_back(static_cast<char>(rng()));
            entries.push_back(std::move(e));
        }
        auto zip = write_zip(entries);
        ASSERT_TRUE(zip);
        const fs::path archive = dir / "a.zip";
        const fs::path out = dir / ("out" + std::to_string(round));
        std::ofstream(archive, std::ios::binary) << *zip;
        const std::string cmd = "unzip -qq -o '" + archive.string() + "' -d '" + out.string() +
                                "' >/dev/null 2>&1 && unzip -tqq '" + archive.string() +
                                "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        for (const auto& e : entries) {
            std::ifstream in(out / e.name, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            EXPECT_EQ(ss.str(), e.data) << e.name;
        }
    }
    fs::remove_all(dir);
}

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
