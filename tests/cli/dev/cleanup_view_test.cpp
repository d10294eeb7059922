// The cleanup commands (suggest, small) and the view benchmarks (layout,
// search, filter-bench) run as a program on a `gen-demo` tree and on a
// profile-like folder with hard links, sparse large files, damaged pictures
// and, where the system has them, a FIFO and a socket.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/reports/treemap.hpp"
#include "core/reports/zip.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/host.hpp"
#include "support/run_cli.hpp"
#include "support/special_files.hpp"
#include "support/tempdir.hpp"

namespace qmk::cli {
namespace {

using testing::ProcessOptions;
using testing::run_cli;
using testing::TempDir;

// GIB is 1024 MIB, so GB in the reports counts 1024^3 bytes: 2 * GIB prints as 2.00 GB and as
// 2147483648 in an ITEM line.
constexpr uint64_t MIB = 1048576;
constexpr uint64_t GIB = 1024 * MIB;

// Splits on '\n' and drops the separators. A final newline adds no empty last entry because the
// loop stops once pos reaches the end. For example, "x\ny\n" gives "x" (pos 0 to 1), then "y" (pos
// 2 to 3), then pos 4 equals the size and the loop stops. An empty text gives no lines, and
// "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Points HOME, TMPDIR and the program's data folder into the test's own directory, so a run writes
// nothing outside it and gen-demo's target falls inside the temporary folder its write guard
// accepts.
ProcessOptions temp_env(const TempDir& td) {
    ProcessOptions o;
    o.env["TMPDIR"] = td.path();
    o.env["HOME"] = td.path();
    o.env["FERROVANE_DATA_DIR"] = td / "data";
    return o;
}

// Uses EXPECT rather than ASSERT, so a failed generation is reported but the path is still
// returned to the caller.
std::string demo(const TempDir& td) {
    const std::string root = td / "demo";
    auto r = run_cli({"gen-demo", root}, temp_env(td));
    EXPECT_EQ(r.code, 0) << r.err;
    return root;
}

// Writes one byte and then grows the file with resize_file, so a 2 GiB file costs little disk
// space where the file system keeps holes. An mtime of 0 leaves the file's time as the moment it
// was written.
void sized(const std::string& path, uint64_t size, int64_t mtime = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary).put('x'); }
    std::filesystem::resize_file(path, size);  // sparse
    if (mtime != 0) {
        EXPECT_TRUE(platform::set_mtime(path, mtime).has_value()) << path;
    }
}

// A user's folder: a web project whose packages are hard links (two links of
// one file inside node_modules, one file linked from outside), a crash dump,
// version history, an old video, leftovers, and pictures good, cut and fake.
std::string profile(const TempDir& td) {
    namespace fs = std::filesystem;
    const std::string root = td / "home/Me";
    // 730 days of 86400 seconds, so old.mp4 matches the "not touched for over a year" filters in
    // filter-bench.
    const int64_t two_years_ago = static_cast<int64_t>(std::time(nullptr)) - 730 * 86400;
    td.write("home/Me/Proj/web/package.json", "{}");
    td.write("home/Me/Proj/web/package-lock.json", "{}");
    sized(root + "/Proj/web/node_modules/dep/index.js", GIB);
    fs::create_directories(root + "/Documents/keep");
    // The 1 GiB index.js gets a second link outside node_modules, so deleting node_modules would
    // not free its bytes.
    fs::create_hard_link(root + "/Proj/web/node_modules/dep/index.js",
                         root + "/Documents/keep/index.js");
    sized(root + "/Proj/web/node_modules/dep/a.js", 512 * MIB);
    // a.js and b.js are two names inside node_modules for one 512 MiB file.
    fs::create_hard_link(root + "/Proj/web/node_modules/dep/a.js",
                         root + "/Proj/web/node_modules/dep/b.js");
    td.write("home/Me/Proj/web/node_modules/zero.js", "");
    // 192 MiB prints as 0.19 GB in the Risky git-history group.
    sized(root + "/Proj/web/.git/objects/ab", 192 * MIB);
    // 256 MiB prints as the 0.25 GB dumps group.
    sized(root + "/Documents/crash.dmp", 256 * MIB);
    // A folder holding only an empty folder: small reports empty2 alone and counts one empty
    // folder.
    td.mkdir("home/Me/Documents/empty2/sub");
    td.write("home/Me/Documents/notes.txt", "");
    td.write("home/Me/Documents/.gitkeep", "");
    // 2 GiB and backdated: the single hit of every video and size filter in filter-bench.
    sized(root + "/Videos/old.mp4", 2 * GIB, two_years_ago);
    fs::create_directories(root + "/Pictures");
    // FIFOs and sockets are made only off Windows, and the expected output of each test is the
    // same either way.
    if (!testing::windows_host()) {
        EXPECT_TRUE(testing::make_fifo(root + "/Pictures/fifo.png"));
        EXPECT_TRUE(testing::make_socket_file(root + "/Documents/socket"));
    }
    // A tiny valid PNG (1×1 grey) and a JPEG cut before its end.
    const auto chunk = [](std::string_view type, std::string_view data) {
        // Encodes v as four bytes, most significant first.
        const auto be = [](uint32_t v) {
            return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
        };
        const std::string body = std::string(type) + std::string(data);
        // Builds a chunk from the data length, the type and data, and a CRC-32 computed over the
        // type and data together. An empty IEND chunk is 4 + 4 + 0 + 4 = 12 bytes.
        return be(static_cast<uint32_t>(data.size())) + body + be(zip::crc32(body));
    };
    // The file is 8 bytes, followed by chunks of 12 + 13, 12 + 10 and 12 bytes, for 67 bytes in
    // all.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                            chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13)) +
                            chunk("IDAT", std::string("\x78\x9c\x63\x60\0\0\0\x02\0\x01", 10)) +
                            chunk("IEND", "");
    td.write("home/Me/Pictures/ok.png", png);
    // This is the only file small --check reports as broken.
    td.write("home/Me/Pictures/cut.jpg",
             std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 20));
    // An empty ZIP archive: an end record alone.
    td.write("home/Me/Documents/report.docx", std::string("PK\5\6", 4) + std::string(18, '\0'));
    return root;
}

