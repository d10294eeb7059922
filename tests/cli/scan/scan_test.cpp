// The scan command run as a program on a generated demo tree: its argument
// errors, its text and JSON summaries, --data-dir, and a root that vanishes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "core/common/json.hpp"
#include "core/common/wtf8.hpp"
#include "platform/dirlist.hpp"
#include "platform/error.hpp"
#include "support/host.hpp"
#include "support/regex_text.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::run_cli;
using testing::TempDir;

// Every argument error ends with this usage hint.
const std::string TAIL = "\n（ferrovane-cli --help 看用法 / for usage）\n";

// All tests of this fixture share one demo tree, made once by running gen-demo in SetUpTestSuite
// and deleted with its temporary folder in TearDownTestSuite.
class ScanCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // tmp_ is static because SetUpTestSuite is; it lives until TearDownTestSuite.
        tmp_ = new TempDir();
        auto r = run_cli({"gen-demo", demo()}, env());
        ASSERT_EQ(r.code, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static std::string demo() { return *tmp_ / "demo"; }
    // the demo folder as the program prints it (in its own path style)
    static std::string shown() { return tmp_->native("demo"); }
    static ProcessOptions env() { return testing::isolated_env(tmp_->path()); }
    static TempDir* tmp_;
};
TempDir* ScanCommand::tmp_ = nullptr;

// The text summary's expected rows for the demo root's seven children, largest first: size
// right-aligned, file count, then name.
const std::vector<std::string> DEMO_TOP = {
    "     14.5 MB          7 files  game\n",  "      6.7 MB          4 files  tool\n",
    "      5.7 MB          5 files  web\n",   "      5.7 MB          3 files  Downloads\n",
    "      1.1 MB          1 files  crash\n", "    293.0 KB          1 files  in-use\n",
    "    117.2 KB          2 files  notes\n",
};

// Splits after each '\n' and keeps it on the line; a last piece without one is kept whole, because
// j becomes its last index, so "a\nb" gives "a\n" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size() - 1;
        lines.push_back(text.substr(i, j - i + 1));
        i = j + 1;
    }
    return lines;
}

