// The three benchmarks run whole as the program: delete-bench in a scratch
// home, Trash and temporary folder seeded with items of "the user",
// hdd-bench on a tmpfs mounted as drive B: by the drive table (and refusing a
// drive B: with nothing mounted on it), and rules-bench on a generated demo
// tree; and the benchmarks that write fixtures failing with the reason when
// their work folder lies in a guarded place.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/shortage.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/json_keys.hpp"
#include "support/rerun_self.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"
#ifndef _WIN32
#include "support/memory_cgroup.hpp"
#endif

namespace qmk::delbench {
namespace {

using testing::expect_sorted;
using testing::ProcessOptions;
using testing::run_cli;
using testing::slurp;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The measurement names of the printed lines, in order.
std::vector<std::string> names_of(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(0, l.find(':')));
    return out;
}

class DeleteBench : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::windows_host())
            GTEST_SKIP() << "the run takes the user's real Recycle Bin of drive C:, which a test "
                            "cannot give a scratch copy of";
#ifdef QMK_SANITIZED_TESTS
        GTEST_SKIP() << "the benchmark's fixtures are thousands of files by fixed count: minutes "
                        "under the sanitizers; the Release run covers it";
#endif
        opts_ = testing::isolated_env(dir_ / "tmp");
        opts_.env["HOME"] = dir_.mkdir("home");
        opts_.env["XDG_DATA_HOME"] = dir_.mkdir("xdg");
        dir_.mkdir("tmp");
        // Three items of the user: a file, a folder, and one whose former path
        // looks like another run's fixture (another process id).
        const std::string tmp = dir_ / "tmp";
        seed("notes.txt", dir_ / "home/notes.txt", false);
        seed("photos", dir_ / "home/photos", true);
        seed("f000001.tmp", tmp + "/ferrovane-bin-test-1-1-C-current/f000001.tmp", false);
        dir_.write("tmp/ferrovane-bin-test-1-1-C-current/f000002.tmp", "an earlier run's");
    }
    void seed(const std::string& name, const std::string& from, bool folder) {
        if (folder)
            dir_.write("xdg/Trash/files/" + name + "/inside.txt", "kept");
        else
            dir_.write("xdg/Trash/files/" + name, "kept");
        dir_.write("xdg/Trash/info/" + name + ".trashinfo",
                   "[Trash Info]\nPath=" + from + "\nDeletionDate=2024-01-02T03:04:05\n");
    }
    std::vector<std::string> trash_names(const char* sub) const {
        auto names = platform::list_dir_names(dir_ / "xdg/Trash/" + sub);
        std::vector<std::string> v = names ? *names : std::vector<std::string>{};
        std::sort(v.begin(), v.end());
        return v;
    }
    TempDir dir_;
    ProcessOptions opts_;
};

