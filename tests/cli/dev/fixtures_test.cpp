// The fixture generators: their write guard, names, sizes, contents and lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/regex_text.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::run_cli;
using testing::slurp;
using testing::TempDir;

ProcessOptions with_temp(const std::string& tmp, const std::string& cwd = {}) {
    ProcessOptions o = testing::isolated_env(tmp);
    // the temporary folder of Windows comes from TMP or TEMP
    o.env["TMP"] = tmp;
    o.env["TEMP"] = tmp;
    o.cwd = cwd;
    return o;
}

TEST(FixtureGuard, WholeComponentsOnly) {
    struct Case {
        const char* path;
        const char* temp;
        bool allowed;
    };
    const Case cases[] = {
        {"/tmp/x", "/tmp", true},
        {"/tmp/a/b", "/tmp/", true},
        {"/tmp", "/tmp", true},
        {"/tmpfoo", "/tmp", false},
        {"/tmpfoo/x", "/tmp", false},
        {"/TMP/x", "/tmp", false},  // another folder on a case-sensitive file system
        {"/var/x", "/tmp", false},
        {"/x/y", "/", false},  // a root as temporary folder admits nothing
        {"/", "/", false},
        {"/srv/artifacts/fixtures/demo", "/tmp", true},
        {"/srv/artifacts/fixtures/a/b", "/", true},
        {"/srv/artifacts/fixtures", "/tmp", false},
        {"/srv/artifacts/fixturesx/demo", "/tmp", false},
        // Windows paths: either separator, case-insensitive, volume roots admit nothing
        {"C:\\Users\\Me\\Temp\\x", "c:\\users\\me\\temp", true},
        {"C:\\Users\\Me\\Temp/x/y", "C:\\Users\\Me\\Temp\\", true},
        {"\\\\?\\C:\\tmp\\x", "C:\\tmp", true},
        {"C:\\tmpfoo\\x", "C:\\tmp", false},
        {"D:\\tmp\\x", "C:\\tmp", false},
        {"C:\\x\\y", "C:\\", false},
        {"C:\\x\\y", "\\\\?\\C:\\", false},
        {"\\\\srv\\share\\x", "\\\\srv\\share", false},
        {"\\\\srv\\share\\t\\x", "\\\\SRV\\Share\\T", true},
        {"D:\\src\\Artifacts\\Fixtures\\demo", "C:\\tmp", true},
        {"D:\\src\\artifacts\\fixtures", "C:\\tmp", false},
        {"/srv/my-artifacts/fixtures/demo", "/tmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.temp);
        EXPECT_EQ(fixture_path_allowed(c.path, c.temp), c.allowed);
    }
}

TEST(GenFixture, NamesSizesContentAndLine) {
    TempDir tmp;
    // a relative path from inside the temporary folder passes the guard
    auto r = run_cli({"gen-fixture", "./sub/../fx", "--files", "+12"},
                     with_temp(tmp.path(), tmp.path()));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string dir = tmp.native("fx");
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("wrote 12 files to " + testing::regex_literal(dir) + " in [0-9]+\\.[0-9]s\n")))
        << r.out;
    const std::vector<std::pair<std::string, size_t>> first = {
        {"item-000000-4dad.txt", 260}, {"item-000001-6076.png", 317}, {"item-000003-cc74.rs", 22},
        {"item-000009-8d8e.pdf", 507}, {"item-000010-ab15.txt", 191}, {"item-000011-1f03.png", 162},
    };
    for (const auto& [name, size] : first) {
        SCOPED_TRACE(name);
        std::string content = slurp(dir + "/" + name);
        EXPECT_EQ(content, std::string(size, 'a'));
    }
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    EXPECT_EQ(n, 12u);
}

TEST(GenFixture, ZeroFilesAndBadCounts) {
    TempDir tmp;
    auto r = run_cli({"gen-fixture", tmp / "empty", "--files", "0"}, with_temp(tmp.path()));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(fs::is_directory(tmp / "empty"));
    EXPECT_TRUE(fs::is_empty(tmp / "empty"));
    EXPECT_TRUE(r.out.starts_with("wrote 0 files to " + tmp.native("empty") + " in ")) << r.out;
}