TEST_F(ScanCommand, ArgumentErrorsInTheirOrder) {
    const std::string file = *tmp_ / "demo/notes/report.docx";
    const std::string missing = *tmp_ / "no-such-folder";
    auto bad = [](const std::string& msg) { return "參數錯誤 / bad arguments: " + msg + TAIL; };
    const std::string no_path = bad("scan 需要一個路徑 / scan needs a path");
    const std::string no_top = bad("--top 要接數字 / --top needs a number");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // The cases pin the order of the checks. A missing path is reported first even when other
    // flags are bad, then a bad --top value, then --export, then --out without --export. Only with
    // valid arguments is the folder looked up, which exits 3 for a missing folder or a file. --top
    // rejects "-1", "5x", "" and a number too large to hold.
    const std::vector<Case> cases = {
        {{"scan"}, 2, no_path},
        {{"scan", "--json", demo()}, 2, no_path},
        {{"scan", "--top", "x"}, 2, no_path},
        {{"scan", demo(), "--top", "-1"}, 2, no_top},
        {{"scan", demo(), "--top", "5x"}, 2, no_top},
        {{"scan", demo(), "--top", ""}, 2, no_top},
        {{"scan", demo(), "--top", "99999999999999999999"}, 2, no_top},
        {{"scan", demo(), "--top", "x", "--export", "bogus"}, 2, no_top},
        {{"scan", demo(), "--export"}, 2, bad("--export 要接 csv、xlsx 或 html")},
        {{"scan", demo(), "--export", "XLSX"},
         2,
         bad("不認得的匯出格式 / unknown export format: XLSX（csv、xlsx、html）")},
        {{"scan", demo(), "--export", "bogus", "--out", "x.csv"},
         2,
         bad("不認得的匯出格式 / unknown export format: bogus（csv、xlsx、html）")},
        {{"scan", demo(), "--out", "x.csv"},
         2,
         bad("--out 要和 --export 一起用 / --out needs --export")},
        {{"scan", missing, "--top", "x"}, 2, no_top},
        {{"scan", missing}, 3, "找不到資料夾 / folder not found: " + missing + "\n"},
        {{"scan", file, "--json"}, 3, "找不到資料夾 / folder not found: " + file + "\n"},
        {{"scan", missing + "\xff"},
         3,
         "找不到資料夾 / folder not found: " + missing + "\xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        std::string name;
        // Each argument is bracketed so that empty ones still show in the trace.
        for (const auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        auto r = run_cli(c.args, env());
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        // Every error leaves stdout empty.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ScanCommand, TextSummaryOfTheDemoTree) {
    // unusable --threads values mean automatic; "--top" and "--out" last count as not given
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--threads", "2"},
                                                  {"--threads", "-1", "--top"},
                                                  {"--threads", "99999999999999999999"},
                                                  {"--low-priority", "--out"}}) {
        // Only the value "2" fixes the thread count, so the threads figure is matched exactly only
        // then.
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        std::vector<std::string> args = {"scan", demo()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run_cli(args, env());
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 1 + DEMO_TOP.size()) << r.out;
        // 35857800 bytes / 1048576 = 34.197, printed as 34.2 MB. The time, the automatic thread
        // count and the peak RSS vary from run to run, so they are matched by any number.
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex(testing::regex_literal(shown()) +
                                 ": 23 files, 23 folders, 34\\.2 MB in [0-9]+ ms with " +
                                 (extra[1] == "2" ? std::string("2") : std::string("[0-9]+")) +
                                 " threads; peak RSS [0-9]+ MB\n")))
            << lines[0];
        for (size_t i = 0; i < DEMO_TOP.size(); ++i) EXPECT_EQ(lines[i + 1], DEMO_TOP[i]);
    }

    // "+2" is accepted as 2, keeping the two largest children.
    auto r = run_cli({"scan", demo(), "--top", "+2"}, env());
    ASSERT_EQ(r.code, 0);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], DEMO_TOP[0]);
    EXPECT_EQ(lines[2], DEMO_TOP[1]);

    // --top 0 leaves only the summary line.
    r = run_cli({"scan", demo(), "--top", "0"}, env());
    EXPECT_EQ(lines_of(r.out).size(), 1u);
}

TEST_F(ScanCommand, JsonSummaryOfTheDemoTree) {
    auto r = run_cli({"scan", demo(), "--json", "--top", "3", "--threads", "3"}, env());
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    auto parsed = json::parse_strict(r.out);
    ASSERT_TRUE(parsed.has_value()) << r.out;
    const nlohmann::json& j = *parsed;

    // members in field order, each on its own line
    std::vector<std::string> keys;
    // Exactly two spaces before the key, so only top-level members match; members inside "top" are
    // indented further.
    std::regex key_line("^  \"([a-z_]+)\": ");
    for (const auto& line : lines_of(r.out)) {
        std::smatch m;
        if (std::regex_search(line, m, key_line)) keys.push_back(m[1]);
    }
    const std::vector<std::string> want_keys = {"root",
                                                "files",
                                                "folders",
                                                "reparse_folders",
                                                "size_bytes",
                                                "size_gib",
                                                "allocated_bytes",
                                                "allocated_gib",
                                                "elapsed_ms",
                                                "files_per_sec",
                                                "threads",
                                                "errors",
                                                "nodes",
                                                "index_bytes",
                                                "bytes_per_node",
                                                "peak_working_set_mb",
                                                "peak_private_mb",
                                                "top"};
    EXPECT_EQ(keys, want_keys);

    EXPECT_EQ(j["root"], shown());
    EXPECT_EQ(j["files"], 23);
    EXPECT_EQ(j["folders"], 23);
    EXPECT_EQ(j["reparse_folders"], 0);
    EXPECT_EQ(j["size_bytes"], 35857800);
    // size_gib is size_bytes divided by 2^30.
    EXPECT_EQ(j["size_gib"].get<double>(), 35857800 / 1073741824.0);
    EXPECT_GE(j["allocated_bytes"].get<uint64_t>(), 35857800u);
    EXPECT_EQ(j["threads"], 3);
    EXPECT_EQ(j["errors"], 0);
    EXPECT_EQ(j["nodes"], 47);  // root, 23 folders, 23 files
    EXPECT_EQ(j["bytes_per_node"], 48);
    EXPECT_TRUE(j["elapsed_ms"].is_number_float());
    EXPECT_GT(j["peak_working_set_mb"].get<double>(), 0.0);
    ASSERT_EQ(j["top"].size(), 3u);
    EXPECT_EQ(j["top"][0]["name"], "game");
    EXPECT_EQ(j["top"][0]["size"], 15230000);
    EXPECT_EQ(j["top"][0]["files"], 7);
    EXPECT_EQ(j["top"][0]["dirs"], 7);
    EXPECT_EQ(j["top"][2]["name"], "web");
    // Inside each top item, members are indented six spaces and begin with name, size, alloc.
    EXPECT_NE(r.out.find("    {\n      \"name\": \"game\",\n      \"size\": 15230000,\n"
                         "      \"alloc\": "),
              std::string::npos)
        << r.out;

    r = run_cli({"scan", demo(), "--json", "--top", "0"}, env());
    ASSERT_EQ(r.code, 0);
    // An empty top list is printed as [] and is the last member.
    EXPECT_NE(r.out.find("\n  \"top\": []\n}\n"), std::string::npos) << r.out;
}

