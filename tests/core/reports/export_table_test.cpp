/*
 * Checks the helpers that turn a scanned tree into an export Table. cell_number parses text
 * strictly, and size_value_unit must agree with size_text. table_name takes the last piece of a
 * path, and date_text gives a local date or nothing. The category list falls back for unknown ids.
 * children_table lists a folder's children that are not removed, largest first, in six columns
 * with name, type, size, count, date and path.
 */
#include "core/reports/export_table.hpp"

#include <gtest/gtest.h>

#include "core/tree/tree.hpp"
#include "support/tree_builder.hpp"
#include "support/tz_guard.hpp"

namespace qmk::export_ {
namespace {

// Only decimal digits with at most one leading "+" are accepted. Spaces, commas, signs, exponents
// and anything above UINT64_MAX all give 0, while exactly UINT64_MAX is read.
TEST(CellNumber, ReadsUnsignedDecimalsOrZero) {
    const std::pair<std::string, uint64_t> cases[] = {
        {"42", 42},
        {"+42", 42},
        {"0007", 7},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"-1", 0},
        {"4,2", 0},
        {" 4", 0},
        {"4 ", 0},
        {"1e3", 0},
        {"++1", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cell_number(Cell::of_text(text)), want);
    }
    // A numeric cell passes through as is, and cell_text writes it in decimal.
    EXPECT_EQ(cell_number(Cell::of_num(123)), 123u);
    EXPECT_EQ(cell_text(Cell::of_num(123)), "123");
    EXPECT_EQ(cell_text(Cell::of_text("x")), "x");
}

TEST(SizeValueUnit, AgreesWithTheSizeText) {
    // Bytes under 1024 stay in B. Above that, the value has one decimal in the largest unit: 1280
    // / 1024 = 1.25, shown as 1.3 KB. The last byte before 1.0 MB reads 1023.9 KB.
    const std::tuple<uint64_t, double, std::string_view> cases[] = {
        {0, 0, "B"},          {512, 512, "B"},         {1023, 1023, "B"},
        {1024, 1.0, "KB"},    {1280, 1.3, "KB"},       {1048524, 1023.9, "KB"},
        {1048525, 1.0, "MB"}, {1288490189, 1.2, "GB"}, {UINT64_MAX, 16384.0, "PB"},
    };
    for (const auto& [bytes, value, unit] : cases) {
        SCOPED_TRACE(bytes);
        const SizeValue sv = size_value_unit(bytes);
        EXPECT_EQ(sv.value, value);
        EXPECT_EQ(sv.unit, unit);
        // The value and unit must rebuild size_text exactly: whole bytes below 1024, one_decimal
        // above.
        const std::string shown = bytes < 1024 ? std::to_string(bytes) : one_decimal(sv.value);
        EXPECT_EQ(shown + " " + std::string(sv.unit), size_text(bytes));
    }
}

TEST(TableName, LastPieceOfTheName) {
    // Trailing separators are trimmed before the last piece is taken, so "C:\\" gives "C:". A name
    // made only of separators, or an empty name, comes back as given.
    const std::tuple<std::string_view, char, std::string_view> cases[] = {
        {"C:\\", '\\', "C:"},
        {"D:\\資料", '\\', "資料"},
        {"D:\\資料\\\\", '\\', "資料"},
        {"\\\\\\", '\\', "\\\\\\"},
        {"", '\\', ""},
        {"plain", '\\', "plain"},
        {"/home/me/data/", '/', "data"},
        {"/", '/', "/"},
        {"/a\\b", '/', "a\\b"},  // a backslash is a name byte in a POSIX tree
    };
    for (const auto& [name, sep, want] : cases) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(table_name(name, sep), want);
    }
}

TEST(DateText, LocalDateOrNothing) {
    testing_support::TzGuard tz("CST-8");
    // A time of 0 means "no date" and gives an empty string, while 1 is already a real date.
    EXPECT_EQ(date_text(0), "");
    EXPECT_EQ(date_text(1), "1970/01/01");
    EXPECT_EQ(date_text(1714539600), "2024/05/01");  // 2024-05-01 13:00 at UTC+8
    EXPECT_EQ(date_text(1714492800), "2024/05/01");  // local midnight
    EXPECT_EQ(date_text(1714492799), "2024/04/30");  // one second before it
}