TEST_F(DeleteBench, EveryGroupThenTheUsersTrashIsAsItWas) {
    testing::JailScope jail(dir_.path());
    const std::string out = dir_ / "out";
    auto r = run_cli({"delete-bench", "--big", "10", "--out", out, "--out", dir_ / "other"}, opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 13u) << r.out;
    EXPECT_EQ(names_of(lines),
              (std::vector<std::string>{
                  "C_current_batches", "C_single_call", "per_call_cost", "A_folder_one_call",
                  "B_probe", "B_folder_one_call", "B_cleanup", "P_sequential_20k", "P_parallel_20k",
                  "P_sequential_big", "P_parallel_big", "recycle_bin", "fixture folders cleaned"}));
    // Only the folders whose files all went to the Trash were left to clean.
    EXPECT_EQ(lines[12], "fixture folders cleaned: 3");

    auto results = nlohmann::ordered_json::parse(slurp(out + "/results.json"));
    expect_sorted(results);
    EXPECT_EQ(results.size(), 12u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const std::string name = names_of({lines[i]})[0];
        // The same values: the reader's own writing of a double is not always the shortest
        // (1.1402969570000001 for the 1.140296957 the line holds), so values are compared.
        ASSERT_TRUE(lines[i].starts_with(name + ": "));
        EXPECT_EQ(nlohmann::ordered_json::parse(lines[i].substr(name.size() + 2)), results[name]);
    }
    EXPECT_EQ(results["C_current_batches"]["calls"], 48);
    EXPECT_EQ(results["C_current_batches"]["left"], 0);
    EXPECT_FALSE(results["C_current_batches"].contains("rc"));
    EXPECT_EQ(results["C_single_call"]["rc"], 0);
    EXPECT_EQ(results["A_folder_one_call"]["folder_still_there"], false);
    EXPECT_EQ(results["B_probe"]["files"], 20000);
    EXPECT_TRUE(results["B_probe"]["blocked"].is_null());
    EXPECT_EQ(results["B_folder_one_call"]["files_moved"], 20000);
    EXPECT_EQ(results["P_parallel_20k"]["deleted"], 20000);
    EXPECT_EQ(results["P_sequential_big"]["files"], 10);
    EXPECT_EQ(results["P_sequential_big"]["ok"], true);
    EXPECT_TRUE(results["P_parallel_big"]["secs"].is_number_float());

    const auto& bin = results["recycle_bin"];
    EXPECT_EQ(bin["user_items_untouched"], true);
    EXPECT_EQ(bin["test_items_left"], 0);
    EXPECT_EQ(bin["test_items_removed"], 2000 + 2000 + 40 + 2);
    EXPECT_EQ(bin["items_before"], 3);
    EXPECT_EQ(bin["items_after"], 3);
    EXPECT_EQ(bin["before"]["items"], 3);
    EXPECT_TRUE(bin["before"]["capacity"].is_null());
    const std::string prefix = bin["prefix"];
    EXPECT_TRUE(std::regex_match(prefix, std::regex(".*/tmp/ferrovane-bin-test-[0-9]+-[0-9]+-")))
        << prefix;

    const auto before = nlohmann::ordered_json::parse(slurp(out + "/bin-before.json"));
    EXPECT_EQ(before, nlohmann::ordered_json::parse(slurp(out + "/bin-after.json")));
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0][0], "f000001.tmp.trashinfo");
    EXPECT_EQ(before[2][1], dir_ / "home/photos");
    EXPECT_EQ(trash_names("files"),
              (std::vector<std::string>{"f000001.tmp", "notes.txt", "photos"}));
    EXPECT_EQ(slurp(dir_ / "xdg/Trash/files/photos/inside.txt"), "kept");
    EXPECT_EQ(trash_names("info").size(), 3u);
    // No fixture of this run is left; the earlier run's folder is not this run's.
    auto left = platform::list_dir_names(dir_ / "tmp");
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<std::string>{"ferrovane-bin-test-1-1-C-current"});
    EXPECT_FALSE(platform::exists(dir_ / "other"));
}

TEST_F(DeleteBench, FreedCostAndTheExtraGroup) {
    testing::JailScope jail(dir_.path());
    auto fc = run_cli(
        {"delete-bench", "--freed-cost", "--big", "5", "--extra", "--out", dir_ / "fc"}, opts_);
    ASSERT_EQ(fc.code, 0) << fc.err;
    EXPECT_EQ(
        names_of(lines_of(fc.out)),
        (std::vector<std::string>{"freed_cost_round0_links_on", "freed_cost_round0_links_off",
                                  "freed_cost_round1_links_on", "freed_cost_round1_links_off"}));
    auto results = nlohmann::json::parse(slurp(dir_ / "fc/results.json"));
    EXPECT_EQ(results["freed_cost_round1_links_off"]["deleted"], 5);
    EXPECT_EQ(results["freed_cost_round1_links_off"]["freed_estimate"], 500);
    EXPECT_FALSE(platform::exists(dir_ / "fc/bin-before.json"));

    auto ex = run_cli({"delete-bench", "--extra-only", "--extra", "--out", dir_ / "ex"}, opts_);
    ASSERT_EQ(ex.code, 0) << ex.err;
    const auto lines = lines_of(ex.out);
    EXPECT_EQ(names_of(lines),
              (std::vector<std::string>{"per_file_ms_on_C", "N_nested_folder_one_call",
                                        "recycle_bin", "fixture folders cleaned"}));
    auto r = nlohmann::json::parse(slurp(dir_ / "ex/results.json"));
    EXPECT_EQ(r["per_file_ms_on_C"]["files"], 5000);
    // Linux lets a file that is open be moved: the whole folder goes.
    EXPECT_EQ(r["N_nested_folder_one_call"]["files_moved"], 20000);
    EXPECT_EQ(r["recycle_bin"]["test_items_removed"], 1);
    EXPECT_EQ(r["recycle_bin"]["user_items_untouched"], true);
    EXPECT_EQ(lines.back(), "fixture folders cleaned: 0");
}

