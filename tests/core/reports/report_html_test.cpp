/*
 * Checks the HTML space report and its helpers. write_html turns a Report, plus an optional folder
 * Table, into one self-contained page, and report builds that Report from a scanned Tree. Most
 * tests compare exact markup fragments, so any change to spacing, number formatting or colours in
 * the writer must be matched here. Tests that print times wrap the call in a TzGuard, so the
 * footer and date cells come out the same on every machine. The helpers html_escape,
 * group_thousands and main_category are also checked on their own.
 */
#include "core/reports/report_html.hpp"

#include <gtest/gtest.h>

#include "core/tree/tree.hpp"
#include "support/tree_builder.hpp"
#include "support/tz_guard.hpp"

namespace qmk::export_ {
namespace {

using qmk::testing::build_tree;
using qmk::testing::dir;
using qmk::testing::file;

// Counts occurrences of what in s. Each search restarts one byte after the last hit, so
// overlapping hits count: "aa" occurs twice in "aaa".
size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Fixed Report for the markup tests. Top rows read as name, bytes, file count and category. Type
// rows read as bytes, category and file count. Reclaim rows read as title, bytes, item count and
// risk, as the expected cells below show.
Report sample() {
    Report r;
    r.path = "D:\\資料";
    r.app = std::string(APP_LINE);
    r.size = 2000;
    r.files = 1234;
    r.dirs = 5;
    r.top = {{"Photos", 1500, 1000, 2}, {"Music", 500, 3, 3}};
    r.types = {{1500, 2, 1000}, {500, 3, 3}};
    r.reclaim = {{"暫存檔", 1280, 2, rules::Risk::Safe},
                 {"舊的下載", 100, 1000, rules::Risk::Review}};
    return r;
}

TEST(HtmlReport, PageStructure) {
    // "CST-8" is a POSIX zone eight hours ahead of UTC. r.now is left at zero, so the footer
    // prints the epoch as 08:00 in that zone.
    testing_support::TzGuard tz("CST-8");
    const std::string page = write_html(sample(), nullptr);
    // rfind starting at position 0 can only match at the very start, so this checks that the page
    // begins with this exact head.
    EXPECT_EQ(
        page.rfind(
            "<!DOCTYPE html>\n<html lang=\"zh-TW\"><head><meta charset=\"utf-8\"><meta "
            "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>空間報告："
            "D:\\資料</title><style>\n:root{",
            0),
        0u);
    // Finds where the style sheet ends. The header right after it shows the path again, besides
    // the title.
    const size_t style_end = page.find(
        "\n</style></head><body><main><header><h1>空間報告</h1>"
        "<div class=\"path\">D:\\資料</div></header>");
    ASSERT_NE(style_end, std::string::npos);
    // Everything after the style sheet is one line, closed by one LF.
    EXPECT_EQ(page.find('\n', style_end + 1), page.size() - 1);
    // In the cards, 2000 bytes shows as 2.0 KB and 1234 files as 1,234, with a thousands comma.
    EXPECT_NE(page.find("<div class=\"cards\"><div class=\"card\"><div class=\"k\">總大小</div>"
                        "<div class=\"v\">2.0 KB</div></div><div class=\"card\"><div class=\"k\">"
                        "檔案</div><div class=\"v\">1,234</div></div><div class=\"card\"><div "
                        "class=\"k\">資料夾</div><div class=\"v\">5</div></div><div class=\"card\">"
                        "<div class=\"k\">可回收（建議清理）</div><div class=\"v\">1.3 KB</div>"
                        "</div></div>"),
              std::string::npos);
    // Bar widths are relative to the largest top folder, so Photos gets 100.0% and Music gets
    // 500/1500 = 33.3%. The share column is taken against the total, so Photos shows 1500/2000 =
    // 75.0%. Each bar's colour and title come from the row's category.
    EXPECT_NE(page.find("<tr><td>Photos</td><td><div class=\"bar\" title=\"主要是圖片\"><i "
                        "style=\"width:100.0%;background:#1baf7a\"></i></div></td><td class=\"n\">"
                        "1.5 KB</td><td class=\"n\">75.0%</td><td class=\"n\">1,000</td></tr>"
                        "<tr><td>Music</td><td><div class=\"bar\" title=\"主要是音訊\"><i "
                        "style=\"width:33.3%;background:#e34948\"></i></div></td>"),
              std::string::npos);
    // The stacked type bar shows each type's share of the total size with two decimals: 1500/2000
    // = 75.00% and 500/2000 = 25.00%.
    EXPECT_NE(page.find("<div class=\"stack\"><i title=\"圖片\" style=\"width:75.00%;background:"
                        "#1baf7a\"></i><i title=\"音訊\" style=\"width:25.00%;background:#e34948\">"
                        "</i></div>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td><span class=\"sw\" style=\"background:#1baf7a\"></span>圖片</td>"
                        "<td class=\"n\">1.5 KB</td><td class=\"n\">75.0%</td><td class=\"n\">1,000"
                        "</td></tr>"),
              std::string::npos);
    // Reclaim rows keep their given order and show the item count before the size. Each risk value
    // maps to its own pill class and label.
    EXPECT_NE(
        page.find("<p>依清理規則，大約可以清出 <span class=\"big\">1.3 KB</span>。刪除前請在 "
                  "app 裡確認；「建議先看一下」的項目要自己判斷。</p><table><tr><th>項目</th>"
                  "<th>判斷</th><th class=\"n\">項目數</th><th class=\"n\">大小</th></tr><tr>"
                  "<td>暫存檔</td><td><span class=\"pill safe\">安全</span></td><td class=\"n\">"
                  "2</td><td class=\"n\">1.3 KB</td></tr><tr><td>舊的下載</td><td><span "
                  "class=\"pill review\">建議先看一下</span></td><td class=\"n\">1,000</td>"),
        std::string::npos);
    // The footer carries the app line and the time from r.now, formatted in the guarded zone. The
    // page then ends with a single LF.
    EXPECT_TRUE(
        page.ends_with("<footer>鐵帆航海家 Ferrovane 1.0.1・產生於 1970/01/01 08:00"
                       "</footer></main></body></html>\n"));
    EXPECT_EQ(count(page, "<section>"), 3u);  // no folder table given
    // Nothing is loaded from anywhere.
    for (std::string_view word : {"src=", "href=", "url(", "@import", "<script", "<link"}) {
        EXPECT_EQ(page.find(word), std::string::npos) << word;
    }
}

// The report has zero totals and one zero-byte top row. Percentages come out as 0.0% instead of
// dividing by zero, and category 9 still gets a bar colour of its own.
TEST(HtmlReport, EmptyCases) {
    Report r;
    r.app = std::string(APP_LINE);
    r.top = {{"zero", 0, 0, 9}};
    const std::string page = write_html(r, nullptr);
    EXPECT_NE(page.find("width:0.0%;background:#898781"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"n\">0 B</td><td class=\"n\">0.0%</td>"), std::string::npos);
    // With no type rows, the stack is empty and the type table has only its header row.
    EXPECT_NE(page.find("<div class=\"stack\"></div><table><tr><th>類型</th><th class=\"n\">大小"
                        "</th><th class=\"n\">占比</th><th class=\"n\">檔案數</th></tr></table>"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"big\">0 B</span>"), std::string::npos);
    // With no reclaim rows, the explanatory paragraph still appears, followed by a nothing-found
    // paragraph in the same section.
    EXPECT_NE(page.find("判斷。</p><p>沒有找到可以清理的項目。</p></section>"), std::string::npos);

    // With no top folders at all, the table gets one full-width placeholder row, and the colour
    // legend below it stays.
    r.top.clear();
    EXPECT_NE(write_html(r, nullptr)
                  .find("<tr><td colspan=\"5\">這裡沒有子資料夾</td></tr></table>"
                        "<p style=\"color:var(--muted);font-size:13px;margin:10px "
                        "0 0\">長條顏色 = 該資料夾裡占最多空間的檔案類型</p>"),
              std::string::npos);
}

TEST(HtmlReport, FolderTableCells) {
    testing_support::TzGuard tz("CST-8");
    // A Table is built from a title, a list of column names with kinds, and rows of cells. The '<'
    // in the title checks that the heading is escaped.
    Table t{"a<b",
            {{"名稱", ColumnKind::Text},
             {"大小", ColumnKind::Size},
             {"檔案數", ColumnKind::Count},
             {"修改日期", ColumnKind::Date},
             {"路徑", ColumnKind::Text}},
            {}};
    // Size and Count cells format numbers as 1.3 KB and 1,234. A Date cell holding 0 renders
    // empty.
    t.rows.push_back({Cell::of_text("x&y"), Cell::of_num(1280), Cell::of_num(1234), Cell::of_num(0),
                      Cell::of_text("D:\\x&y")});
    // Each cell here has the wrong type for its column. A number in a text column prints as 42.
    // The text "+7" in a size column reads as 7 bytes. The unparsable "oops" in a count column
    // prints as 0. The nonzero time prints as year/month/day in the guarded zone.
    t.rows.push_back({Cell::of_num(42), Cell::of_text("+7"), Cell::of_text("oops"),
                      Cell::of_num(1714541400), Cell::of_text("/home/me/x")});
    Report r;
    const std::string page = write_html(r, &t);
    // The heading adds the row count after the escaped title. Headers and cells of numeric kinds
    // get class n, and cells of the 路徑 column get class path.
    EXPECT_NE(
        page.find("<section><h2>a&lt;b（2 筆）</h2><table><tr><th>名稱</th><th class=\"n\">大小"
                  "</th><th class=\"n\">檔案數</th><th class=\"n\">修改日期</th><th>路徑</th>"
                  "</tr><tr><td>x&amp;y</td><td class=\"n\">1.3 KB</td><td class=\"n\">1,234"
                  "</td><td class=\"n\"></td><td class=\"path\">D:\\x&amp;y</td></tr><tr><td>"
                  "42</td><td class=\"n\">7 B</td><td class=\"n\">0</td><td class=\"n\">"
                  "2024/05/01</td><td class=\"path\">/home/me/x</td></tr></table></section>"),
        std::string::npos);
}

// Every caller-supplied string carries markup: the path, the app line, a top name, a reclaim
// title, the table title and a cell. None of it may reach the page raw.
TEST(HtmlReport, EveryNameIsEscaped) {
    Report r;
    r.path = "C:\\<script>&\"'";
    r.app = "<b>";
    r.top = {{"<img src=x onerror=alert(1)>", 10, 1, 0}};
    r.reclaim = {{"<i>title</i>", 5, 1, rules::Risk::Safe}};
    Table t{"\"quoted\"", {{"名稱", ColumnKind::Text}}, {{Cell::of_text("</td><script>")}}};
    const std::string page = write_html(r, &t);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<i>title"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // Both copies of the path are escaped. The single quote stays as it is, because html_escape
    // leaves it alone.
    EXPECT_EQ(count(page, "C:\\&lt;script&gt;&amp;&quot;'"), 2u);  // title and header
    EXPECT_NE(page.find("<h2>&quot;quoted&quot;（1 筆）"), std::string::npos);
}

TEST(HtmlEscape, AndGroupThousands) {
    // Only &, <, > and " are replaced, and ' passes through. An existing entity is escaped again,
    // so &amp; becomes &amp;amp;.
    EXPECT_EQ(html_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
    // Commas are placed every three digits from the right, up to the full 64-bit range.
    const std::pair<uint64_t, std::string_view> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(group_thousands(n), text);
}

// main_category returns the category with the most bytes under a folder, counting nested folders.
// A tie goes to the higher id, and a folder with no bytes gives 9.
TEST(MainCategory, MostBytesHigherIdOnTiesNineWhenEmpty) {
    Tree t =
        build_tree("C:\\r", {dir("tie", {file("a.png", 10), file("b.mp3", 10)}),
                             dir("empty", {file("z.txt", 0), dir("deep", {})}), dir("none", {}),
                             dir("video", {file("v.mp4", 100), dir("d", {file("p.png", 99)})})});
    // a.png and b.mp3 both hold 10 bytes, so the tie goes to the higher id, AUDIO.
    EXPECT_EQ(main_category(t, *t.find_path("C:\\r\\tie")), tree::category::AUDIO);
    // z.txt has zero bytes, so "empty" gives 9, just as the childless "none" does.
    EXPECT_EQ(main_category(t, *t.find_path("C:\\r\\empty")), 9);
    EXPECT_EQ(main_category(t, *t.find_path("C:\\r\\none")), 9);
    // The 100 bytes of v.mp4 beat the 99 bytes of p.png, which sits one level deeper.
    EXPECT_EQ(main_category(t, *t.find_path("C:\\r\\video")), tree::category::VIDEO);
}

TEST(HtmlReport, FiguresFromATree) {
    std::vector<qmk::testing::Entry> kids = {
        dir("src", {dir("__pycache__", {file("a.pyc", 300)}), file("main.py", 100)}),
        file("x.tmp", 50),
        dir(".git", {dir("objects", {file("pack", 100000)})}),
        dir("empty", {}),
    };
    // Adds folders d0 to d24, each holding one mp4 of 1000 + i bytes.
    for (int i = 0; i < 25; ++i) {
        kids.push_back(dir("d" + std::to_string(i), {file("f.mp4", 1000 + i)}));
    }
    Tree t = build_tree("C:\\proj", kids);
    // A removed node must not appear among the top folders, even though it was the largest d
    // folder.
    t.remove(*t.find_path("C:\\proj\\d24"));  // the largest, but gone
    // The arguments are the tree, the node to report on, and the time stored in r.now.
    const Report r = report(t, 0, 1700000000);
    EXPECT_EQ(r.path, "C:\\proj");
    EXPECT_EQ(r.app, "鐵帆航海家 Ferrovane 1.0.1");
    EXPECT_EQ(r.now, 1700000000u);
    EXPECT_EQ(r.size, t.node(0).size);
    EXPECT_EQ(r.files, t.node(0).files);
    EXPECT_EQ(r.dirs, t.node(0).dirs);

    // More children than TOP_FOLDERS remain, so the list is cut to exactly that many, largest
    // first. .git comes first with 100000 bytes, then d23 with 1023.
    ASSERT_EQ(r.top.size(), TOP_FOLDERS);
    EXPECT_EQ(r.top[0].name, ".git");
    EXPECT_EQ(r.top[1].name, "d23");
    EXPECT_EQ(r.top[1].category, tree::category::VIDEO);
    for (size_t i = 1; i < r.top.size(); ++i) EXPECT_GE(r.top[i - 1].size, r.top[i].size);

    // Type rows must all be non-empty and sorted by size, descending. Together they account for
    // every byte under the root.
    uint64_t type_bytes = 0;
    for (size_t i = 0; i < r.types.size(); ++i) {
        EXPECT_GT(r.types[i].size, 0u);
        if (i > 0) {
            EXPECT_GE(r.types[i - 1].size, r.types[i].size);
        }
        type_bytes += r.types[i].size;
    }
    EXPECT_EQ(type_bytes, t.node(0).size);

    // The risky version history never shows; the safe and review groups do.
    bool pycache = false, temp = false;
    for (const ReclaimRow& row : r.reclaim) {
        EXPECT_NE(row.risk, rules::Risk::Risky);
        EXPECT_GT(row.total, 0u);
        // The __pycache__ folder with its 300 bytes is one Safe item.
        if (row.title == "Python 的加速檔（__pycache__）") {
            pycache = true;
            EXPECT_EQ(row.total, 300u);
            EXPECT_EQ(row.count, 1u);
            EXPECT_EQ(row.risk, rules::Risk::Safe);
        }
        // The 50 bytes of x.tmp appear as a Review row.
        if (row.title == "暫存檔") {
            temp = true;
            EXPECT_EQ(row.total, 50u);
            EXPECT_EQ(row.risk, rules::Risk::Review);
        }
        // No reclaim title may name the .git folder.
        EXPECT_EQ(row.title.find(".git"), std::string::npos);
    }
    EXPECT_TRUE(pycache);
    EXPECT_TRUE(temp);
}

}  // namespace
}  // namespace qmk::export_
