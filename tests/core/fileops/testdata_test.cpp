/*
 * Tests the recognition of test-data paths and the cleaning of a data folder that mixes test
 * entries with entries to keep. The fixture builds a data folder holding two saved indexes, one
 * with a fixtures root, plus a damaged index, two index-like names, history, tags and a hash
 * cache. Each file mixes entries to remove with entries to keep. The tests run clean first as a
 * dry run and then for real, and check that both report the same removals and that files change
 * only when applied. They also check that a failed index deletion leaves every file untouched, and
 * that the CLI command picks the real data folder and prints each line.
 */
#include "core/fileops/testdata.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/duplicates/dupes.hpp"
#include "core/tree/index.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::testdata {
namespace {

using testing::slurp;
using testing::TempDir;

// The cases show which paths count: a folder whose name starts with rs-quaymark-fixtures or
// rs-quaymark-testdata in any letter case, or one starting with fixtures directly under artifacts,
// and only in a path rooted at a drive letter or a slash. A relative path, a fixtures folder
// elsewhere, or artifacts-fixtures as a single name does not count, and neither does the empty
// string.
TEST(TestData, RecognisesTestPathsByTheirMarkers) {
    struct Case {
        const char* path;
        bool test;
    };
    const Case cases[] = {
        {"C:/Work/RS-QUAYMARK-FIXTURES/a.txt", true},
        {"D:\\old\\rs-quaymark-fixtures2\\x", true},
        {"E:\\artifacts\\fixtures-old", true},
        {"/tmp/rs-quaymark-testdata/x", true},
        {"/home/u/artifacts/fixtures/y", true},
        {"rs-quaymark-fixtures\\x", false},
        {"C:\\Users\\amy\\fixtures", false},
        {"C:\\artifacts-fixtures", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The trace puts the failing path into the message, since every case runs the same
        // assertion.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_test_path(c.path), c.test);
    }
}

class TestDataFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = dir_.mkdir("data");
        index_ = dir_.mkdir("data/index");
        // The saved file name is chosen by index::save, so it is recorded as test_index_ or
        // kept_index_ according to whether the root contains "fixtures".
        for (const char* root : {"/tmp/rs-quaymark-fixtures/scan", "/home/amy/Videos"}) {
            tree::Tree t = testing::build_tree(root, {testing::file("a.bin", 5)});
            index::Header h;
            h.root = root;
            auto saved = index::save(index_, t, h);
            ASSERT_TRUE(saved);
            (std::string(root).find("fixtures") != std::string::npos ? test_index_ : kept_index_) =
                std::filesystem::path(saved->path).filename().string();
        }
        // This has an index-style name but no readable header; the dry run expects it kept with an
        // empty root and never removed.
        dir_.write("data/index/00000000000000ff.qmki", "damaged");
        // This file and .qmki below are not counted at all, which is why the dry run reports
        // exactly two kept indexes.
        dir_.write("data/index/upper.QMKI", "ignored");
        dir_.write("data/index/.qmki", "ignored");
        // Entry 1 is kept, along with its unknown "app" field. Entry 2 goes only because its move
        // target is a test path. Entry 3 goes because of its target even though it has no items.
        // Entry 4 goes because one of its two items is a test path, even though /x is not.
        dir_.write(
            "data/history.json",
            R"({"entries":[)"
            R"({"id":1,"at":1,"kind":"delete","items":[{"path":"C:\\Users\\a\\x","size":1,"ok":true}],"bytes":1,"app":"keep me"},)"
            R"({"id":2,"at":2,"kind":"move","items":[{"path":"C:\\Users\\a\\y","size":1,"ok":true}],"bytes":1,"target":"D:\\artifacts\\fixtures\\y"},)"
            R"({"id":3,"at":3,"kind":"trash","items":[],"bytes":0,"target":"/tmp/rs-quaymark-testdata/z"},)"
            R"({"id":4,"at":4,"kind":"delete","items":[{"path":"/tmp/rs-quaymark-fixtures/f","size":1,"ok":true},{"path":"/x","size":1,"ok":true}],"bytes":2}]})");
        // The first mark is removed through its upper-case marker; the second is kept, and its
        // extra "color" field must survive the rewrite.
        dir_.write("data/tags.json",
                   R"({"list":[{"path":"/tmp/RS-QUAYMARK-FIXTURES/m","kind":1,"added":1},)"
                   R"({"path":"/home/amy/m","kind":2,"added":2,"color":"red"}],"v":3})");
        // Three keys, one under a fixtures root: the dry run expects 1 removed and 2 kept.
        dupes::HashCache cache;
        cache.insert({"/tmp/rs-quaymark-fixtures/a", 1, 1, 0}, {});
        cache.insert({"/home/amy/b", 1, 1, 0}, {});
        cache.insert({"/home/amy/c", 1, 1, 1}, {});
        ASSERT_TRUE(cache.save(dir_ / "data/hash-cache.bin"));
    }