// Fixture folders the run cannot remove at the end (here in an append-only temporary folder,
// which takes new entries and gives none up) are named as left behind, never counted as
// cleaned, and the run fails.
TEST_F(DeleteBench, AFixtureFolderItCannotRemoveIsNamedNotCleaned) {
    testing::JailScope jail(dir_.path());
    const std::string tmp = dir_ / "tmp";
    if (testing::run_process({"/usr/bin/chattr", "+a", tmp}).code != 0)
        GTEST_SKIP() << "chattr +a is not available here (it needs root)";
    auto r = run_cli({"delete-bench", "--extra-only", "--extra", "--out", dir_ / "ex"}, opts_);
    ASSERT_EQ(testing::run_process({"/usr/bin/chattr", "-a", tmp}).code, 0);
    EXPECT_EQ(r.code, 1);
    std::vector<std::string> left;
    for (const std::string& line : lines_of(r.out))
        if (line.starts_with("fixture folder")) left.push_back(line);
    auto names = platform::list_dir_names(tmp);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    std::vector<std::string> want = {"fixture folders cleaned: 0"};
    for (const std::string& name : *names)
        if (name != "ferrovane-bin-test-1-1-C-current")
            want.push_back("fixture folder left behind: " + tmp + "/" + name);
    ASSERT_FALSE(left.empty()) << r.out;
    std::sort(left.begin() + 1, left.end());
    EXPECT_EQ(left, want);
    EXPECT_GT(want.size(), 1u);
    EXPECT_NE(r.err.find("delete-bench: could not remove " + tmp + "/ferrovane-bin-test-"),
              std::string::npos)
        << r.err;
}

#ifndef _WIN32
// A scratch home, Trash (holding one item of the user's) and temporary folder in `base`, for a
// run beside others; the options that point a run there.
ProcessOptions scratch_run(const TempDir& dir, const std::string& name) {
    const std::string base = dir.mkdir(name);
    ProcessOptions o = testing::isolated_env(dir.mkdir(name + "/tmp"));
    o.env["HOME"] = dir.mkdir(name + "/home");
    o.env["XDG_DATA_HOME"] = base + "/xdg";
    o.env["LOCALAPPDATA"] = dir.mkdir(name + "/local");
    dir.write(name + "/xdg/Trash/files/notes.txt", "kept");
    dir.write(name + "/xdg/Trash/info/notes.txt.trashinfo",
              "[Trash Info]\nPath=" + base + "/home/notes.txt\nDeletionDate=2024-01-02T03:04:05\n");
    return o;
}

// What a run in `scratch_run(dir, name)` left: the entries of the Trash but the user's, and of
// the temporary folder.
std::vector<std::string> left_by_run(const TempDir& dir, const std::string& name) {
    std::vector<std::string> left;
    for (const char* sub : {"/xdg/Trash/files", "/xdg/Trash/info", "/tmp"}) {
        const std::string folder = dir / name + sub;
        for (const std::string& entry :
             platform::list_dir_names(folder).value_or(std::vector<std::string>{})) {
            if (entry != "notes.txt" && entry != "notes.txt.trashinfo")
                left.push_back(folder + "/" + entry);
        }
    }
    return left;
}

// A run that ran short: exit code 0 and nothing left, or the one line of memory and exit code 1
// with whatever is left named on standard output; the user's item in the Trash as it was;
// never a signal.
void expect_cleaned_or_named(const TempDir& dir, const std::string& name,
                             const testing::ProcessResult& r) {
    SCOPED_TRACE(name);
    if (r.code != 0) {
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err, cli::NO_MEMORY_LINE);
    }
    const std::vector<std::string> left = left_by_run(dir, name);
    if (r.code == 0) {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    std::vector<std::string> unnamed;
    for (const std::string& path : left)
        if (r.out.find(path + "\n") == std::string::npos) unnamed.push_back(path);
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " left and not named, such as "
                                 << unnamed.front() << "\n"
                                 << r.out;
    EXPECT_EQ(testing::slurp(dir / name + "/xdg/Trash/files/notes.txt"), "kept");
}