TEST(SuggestCmd, GenDemoGroupsLinksAndList) {
    TempDir td;
    const std::string root = demo(td);
    // The first line is a timing, the last line lists the rules that found nothing, and the lines
    // between are the groups.
    auto r = run_cli({"suggest", root});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto plain = lines_of(r.out);
    ASSERT_GE(plain.size(), 3u);
    EXPECT_TRUE(std::regex_match(plain[0], std::regex("evaluated in [0-9]+ ms"))) << plain[0];
    const std::vector<std::string> groups(plain.begin() + 1, plain.end() - 1);
    EXPECT_NE(std::find(groups.begin(), groups.end(),
                        "    0.01 GB       1 items  Safe     node-modules       "
                        "網頁專案下載的套件（node_modules）"),
              groups.end())
        << r.out;
    EXPECT_NE(std::find(groups.begin(), groups.end(),
                        "    0.00 GB       1 items  Review   old-installers     "
                        "下載資料夾裡的舊安裝檔"),
              groups.end())
        << r.out;
    // Pins the whole set of rules that matched nothing, in its printed order.
    EXPECT_EQ(plain.back(),
              "rules with nothing found: dev-caches, pycache, python-venv, temp-files, logs, "
              "git-history, browser-cache, windows-temp, crash-dumps, thumbnail-cache, "
              "dev-global-caches, unity-global, huggingface, model-files, virtual-disks");

    // --exact alone changes nothing; --list as the last word lists node-modules.
    auto exact = lines_of(run_cli({"suggest", root, "--exact"}).out);
    // Only the timing on the first line may differ, so the comparison starts at index 1.
    ASSERT_EQ(exact.size(), plain.size());
    EXPECT_EQ(std::vector<std::string>(exact.begin() + 1, exact.end()),
              std::vector<std::string>(plain.begin() + 1, plain.end()));
    auto list = run_cli({"suggest", root, "--list"});
    // Each ITEM line is the word ITEM, the listed size in bytes and the path, separated by tabs.
    EXPECT_TRUE(list.out.ends_with("\nITEM\t6000000\t" + td.native("demo/web/node_modules") + "\n"))
        << list.out;
    // An unknown rule name adds no ITEM lines, so the output has exactly as many lines as the
    // plain run.
    auto none = run_cli({"suggest", root, "--list", "no-such-rule"});
    EXPECT_EQ(lines_of(none.out).size(), plain.size());

    auto links = run_cli({"suggest", root, "--links"});
    ASSERT_EQ(links.code, 0) << links.err;
    const auto l = lines_of(links.out);
    // Layout is the timing, the groups, the link-count line, one link line per group, the headline
    // and the rules line. That is g + 2 plain lines, plus 2, plus g.
    ASSERT_EQ(l.size(), plain.size() + 2 + groups.size());
    EXPECT_TRUE(
        std::regex_match(l[1 + groups.size()], std::regex("link counts of 11 files in [0-9]+ ms")))
        << links.out;
    EXPECT_NE(std::find(l.begin(), l.end(),
                        "node-modules       listed     0.01 GB  frees     0.01 GB  shared     0.00 "
                        "GB |        2 files, checked       2,       0 with links>1,   0.0% of "
                        "bytes linked, unreadable 0"),
              l.end())
        << links.out;
    // The headline is always second to last, just before the rules line.
    EXPECT_EQ(l[l.size() - 2], "headline (safe + review): listed 0.03 GB -> really frees 0.03 GB");
}

