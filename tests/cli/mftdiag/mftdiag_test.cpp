/*
 * Tests the MFT diagnostic's comparison of two trees, one read from the table and one from a walk.
 * diff_trees turns each difference into a DiffRow and orders the rows by how large the difference
 * is, and verdict classifies one row from its stat, walk and table sizes. The table-side trees are
 * passed through with_records so that their rows can carry a record number. The walk-side trees
 * get no record numbers. The tests cover which differences become rows and of which kind, that
 * case-only differences and removed nodes give nothing, and the JSON key order of a row.
 */
#include "cli/mftdiag/mftdiag.hpp"

#include <gtest/gtest.h>

#include "core/ntfs/usn.hpp"
#include "support/tree_builder.hpp"

namespace qmk::mftdiag {
namespace {

using testing::build_tree;
using testing::dir;
using testing::Entry;
using testing::file;

// Gives every node of t a record number, 100 plus its index, in frns sized to len(). The walk-side
// trees skip this, which is why a row seen only in the walk has no record.
Tree with_records(Tree t) {
    t.frns.resize(t.len());
    for (uint32_t i = 0; i < t.len(); ++i) t.frns[i] = 100 + i;
    return t;
}

TEST(DiffTrees, IdenticalTreesAndCaseOnlyDifferences) {
    const Tree a =
        with_records(build_tree("C:\\Data", {dir("Sub", {file("A.TXT", 5)}), file("b", 1)}));
    // A tree compared with itself yields no rows.
    EXPECT_TRUE(diff_trees(a, a).empty());
    // b differs from a only in the letter case of the root and of every name, and has no record
    // numbers, yet the comparison still finds nothing.
    const Tree b = build_tree("c:\\data", {dir("sub", {file("a.txt", 5)}), file("B", 1)});
    EXPECT_TRUE(diff_trees(a, b).empty());
}

TEST(DiffTrees, KindAndSizeRows) {
    const Tree mft = with_records(
        build_tree("C:\\D", {dir("x", {}), file("y", 0), file("s", 4196), file("same", 7)}));
    // x is a folder in the table and a file in the walk, and y is the reverse. s differs in size
    // (4196 against 100), and same matches in size.
    Tree walk = build_tree("C:\\D", {file("x", 3), dir("y", {}), file("s", 100), file("same", 7)});
    walk.nodes[*walk.find_path("C:\\D\\same")].alloc = 4096;  // allocated sizes are not compared
    const auto rows = diff_trees(mft, walk);
    // One size row for s and two kind rows; same gives none, since only its allocated size
    // differs.
    ASSERT_EQ(rows.size(), 3u);
    // s differs by 4196 - 100 = 4096 bytes, which puts its row ahead of both kind rows.
    EXPECT_EQ(rows[0].kind, "size");  // the largest difference first
    EXPECT_EQ(rows[0].path, "C:\\D\\s");
    EXPECT_EQ(rows[0].walk_size, 100u);
    EXPECT_EQ(rows[0].mft_size, 4196u);
    // The row carries the table-side record number of s, from with_records.
    EXPECT_EQ(rows[0].record, mft.frns[*mft.find_path("C:\\D\\s")]);
    // The two kind rows may come in either order, so each is checked by its path.
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(rows[i].kind, "kind");
        if (rows[i].path == "C:\\D\\x") {  // a file in the walk, a folder in the table
            EXPECT_EQ(rows[i].walk_size, 3u);
            // Only the side where x is a file has a size. dir is false, matching x being a file in
            // the walk.
            EXPECT_FALSE(rows[i].mft_size);
            EXPECT_FALSE(rows[i].dir);
        } else {
            EXPECT_EQ(rows[i].path, "C:\\D\\y");
            EXPECT_FALSE(rows[i].walk_size);
            // y is a file of size 0 in the table and a folder in the walk, so only mft_size is
            // set, and dir is true.
            EXPECT_EQ(rows[i].mft_size, 0u);
            EXPECT_TRUE(rows[i].dir);
        }
    }
}

TEST(DiffTrees, OnlyOnOneSideAndDeniedFolders) {
    const Tree mft = with_records(build_tree(
        "C:\\D", {dir("gone", {file("g.txt", 8)}), dir("locked", {dir("in", {file("h", 2)})}),
                  dir("ok", {file("extra", 1)})}));
    // locked is present in the walk but empty, ok lacks extra, gone is missing, and new exists
    // only in the walk.
    Tree walk = build_tree("C:\\D", {dir("locked", {}), dir("ok", {}), file("new", 50)});
    // Marking locked unreadable turns the rows for what the table holds under it into
    // only_mft_walk_denied instead of only_mft.
    walk.nodes[*walk.find_path("C:\\D\\locked")].flags |= tree::flag::UNREADABLE;
    auto rows = diff_trees(mft, walk);
    std::map<std::string, const DiffRow*> by_path;
    for (const auto& r : rows) by_path[r.path] = &r;
    // new, gone, gone\g.txt, locked\in, locked\in\h and ok\extra; locked and ok are on both sides
    // and give no row of their own.
    ASSERT_EQ(rows.size(), 6u);
    // new, at 50 bytes, is the largest difference. It has no record because only the table tree
    // was given record numbers.
    EXPECT_EQ(rows[0].path, "C:\\D\\new");
    EXPECT_EQ(rows[0].kind, "only_walk");
    EXPECT_FALSE(rows[0].record);
    EXPECT_EQ(rows[1].path, "C:\\D\\gone\\g.txt");  // the next largest difference
    struct Want {
        const char* path;
        const char* kind;
        bool dir;
    };
    // The remaining rows are checked by path, since only the first two positions are fixed by
    // size.
    const Want wants[] = {{"C:\\D\\gone", "only_mft", true},
                          {"C:\\D\\gone\\g.txt", "only_mft", false},
                          {"C:\\D\\locked\\in", "only_mft_walk_denied", true},
                          {"C:\\D\\locked\\in\\h", "only_mft_walk_denied", false},
                          {"C:\\D\\ok\\extra", "only_mft", false}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.path);
        ASSERT_TRUE(by_path.count(w.path));
        EXPECT_EQ(by_path[w.path]->kind, w.kind);
        EXPECT_EQ(by_path[w.path]->dir, w.dir);
        // A table-only row has no walk size but keeps the table's record number.
        EXPECT_FALSE(by_path[w.path]->walk_size);
        EXPECT_TRUE(by_path[w.path]->record);
    }
}

