/*
 * Checks write_csv, which writes a Table as CSV with CRLF line ends. A header row comes first, in
 * which each Size column becomes three columns: value, unit and bytes. Each cell is formatted by
 * its column's kind. Text cells in number columns are read as numbers, and rows shorter or longer
 * than the columns are handled. The test also checks csv_field quoting and formula_safe's
 * apostrophe, and the order in which write_csv applies the two.
 */
#include "core/reports/csv.hpp"

#include <gtest/gtest.h>

#include "support/folder_table.hpp"
#include "support/tz_guard.hpp"

namespace qmk::export_ {
namespace {

using testing::folder_columns;

// Gives the six cells in folder_columns order: name, type, size, count, mtime and path. The size
// cell later fans out into three CSV fields.
std::vector<Cell> row(std::string name, std::string type, uint64_t size, uint64_t count,
                      uint64_t mtime, std::string path) {
    return {Cell::of_text(std::move(name)),
            Cell::of_text(std::move(type)),
            Cell::of_num(size),
            Cell::of_num(count),
            Cell::of_num(mtime),
            Cell::of_text(std::move(path))};
}

// Six columns give eight titles, because the size column adds 單位 and the same title with （位元組）
// after it.
const std::string HEADER =
    "\xEF\xBB\xBF名稱,類型,大小,單位,大小（位元組）,檔案數,修改日期,路徑\r\n";

TEST(Csv, HeaderOnlyForAnEmptyTable) {
    Table t{"x", folder_columns(), {}};
    // Even with no rows, the header line and its CRLF are written.
    EXPECT_EQ(write_csv(t), HEADER);
    EXPECT_EQ(header_cells(t.columns),
              (std::vector<std::string>{"名稱", "類型", "大小", "單位", "大小（位元組）", "檔案數",
                                        "修改日期", "路徑"}));
}

TEST(Csv, RowsByColumnKind) {
    // Fixes the zone at UTC+8, so dates such as 1714539600 → 2024/05/01 come out the same on any
    // machine.
    testing_support::TzGuard tz("CST-8");
    Table t{"x", folder_columns(), {}};
    // 1288490189 bytes shows as 1.2 GB, and the byte column keeps the exact count.
    t.rows.push_back(row("Photos", "資料夾", 1288490189, 1234, 1714539600, "D:\\Photos"));
    // An mtime of 0 leaves the date field empty. A size of 0 still gets the unit B.
    t.rows.push_back(row("a,b.txt", "文件", 0, 1, 0, "D:\\a,b.txt"));
    // Under 1024 bytes the size stays a whole number in B. An mtime of 1 is a real date,
    // 1970/01/01.
    t.rows.push_back(row("say \"hi\"", "其他", 1023, 1, 1, "D:\\q"));
    t.rows.push_back(row("line\nbreak", "其他", 1024, 1, 0, "D:\\l"));
    // 1048525 bytes moves up to 1.0 MB rather than showing 1024.0 KB.
    t.rows.push_back(row("cr\rx", "其他", 1048525, 1, 0, "D:\\c"));
    EXPECT_EQ(write_csv(t), HEADER +
                                "Photos,資料夾,1.2,GB,1288490189,1234,2024/05/01,D:\\Photos\r\n"
                                "\"a,b.txt\",文件,0,B,0,1,,\"D:\\a,b.txt\"\r\n"
                                "\"say \"\"hi\"\"\",其他,1023,B,1023,1,1970/01/01,D:\\q\r\n"
                                "\"line\nbreak\",其他,1.0,KB,1024,1,,D:\\l\r\n"
                                "\"cr\rx\",其他,1.0,MB,1048525,1,,D:\\c\r\n");
}

TEST(Csv, TextCellsInNumberColumnsAndShortOrLongRows) {
    // The Size column "s" makes the titles s, 單位 and s（位元組）. The unit title is fixed, and the
    // bytes title is built from the column's own title.
    Table t{"x", {{"n", ColumnKind::Count}, {"s", ColumnKind::Size}, {"t", ColumnKind::Text}}, {}};
    // Text in a Count or Size column is parsed: "+42" becomes 42, and "2048" becomes 2.0 KB with
    // 2048 bytes.
    t.rows.push_back({Cell::of_text("+42"), Cell::of_text("2048"), Cell::of_num(7)});
    // Text that does not parse, such as "4,2" or "-1", counts as 0. A row missing its last cell
    // writes no field for it.
    t.rows.push_back({Cell::of_text("4,2"), Cell::of_text("-1")});
    // A cell beyond the last column is dropped.
    t.rows.push_back(
        {Cell::of_num(1), Cell::of_num(1), Cell::of_text("t"), Cell::of_text("extra")});
    // An empty row still writes its CRLF.
    t.rows.push_back({});
    EXPECT_EQ(write_csv(t),
              "\xEF\xBB\xBFn,s,單位,s（位元組）,t\r\n"
              "42,2.0,KB,2048,7\r\n"
              "0,0,B,0\r\n"
              "1,1,B,1,t\r\n"
              "\r\n");
}

TEST(Csv, FieldQuotingAndFormulaSafety) {
    // csv_field quotes only for a comma, a quote, CR or LF, and doubles any quote. Spaces, tabs
    // and a leading "=" pass through untouched.
    const std::pair<std::string, std::string> fields[] = {
        {"plain", "plain"},   {"a,b", "\"a,b\""},   {"a\"b", "\"a\"\"b\""},
        {"a\rb", "\"a\rb\""}, {"a\nb", "\"a\nb\""}, {" lead\ttab ", " lead\ttab "},
        {"=1+1", "=1+1"},
    };
    for (const auto& [in, out] : fields) {
        SCOPED_TRACE(in);
        EXPECT_EQ(csv_field(in), out);
    }
    // formula_safe adds an apostrophe only when the first byte is =, +, -, @, tab or CR. A leading
    // space, a leading apostrophe, an "=" inside the text and the empty string stay as they are.
    const std::pair<std::string, std::string> names[] = {
        {"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"},   {"-x", "'-x"},  {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},           {"\rx", "'\rx"}, {"a=b", "a=b"}, {"", ""},
        {"'quoted", "'quoted"},    {" =x", " =x"},
    };
    for (const auto& [in, out] : names) {
        SCOPED_TRACE(in);
        EXPECT_EQ(formula_safe(in), out);
    }
    // In a table both apply: the apostrophe goes in first, then the field is quoted.
    Table t{"x", {{"名稱", ColumnKind::Text}}, {{Cell::of_text("=HYPERLINK(\"x\",1)")}}};
    // The apostrophe lands inside the quotes, and the inner quotes are doubled.
    EXPECT_EQ(write_csv(t), "\xEF\xBB\xBF名稱\r\n\"'=HYPERLINK(\"\"x\"\",1)\"\r\n");
}

}  // namespace
}  // namespace qmk::export_