    // Contents of every file clean may rewrite or delete, so comparing two snapshots proves that
    // nothing was written in between.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const char* f : {"history.json", "tags.json", "hash-cache.bin"})
            out.push_back(slurp(data_ + "/" + f));
        for (const std::string& f : {test_index_, kept_index_})
            out.push_back(slurp(index_ + "/" + f));
        return out;
    }

    TempDir dir_;
    std::string data_;
    std::string index_;
    std::string test_index_;
    std::string kept_index_;
};

TEST_F(TestDataFolder, DryRunListsWhatApplyRemovesAndChangesNothing) {
    testing::JailScope jail(dir_.path());
    const auto before = files();
    auto dry = clean(data_, false);
    ASSERT_TRUE(dry);
    EXPECT_EQ(files(), before);

    EXPECT_EQ(dry->indexes_removed, (std::vector<std::pair<std::string, std::string>>{
                                        {test_index_, "/tmp/rs-quaymark-fixtures/scan"}}));
    EXPECT_EQ(dry->indexes_kept.size(), 2u);  // the other root, and the damaged one
    for (const auto& [f, r] : dry->indexes_kept) {
        SCOPED_TRACE(f);
        // The damaged index has no header to read a root from, so it is listed with an empty root.
        EXPECT_EQ(r, f == kept_index_ ? "/home/amy/Videos" : "");
    }
    // Each removed entry is listed as its kind plus its first item's path. For entry 2 that is the
    // item, not the target, and for entry 3, which has no items, only "trash " remains.
    EXPECT_EQ(dry->history_removed,
              (std::vector<std::string>{"move C:\\Users\\a\\y", "trash ",
                                        "delete /tmp/rs-quaymark-fixtures/f"}));
    EXPECT_EQ(dry->history_kept, 1u);
    EXPECT_EQ(dry->tags_removed, std::vector<std::string>{"/tmp/RS-QUAYMARK-FIXTURES/m"});
    EXPECT_EQ(dry->tags_kept, 1u);
    EXPECT_EQ(dry->hash_entries_removed, 1u);
    EXPECT_EQ(dry->hash_entries_kept, 2u);

    // Applying must remove exactly what the dry run listed.
    auto done = clean(data_, true);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->indexes_removed, dry->indexes_removed);
    EXPECT_EQ(done->history_removed, dry->history_removed);
    EXPECT_EQ(done->tags_removed, dry->tags_removed);
    EXPECT_EQ(done->hash_entries_removed, dry->hash_entries_removed);
    EXPECT_FALSE(platform::exists(index_ + "/" + test_index_));
    EXPECT_TRUE(platform::exists(index_ + "/" + kept_index_));
    EXPECT_TRUE(platform::exists(index_ + "/00000000000000ff.qmki"));
    // History is re-serialised in indented form: missing fields come back as target null, note ""
    // and undone null, while the unknown "app" field is kept.
    EXPECT_EQ(slurp(data_ + "/history.json"),
              "{\n  \"entries\": [\n    {\n      \"id\": 1,\n      \"at\": 1,\n"
              "      \"kind\": \"delete\",\n      \"items\": [\n        {\n"
              "          \"path\": \"C:\\\\Users\\\\a\\\\x\",\n          \"size\": 1,\n"
              "          \"ok\": true\n        }\n      ],\n      \"bytes\": 1,\n"
              "      \"target\": null,\n      \"note\": \"\",\n      \"undone\": null,\n"
              "      \"app\": \"keep me\"\n    }\n  ]\n}");
    EXPECT_NE(slurp(data_ + "/tags.json").find("\"color\": \"red\""), std::string::npos);
    EXPECT_EQ(dupes::HashCache::load(data_ + "/hash-cache.bin").len(), 2u);

    // Nothing left to take out: nothing is rewritten.
    const auto after = files();
    // A second apply finds nothing to remove, and the unchanged snapshot shows that the kept files
    // are not rewritten.
    auto again = clean(data_, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->indexes_removed.empty());
    EXPECT_EQ(files(), after);
}