// Under a limit on the address space (`ulimit -v`) the run stops where its memory runs out (here
// after the first group, with thousands of its items in the Trash), with the one line of
// memory; before that, on memory it kept aside for it, it takes its own items out of the Trash
// again and removes its fixture folders, or names what it could not.
TEST_F(DeleteBench, UnderAMemoryLimitItCleansUpOrNamesWhatIsLeft) {
    testing::JailScope jail(dir_.path());
    const ProcessOptions o = scratch_run(dir_, "v");
    const auto r =
        testing::run_process({"/bin/sh", "-c", "ulimit -v 53248 && exec \"$@\"", "limit",
                              QMK_CLI_PATH, "delete-bench", "--big", "10", "--out", dir_ / "v/out"},
                             o);
    expect_cleaned_or_named(dir_, "v", r);
}

// Under a control group's memory limit the kernel ends a process that takes more than the group
// may hold, where an allocation under `ulimit -v` fails: the run stays within the limit, and
// ends with the one line of memory, its fixtures removed, before a step it has no room for
// (here `--freed-cost`, folders of 5,000 files made and deleted in turn), never on the kernel's
// signal. The runs go side by side, each in a group of its own.
TEST_F(DeleteBench, UnderAControlGroupLimitItKeepsWithinIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a control group";
    testing::JailScope jail(dir_.path());
    std::deque<testing::MemoryCgroup> groups;
    std::vector<std::pair<std::string, std::future<testing::ProcessResult>>> runs;
    for (const int mib : {8, 12, 16}) {
        const std::string name = "g" + std::to_string(mib);
        const testing::MemoryCgroup& group = groups.emplace_back((uint64_t{1} << 20) * mib, name);
        if (!group.skip.empty()) GTEST_SKIP() << group.skip;
        const ProcessOptions o = scratch_run(dir_, name);
        const std::vector<std::string> argv =
            group.wrap({QMK_CLI_PATH, "delete-bench", "--freed-cost", "--big", "5000", "--out",
                        dir_ / name + "/out"});
        runs.emplace_back(name, std::async(std::launch::async,
                                           [argv, o] { return testing::run_process(argv, o); }));
    }
    for (auto& [name, run] : runs) expect_cleaned_or_named(dir_, name, run.get());
}
#endif

// Drive B: where nothing is mounted (a folder of the disk above it, or no folder at all), or
// not in the drive table: a run of either benchmark of drive B: would measure and fill
// another disk, so it stops before making anything (not the missing folders of the mount
// point, not the output folder, not move-bench's fixture in the temporary folder) and says
// why.
TEST(DriveBBenchmarks, RefuseADriveBWithNothingMountedOnIt) {
    TempDir dir;
    testing::JailScope jail(dir.path());
    ProcessOptions opts = testing::isolated_env(dir.path());
    const std::string plain = dir.mkdir("b");
    struct Case {
        const char* what;
        std::string table;
        std::string why;
    };
    const Case cases[] = {
        {"a folder of the disk", "B=" + dir / "none.img" + "@" + plain,
         "drive B: is not mounted at " + plain},
        {"a missing folder", "B=" + dir / "none.img" + "@" + dir / "gone",
         "drive B: is not mounted at " + dir / "gone"},
        {"no drive B:", "C=" + dir / "none.img" + "@" + dir.path(), "drive B: is not mounted"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"hdd-bench", "--files", "20", "--delete-files", "20", "--out", dir / "o"},
        {"move-bench", "1"}};
    for (const auto& command : commands) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command.front() + ", " + c.what);
            opts.env["FERROVANE_VOLUMES"] = c.table;
            auto r = run_cli(command, opts);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
            auto names = platform::list_dir_names(dir.path());
            ASSERT_TRUE(names);
            std::sort(names->begin(), names->end());
            EXPECT_EQ(*names, std::vector<std::string>({"b"}));
            EXPECT_TRUE(std::filesystem::is_empty(plain));
        }
    }
}

