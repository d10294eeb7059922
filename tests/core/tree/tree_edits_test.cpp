#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/tree/tree.hpp"
#include "support/tree_builder.hpp"

namespace qmk::tree {
namespace {

using testing::build_tree;
using testing::check_totals;
using testing::dir;
using testing::file;

// ids: 1 top, 2 other.bin, 3 f1, 4 f2, 5 f3, 6 sub, 7 deep (empty folder)
Tree sample() {
    return build_tree("C:\\root",
                      {dir("top", {file("f1.txt", 10, 100), file("f2.mp4", 20, 200),
                                   file("f3.png", 30, 300), dir("sub", {dir("deep", {})})}),
                       file("other.bin", 5, 50)});
}

// The size order a full `reorder` gives for the tree as it is now.
bigarray::Array<uint32_t> fresh_order(const Tree& t) {
    Tree copy = t;
    copy.reorder();
    return copy.order;
}

TEST(TreeRemove, NothingToRemoveChangesNothing) {
    Tree t = sample();
    ASSERT_EQ(t.remove(3), 10u);
    const Tree before = t;
    for (uint32_t id : {0u, 8u, 1000u, NONE, 3u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(t.remove(id), 0u);
        EXPECT_EQ(t.generation, before.generation);
        EXPECT_EQ(t.node(0).size, before.node(0).size);
        EXPECT_EQ(t.node(0).files, before.node(0).files);
    }
}

TEST(TreeRemove, FolderTotalsLeaveEveryAncestor) {
    Tree t = sample();
    const uint64_t gen = t.generation;
    ASSERT_EQ(t.node(0).files, 4u);
    ASSERT_EQ(t.node(0).dirs, 3u);
    // top holds three files and one subfolder with a subfolder of its own.
    EXPECT_EQ(t.remove(1), 60u);
    EXPECT_EQ(t.node(0).size, 5u);
    EXPECT_EQ(t.node(0).alloc, 5u);
    EXPECT_EQ(t.node(0).files, 1u);
    EXPECT_EQ(t.node(0).dirs, 0u);
    EXPECT_EQ(t.node(0).mtime, 300u);  // times are not taken back
    EXPECT_EQ(t.generation, gen + 1);
    for (uint32_t id = 1; id < t.len(); ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(t.node(id).is_removed(), id != 2);
    }
    EXPECT_EQ(t.len(), 8u);
    EXPECT_EQ(t.node(1).child_count, 4u);  // the range stays as it was
    EXPECT_EQ(t.sorted_children(0, SortKey::Size, true), std::vector<uint32_t>{2});
    EXPECT_EQ(t.sorted_children(0, SortKey::Name, false), std::vector<uint32_t>{2});
    std::vector<uint32_t> walked;
    t.walk(0, [&](uint32_t id) { walked.push_back(id); });
    EXPECT_EQ(walked, std::vector<uint32_t>{2});
    EXPECT_EQ(check_totals(t), "");
    EXPECT_EQ(t.order, fresh_order(t));
}

TEST(TreeUpdateFile, FoldersAndRemovedNodesAreIgnored) {
    Tree t = sample();
    ASSERT_EQ(t.remove(3), 10u);
    const Tree before = t;
    t.update_file(1, 999, 999, 999);   // folder
    t.update_file(3, 999, 999, 999);   // removed
    t.update_file(77, 999, 999, 999);  // out of range
    EXPECT_EQ(t.generation, before.generation);
    EXPECT_EQ(t.node(1).size, before.node(1).size);
    EXPECT_EQ(t.node(3).size, before.node(3).size);
}

TEST(TreeUpdateFile, DifferencesTravelUpAndClampAtZero) {
    Tree t = sample();
    const uint64_t gen = t.generation;
    t.update_file(5, 1, 2, 150);  // f3.png 30 -> 1
    EXPECT_EQ(t.node(5).size, 1u);
    EXPECT_EQ(t.node(5).alloc, 2u);
    EXPECT_EQ(t.node(5).mtime, 150u);
    EXPECT_EQ(t.node(1).size, 31u);
    EXPECT_EQ(t.node(1).alloc, 32u);
    EXPECT_EQ(t.node(1).mtime, 300u);  // ancestors keep the newer time
    EXPECT_EQ(t.node(0).size, 36u);
    EXPECT_EQ(t.generation, gen + 1);
    EXPECT_EQ(t.order, fresh_order(t));

    t.update_file(4, 20, 20, 900);
    EXPECT_EQ(t.node(0).mtime, 900u);

    // An ancestor that recorded less than the file shrinks by stays at 0.
    t.nodes[1].size = 5;
    t.nodes[0].size = 8;
    t.update_file(4, 0, 0, 1);
    EXPECT_EQ(t.node(1).size, 0u);
    EXPECT_EQ(t.node(0).size, 0u);
    EXPECT_EQ(t.node(1).alloc, 12u);
    t.update_file(4, UINT64_MAX, 0, 1);  // a huge size saturates instead of wrapping
    EXPECT_EQ(t.node(0).size, UINT64_MAX);
}

TEST(TreeInsert, IntoAFolderWithoutChildren) {
    Tree t = sample();
    const uint32_t n = t.len();
    const uint64_t gen = t.generation;
    const uint32_t id = t.insert(7, "new.txt", false, 4, 8, 1000);
    EXPECT_EQ(id, n);
    EXPECT_EQ(t.len(), n + 1);
    EXPECT_EQ(t.node(7).first_child, id);
    EXPECT_EQ(t.node(7).child_count, 1u);
    EXPECT_EQ(t.node(id).parent, 7u);
    EXPECT_EQ(t.name_bytes(id), "new.txt");
    EXPECT_EQ(t.node(id).flags, 7);
    for (uint32_t a : {7u, 6u, 1u, 0u}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(t.node(a).mtime, 1000u);
    }
    EXPECT_EQ(t.node(0).size, 69u);
    EXPECT_EQ(t.node(0).alloc, 73u);
    EXPECT_EQ(t.node(0).files, 5u);
    EXPECT_EQ(t.generation, gen + 1);
    EXPECT_EQ(check_totals(t), "");
    EXPECT_EQ(t.order, fresh_order(t));
    EXPECT_EQ(t.find_path("C:\\root\\top\\sub\\deep\\new.txt"), id);
}

TEST(TreeInsert, IntoAFolderWithTwoChildrenMovesThem) {
    // ids: 1 a, 2 b, 3 a1, 4 a2, 5 b1
    Tree t =
        build_tree("/r", {dir("a", {file("a1", 1), file("a2", 2)}), dir("b", {file("b1", 3)})});
    t.frns = {10, 11, 12, 13, 14, 15};
    const uint32_t id = t.insert(0, "c", true, 0, 0, 5);
    EXPECT_EQ(t.len(), 9u);  // grows by k + 1
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(t.node(0).first_child, 6u);
    EXPECT_EQ(t.node(0).child_count, 3u);
    for (uint32_t old_slot : {1u, 2u}) {
        SCOPED_TRACE(old_slot);
        EXPECT_TRUE(t.node(old_slot).is_removed());
        EXPECT_EQ(t.node(old_slot).first_child, NONE);
        EXPECT_EQ(t.node(old_slot).child_count, 0u);
    }
    EXPECT_EQ(t.name_bytes(6), "a");
    EXPECT_EQ(t.name_bytes(7), "b");
    EXPECT_EQ(t.node(3).parent, 6u);
    EXPECT_EQ(t.node(4).parent, 6u);
    EXPECT_EQ(t.node(5).parent, 7u);
    EXPECT_EQ(t.node(8).flags, flag::DIR | 1);
    EXPECT_EQ(t.node(0).dirs, 3u);
    EXPECT_EQ(t.frns, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 11, 12, 0}));
    EXPECT_EQ(t.path(5), "/r/b/b1");
    EXPECT_EQ(t.find_path("/r/a/a2"), 4u);
    EXPECT_TRUE(t.check().has_value());
    EXPECT_EQ(check_totals(t), "");
    EXPECT_EQ(t.order, fresh_order(t));
    EXPECT_EQ(t.sorted_children(0, SortKey::Size, true), (std::vector<uint32_t>{6, 7, 8}));
}

// A folder whose children end the node array grows where it is; any other folder's children
// move to the end first (and then end the array, so its next insertion adds one node).
TEST(TreeInsert, AFolderWhoseChildrenEndTheArrayGrowsInPlace) {
    // ids: 1 a, 2 b, 3 a1, 4 a2, 5 b1 (b's children end the array, a's do not)
    Tree t =
        build_tree("/r", {dir("a", {file("a1", 1), file("a2", 2)}), dir("b", {file("b1", 3)})});
    t.frns = {10, 11, 12, 13, 14, 15};
    struct Step {
        uint32_t folder;
        const char* name;
        uint64_t size;
        uint32_t len_after;    // nodes in the array after the insertion
        uint32_t first_child;  // the folder's range after it
        std::vector<std::string> children;
    };
    const Step steps[] = {
        {2, "b2", 7, 7, 5, {"b1", "b2"}},               // in place
        {1, "a3", 4, 10, 7, {"a1", "a2", "a3"}},        // moved: 2 slots left behind
        {1, "a4", 9, 11, 7, {"a1", "a2", "a3", "a4"}},  // now in place
        {2, "b3", 1, 14, 11, {"b1", "b2", "b3"}},       // moved again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const uint32_t id = t.insert(s.folder, s.name, false, s.size, s.size, 1);
        EXPECT_EQ(id, s.len_after - 1);
        EXPECT_EQ(t.len(), s.len_after);
        EXPECT_EQ(t.node(s.folder).first_child, s.first_child);
        std::vector<std::string> names;
        for (uint32_t j = 0; j < t.node(s.folder).child_count; ++j) {
            const uint32_t c = s.first_child + j;
            EXPECT_FALSE(t.node(c).is_removed());
            EXPECT_EQ(t.node(c).parent, s.folder);
            names.emplace_back(t.name(c));
        }
        EXPECT_EQ(names, s.children);
        EXPECT_EQ(t.frns.size(), t.nodes.size());
        ASSERT_TRUE(t.check().has_value()) << t.check().error().message;
        EXPECT_EQ(check_totals(t), "");
        EXPECT_EQ(t.order, fresh_order(t));
    }
    // Record numbers follow the moved children.
    EXPECT_EQ(t.frns[*t.find_path("/r/b/b1")], 15u);
    EXPECT_EQ(t.frns[*t.find_path("/r/a/a2")], 14u);
    EXPECT_EQ(t.node(0).size, 1u + 2 + 3 + 7 + 4 + 9 + 1);
}

TEST(TreeInsert, CategoryFromTheExtensionWithoutARegistryId) {
    struct Case {
        const char* name;
        bool is_dir;
        uint16_t typ;
    };
    const Case cases[] = {
        {"Report.PDF", false, 0x4000}, {"archive.tar.gz", false, 0x5000}, {"Makefile", false, 0},
        {"x.a\nb", false, 0},          {"photos.jpg", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t = sample();
        const uint32_t id = t.insert(0, c.name, c.is_dir, 1, 1, 1);
        EXPECT_EQ(t.node(id).typ, c.typ);
    }
}

TEST(TreeRename, KeepsTheTypeAndCapsTheLength) {
    Tree t = sample();
    const size_t arena = t.name_arena.size();
    const uint64_t gen = t.generation;
    const uint16_t typ = t.node(3).typ;
    t.nodes[3].flags |= flag::HIDDEN;
    t.rename(3, std::string(2000, 'r'));
    EXPECT_EQ(t.name_arena.size(), arena + 2000);
    EXPECT_EQ(t.node(3).name_len(), 1023);
    EXPECT_EQ(t.node(3).name_off, arena);
    EXPECT_TRUE(t.node(3).has(flag::HIDDEN));
    EXPECT_EQ(t.node(3).typ, typ);
    EXPECT_EQ(t.generation, gen + 1);
    t.rename(4, "clip.PDF");
    EXPECT_EQ(t.name(4), "clip.PDF");
    EXPECT_EQ(t.node(4).category(), category::VIDEO);  // not reclassified
}

TEST(TreeReorder, ActsOnEveryRangeAndCounts) {
    Tree t = build_tree("C:\\", {file("a", 1), file("b", 3), file("c", 2)}, false);
    EXPECT_FALSE(t.order_valid);
    t.reorder();
    EXPECT_TRUE(t.order_valid);
    EXPECT_EQ(t.generation, 1u);
    EXPECT_EQ(t.order, (std::vector<uint32_t>{0, 2, 3, 1}));
    // Edits on a tree whose order was never computed fall back to a full reorder.
    Tree u = build_tree("C:\\", {file("a", 1), file("b", 3)}, false);
    u.update_file(1, 9, 9, 0);
    EXPECT_TRUE(u.order_valid);
    EXPECT_EQ(u.order, (std::vector<uint32_t>{0, 1, 2}));

    // A stored order that is a permutation but mixes ranges (a damaged index)
    // is rebuilt rather than carried over into the moved range.
    Tree v = build_tree("C:\\", {dir("d", {file("a", 1), file("b", 2)}), file("c", 3)});
    v.order = {3, 0, 2, 1, 4};
    v.insert(1, "e", false, 5, 5, 0);
    EXPECT_EQ(v.order, fresh_order(v));
}

// Random edits keep the invariants, and the size order kept up to date by
// moving single entries equals a fresh `reorder` after every edit.
TEST(TreeEdits, RandomEditsKeepInvariantsAndOrder) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Tree t = sample();
        if (round % 2) t.frns.assign(t.len(), 7);
        for (int step = 0; step < 150; ++step) {
            const uint32_t n = t.len();
            const uint32_t id = rng() % n;
            const uint64_t size = rng() % 4 == 0 ? 0 : rng() % 50;  // many ties
            switch (rng() % 5) {
                case 0:
                    t.remove(id);
                    break;
                case 1:
                    t.rename(id, "n" + std::to_string(rng() % 10));
                    break;
                case 2:
                    t.update_file(id, size, size * 2, rng() % 1000);
                    break;
                default: {
                    // Insert under a live folder.
                    uint32_t p = id;
                    while (p != NONE && (!t.node(p).is_dir() || t.node(p).is_removed())) {
                        p = t.node(p).parent;
                    }
                    if (p == NONE) p = 0;
                    const bool is_dir = rng() % 3 == 0;
                    t.insert(p, "x" + std::to_string(step) + ".png", is_dir, is_dir ? 0 : size,
                             is_dir ? 0 : size, rng() % 1000);
                }
            }
            ASSERT_TRUE(t.check().has_value()) << t.check().error().message;
            ASSERT_EQ(check_totals(t), "") << "step " << step;
            ASSERT_EQ(t.order, fresh_order(t)) << "step " << step;
            if (!t.frns.empty()) {
                ASSERT_EQ(t.frns.size(), t.nodes.size());
            }
            for (uint32_t i = 1; i < t.len(); ++i) {
                // Every node below a removed node is removed too.
                const Node& x = t.node(i);
                if (x.parent != NONE && t.node(x.parent).is_removed()) {
                    ASSERT_TRUE(x.is_removed());
                }
            }
        }
    }
}

}  // namespace
}  // namespace qmk::tree