TEST(Categories, RowsAndFallback) {
    // Ids 0 to 9 have rows of their own. An id past them, such as 15, falls back to the 其他 name.
    EXPECT_EQ(category(0).name, "其他");
    EXPECT_EQ(category(5).name, "壓縮檔 / 光碟映像");
    EXPECT_EQ(category(9).color, "#898781");
    EXPECT_EQ(category(15).name, "其他");
    EXPECT_EQ(category(15).color, "#c3c2b7");
    // CATEGORIES is laid out so that index equals id for the first ten rows.
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(CATEGORIES[i].id, i);
}

using qmk::testing::build_tree;
using qmk::testing::dir;
using qmk::testing::file;

TEST(ChildrenTable, RowsOfTheLiveChildrenLargestFirst) {
    // The root ends in a separator. The third argument of file becomes the row's mtime.
    Tree t =
        build_tree("D:\\資料\\", {file("small.txt", 10, 100),
                                  dir("Photos", {file("a.jpg", 500, 300), file("b.jpg", 700, 200)}),
                                  file("movie.mp4", 5000, 50), file("README", 1, 7),
                                  dir("gone", {file("x.bin", 99999)}), dir("empty", {})});
    // "gone" would otherwise top the table with 99999 bytes.
    t.remove(*t.find_path("D:\\資料\\gone"));
    // The table is named after the root's last piece, with the trailing separator trimmed.
    const Table table = children_table(t, 0);
    EXPECT_EQ(table.name, "資料");
    ASSERT_EQ(table.columns.size(), 6u);
    const std::pair<std::string_view, ColumnKind> cols[] = {
        {"名稱", ColumnKind::Text},    {"類型", ColumnKind::Text},     {"大小", ColumnKind::Size},
        {"檔案數", ColumnKind::Count}, {"修改日期", ColumnKind::Date}, {"路徑", ColumnKind::Text}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(table.columns[i].title, cols[i].first);
        EXPECT_EQ(table.columns[i].kind, cols[i].second);
    }
    struct Want {
        std::string name, type;
        uint64_t size, count, mtime;
        std::string path;
    };
    // The expected rows run by size: 5000, 1200 (500 + 700), 10, 1, 0. Photos counts its 2 files,
    // and its mtime of 300 matches the newer of them. The empty folder has 0 everywhere. Paths
    // join with a single separator even though the root ends in one.
    const Want want[] = {
        {"movie.mp4", "影片", 5000, 1, 50, "D:\\資料\\movie.mp4"},
        {"Photos", "資料夾", 1200, 2, 300, "D:\\資料\\Photos"},
        {"small.txt",
         std::string(category(t.node(*t.find_path("D:\\資料\\small.txt")).category()).name), 10, 1,
         100, "D:\\資料\\small.txt"},
        {"README", "其他", 1, 1, 7, "D:\\資料\\README"},
        {"empty", "資料夾", 0, 0, 0, "D:\\資料\\empty"},
    };
    ASSERT_EQ(table.rows.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        const auto& r = table.rows[i];
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[0].text, want[i].name);
        EXPECT_EQ(r[1].text, want[i].type);
        EXPECT_EQ(r[2].num, want[i].size);
        EXPECT_EQ(r[3].num, want[i].count);
        EXPECT_EQ(r[4].num, want[i].mtime);
        EXPECT_EQ(r[5].text, want[i].path);
    }
}

TEST(ChildrenTable, EmptyFolderRootsAndJunctions) {
    // A root with no children still yields all six columns and no rows.
    Tree empty = build_tree("C:\\", {});
    const Table t1 = children_table(empty, 0);
    EXPECT_EQ(t1.name, "C:");
    EXPECT_EQ(t1.columns.size(), 6u);
    EXPECT_TRUE(t1.rows.empty());

    qmk::testing::Entry link = dir("link", {});
    // A folder flagged as a reparse point is still listed as a folder.
    link.flags = tree::flag::REPARSE;
    // A POSIX root, so the row paths join with "/".
    Tree posix = build_tree("/home/me/data", {link, file("bad\xFFname", 3)});
    const Table t2 = children_table(posix, 0);
    EXPECT_EQ(t2.name, "data");
    ASSERT_EQ(t2.rows.size(), 2u);
    // The 3-byte file sorts ahead of the 0-byte link. Its invalid byte is replaced in both the
    // name and the path.
    EXPECT_EQ(t2.rows[0].at(0).text, "bad\xEF\xBF\xBDname");  // shown with U+FFFD
    EXPECT_EQ(t2.rows[0].at(5).text, "/home/me/data/bad\xEF\xBF\xBDname");
    EXPECT_EQ(t2.rows[1].at(1).text, "資料夾");
}

}  // namespace
}  // namespace qmk::export_