#ifndef _WIN32
constexpr const char* HDD_CHILD_ENV = "QMK_HDD_BENCH_CHILD";

// A tmpfs mounted at "b" in `dir` (in a child's mount namespace of its own) with the mount
// options `options`, named drive B: by the drive table of `opts`; its path.
std::string mount_drive_b(const std::string& dir, const char* options, ProcessOptions& opts) {
    const std::string b = dir + "/b";
    EXPECT_TRUE(platform::create_dirs(b));
    EXPECT_EQ(::mount("tmpfs", b.c_str(), "tmpfs", 0, options), 0) << b;
    opts.env["FERROVANE_VOLUMES"] = "B=" + dir + "/none.img@" + b;
    return b;
}

// Under a limit on the address space oneTBB has room for no worker of its own (a stack and the
// allocator's 64 MiB heap each, within half of what is left): the delete steps run on the one
// thread there is and say so in their names, and oneTBB has nothing to warn about (it once
// printed "TBB Warning: The number of workers is currently limited to 0").
void expect_delete_steps_on_one_thread(const std::string& dir, const ProcessOptions& opts) {
    const auto r = testing::run_process(
        {"/bin/sh", "-c", "ulimit -v 131072 && exec \"$@\"", "limit", QMK_CLI_PATH, "hdd-bench",
         "--files", "40", "--delete-files", "20", "--out", dir + "/o"},
        opts);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& line : lines_of(r.out)) {
        if (line.starts_with("delete_threads_")) {
            EXPECT_TRUE(line.starts_with("delete_threads_1: {\"deleted\":20,")) << line;
        }
        if (line.starts_with("link_stat_threads_")) {
            EXPECT_NE(line.find("\"ok\":40,"), std::string::npos) << line;
        }
    }
}

// A tmpfs mounted as drive B: (in a mount namespace of the test's own): every measure is
// taken, and nothing the run made is left on B:, not the folders on the way to the fixture.
TEST(HddBench, MeasuresOnDriveBAndCleansUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("HddBenchChild.OnAMountedDriveB", HDD_CHILD_ENV));
}

TEST(HddBenchChild, OnAMountedDriveB) {
    const auto dir = testing::child_folder(HDD_CHILD_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of HddBench.MeasuresOnDriveBAndCleansUp";
    ProcessOptions opts = testing::isolated_env(*dir);
    const std::string b = mount_drive_b(*dir, "size=64m", opts);
    auto r = run_cli({"hdd-bench", "--files", "+150", "--delete-files", "30", "--out", *dir + "/o"},
                     opts);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 11u) << r.out;
    auto j = nlohmann::ordered_json::parse(slurp(*dir + "/o/hdd-bench.json"));
    expect_sorted(j);
    EXPECT_EQ(lines[0].rfind("create_files: {\"files\":150,\"secs\":", 0), 0u) << lines[0];
    EXPECT_EQ(j["list_warm"]["files"], 150);
    EXPECT_EQ(j["link_stat_threads_1"]["ok"], 150);
    EXPECT_TRUE(j["link_stat_threads_4"]["per_sec"].is_number_float());
    EXPECT_EQ(j["delete_threads_2"]["deleted"], 30);
    EXPECT_EQ(j["cleaned"]["left"], false);
    EXPECT_EQ(lines.back(), "cleaned: {\"left\":false}");
    // The fixture root is gone, and so are "build" and "rs-quaymark-fixtures", which it made;
    // one that was there before stays, with what was in it.
    EXPECT_TRUE(std::filesystem::is_empty(b));
    ASSERT_TRUE(platform::create_dirs(b + "/build/rs-quaymark-fixtures/mine"));
    r = run_cli({"hdd-bench", "--files", "10", "--delete-files", "10", "--out", *dir + "/o"}, opts);
    ASSERT_EQ(r.code, 0) << r.err;
    auto kept = platform::list_dir_names(b + "/build/rs-quaymark-fixtures");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::vector<std::string>({"mine"}));

    if (!testing::SANITIZED) expect_delete_steps_on_one_thread(*dir, opts);
    ::umount2(b.c_str(), MNT_DETACH);
}
#endif