TEST(DiffTrees, RemovedNodesTakeNoPart) {
    Tree mft = with_records(build_tree("C:\\D", {file("a", 1), file("b", 2)}));
    // The removed node a must drop out of the comparison, so the remaining b matches the walk
    // exactly.
    mft.remove(*mft.find_path("C:\\D\\a"));
    const Tree walk = build_tree("C:\\D", {file("b", 2)});
    EXPECT_TRUE(diff_trees(mft, walk).empty());
}

TEST(DiffTrees, RowJsonInDeclarationAndSortedOrder) {
    // Aggregate order is kind, path, walk_size, mft_size, stat_size, stat_links, record, dir; the
    // empty optionals are written as null.
    DiffRow r{"size", "C:\\a\\b", 1, 2, std::nullopt, std::nullopt, 7, false};
    json::Value v = r.serialize();
    EXPECT_EQ(json::write(v, false),
              R"({"kind":"size","path":"C:\\a\\b","walk_size":1,"mft_size":2,"stat_size":null,)"
              R"("stat_links":null,"record":7,"dir":false})");
    // sort_keys reorders the members alphabetically, and the compact output follows that order.
    json::sort_keys(v);
    EXPECT_EQ(json::write(v, false),
              R"({"dir":false,"kind":"size","mft_size":2,"path":"C:\\a\\b","record":7,)"
              R"("stat_links":null,"stat_size":null,"walk_size":1})");
}

TEST(Verdict, Table) {
    struct Case {
        bool dir;
        std::optional<uint64_t> stat, walk, mft;
        const char* want;
    };
    // A folder is "folder" whatever its sizes, and no stat size gives gone_or_unreadable. A stat
    // size equal to the walk but not the table gives mft_wrong, and one equal to the table but not
    // the walk gives walk_stale. One equal to both (10, 10, 10) or to neither (11 against 10 and
    // 12) gives neither.
    const Case cases[] = {
        {true, 10, 10, 12, "folder"},     {false, std::nullopt, 1, 2, "gone_or_unreadable"},
        {false, 10, 10, 12, "mft_wrong"}, {false, 12, 10, 12, "walk_stale"},
        {false, 10, 10, 10, "neither"},   {false, 11, 10, 12, "neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Only dir and the three sizes are set; every other field keeps its default.
        DiffRow r;
        r.dir = c.dir;
        r.stat_size = c.stat;
        r.walk_size = c.walk;
        r.mft_size = c.mft;
        EXPECT_EQ(verdict(r), c.want);
    }
}

}  // namespace
}  // namespace qmk::mftdiag