TEST(GenDemo, TreeSizesContentAndBackdating) {
    TempDir tmp;
    auto r = run_cli({"gen-demo", tmp / "demo"}, with_temp(tmp.path()));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 23 files to " + tmp.native("demo") + "\n");
    uint64_t total = 0;
    size_t files = 0;
    std::set<std::string> old;
    const auto now = fs::file_time_type::clock::now();
    for (auto& e : fs::recursive_directory_iterator(tmp / "demo")) {
        if (!e.is_regular_file()) continue;
        ++files;
        total += e.file_size();
        if (now - e.last_write_time() > std::chrono::hours(24 * 80)) {
            old.insert(fs::relative(e.path(), tmp / "demo").generic_string());
        }
    }
    EXPECT_EQ(files, 23u);
    EXPECT_EQ(total, 35857800u);
    EXPECT_EQ(old, std::set<std::string>{"Downloads/setup-photo-editor.exe"});
    std::string main_unity = slurp(tmp / "demo/game/Assets/Scenes/Main.unity");
    ASSERT_EQ(main_unity.size(), 200000u);
    EXPECT_EQ(static_cast<unsigned char>(main_unity[0]), 77);
    EXPECT_EQ(static_cast<unsigned char>(main_unity[4096]), 59);
    EXPECT_EQ(static_cast<unsigned char>(main_unity[8192]), 195);
    EXPECT_EQ(main_unity[1], '\0');
    // the generator runs on from one file to the next
    std::string settings = slurp(tmp / "demo/game/ProjectSettings/ProjectSettings.asset");
    EXPECT_EQ(static_cast<unsigned char>(settings[0]), 170);
    EXPECT_EQ(static_cast<unsigned char>(settings[4096]), 17);
}

// A run that fails part way takes away the folders and files it made, and only those: what
// was there before stays as it was, a file of someone else's at one of its paths included
// (named as kept).
TEST(GenDemo, AFailedRunLeavesNothingItMade) {
    TempDir tmp;
    tmp.write("demo/keep.txt", "mine");
    tmp.mkdir("demo/game/Assets");
    tmp.write("demo/game/Logs/Editor.log", "older");
    tmp.write("demo/notes", "a file where the last folders go");
    auto r = run_cli({"gen-demo", tmp / "demo"}, with_temp(tmp.path()));
    EXPECT_EQ(r.code, 1);
    const std::string kept =
        "kept as it was, not written over: " + tmp.native("demo/game/Logs/Editor.log") + "\n";
    EXPECT_EQ(r.err.rfind(kept + "failed: " + tmp.native("demo/notes") + ": ", 0), 0u) << r.err;
    std::set<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(tmp / "demo"))
        left.insert(fs::relative(e.path(), tmp / "demo").generic_string());
    EXPECT_EQ(left, (std::set<std::string>{"keep.txt", "notes", "game", "game/Assets", "game/Logs",
                                           "game/Logs/Editor.log"}));
    EXPECT_EQ(slurp(tmp / "demo/keep.txt"), "mine");
    EXPECT_EQ(slurp(tmp / "demo/game/Logs/Editor.log"), "older");
}

// What stands at one of the demo's paths and is not the demo's own file stays as it was and is
// named, and the rest of the tree is written: a file of the user's (of the demo's size too), a
// link (to a file of the user's outside). A file holding the demo's bytes already (a run
// before) is the demo's, counted as written.
TEST(GenDemo, AnEntryOfSomeoneElsesAtItsPathsStaysAsItWas) {
    TempDir tmp;
    const std::string demo = tmp / "demo";
    const std::string scene = "demo/game/Assets/Scenes/Main.unity";
    const std::string same_size(30000, 'u');  // ProjectSettings.asset's size
    tmp.write(scene, "my own scene");
    tmp.write("demo/game/ProjectSettings/ProjectSettings.asset", same_size);
    const std::string outside = tmp.write("outside.json", "{\"mine\": true}");
    tmp.mkdir("demo/web");
    const bool links = !testing::windows_host();
    if (links) fs::create_symlink(outside, tmp / "demo/web/package.json");
    auto r = run_cli({"gen-demo", demo}, with_temp(tmp.path()));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + std::to_string(links ? 20 : 21) + " files to " +
                         tmp.native("demo") + "\n");
    std::string named = "kept as it was, not written over: " + tmp.native(scene) + "\n" +
                        "kept as it was, not written over: " +
                        tmp.native("demo/game/ProjectSettings/ProjectSettings.asset") + "\n";
    if (links)
        named += "kept as it was, not written over: " + tmp.native("demo/web/package.json") + "\n";
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(slurp(tmp / scene), "my own scene");
    EXPECT_EQ(slurp(tmp / "demo/game/ProjectSettings/ProjectSettings.asset"), same_size);
    EXPECT_EQ(slurp(outside), "{\"mine\": true}");
    if (links) {
        EXPECT_TRUE(fs::is_symlink(tmp / "demo/web/package.json"));
    }
    // The files after them hold what a whole run writes there.
    EXPECT_EQ(fs::file_size(tmp / "demo/game/Library/ArtifactDB"), 6000000u);

    // Again over a whole demo of its own: every file is the demo's.
    fs::remove(tmp / scene);
    fs::remove(tmp / "demo/game/ProjectSettings/ProjectSettings.asset");
    fs::remove(tmp / "demo/web/package.json");
    ASSERT_EQ(run_cli({"gen-demo", demo}, with_temp(tmp.path())).code, 0);
    auto again = run_cli({"gen-demo", demo}, with_temp(tmp.path()));
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "wrote 23 files to " + tmp.native("demo") + "\n");
    EXPECT_EQ(again.err, "");
}