#ifndef _WIN32
constexpr const char* LEFT_CHILD_ENV = "QMK_DRIVE_B_LEFT_CHILD";

// A folder a benchmark of drive B: made and cannot remove again (its fixtures' folder, made in
// an append-only "build" folder of drive B:, which takes new entries and gives none up): the
// run names it as left behind, never says "cleaned", and fails; the rest it made is gone.
TEST(DriveBBenchmarks, AFolderItCannotRemoveIsNamedNotCleaned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("DriveBBenchmarksChild.LeftBehind", LEFT_CHILD_ENV));
}

TEST(DriveBBenchmarksChild, LeftBehind) {
    const auto dir = testing::child_folder(LEFT_CHILD_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of DriveBBenchmarks.AFolderItCannot...";
    const std::string tmp = *dir + "/tmp";
    ASSERT_TRUE(platform::create_dirs(tmp));
    ProcessOptions opts = testing::isolated_env(tmp);
    // Room for move-bench's fixture and the mover's margin of 64 MiB.
    const std::string b = mount_drive_b(*dir, "size=128m", opts);
    const std::string fixtures = b + "/build/rs-quaymark-fixtures";
    struct Case {
        std::vector<std::string> args;
        std::string last;  // the last line of standard output
    };
    const Case cases[] = {
        {{"hdd-bench", "--files", "20", "--delete-files", "20", "--out", *dir + "/o"},
         "left_behind: {\"paths\":[\"" + fixtures + "\"]}"},
        {{"move-bench", "1"}, "left behind: " + fixtures},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ASSERT_TRUE(platform::create_dirs(b + "/build"));
        if (testing::run_process({"/usr/bin/chattr", "+a", b + "/build"}).code != 0)
            GTEST_SKIP() << "chattr +a is not available on a tmpfs here";
        auto r = run_cli(c.args, opts);
        EXPECT_EQ(r.code, 1) << r.err;
        const auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_EQ(lines.back(), c.last);
        EXPECT_EQ(r.out.find("cleaned"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(fixtures));
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        ASSERT_EQ(testing::run_process({"/usr/bin/chattr", "-a", b + "/build"}).code, 0);
        std::filesystem::remove_all(b + "/build");
    }
    ::umount2(b.c_str(), MNT_DETACH);
}
#endif

#ifndef _WIN32
constexpr const char* GUARDED_CHILD_ENV = "QMK_DELBENCH_CHILD";

// Every path below `dir`, sorted (links not followed).
std::vector<std::string> paths_below(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A benchmark whose fixture lies in a guarded place (here /opt and /usr/local, tmpfs
// mounts in a mount namespace of their own, seen directly and through bind mounts) would
// have its deletes refused and measure nothing, and leave its fixture there: it stops
// before measuring, with the refusal sentence, and fails, having made nothing there (not
// even the missing folders on the way).
TEST(DeleteBenchmarks, WorkInAGuardedPlaceFailsWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
#ifdef QMK_SANITIZED_TESTS
    GTEST_SKIP()
        << "a run of the old failure writes thousands of fixtures; the Release run covers it";
#endif
    TempDir dir;
    testing::JailScope jail(dir.path());
    EXPECT_TRUE(testing::rerun_self({"/usr/bin/unshare", "-m", "--propagation", "private"},
                                    "DeleteBenchmarksChild.InAGuardedPlace", GUARDED_CHILD_ENV,
                                    dir.path()));
}

// The child half of WorkInAGuardedPlaceFailsWithTheReason.
TEST(DeleteBenchmarksChild, InAGuardedPlace) {
    const auto dir = testing::child_folder(GUARDED_CHILD_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of DeleteBenchmarks.WorkInAGuardedPlace...";
    for (const char* place : {"/opt", "/usr/local"})
        ASSERT_EQ(::mount("tmpfs", place, "tmpfs", 0, "size=8m"), 0) << place;
    for (const char* d : {"/opt/tmp", "/opt/b", "/opt/app/bin", "/usr/local/hdd"})
        ASSERT_TRUE(platform::create_dirs(d));
    const std::string bound = *dir + "/bound";
    ASSERT_TRUE(platform::create_dirs(bound));
    ASSERT_EQ(::mount("/opt/b", bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("/opt/app", "/usr/local/hdd", nullptr, MS_BIND, nullptr), 0);
    const std::vector<std::string> opt = paths_below("/opt");
    const std::vector<std::string> local = paths_below("/usr/local");
    const std::string programs = "這裡是已安裝的程式。要移除程式，請用系統的套件管理工具解除安裝。";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* var;
        std::string value;
    };
    const std::vector<std::string> delete_bench = {"delete-bench", "--big", "10"};
    const std::vector<std::string> hdd_bench = {"hdd-bench", "--files", "20", "--delete-files",
                                                "20"};
    const std::vector<std::string> move_bench = {"move-bench", "1"};
    const Case cases[] = {
        {"delete-bench in /opt", delete_bench, "TMPDIR", "/opt/tmp"},
        {"delete-bench in a missing folder of /opt", delete_bench, "TMPDIR", "/opt/t"},
        {"delete-bench in a missing folder through a bind of /opt/b", delete_bench, "TMPDIR",
         bound + "/t"},
        {"hdd-bench in /opt", hdd_bench, "FERROVANE_VOLUMES", "B=/dev/null@/opt/b"},
        {"hdd-bench through a bind of /opt/b", hdd_bench, "FERROVANE_VOLUMES",
         "B=/dev/null@" + bound},
        {"hdd-bench in /usr/local, a bind of /opt/app", hdd_bench, "FERROVANE_VOLUMES",
         "B=/dev/null@/usr/local/hdd"},
        {"move-bench in /opt", move_bench, "TMPDIR", "/opt/tmp"},
        {"move-bench in a missing folder of /usr/local", move_bench, "TMPDIR", "/usr/local/t"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions opts = testing::isolated_env(*dir);
        opts.env["XDG_DATA_HOME"] = *dir + "/xdg";
        opts.env[c.var] = c.value;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", *dir + "/o" + std::to_string(++run)});
        const auto r = run_cli(args, opts);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");  // not one measure taken
        EXPECT_NE(r.err.find(programs), std::string::npos) << r.err;
        EXPECT_EQ(paths_below("/opt"), opt);
        EXPECT_EQ(paths_below("/usr/local"), local);
    }
}
#endif

TEST(RulesBench, ThreeLinesOnADemoTree) {
    TempDir dir;
    ProcessOptions opts = testing::isolated_env(dir.path());
    ASSERT_EQ(run_cli({"gen-demo", dir / "vol/ProgramData/ESET"}, opts).code, 0);
    const std::regex line(R"((.*): (\d+) groups, ms \[(\d+)\.0, (\d+)\.0, (\d+)\.0\])");
    struct Case {
        std::string folder;
        int marks_only, path_per_node, ids_once;
    };
    // Inside a security-software folder every node is skipped by the last two.
    // The drive table names the demo tree as drive T: (Linux only: on Windows
    // the table cannot give a folder a drive letter).
    std::vector<Case> cases = {{dir.native("vol"), 5, 5, 5}};
    if (!testing::windows_host()) {
        opts.env["FERROVANE_VOLUMES"] = "T=" + dir / "none.img" + "@" + dir / "vol";
        cases.push_back({"T:\\ProgramData\\ESET", 5, 0, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        auto r = run_cli({"rules-bench", c.folder, "--ignored"}, opts);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u);
        const char* labels[] = {"acc9ed8 (marks only)", "first Q1 (path per node)",
                                "fixed (ids resolved once)"};
        const int groups[] = {c.marks_only, c.path_per_node, c.ids_once};
        for (int i = 0; i < 3; ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
            EXPECT_EQ(m[1], labels[i]);
            EXPECT_EQ(std::stoi(m[2]), groups[i]);
        }
    }
    EXPECT_EQ(run_cli({"rules-bench"}, opts).code, 2);
    auto missing = run_cli({"rules-bench", dir / "missing"}, opts);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace qmk::delbench
