// dupes with and without --split: exact lines on a small folder, the caches it uses and leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/host.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::cli {
namespace {

using testing::ProcessOptions;
using testing::run_cli;
using testing::TempDir;

// Seeded mt19937_64, with each byte keeping the low 8 bits of one draw. A given seed always gives
// the same bytes, so different seeds give different contents of the same size.
std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Timings are the only figures that change from run to run.
std::string without_times(const std::string& s) {
    return std::regex_replace(s, std::regex("[0-9]+ ms"), "T ms");
}

// SetUp gives each test its own temporary folder, data folder and scan root, and points every
// variable a run could read into them. TZ is fixed to UTC.
class DupesCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = dir_.mkdir("tmp");
        data_ = dir_ / "data";
        root_ = dir_.mkdir("root");
        opts_.env["HOME"] = dir_.path();
        opts_.env["TMPDIR"] = tmp_;
        opts_.env["TMP"] = tmp_;  // the temporary folder of Windows
        opts_.env["TEMP"] = tmp_;
        opts_.env["FERROVANE_DATA_DIR"] = data_;
        opts_.env["TZ"] = "UTC";
    }
    // Every file gets the same fixed mtime, so both runs of one command and separate commands see
    // identical metadata.
    void put(const std::string& rel, const std::string& content) {
        std::string p = dir_.write("root/" + rel, content);
        ASSERT_TRUE(platform::set_mtime(p, 1'600'000'000).has_value());
    }
    void fill() {
        // 3 << 20 is 3 MiB and 2 << 20 is 2 MiB. The six MiB-sized files are the candidates at the
        // default minimum, and the two 4-byte files are not.
        const std::string three = random_bytes(3 << 20, 1), two = random_bytes(2 << 20, 2);
        put("a/three.bin", three);
        put("b/three.bin", three);
        put("proj/.git/objects/three.bin", three);
        put("a/two.bin", two);
        put("node_modules/pkg/two.bin", two);
        // Same size as two.bin but filled from another seed, so it is a candidate that joins no
        // group.
        put("lib/two.bin", random_bytes(2 << 20, 3));  // same size, other content
        put("small1", "tiny");
        put("small2", "tiny");
    }
    TempDir dir_;
    std::string tmp_, data_, root_;
    ProcessOptions opts_;
};

TEST_F(DupesCommand, TwoRunsColdThenWarmAndNoFileLeft) {
    fill();
    auto r = run_cli({"dupes", root_}, opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    // Copies of one group come in walk order, which follows the listing order of the file
    // system: each group's path lines are compared as a set.
    std::istringstream lines(without_times(r.out));
    std::vector<std::string> heads;
    std::vector<std::set<std::string>> paths;
    for (std::string line; std::getline(lines, line);) {
        // Path lines have six spaces and then text. Group heads such as "       3.0 MB" have a
        // space at index 6, so they start a new entry instead.
        if (line.starts_with("      ") && line.size() > 6 && line[6] != ' ') {
            paths.back().insert(line.substr(6));
        } else {
            heads.push_back(line);
            paths.emplace_back();
        }
    }
    // Three copies of 3.0 MB save 2 x 3.0 = 6.0 MB, and two copies of 2.0 MB save 2.0 MB. 8 MB in
    // all prints as 0.01 GB.
    EXPECT_EQ(heads,
              (std::vector<std::string>{
                  "run 1: candidate files 6, duplicate groups 2, read 0.01 GB, cache hits 0, "
                  "T ms, saves 0.01 GB",
                  "       3.0 MB x3  saves 6.0 MB", "       2.0 MB x2  saves 2.0 MB",
                  "run 2: candidate files 6, duplicate groups 2, read 0.00 GB, cache hits 11, "
                  "T ms, saves 0.01 GB"}));
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[1], (std::set<std::string>{dir_.native("root/a/three.bin"),
                                               dir_.native("root/b/three.bin"),
                                               dir_.native("root/proj/.git/objects/three.bin")}));
    EXPECT_EQ(paths[2], (std::set<std::string>{dir_.native("root/a/two.bin"),
                                               dir_.native("root/node_modules/pkg/two.bin")}));
    EXPECT_TRUE(r.err.empty());
    // A plain run leaves the fixture folder in place but keeps no hash cache file, neither there
    // nor in the data folder.
    EXPECT_FALSE(std::filesystem::exists(tmp_ + "/rs-quaymark-fixtures/cli-hash-cache.bin"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp_ + "/rs-quaymark-fixtures"));
    EXPECT_FALSE(std::filesystem::exists(data_ + "/hash-cache.bin"));

    // --min-mb 0 adds the 4-byte pair (empty files never count).
    put("empty1", "");
    put("empty2", "");
    // Adds small1 and small2 as a third group: 6 + 2 = 8 candidates.
    auto z = run_cli({"dupes", root_, "--min-mb", "0"}, opts_);
    EXPECT_NE(z.out.find("run 1: candidate files 8, duplicate groups 3"), std::string::npos)
        << z.out;
}

TEST_F(DupesCommand, NoDuplicatesPrintsBothRunLinesOnly) {
    put("x", random_bytes(2 << 20, 5));
    put("y", random_bytes(2 << 20, 6));
    // "+1" is read as 1. Two files of the same size with different contents form no group.
    auto r = run_cli({"dupes", root_, "--min-mb", "+1"}, opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(without_times(r.out),
              "run 1: candidate files 2, duplicate groups 0, read 0.00 GB, cache hits 0, T ms, "
              "saves 0.00 GB\n"
              "run 2: candidate files 2, duplicate groups 0, read 0.00 GB, cache hits 2, T ms, "
              "saves 0.00 GB\n");
}

TEST_F(DupesCommand, SplitSetsApartCopiesProgramsNeedAndKeepsTheDataCache) {
    fill();
    auto r = run_cli({"dupes", root_, "--split"}, opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    // The main list counts one copy fewer of three.bin: 3.0 MB saved instead of 6.0, which rounds
    // to 0.00 GB. two.bin, with a copy under node_modules, moves entirely to the set-apart list.
    EXPECT_EQ(without_times(r.out),
              "hashing T ms (0.01 GB read, 0 cache hits)\n"
              "BEFORE (batch 3, every group): 2 groups, saves 0.01 GB\n"
              "   1. three.bin — 3 copies x 3.0 MB, saves 6.0 MB\n"
              "   2. two.bin — 2 copies x 2.0 MB, saves 2.0 MB\n"
              "zones + split T ms\n"
              "AFTER main list (ordinary files only): 1 groups, saves 0.00 GB\n"
              "   1. three.bin — 3 copies x 3.0 MB, saves 3.0 MB\n"
              "AFTER set apart: copies programs need: 1 groups, saves 0.00 GB\n"
              "   1. two.bin — 2 copies x 2.0 MB, saves 2.0 MB\n");
    // --split keeps its hash cache in the data folder, unlike the plain run.
    EXPECT_TRUE(std::filesystem::exists(data_ + "/hash-cache.bin"));
    // The data folder's cache serves the next search.
    auto again = run_cli({"dupes", "--split", root_}, opts_);
    EXPECT_EQ(again.code, 2);  // the path must come first
    auto warm = run_cli({"dupes", root_, "--split"}, opts_);
    // The warm run reads nothing and answers every digest from that cache.
    EXPECT_NE(warm.out.find("(0.00 GB read, 11 cache hits)"), std::string::npos) << warm.out;
}

TEST_F(DupesCommand, MissingPathIsUsage) {
    // With no path, even with other options present, the run is a usage error that writes only to
    // stderr.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"dupes"}, {"dupes", "--min-mb", "3"}}) {
        auto r = run_cli(args, opts_);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(DupesCommand, AFolderThatCannotBeScannedFails) {
    // A missing path and a plain file both fail the scan with exit code 1 and no stdout.
    for (const std::string& path : {dir_ / "missing", dir_.write("plain-file", "x")}) {
        SCOPED_TRACE(path);
        auto r = run_cli({"dupes", path}, opts_);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("scan failed"), std::string::npos) << r.err;
    }
}

// Another user's folder, or a link, under the fixed name in a shared temporary folder is never
// written through; the warm run still gets the cold run's digests.
TEST_F(DupesCommand, UntrustedFixtureFolderIsNotUsed) {
    if (testing::windows_host()) {
        GTEST_SKIP() << "a symbolic link cannot be made here: std::filesystem of mingw does not "
                        "create links and Wine's CreateSymbolicLinkW creates nothing";
    }
    fill();
    std::string elsewhere = dir_.mkdir("elsewhere");
    // The fixed fixture name now resolves to another directory through a directory link.
    std::filesystem::create_directory_symlink(elsewhere, tmp_ + "/rs-quaymark-fixtures");
    auto r = run_cli({"dupes", root_}, opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(
        r.out.find("run 2: candidate files 6, duplicate groups 2, read 0.00 GB, cache hits 11"),
        std::string::npos)
        << r.out;
    // Nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace qmk::cli