TEST(SuggestCmd, ProfileWithHardLinksFreesLessThanListed) {
    TempDir td;
    const std::string root = profile(td);
    // --list here names node-modules explicitly, so exactly one ITEM line follows.
    auto r = run_cli({"suggest", root, "--links", "--exact", "--list", "node-modules"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto l = lines_of(r.out);
    const std::vector<std::string> want_groups = {
        "    2.00 GB       1 items  Safe     node-modules       網頁專案下載的套件（node_modules）",
        "    0.25 GB       1 items  Safe     dumps              程式當掉時留下的記錄檔",
    };
    ASSERT_GE(l.size(), 10u) << r.out;
    EXPECT_EQ(l[1], want_groups[0]);
    EXPECT_EQ(l[2], want_groups[1]);
    EXPECT_TRUE(l[3].starts_with("    0.19 GB       1 items  Risky    git-history ")) << l[3];
    EXPECT_TRUE(std::regex_match(l[4], std::regex("link counts of 5 files in [0-9]+ ms"))) << l[4];
    // index.js is held by its link in Documents; a.js and b.js are one file, freed once.
    EXPECT_EQ(l[5],
              "node-modules       listed     2.00 GB  frees     0.50 GB  shared     1.50 GB |     "
              "   3 files, checked       3,       3 with links>1, 100.0% of bytes linked, "
              "unreadable 0");
    EXPECT_EQ(l[6],
              "dumps              listed     0.25 GB  frees     0.25 GB  shared     0.00 GB |     "
              "   1 files, checked       1,       0 with links>1,   0.0% of bytes linked, "
              "unreadable 0");
    EXPECT_TRUE(l[7].starts_with("git-history        listed     0.19 GB  frees     0.19 GB"))
        << l[7];
    // The risky group stays out of the headline.
    EXPECT_EQ(l[8], "headline (safe + review): listed 2.25 GB -> really frees 0.75 GB");
    EXPECT_TRUE(l[9].starts_with("rules with nothing found: unity, rust-target, dev-caches,"));
    // The ITEM size is node_modules' listed 2 GiB, not the 0.50 GB that deleting it frees.
    EXPECT_EQ(l[10], "ITEM\t2147483648\t" + td.native("home/Me/Proj/web/node_modules"));
    EXPECT_EQ(l.size(), 11u);
}

TEST(SmallCmd, ProfileLeftoversAndCheck) {
    TempDir td;
    const std::string root = profile(td);
    auto r = run_cli({"small", root, "--check"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto l = lines_of(r.out);
    // Lines are the summary, one empty folder, one zero-byte file, the check summary and the one
    // broken file.
    ASSERT_EQ(l.size(), 5u) << r.out;
    EXPECT_TRUE(std::regex_match(
        l[0], std::regex("empty folders 1, zero-byte files 1, checkable 3 \\(0\\.00 GB\\) in "
                         "[0-9]+ ms \\(program / cache folders excluded\\)")))
        << l[0];
    // Only the outer folder is named, even though its sub folder is also empty.
    EXPECT_EQ(l[1], "  empty: " + td.native("home/Me/Documents/empty2"));
    // The FIFO and the socket are no files that may go; node_modules and .gitkeep are left out.
    EXPECT_EQ(l[2], "  zero:  " + td.native("home/Me/Documents/notes.txt"));
    EXPECT_TRUE(std::regex_match(
        l[3], std::regex("checked 3 files, read 0\\.00 GB in [0-9]+ ms: 1 broken")))
        << l[3];
    EXPECT_EQ(l[4], "  " + td.native("home/Me/Pictures/cut.jpg") +
                        "  — 檔案不完整（可能下載或複製到一半），打不開");

    // Without --check the two check lines are gone, which leaves 3 lines.
    auto plain = run_cli({"small", root});
    EXPECT_EQ(lines_of(plain.out).size(), 3u);
}

TEST(SmallCmd, GenDemoOfficeFilesThatAreNoArchives) {
    TempDir td;
    const std::string root = demo(td);
    auto r = run_cli({"small", root, "--check"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto l = lines_of(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_TRUE(l[0].starts_with("empty folders 0, zero-byte files 0, checkable 2 (0.00 GB) in "));
    EXPECT_TRUE(std::regex_match(
        l[1], std::regex("checked 2 files, read 0\\.00 GB in [0-9]+ ms: 2 broken")));
    const std::string why = "  — 壓縮檔的目錄讀不到，可能打不開";
    // Compared as a set because the two files may be listed in either order.
    EXPECT_EQ((std::set<std::string>{l[2], l[3]}),
              (std::set<std::string>{"  " + td.native("demo/notes/budget.xlsx") + why,
                                     "  " + td.native("demo/notes/report.docx") + why}));
}

TEST(LayoutCmd, BytesMatchTheLayoutOfTheSameTree) {
    TempDir td;
    for (const std::string& root : {demo(td), profile(td)}) {
        SCOPED_TRACE(root);
        // The leading "+" on the height is accepted, and the in-process layout below uses 450.5.
        auto r = run_cli({"layout", root, "--width", "800", "--height", "+450.5"});
        ASSERT_EQ(r.code, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            r.out, m,
            std::regex("\\{\"scan_ms\":[0-9]+,\"rects\":([0-9]+),\"merged_tiles\":([0-9]+),"
                       "\"bytes\":([0-9]+),\"layout_encode_ms\":\\[([0-9.]+, ){4}[0-9.]+\\]\\}\n")))
            << r.out;
        // Scans the same tree in-process and lays it out at the same size, under the tree's lock,
        // to get the figures the command must print.
        auto scanned = scan::scan(root);
        ASSERT_TRUE(scanned);
        auto guard = scanned->state->tree.lock();
        const treemap::Layout want = treemap::layout(*guard, 0, 800, 450.5f);
        size_t merged = 0;
        // AGG rects are the merged tiles the command counts.
        for (const auto& rect : want.rects) merged += rect.kind == treemap::kind::AGG;
        EXPECT_EQ(std::stoull(m[1]), want.rects.size());
        EXPECT_EQ(std::stoull(m[2]), merged);
        // The encoded size is 8 fixed bytes plus 48 bytes per rect plus the names. For example, 10
        // rects with 300 name bytes give 8 + 480 + 300 = 788.
        EXPECT_EQ(std::stoull(m[3]), 8 + want.rects.size() * 48 + want.names.size());
        EXPECT_EQ(std::stoull(m[3]), treemap::encode(want).size());
    }
    // An empty folder lays out to nothing: 8 bytes. Unparsable sizes fall back silently.
    auto e = run_cli({"layout", td.mkdir("nothing"), "--width", "wide", "--height"});
    ASSERT_EQ(e.code, 0) << e.err;
    EXPECT_TRUE(std::regex_match(
        e.out, std::regex("\\{\"scan_ms\":[0-9]+,\"rects\":0,\"merged_tiles\":0,\"bytes\":8,"
                          "\"layout_encode_ms\":\\[([0-9.]+, ){4}[0-9.]+\\]\\}\n")))
        << e.out;
}

TEST(SearchCmd, QueriesInOrderAndNoOptionWords) {
    TempDir td;
    const std::string root = demo(td);
    // "--x" is dropped rather than searched for, so only the three queries produce lines.
    auto r = run_cli(
        {"search", root, "*.js", "--x", "檔案很長的查詢文字超過十四個字元了吧對吧", "vite"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto l = lines_of(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_TRUE(std::regex_match(l[0], std::regex("indexed 47 nodes in [0-9]+ ms"))) << l[0];
    // Each query is timed 10 times: 9 values with a comma and one last value.
    const std::string times =
        "  ms: min [0-9]+\\.[0-9] median [0-9]+\\.[0-9] max [0-9]+\\.[0-9]  all "
        "\\[([0-9]+\\.[0-9]+, ){9}[0-9]+\\.[0-9]+\\]";
    // Short queries are padded to a fixed column (4 characters plus 11 spaces). The long query
    // below overruns it and is followed by a single space.
    EXPECT_TRUE(std::regex_match(l[1], std::regex("\\*\\.js           hits        3" + times)))
        << l[1];
    EXPECT_TRUE(std::regex_match(
        l[2], std::regex("檔案很長的查詢文字超過十四個字元了吧對吧 hits        0" + times)))
        << l[2];
    EXPECT_TRUE(std::regex_match(l[3], std::regex("vite           hits        2" + times))) << l[3];

    // With no queries, only the index line is printed.
    auto only = run_cli({"search", root});
    EXPECT_EQ(lines_of(only.out).size(), 1u);
}

TEST(FilterBenchCmd, EightCasesWithTheirHighlight) {
    TempDir td;
    const std::string root = profile(td);
    auto r = run_cli({"filter-bench", root});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto l = lines_of(r.out);
    const std::string ms =
        "ms: min [0-9]+\\.[0-9] median [0-9]+\\.[0-9] max [0-9]+\\.[0-9]  \\| "
        "treemap highlight [0-9]+ ms ";
    const std::string video_line = "      " + td.native("home/Me/Videos/old.mp4") + " (2048.0 MB)";
    // Escapes regex metacharacters so that backslashes, dots and parentheses in the path match
    // literally.
    const std::string video =
        std::regex_replace(video_line, std::regex("[.()+*?\\[\\]\\\\]"), "\\$&");
    // Each case that has hits is followed by one line per hit path with its size in MB. 2147483648
    // bytes / 1048576 is 2048.0 MB, and the same 2 GiB is the count of lit bytes.
    std::vector<std::string> want = {
        "indexed [0-9]+ nodes in [0-9]+ ms",
        "類型:影片 大小>1GB 沒動>1年           hits        1 \\(2\\.00 GB\\)  " + ms +
            "\\(2147483648 bytes lit\\)",
        video,
        "類型:影片 大小>100MB 沒動>1年         hits        1 \\(2\\.00 GB\\)  " + ms +
            "\\(2147483648 bytes lit\\)",
        video,
        "類型:影片 大小>100MB               hits        1 \\(2\\.00 GB\\)  " + ms +
            "\\(2147483648 bytes lit\\)",
        video,
        "大小>100MB 沒動>1年               hits        1 \\(2\\.00 GB\\)  " + ms +
            "\\(2147483648 bytes lit\\)",
        video,
        "安裝檔                          hits        0 \\(0\\.00 GB\\)  " + ms +
            "\\(0 bytes lit\\)",
        "類型:暫存                        hits        [0-9]+ \\([0-9.]+ GB\\)  " + ms +
            "\\([0-9]+ bytes lit\\)",
    };
    ASSERT_GE(l.size(), want.size()) << r.out;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(std::regex_match(l[i], std::regex(want[i]))) << l[i];
    }
    // Empty folders and *.mp4 come last, in table order.
    size_t empty_at = 0;
    // Takes the last line that starts with the empty-folder label, since the cases after the fixed
    // list have no pinned count of lines.
    for (size_t i = 0; i < l.size(); ++i)
        if (l[i].starts_with("空資料夾 ")) empty_at = i;
    ASSERT_GT(empty_at, 0u) << r.out;
    // The empty folder holds 0 bytes yet is lit with 1 byte.
    EXPECT_TRUE(
        std::regex_match(l[empty_at], std::regex("空資料夾                         hits        "
                                                 "1 \\(0\\.00 GB\\)  " +
                                                 ms + "\\(1 bytes lit\\)")))
        << l[empty_at];
    EXPECT_EQ(l[empty_at + 1], "      " + td.native("home/Me/Documents/empty2") + " (0.0 MB)");
    EXPECT_TRUE(
        l[empty_at + 2].starts_with("*.mp4                        hits        1 (2.00 GB)  "));
    EXPECT_EQ(l[empty_at + 3], video_line);
    // Nothing follows the *.mp4 hit line.
    EXPECT_EQ(l.size(), empty_at + 4);
}

TEST(CleanupViewCmd, UsageAndScanFailure) {
    TempDir td;
    for (const char* cmd : {"suggest", "small", "layout", "search", "filter-bench"}) {
        SCOPED_TRACE(cmd);
        // Without a path every command exits 2 and prints the usage banner on stderr.
        auto u = run_cli({cmd});
        EXPECT_EQ(u.code, 2);
        EXPECT_TRUE(u.err.starts_with("鐵帆航海家 Ferrovane — 命令列 / command line\n"));
        // "--check" alone is not taken as a path, so the run is still a usage error.
        EXPECT_EQ(run_cli({cmd, "--check"}).code, 2);
        auto f = run_cli({cmd, td / "missing"});
        // A path that does not exist is a scan failure, which exits with 1 rather than 2.
        EXPECT_EQ(f.code, 1);
        EXPECT_TRUE(f.err.starts_with("掃描失敗 / scan failed: ")) << f.err;
    }
}

}  // namespace
}  // namespace qmk::cli
