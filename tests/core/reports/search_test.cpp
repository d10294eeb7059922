/*
 * Tests the search module. glob_match and is_installer_name are checked as pure functions, and
 * matching_ids and search are run over small trees built with MiniTree. matching_ids returns the
 * ids of live nodes that pass every filter in a Query, in ascending id order even when the work is
 * split into chunks. search adds totals, an elapsed time and a limited list of ids ordered by
 * size. Queries either leave now at zero to use the current clock, or set it to the fixture's NOW
 * so age filters give the same answer on every run.
 */
#include "core/reports/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/tree_builder.hpp"

namespace qmk::search {
namespace {

using testing::mini::dir;
using testing::mini::file;
using testing::mini::MiniTree;

// Each case is a pattern, a text and the expected result. '*' takes any run of bytes, including
// none, and '?' takes one UTF-8 character. So "a安c" matches "a?c" but "a安安c" does not, and one '?'
// matches the four-byte emoji.
TEST(GlobMatchTest, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"*.mp4", "clip.mp4", true},
        {"*.mp4", ".mp4", true},
        {"*.mp4", "clip.mp4.part", false},
        {"a?c", "abc", true},
        {"a?c", "a安c", true},
        {"a?c", "ac", false},
        {"a?c", "a安安c", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"**", "", true},
        {"*?", "", false},
        {"?", "😀", true},
        {"??", "😀", false},
        {"?", "é", true},
        {"thumbcache_*.db", "thumbcache_256.db", true},
        {"thumbcache_*.db", "thumbcache_.db", true},
        {"thumbcache_*.db", "thumbcache_256.db-wal", false},
        {"thumbcache_*.db", "xthumbcache_1.db", false},
        {"ext4.vhdx", "ext4.vhdx", true},
        {"ext4.vhdx", "ext4xvhdx", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*a*", "banana", true},
        {"*ab", "aab", true},
        {"*aab", "aaab", true},
        {"a*", "a", true},
        {"*安*", "下載安裝", true},
        // A '?' at the end of the text takes the bytes that are left.
        {"a?", "a\xE5", true},
        // Matching is on bytes: no case folding here.
        {"A*", "abc", false},
    };
    // SCOPED_TRACE labels each failure with its pattern and text.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.want);
    }
}

TEST(InstallerNameTest, Table) {
    struct Case {
        const char* name;
        bool want;
    };
    const Case cases[] = {
        {"setup.exe", true},
        {"tool-install.exe", true},
        {"x.msi", true},
        {"安裝程式.exe", true},
        {"tool.exe", false},
        {"setup.zip", false},
        {"a.msix", true},
        {"a.appx", true},
        {"a.msixbundle", true},
        {"a.appxbundle", true},
        {"msi", false},
        {"setup", false},
        {"installer.exe.txt", false},
        {"x.exe.msi", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_installer_name(c.name), c.want);
    }
}

// A small tree with names, categories, sizes and times for the filter table.
class SearchTest : public ::testing::Test {
  protected:
    // Fixed reference time for the age filters. File times in the fixture are given relative to
    // it, in whole days.
    static constexpr uint32_t NOW = 2'000'000'000;
    static constexpr uint32_t DAY = 86400;

    // File entries read as path, size, modification time and category. Folders are given by path,
    // with an optional time and flags, and "a.mp4" is a folder with a video-like name.
    SearchTest()
        : t_("C:\\data", {
                             file("foo.txt", 100, NOW, 4),
                             file("Foo.TXT", 200, NOW, 4),
                             file("movie.mp4", 5000, NOW - 400 * DAY, 1),
                             file("movie.mp4.part", 3000, NOW, 0),
                             file("x.MP4", 10, NOW - 365 * DAY, 1),
                             dir("a.mp4", NOW),
                             file("a.mp4/inner.bin", 7, NOW, 6),
                             file("setup.exe", 50, NOW, 6),
                             file("Tool-Install.exe", 60, NOW, 6),
                             file("x.msi", 70, NOW, 5),
                             file("安裝程式.exe", 80, NOW, 6),
                             file("tool.exe", 90, NOW, 6),
                             file("setup.zip", 95, NOW, 5),
                             file("Édition.doc", 11, NOW, 4),
                             file("noext", 12, NOW, 0),
                             file("trailing.", 13, NOW, 0),
                             dir("e1"),
                             dir("e1/e2"),
                             dir("e1/e2/e3"),
                             dir("link", 0, tree::flag::REPARSE),
                             dir("full"),
                             file("full/f.txt", 1, NOW, 4),
                             dir("full/empty"),
                         }) {}