TEST(ScanCommandSmall, LinksAndIllFormedNames) {
    if (testing::windows_host()) {
        GTEST_SKIP() << "a symbolic link cannot be made here: std::filesystem of mingw does not "
                        "create links and Wine's CreateSymbolicLinkW creates nothing";
    }
    TempDir tmp;
    tmp.write("root/sub/a.bin", std::string(5000, 'x'));
    tmp.write(std::string("root/bad\xff.bin"), "yy");
    // The link to sub counts among the two folders and is the one reparse folder.
    fs::create_directory_symlink(tmp / "root/sub", tmp / "root/link");
    const ProcessOptions o = testing::isolated_env(tmp.path());

    auto r = run_cli({"scan", tmp / "root", "--json"}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    auto parsed = json::parse_strict(r.out);
    ASSERT_TRUE(parsed.has_value()) << r.out;
    const nlohmann::json& j = *parsed;
    EXPECT_EQ(j["folders"], 2);
    EXPECT_EQ(j["reparse_folders"], 1);
    // the name's ill-formed byte is shown with replacement characters
    const std::regex shown("bad(\xEF\xBF\xBD)+\\.bin");
    bool found = false;
    for (const auto& t : j["top"]) found |= std::regex_match(t["name"].get<std::string>(), shown);
    EXPECT_TRUE(found) << r.out;

    r = run_cli({"scan", tmp / "root"}, o);
    ASSERT_EQ(r.code, 0);
    // A file child's row shows 0 files.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("  0 files  bad(\xEF\xBF\xBD)+\\.bin\n")))
        << r.out;
}

// Names holding terminal controls (clear the screen, write the clipboard, a C1 CSI) and a
// line feed: the text summary shows them escaped, one line per item; the JSON form keeps the
// names exactly; the default export file name has no control character.
TEST(ScanCommandSmall, ControlCharactersInNamesAreShownEscaped) {
    if (testing::windows_host()) GTEST_SKIP() << "Windows names cannot hold control characters";
    TempDir tmp;
    const std::string root_name = "r\x1b[1mx";
    const std::string clear =
        "\x1b[2J\x1b]52;c;SGk=\x07"
        "clear";
    // After the line feed, this name mimics a further summary row.
    const std::string forged = "two\n     9.0 MB          1 files  forged";
    const std::string c1 =
        "c1\xC2\x9B"
        "31m";
    tmp.write(root_name + "/" + clear, std::string(3000, 'x'));
    tmp.write(root_name + "/" + forged, std::string(2000, 'x'));
    tmp.write(root_name + "/" + c1, std::string(1000, 'x'));
    ProcessOptions o = testing::isolated_env(tmp.path());
    o.cwd = tmp.path();

    auto r = run_cli({"scan", tmp / root_name, "--export", "csv"}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    // No raw ESC, BEL or C1 CSI byte reaches stdout.
    for (const char* raw : {"\x1b", "\x07", "\xC2\x9B"})
        EXPECT_EQ(r.out.find(raw), std::string::npos) << "raw control byte " << int(raw[0] & 0xFF);
    const auto lines = lines_of(r.out);
    // The summary, three children by size (3000, 2000, 1000 bytes) and the export path; the
    // escaped line feed keeps forged on one line.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_TRUE(lines[0].starts_with(tmp / "r\\x1b[1mx: 3 files")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  \\x1b[2J\\x1b]52;c;SGk=\\x07clear\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("  two\\n     9.0 MB          1 files  forged\n")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("  c1\\u009b31m\n")) << lines[3];
    // The export lands in the working folder, and safe_name turned the root's ESC into "_".
    EXPECT_TRUE(
        std::regex_search(lines[4], std::regex("/Ferrovane-r_\\[1mx-[0-9]{8}-[0-9]{4}\\.csv\n$")))
        << lines[4];

    r = run_cli({"scan", tmp / root_name, "--json"}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    auto parsed = json::parse_strict(r.out);
    ASSERT_TRUE(parsed.has_value()) << r.out;
    // The JSON form keeps raw names: its escaping parses back to the original bytes.
    EXPECT_EQ((*parsed)["root"], tmp / root_name);
    std::vector<std::string> names;
    for (const auto& t : (*parsed)["top"]) names.push_back(t["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{clear, forged, c1}));
}

// Every name comes out of a JSON-printing command as JSON that a strict parser reads back:
// names of each byte from 0x01 to 0xFF but "/" (control bytes, DEL, lone bytes that are not
// UTF-8) and of C1 controls written as characters, under a root whose own name holds some.
// Bytes that are not UTF-8 read back as they are shown everywhere (U+FFFD for each ill-formed
// part of the name as the tree holds it), everything else as it was.
TEST(ScanCommandSmall, JsonOfNamesHoldingAnyByteParsesBack) {
    if (testing::windows_host()) GTEST_SKIP() << "Windows names cannot hold control characters";
    TempDir tmp;
    // The root's own name holds a C0 control, ESC, DEL, a C1 control and an ill-formed byte.
    const std::string root_name = "r\x01\x1b\x7f\xC2\x9b\xFF";
    std::vector<std::string> names;
    // 254 one-byte names (every byte from 0x01 to 0xFF but '/') plus four C1 controls as two-byte
    // characters make 258 empty files.
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b != '/') names.push_back("n" + std::string(1, static_cast<char>(b)));
    for (const char* c1 : {"\xC2\x80", "\xC2\x85", "\xC2\x9B", "\xC2\x9F"})
        names.push_back(std::string("c") + c1);
    for (const std::string& n : names) tmp.write(root_name + "/" + n, "");
    const std::string root = tmp / root_name;
    const ProcessOptions o = testing::isolated_env(tmp.path());
    // Maps a native name to the lossy UTF-8 the program prints.
    const auto shown = [](std::string_view raw) {
        return wtf8::to_utf8_lossy(wtf8::from_native(raw));
    };

    // --top 1000 exceeds the 258 children, so every name is listed.
    auto r = run_cli({"scan", root, "--json", "--top", "1000"}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    auto scanned = json::parse_strict(r.out);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message;
    EXPECT_EQ((*scanned)["root"], shown(root));
    // A multiset, since different ill-formed bytes may show as the same text, and each copy must
    // still be counted.
    std::multiset<std::string> got, want;
    for (const auto& t : (*scanned)["top"]) got.insert(t["name"].get<std::string>());
    for (const std::string& n : names) want.insert(shown(n));
    EXPECT_EQ(got, want);

    // scan-threads prints one JSON line, and its file count must equal the number of names
    // created.
    r = run_cli({"scan-threads", root, "--threads", "1"}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    auto line = json::parse_strict(r.out);
    ASSERT_TRUE(line.has_value()) << line.error().message;
    EXPECT_EQ((*line)["root"], shown(root));
    EXPECT_EQ((*line)["files"], names.size());
}

TEST_F(ScanCommand, ExclusionsAndDataDir) {
    fs::create_directories(*tmp_ / "rules");
    // The rules file excludes folders named node_modules.
    std::ofstream(*tmp_ / "rules/exclude.json") << R"({"names": ["node_modules"]})";
    const std::string rules = *tmp_ / "rules";
    auto files_of = [](const testing::ProcessResult& r) -> int {
        auto p = json::parse_strict(r.out);
        return p ? (*p)["files"].get<int>() : -1;
    };
    // the data folder's rules apply only with --use-exclude-rules
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--data-dir", rules, "scan", demo(), "--use-exclude-rules",
                                   "--json"},
          {"scan", demo(), "--data-dir", rules, "--use-exclude-rules", "--json"},
          {"scan", "--data-dir", rules, demo(), "--json", "--use-exclude-rules"}}) {
        // --data-dir is accepted before the command, after the path, or between scan and the path.
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        auto r = run_cli(args, env());
        ASSERT_EQ(r.code, 0) << r.err;
        // The exclusion removes 2 of the 23 files.
        EXPECT_EQ(files_of(r), 21);
    }
    auto r = run_cli({"--data-dir", rules, "scan", demo(), "--json"}, env());
    // Without --use-exclude-rules, all 23 files count.
    EXPECT_EQ(files_of(r), 23);
    // --exclude takes names and paths; its value "--json" is also the flag
    r = run_cli({"scan", demo(), "--exclude", "target", "--exclude", demo() + "/game", "--json"},
                env());
    // The name "target" drops 2 files and the path of game drops game's 7, leaving 14.
    EXPECT_EQ(files_of(r), 23 - 2 - 7);
    r = run_cli({"scan", demo(), "--exclude", "--json"}, env());
    EXPECT_EQ(files_of(r), 23);

    // Under a Windows-style root only a backslash makes a value a path: X:/game is a name,
    // which no folder has.
    if (testing::windows_host()) return;
    ProcessOptions drive = env();
    // Maps drive X onto the demo folder, so scanning "X:\" scans the demo tree.
    drive.env["FERROVANE_VOLUMES"] = "X=/dev/null@" + demo();
    // "X:\game" drops game's 7 files, while "X:/game" is taken as a name and drops nothing.
    const std::pair<const char*, int> values[] = {{"X:\\game", 23 - 7}, {"X:/game", 23}};
    for (const auto& [value, files] : values) {
        SCOPED_TRACE(value);
        r = run_cli({"scan", "X:\\", "--exclude", value, "--json"}, drive);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(files_of(r), files);
    }
}

TEST_F(ScanCommand, ClosedPipeKeepsTheExitCode) {
    ProcessOptions o = env();
    // A stdout that can no longer be written leaves the exit code unchanged: 0 for success and 3
    // for a missing folder.
    o.stdout_to_closed_pipe = true;
    EXPECT_EQ(run_cli({"scan", demo()}, o).code, 0);
    EXPECT_EQ(run_cli({"scan", demo(), "--json"}, o).code, 0);
    EXPECT_EQ(run_cli({"scan", *tmp_ / "missing"}, o).code, 3);
}

// A lister that loses the root: the first look at it works, every later one
// fails, and one subfolder cannot be listed, so the walk checks its root again.
class VanishingRoot : public platform::DirLister {
  public:
    // The first call goes to the native lister and every later one reports not_found. The counter
    // is atomic so that calls from walk threads stay counted.
    Result<platform::PathFacts> facts(std::string_view path) override {
        if (++facts_calls_ > 1) return Error::not_found("gone");
        return platform::native_dir_lister().facts(path);
    }
    Status list(std::string_view path, platform::DirSink& sink) override {
        // Failing to list game is what makes the walk look at its root again, and by then facts
        // fails.
        if (path.ends_with("/game")) return Error::not_found("gone");
        return platform::native_dir_lister().list(path, sink);
    }

  private:
    std::atomic<int> facts_calls_{0};
};

// The exit code of the scan command run in this process with `lister`.
int scan_exit_code(std::vector<std::string> args, platform::DirLister& lister) {
    try {
        scan_command(args, lister);
    } catch (const ExitRequest& e) {
        return e.code;
    }
    return -1;
}

TEST_F(ScanCommand, RootLostDuringTheWalkFails) {
    VanishingRoot lister;
    console::Capture cap;
    EXPECT_EQ(scan_exit_code({demo()}, lister), exit::FAILED);
    EXPECT_EQ(cap.out(), "");
    // The message names the root in display form and says it vanished, with nothing on stdout.
    EXPECT_EQ(cap.err(), "掃描失敗 / scan failed: " + shown() +
                             ": 資料夾在掃描途中不見了 / the folder went away during the scan\n");
}

// A lister that runs out of memory, or of descriptors even alone, in one folder.
class RunsOutIn : public platform::DirLister {
  public:
    // memory selects between throwing bad_alloc and returning EMFILE for game.
    explicit RunsOutIn(bool memory) : memory_(memory) {}
    Result<platform::PathFacts> facts(std::string_view path) override {
        return platform::native_dir_lister().facts(path);
    }
    Status list(std::string_view path, platform::DirSink& sink) override {
        if (path.ends_with("/game")) {
            // Thrown from the listing rather than returned, so the walk has to catch it itself.
            if (memory_) throw std::bad_alloc();
            // EMFILE is the error for a process out of file descriptors.
            return platform::error_from_errno(EMFILE, std::string(path));
        }
        return platform::native_dir_lister().list(path, sink);
    }

  private:
    bool memory_;
};

// Memory or descriptors that run out in the walk are exit code 1 with the walk's one message and
// its English, not the folder's error.
TEST_F(ScanCommand, MemoryOrDescriptorsRunningOutFailWithTheirMessage) {
    const struct {
        bool memory;
        std::string err;
    } cases[] = {
        {true,
         "掃描失敗 / scan failed: 記憶體不足，掃描無法容納整個資料夾樹 / not enough memory to hold "
         "the whole tree\n"},
        {false,
         "掃描失敗 / scan failed: 檔案描述子不足，掃描無法開啟資料夾 / not enough file descriptors "
         "to open the folders\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory ? "memory" : "descriptors");
        RunsOutIn lister(c.memory);
        console::Capture cap;
        // Even with --json nothing reaches stdout; the error goes to stderr only.
        EXPECT_EQ(scan_exit_code({demo(), "--json"}, lister), exit::FAILED);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(cap.err(), c.err);
    }
}

// A writer that has no memory for the write.
Status no_memory_to_write(const std::string&, std::string_view, const platform::OutfileOptions&) {
    throw std::bad_alloc();
}

// Memory that runs out in the export step, after a whole tree, names the export, not the tree.
TEST_F(ScanCommand, ExportRunningOutOfMemoryNamesTheExport) {
    const std::string out = *tmp_ / "report.csv";
    for (const char* format : {"csv", "html"}) {
        SCOPED_TRACE(format);
        console::Capture cap;
        int code = -1;
        try {
            scan_command(std::vector<std::string>{demo(), "--export", format, "--out", out},
                         platform::native_dir_lister(), no_memory_to_write);
        } catch (const ExitRequest& e) {
            code = e.code;
        }
        EXPECT_EQ(code, exit::FAILED);
        EXPECT_EQ(cap.out(), "");
        // display_text(out) is the path as the program prints it.
        EXPECT_EQ(cap.err(), "匯出失敗 / export failed: " + display_text(out) +
                                 ": 記憶體不足，無法做出匯出檔 / not enough memory to write the "
                                 "export\n");
        // No partial export file is left behind.
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace qmk::cli