// The digest cache is written back with the keys' own bytes: a key that is not UTF-8 (a Linux
// name, or a name the desktop application wrote) is not turned into U+FFFD.
TEST_F(TestDataFolder, CacheKeysThatAreNotUtf8KeepTheirBytes) {
    testing::JailScope jail(dir_.path());
    const dupes::HashKey odd{"/home/amy/caf\xE9 \xFF.bin", 7, 8, 1};
    const dupes::HashKey surrogate{"/home/amy/\xED\xB3\xBF", 1, 2, 0};  // WTF-8 of byte 0xFF
    dupes::HashCache cache = dupes::HashCache::load(data_ + "/hash-cache.bin");
    const dupes::Digest digest{1, 2};
    cache.insert(odd, digest);
    cache.insert(surrogate, digest);
    // A test-path key whose last byte is not UTF-8, so it must still be recognised and removed.
    cache.insert({"/tmp/rs-quaymark-fixtures/\xFE", 1, 1, 0}, digest);
    ASSERT_TRUE(cache.save(data_ + "/hash-cache.bin"));

    auto done = clean(data_, true);
    ASSERT_TRUE(done);
    // Removed are the fixture's one test key plus the \xFE key; kept are the fixture's two others
    // plus odd and surrogate.
    EXPECT_EQ(done->hash_entries_removed, 2u);
    EXPECT_EQ(done->hash_entries_kept, 4u);
    const dupes::HashCache back = dupes::HashCache::load(data_ + "/hash-cache.bin");
    EXPECT_EQ(back.len(), 4u);
    // Looking up by the exact original bytes only succeeds if the key was written back unaltered.
    EXPECT_EQ(back.get_key(odd), digest);
    EXPECT_EQ(back.get_key(surrogate), digest);
}

// Making the index folder immutable makes deleting the test index fail. The unchanged snapshot
// then shows that history, tags and the cache were not rewritten before that failure.
TEST_F(TestDataFolder, IndexThatCannotBeDeletedEndsTheRunFirst) {
    if (testing::windows_host()) GTEST_SKIP() << "an immutable folder needs chattr";
    testing::JailScope jail(dir_.path());
    const auto before = files();
    if (testing::run_process({"/usr/bin/chattr", "+i", index_}).code != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    auto r = clean(data_, true);
    // The flag is cleared at once so the temporary folder can still be removed, whatever the
    // expectations below report.
    testing::run_process({"/usr/bin/chattr", "-i", index_});
    EXPECT_FALSE(r);
    EXPECT_EQ(files(), before);
}

TEST_F(TestDataFolder, CommandPrintsEveryLineAndCleansOnlyTheRealDataFolder) {
    testing::JailScope jail(dir_.path());
    // The real data folder is "Ferrovane" under LOCALAPPDATA; the override must not matter.
    const std::string local = dir_.mkdir("local");
    // The data now lives only at LOCALAPPDATA/Ferrovane, and FERROVANE_DATA_DIR points at a folder
    // that does not exist.
    std::filesystem::rename(data_, local + "/Ferrovane");
    testing::ProcessOptions o = testing::isolated_env(dir_.path());
    o.env["LOCALAPPDATA"] = local;
    o.env["FERROVANE_DATA_DIR"] = dir_ / "elsewhere";
    const std::string real = local + "/Ferrovane";
    const std::string listing =
        "  index REMOVE " + test_index_ + "  (/tmp/rs-quaymark-fixtures/scan)\n";
    auto dry = testing::run_cli({"clean-test-data"}, o);
    EXPECT_EQ(dry.code, 0) << dry.err;
    // The first output line must name the real folder, not the FERROVANE_DATA_DIR override.
    EXPECT_EQ(dry.out.substr(0, dry.out.find('\n') + 1), "would clean (dry run) " + real + "\n");
    EXPECT_NE(dry.out.find(listing), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("  history REMOVE trash \n  history REMOVE delete "
                           "/tmp/rs-quaymark-fixtures/f\n  history kept 1 entries\n"
                           "  mark REMOVE /tmp/RS-QUAYMARK-FIXTURES/m\n  marks kept 1\n"
                           "  hash cache: 1 test entries removed, 2 kept\n"),
              std::string::npos)
        << dry.out;
    EXPECT_TRUE(platform::exists(real + "/index/" + test_index_));

    auto applied = testing::run_cli({"clean-test-data", "--apply"}, o);
    EXPECT_EQ(applied.code, 0) << applied.err;
    // The applied output is the dry-run listing with its first line replaced by "cleaned
    // <folder>".
    EXPECT_EQ(applied.out, "cleaned " + real + dry.out.substr(dry.out.find('\n')));
    EXPECT_FALSE(platform::exists(real + "/index/" + test_index_));
}

}  // namespace
}  // namespace qmk::testdata