    // Maps ids to relative paths and sorts them, so comparisons ignore the order of results.
    std::vector<std::string> names(const std::vector<uint32_t>& ids) const {
        std::vector<std::string> out;
        for (uint32_t id : ids) out.push_back(t_.rel(id));
        std::sort(out.begin(), out.end());
        return out;
    }

    MiniTree t_;
};

TEST_F(SearchTest, FilterTable) {
    struct Case {
        const char* what;
        Query q;
        std::vector<std::string> want;  // sorted relative paths
    };
    // Builds a Query with now set to NOW, then lets fn fill in the filters.
    auto q = [](auto fn) {
        Query query;
        query.now = NOW;
        fn(query);
        return query;
    };
    // Text containing '*' or '?' must match the whole name, ignoring ASCII case. So *.mp4 finds
    // the a.mp4 folder and x.MP4, but not movie.mp4.part. Plain text is a substring test instead.
    // exts entries have any leading dots stripped, ignore case and match files only. An empty exts
    // entry means no extension, which includes "trailing.".
    std::vector<Case> cases = {
        {"FOO finds both cases", q([](Query& x) { x.text = "FOO"; }), {"Foo.TXT", "foo.txt"}},
        {"spaces only is no name test, empty_dirs",
         q([](Query& x) {
             // Whitespace, including the ideographic space, counts as no name filter. Of the
             // nested empty folders only the outer e1 is listed, and the reparse-point "link" is
             // not.
             x.text = " \t\u3000";
             x.empty_dirs = true;
         }),
         {"e1", "full/empty"}},
        {"É does not find É (names fold ASCII only)", q([](Query& x) { x.text = "É"; }), {}},
        {"pattern *.mp4", q([](Query& x) { x.text = "*.mp4"; }), {"a.mp4", "movie.mp4", "x.MP4"}},
        {"pattern with a literal head and tail",
         q([](Query& x) { x.text = "MOV*.mp4"; }),
         {"movie.mp4"}},
        {"pattern with '?' after the last star",
         q([](Query& x) { x.text = "*.mp?"; }),
         {"a.mp4", "movie.mp4", "x.MP4"}},
        {"pattern of one '?' per character",
         q([](Query& x) { x.text = "?oo.txt"; }),
         {"Foo.TXT", "foo.txt"}},
        {"substring .mp4",
         q([](Query& x) { x.text = ".mp4"; }),
         {"a.mp4", "movie.mp4", "movie.mp4.part", "x.MP4"}},
        {"exts MP4", q([](Query& x) { x.exts = {"MP4"}; }), {"movie.mp4", "x.MP4"}},
        {"exts .mp4", q([](Query& x) { x.exts = {".mp4"}; }), {"movie.mp4", "x.MP4"}},
        {"exts ..mp4", q([](Query& x) { x.exts = {"..mp4"}; }), {"movie.mp4", "x.MP4"}},
        {"empty ext entry: names without extension",
         q([](Query& x) { x.exts = {""}; }),
         {"noext", "trailing."}},
        {"installers",
         q([](Query& x) { x.installers = true; }),
         {"Tool-Install.exe", "setup.exe", "x.msi", "安裝程式.exe"}},
        {"older than 365 days: exactly 365 days matches",
         q([](Query& x) {
             // The age limit is inclusive, so x.MP4, exactly 365 days old, matches. files_only
             // keeps folders out of the result.
             x.older_than_days = 365;
             x.files_only = true;
         }),
         {"movie.mp4", "x.MP4"}},
        {"max_size equal keeps the node",
         q([](Query& x) {
             // Both size bounds are inclusive: tool.exe at 90 bytes and setup.zip at 95 bytes both
             // pass.
             x.min_size = 90;
             x.max_size = 95;
         }),
         {"setup.zip", "tool.exe"}},
        {"cats image/video", q([](Query& x) { x.cats = {1}; }), {"movie.mp4", "x.MP4"}},
        {"category does not make it files-only",
         q([](Query& x) {
             // A single category filter still lets folders through. The folders containing 'e'
             // match alongside the category-0 files whose names contain 'e'.
             x.category = 0;
             x.text = "e";
         }),
         {"e1", "e1/e2", "e1/e2/e3", "full/empty", "movie.mp4.part", "noext"}},
        {"within a folder", q([](Query& x) { x.within = 6; }), {}},  // replaced below
    };
    // This case needs the fixture's id for "full", so it is replaced after the list is built.
    // within lists the folder's descendants, but not the folder itself.
    cases.back() = {"within full",
                    q([this](Query& x) { x.within = t_.id("full"); }),
                    {"full/empty", "full/f.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names(matching_ids(t_.tree(), c.q)), c.want);
    }
}

TEST_F(SearchTest, EmptyQueryMatchesEveryLiveNodeButTheRoot) {
    // Marks tool.exe removed, so the root and this node are the two nodes left out of the total.
    t_.remove_mark("tool.exe");
    Query q;
    Found f = search(t_.tree(), q);
    EXPECT_EQ(f.total, t_.tree().nodes.size() - 2);
    // Sums the sizes of every live node except the root. A folder's bytes are therefore counted
    // again alongside its contents.
    uint64_t sum = 0;
    for (uint32_t id = 1; id < t_.tree().nodes.size(); ++id) {
        if (!t_.tree().nodes[id].is_removed()) sum += t_.tree().nodes[id].size;
    }
    EXPECT_EQ(f.total_size, sum);  // folders and their contents alike
    EXPECT_GE(f.elapsed_ms, 0.0);
}

TEST_F(SearchTest, WithinEdgeCases) {
    const size_t all = matching_ids(t_.tree(), Query{}).size();
    Query q;
    // within 0 is the root, so nothing is cut.
    q.within = 0;
    EXPECT_EQ(matching_ids(t_.tree(), q).size(), all);
    // A file has no descendants, so within a file matches nothing.
    q.within = t_.id("foo.txt");
    EXPECT_TRUE(matching_ids(t_.tree(), q).empty());
    // An id past the end of the node list is ignored, which gives the full result again.
    q.within = static_cast<uint32_t>(t_.tree().nodes.size());
    EXPECT_EQ(matching_ids(t_.tree(), q).size(), all);
}

TEST(SearchAgeTest, ZeroNowMeansTheCurrentTime) {
    const auto now = static_cast<uint32_t>(platform::unix_time_ns() / 1'000'000'000);
    MiniTree t("C:\\x", {file("old", 1, now - 2 * 86400), file("new", 1, now + 3600)});
    Query q;
    // Query.now stays 0, so the current clock is used. The file two days old passes the one-day
    // limit, and the one an hour in the future does not.
    q.older_than_days = 1;
    EXPECT_EQ(matching_ids(t.tree(), q), std::vector<uint32_t>{t.id("old")});
}

TEST(SearchLimitTest, LargestFirstThenLargestId) {
    MiniTree t("C:\\x", {file("a", 10), file("b", 10), file("c", 10), file("d", 5)});
    Query q;
    q.limit = 3;
    q.files_only = true;
    Found f = search(t.tree(), q);
    // total and total_size count all four matches, 35 bytes in all. ids holds only limit of them:
    // largest first, and among the equal 10-byte files the higher id first.
    EXPECT_EQ(f.total, 4u);
    EXPECT_EQ(f.total_size, 35u);
    EXPECT_EQ(f.ids, (std::vector<uint32_t>{t.id("c"), t.id("b"), t.id("a")}));
}

TEST(SearchLimitTest, ZeroLimitReturnsAtMost500) {
    std::vector<testing::mini::Entry> entries;
    for (int i = 0; i < 600; ++i) entries.push_back(file("f" + std::to_string(i), i));
    MiniTree t("C:\\x", entries);
    // With limit left at 0, ids is capped at 500 while total still counts 600. File i has size i,
    // so f599 comes first.
    Found f = search(t.tree(), Query{});
    EXPECT_EQ(f.total, 600u);
    ASSERT_EQ(f.ids.size(), 500u);
    EXPECT_EQ(f.ids.front(), t.id("f599"));
}

TEST(SearchChunkTest, ManyChunksKeepIdOrder) {
    // Enough nodes for several parallel chunks; every third name matches.
    std::vector<testing::mini::Entry> entries;
    for (int i = 0; i < 30000; ++i) {
        entries.push_back(file((i % 3 == 0 ? "hit" : "miss") + std::to_string(i), 1));
    }
    MiniTree t("/data", entries);
    Query q;
    q.text = "HIT";
    std::vector<uint32_t> ids = matching_ids(t.tree(), q);
    // i % 3 == 0 for i below 30000 gives 10000 hits, the last at 29997. "HIT" finds "hit" through
    // ASCII case folding, and ids must stay ascending across chunk boundaries.
    ASSERT_EQ(ids.size(), 10000u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.front(), t.id("hit0"));
    EXPECT_EQ(ids.back(), t.id("hit29997"));
}

}  // namespace
}  // namespace qmk::search