// A write that fails ends the generator with one line naming the path once.
TEST(Generators, FailureLineNamesThePathOnce) {
    TempDir tmp;
    tmp.write("demo/game", "a file where a folder goes");
    tmp.mkdir("fix/item-000000-4dad.txt");  // gen-fixture's first file name (a folder here)
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    const Case cases[] = {
        {{"gen-demo", tmp / "demo"}, tmp.native("demo/game/Assets/Scenes")},
        {{"gen-fixture", tmp / "fix", "--files", "1"}, tmp.native("fix/item-000000-4dad.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_cli(c.args, with_temp(tmp.path()));
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("failed: " + c.path + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(c.path, 8 + c.path.size()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(Generators, RefusalsAndUsage) {
    TempDir tmp;
    const std::string refusal = "refusing to write outside %TEMP% or artifacts\\fixtures: ";
    fs::create_directories(tmp / "t");
    struct Case {
        std::vector<std::string> args;
        std::string temp;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"gen-demo", tmp / "tfoo/demo"}, tmp / "t", 2, refusal + tmp.native("tfoo/demo") + "\n"},
        {{"gen-fixture", tmp / "tfoo", "--files", "1"},
         tmp / "t",
         2,
         refusal + tmp.native("tfoo") + "\n"},
        {{"gen-demo", tmp / "demo"}, "/", 2, refusal + tmp.native("demo") + "\n"},
        {{"gen-demo", tmp / "artifacts/fixtures"},
         tmp / "t",
         2,
         refusal + tmp.native("artifacts/fixtures") + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " with TMPDIR " + c.temp);
        auto r = run_cli(c.args, with_temp(c.temp));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(tmp / "tfoo"));
    EXPECT_FALSE(fs::exists(tmp / "demo"));

    // A link inside the allowed places that leads out of them is judged by where it leads.
    if (!testing::windows_host()) {
        fs::create_directories(tmp / "outside");
        fs::create_directories(tmp / "t/real");
        fs::create_directories(tmp / "artifacts/fixtures");
        fs::create_directory_symlink(tmp / "outside", tmp / "t/out");
        fs::create_directory_symlink(tmp / "outside", tmp / "artifacts/fixtures/out");
        fs::create_directory_symlink(tmp / "t/real", tmp / "t/in");
        for (const std::string& target :
             {tmp / "t/out/demo", tmp / "artifacts/fixtures/out/demo"}) {
            SCOPED_TRACE(target);
            auto refused = run_cli({"gen-demo", target}, with_temp(tmp / "t"));
            EXPECT_EQ(refused.code, 2) << refused.err;
            EXPECT_EQ(refused.err, refusal + target + "\n");
        }
        EXPECT_TRUE(fs::is_empty(tmp / "outside"));
        auto inside = run_cli({"gen-demo", tmp / "t/in/demo"}, with_temp(tmp / "t"));
        EXPECT_EQ(inside.code, 0) << inside.err;
        EXPECT_TRUE(fs::exists(tmp / "t/real/demo/notes/report.docx"));
    }

    auto r = run_cli({"gen-demo", tmp / "artifacts/fixtures/demo"}, with_temp(tmp / "t"));
    EXPECT_EQ(r.code, 0) << r.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"gen-demo"}, {"gen-fixture", "--files", "3"}}) {
        SCOPED_TRACE(args[0]);
        auto u = run_cli(args, with_temp(tmp.path()));
        EXPECT_EQ(u.code, 2);
        EXPECT_TRUE(u.err.starts_with("鐵帆航海家 Ferrovane — 命令列 / command line\n"));
    }
}

}  // namespace
}  // namespace qmk::cli
