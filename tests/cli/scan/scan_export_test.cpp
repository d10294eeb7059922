/*
 * Tests how the scan command names and fills an export. safe_name turns a folder name into a part
 * of a file name, and export_folder_name picks the folder name from the argument and the resolved
 * root. default_export_name joins a fixed prefix, that name, the local date and time and the
 * format's extension. The last test runs the program on a generated demo tree: it exports CSV with
 * and without --top, counts rows on screen and in the file, and checks that an export into a
 * missing folder fails before any output.
 */
#include "cli/scan/scan_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"
#include "support/tz_guard.hpp"

namespace qmk::cli {
namespace {

TEST(SafeName, ReplacesAndTrims) {
    // Leading and trailing underscores, spaces, full stops and Unicode spaces are trimmed, and
    // characters not allowed in Windows names, C0 controls, DEL and C1 controls become "_" before
    // trimming. An ill-formed byte becomes U+FFFD. A result left empty ("" or "__") falls back to
    // a fixed name.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"_build", "build"},
        {"__", "掃描"},
        {"", "掃描"},
        {"C:\\", "C"},
        {"a/b:c*d?e\"f<g>h|i\\j", "a_b_c_d_e_f_g_h_i_j"},
        {" ._x._ ", "x"},
        {"_ _x_ _", "x"},
        {"\xE3\x80\x80名\xE2\x80\x80", "名"},  // ideographic space, en quad
        {"\xC2\xA0\tx\n", "x"},
        {"a b", "a b"},
        {"資料", "資料"},
        {"bad\xFFname", "bad\xEF\xBF\xBDname"},
        // Control characters: C0, DEL and C1 (U+009B, the one-character CSI).
        {"a\x1b]0;t\x07"
         "b",
         "a_]0;t_b"},
        {"line\nforged\rx\x7f", "line_forged_x"},
        {"\xC2\x9B"
         "2J\x1b",
         "2J"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in));
        EXPECT_EQ(safe_name(in), out);
    }
}

TEST(ExportFolderName, LastComponentOrTheRoot) {
    // Each case is argument, resolved root, wanted name. Usually the result is the root's last
    // component ("/x/build" gives "build"). A drive, "/", a bare "." or an argument ending in ".."
    // gives the root whole. On a "/" root a backslash is not a separator ("a\b").
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"D:\\資料", "D:\\資料", "資料"},
        {"D:\\資料\\\\", "D:\\資料", "資料"},
        {"C:\\", "C:\\", "C:\\"},
        {"C:", "C:\\", "C:\\"},
        {"D:\\a\\..", "D:\\", "D:\\"},
        {"/home/me/..", "/home", "/home"},
        {"/home/me/data/.", "/home/me/data", "data"},
        {"/", "/", "/"},
        {".", "/cwd", "/cwd"},
        {"build", "/x/build", "build"},
        {"/a\\b", "/a\\b", "a\\b"},
    };
    for (const auto& [arg, root, want] : cases) {
        SCOPED_TRACE(std::string(arg));
        EXPECT_EQ(export_folder_name(arg, root), want);
    }
}

TEST(DefaultExportName, FolderDateTimeAndExtension) {
    // The timestamps are rendered in UTC+8, so the names are the same on any host; t = 0 is
    // 1970-01-01 08:00 there.
    testing_support::TzGuard tz("CST-8");
    const uint64_t t = 1714539900;  // 2024-05-01 13:05 at UTC+8
    EXPECT_EQ(default_export_name("資料", t, export_::Format::Xlsx),
              "Ferrovane-資料-20240501-1305.xlsx");
    EXPECT_EQ(default_export_name("_build", t, export_::Format::Csv),
              "Ferrovane-build-20240501-1305.csv");
    // "C:\" becomes "C" through safe_name.
    EXPECT_EQ(default_export_name("C:\\", 0, export_::Format::Html),
              "Ferrovane-C-19700101-0800.html");

    // A folder name past the file system's limit of 255 bytes is cut at a character boundary
    // (three-byte characters in the second case) and trimmed again (a cut after a full stop).
    std::string ideographs;
    for (int i = 0; i < 100; ++i) ideographs += "資";
    // Worked limits: the prefix takes 10 bytes and "-20240501-1305.xlsx" takes 19, leaving 226 for
    // the folder. 300 a's keep 226, giving 255 in all. 100 three-byte characters keep 75 whole
    // ones (225 bytes), giving 254. 225 b's plus ".cccc" cut to "b…b." and lose the trailing stop,
    // giving 254.
    for (const std::string& folder :
         {std::string(300, 'a'), ideographs, std::string(225, 'b') + ".cccc"}) {
        SCOPED_TRACE(folder.size());
        const std::string name = default_export_name(folder, t, export_::Format::Xlsx);
        EXPECT_LE(name.size(), 255u);
        EXPECT_GE(name.size(), 250u);
        EXPECT_TRUE(name.starts_with("Ferrovane-" + folder.substr(0, 222))) << name;
        EXPECT_TRUE(name.ends_with("-20240501-1305.xlsx")) << name;
        EXPECT_EQ(name.find(".-"), std::string::npos) << name;
    }
}

// Counts lines that contain needle; a line counts once however often it holds it.
size_t count_lines(const std::string& text, std::string_view needle) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
}

// --top cuts the exported rows as well as the screen list; without it every child is
// exported. The demo tree's root has seven children.
TEST(ScanExport, TopCutsTheExportedRows) {
    qmk::testing::TempDir tmp;
    qmk::testing::ProcessOptions o = qmk::testing::isolated_env(tmp.path());
    o.cwd = tmp.path();
    ASSERT_EQ(qmk::testing::run_cli({"gen-demo", tmp / "demo"}, o).code, 0);
    auto csv_lines = [&tmp](const std::string& name) {
        // CSV rows end in CRLF and getline splits at LF, leaving the CR on each row, so this
        // counts rows.
        return count_lines(qmk::testing::slurp(tmp / name), "\r");
    };
    auto top = qmk::testing::run_cli(
        {"scan", tmp / "demo", "--top", "3", "--export", "csv", "--out", "top.csv"}, o);
    ASSERT_EQ(top.code, 0) << top.err;
    // One header line plus the three rows kept by --top 3, and the screen list is cut to the same
    // three.
    EXPECT_EQ(csv_lines("top.csv"), 1u + 3);
    EXPECT_EQ(count_lines(top.out, " files  "), 3u);
    // The export's path is printed in the program's own path style.
    EXPECT_NE(top.out.find(tmp.native("top.csv")), std::string::npos) << top.out;

    auto all =
        qmk::testing::run_cli({"scan", tmp / "demo", "--export", "csv", "--out", "all.csv"}, o);
    ASSERT_EQ(all.code, 0) << all.err;
    // Without --top, the file and the screen list both hold all seven children.
    EXPECT_EQ(csv_lines("all.csv"), 1u + 7);
    EXPECT_EQ(count_lines(all.out, " files  "), 7u);

    // The export fails before any summary is printed.
    auto bad = qmk::testing::run_cli(
        {"scan", tmp / "demo", "--export", "html", "--out", tmp / "missing/r.html"}, o);
    // Exit code 4, with a message naming both the target path and the folder it lacks.
    EXPECT_EQ(bad.code, 4);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "匯出失敗 / export failed: " + (tmp / "missing/r.html") +
                           ": 找不到要存檔的資料夾「" + (tmp / "missing") +
                           "」。請重新選擇存檔位置。\n");
}

}  // namespace
}  // namespace qmk::cli
