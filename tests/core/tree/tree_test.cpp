/*
 * Exercises the Tree node store: the bits packed into a Node, the root name limit, how names are
 * stored and read, child ordering by several keys, path joining and lookup in Windows and POSIX
 * style, folder categories from finish, the file walk, and the faults check detects. Most trees
 * come from build_tree, which also runs finish; that is why order_valid is set and generation is 1
 * afterwards. Trees built by hand with push_node must set each folder's first_child and
 * child_count themselves, so that its children fill one run of consecutive ids.
 */
#include "core/tree/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/wtf8.hpp"
#include "support/tree_builder.hpp"

namespace qmk::tree {
namespace {

using testing::build_tree;
using testing::dir;
using testing::file;

TEST(TreeNode, RecordLayoutAndTests) {
    Node n;
    // The low bits of flags hold the name length, so name_len() reads 5 here; elsewhere "new.txt"
    // gets 7 and "c" gets DIR | 1.
    n.flags = flag::DIR | flag::HIDDEN | 5;
    // category() reads the high part of typ and type_id() the low twelve bits, as 4 and 17 here
    // and the 0x0FFF below show.
    n.typ = make_typ(category::DOCUMENT, 17);
    EXPECT_TRUE(n.is_dir());
    EXPECT_TRUE(n.has(flag::HIDDEN));
    EXPECT_FALSE(n.has(flag::SYSTEM));
    EXPECT_EQ(n.name_len(), 5);
    EXPECT_EQ(n.category(), 4);
    EXPECT_EQ(n.type_id(), 17);
    EXPECT_FALSE(n.is_removed());
    // A large category value alone does not mean removed; only OR-ing in REMOVED does.
    n.typ = 0xEFFF;
    EXPECT_FALSE(n.is_removed());
    n.typ |= REMOVED;
    EXPECT_TRUE(n.is_removed());
    EXPECT_EQ(n.type_id(), 0x0FFF);  // removal keeps the file-type id bits
}

TEST(TreeRoot, RootLongerThanTheNameLimitIsRefused) {
    // 1023 bytes is the most a name can hold. The root is the only node, has no parent, starts at
    // generation 0 and has no size order yet.
    auto ok = Tree::with_root(std::string(1023, 'a'), flag::DIR | flag::PENDING, 7);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->len(), 1u);
    EXPECT_EQ(ok->name_bytes(0).size(), 1023u);
    EXPECT_TRUE(ok->node(0).has(flag::PENDING));
    EXPECT_EQ(ok->node(0).mtime, 7u);
    EXPECT_EQ(ok->node(0).parent, NONE);
    EXPECT_EQ(ok->generation, 0u);
    EXPECT_FALSE(ok->order_valid);

    // One byte over the limit (1024) is refused outright instead of being cut short.
    auto refused = Tree::with_root("/" + std::string(1023, 'a'), flag::DIR, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
}

TEST(TreeNames, LongNameReadsBackAsItsFirst1023Bytes) {
    // The name is 1504 bytes long, 1500 plus ".txt".
    Tree t = build_tree("C:\\", {file(std::string(1500, 'n') + ".txt", 1)});
    EXPECT_EQ(t.name_bytes(1), std::string(1023, 'n'));
    EXPECT_EQ(t.node(1).name_len(), 1023);
    // The 3 root bytes plus all 1504 file bytes: only the recorded length is capped.
    EXPECT_EQ(t.name_arena.size(), 3u + 1504u);  // every byte stays in the arena
}

TEST(TreeNames, IllFormedBytesReadAsReplacementCharacters) {
    Tree t = build_tree("C:\\", {});
    Node n;
    n.parent = 0;
    // push_node stores the bytes as given and returns the new id; the root's range must be set by
    // hand to make the node its child.
    t.nodes[0].first_child = t.push_node(n,
                                         "a\xED\xA0\x80"
                                         "b");  // lone surrogate U+D800
    t.nodes[0].child_count = 1;
    // name() gives display text in which each byte of the lone surrogate becomes a replacement
    // character, while name_bytes() returns the stored bytes.
    EXPECT_EQ(t.name(1),
              "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(t.name_bytes(1),
              "a\xED\xA0\x80"
              "b");
}

TEST(TreeSortedChildren, OrdersAndTieBreaks) {
    // ids: 1 a (10, t=5), 2 B (10, t=5), 3 apple (30, t=1), 4 Banana (20, t=9)
    Tree t = build_tree(
        "C:\\x", {file("a", 10, 5), file("B", 10, 5), file("apple", 30, 1), file("Banana", 20, 9)});
    // Each case lists the child ids expected from sorted_children(0, key, desc).
    struct Case {
        SortKey key;
        bool desc;
        std::vector<uint32_t> want;
    };
    // Sizes: 3 has 30, 4 has 20, 1 and 2 have 10. Times: 4 has 9, 1 and 2 have 5, 3 has 1. Names
    // compare without regard to case.
    const Case cases[] = {
        {SortKey::Size, true, {3, 4, 1, 2}},   // equal sizes: smaller id first
        {SortKey::Size, false, {2, 1, 4, 3}},  // exact reverse: larger id first
        {SortKey::Alloc, true, {3, 4, 1, 2}},
        {SortKey::Name, false, {1, 3, 2, 4}},  // a, apple, B, Banana
        {SortKey::Name, true, {4, 2, 3, 1}},
        {SortKey::Modified, true, {4, 2, 1, 3}},  // equal times: larger id first
        {SortKey::Modified, false, {3, 1, 2, 4}},
    };
    for (const auto& c : cases) {
        // key * 2 + desc gives every key and direction pair its own label.
        SCOPED_TRACE(static_cast<int>(c.key) * 2 + c.desc);
        EXPECT_EQ(t.sorted_children(0, c.key, c.desc), c.want);
    }
    // The size order answers without sorting, and agrees with the sort.
    Tree unordered = build_tree(
        "C:\\x", {file("a", 10), file("B", 10), file("apple", 30), file("Banana", 20)}, false);
    // The last argument false skips finish, so no size order is stored, yet the answer must match
    // the ordered tree's.
    EXPECT_EQ(unordered.sorted_children(0, SortKey::Size, true),
              (std::vector<uint32_t>{3, 4, 1, 2}));
}

// Small folders and large ones are ordered by different sorts; both give larger sizes first
// and, among equal sizes, the smaller id first.
TEST(TreeSortedChildren, SizeOrderOfSmallAndLargeFolders) {
    // Counts on both sides of small and large cover both sorting paths.
    for (const uint32_t count : {2u, 3u, 16u, 17u, 60u}) {
        SCOPED_TRACE(count);
        std::vector<testing::Entry> files;
        for (uint32_t i = 0; i < count; ++i)
            files.push_back(file("f" + std::to_string(i), (i * 7919) % 5 * 100 + (i % 3 == 0)));
        Tree t = build_tree("/r", {dir("d", files)});
        std::vector<uint32_t> want;
        // A folder's children are the consecutive ids starting at first_child.
        for (uint32_t i = 0; i < count; ++i) want.push_back(t.node(1).first_child + i);
        // The reference order: larger size first, and the smaller id first among equal sizes.
        std::sort(want.begin(), want.end(), [&t](uint32_t a, uint32_t b) {
            const uint64_t sa = t.node(a).size, sb = t.node(b).size;
            return sa != sb ? sa > sb : a < b;
        });
        EXPECT_EQ(t.sorted_children(1, SortKey::Size, true), want);
        // Ascending is the exact reversal, so among equal sizes the larger id comes first.
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(t.sorted_children(1, SortKey::Size, false), want);
    }
}

// A tree as large as a real walk's has its folders sorted on several threads; each folder's
// range must still hold exactly its own children, larger first, ties by id.
TEST(TreeSortedChildren, SizeOrderOfALargeTreeSortedInParts) {
    // 1 root + 300 folders + 75,000 files gives 75,301 nodes.
    constexpr uint32_t FOLDERS = 300, FILES = 250;
    auto made = Tree::with_root("/r", flag::DIR, 0);
    ASSERT_TRUE(made);
    Tree t = std::move(*made);
    // The root's range is set before the folders are pushed, so they take ids 1 to 300.
    t.nodes[0].first_child = 1;
    t.nodes[0].child_count = FOLDERS;
    for (uint32_t f = 0; f < FOLDERS; ++f) {
        Node d;
        d.parent = 0;
        d.flags = flag::DIR;
        t.push_node(d, "d" + std::to_string(f));
    }
    for (uint32_t f = 0; f < FOLDERS; ++f) {
        // Each folder's range starts at the current length, so its files are pushed as one run.
        t.nodes[1 + f].first_child = t.len();
        t.nodes[1 + f].child_count = FILES;
        for (uint32_t i = 0; i < FILES; ++i) {
            Node n;
            n.parent = 1 + f;
            // Sizes fall in 0..12, so each folder of 250 files has many ties.
            n.size = (uint64_t{f} * 31 + i * 7919) % 13;
            t.push_node(n, "f" + std::to_string(i));
        }
    }
    // finish builds the size order that the loop below reads.
    t.finish();
    ASSERT_EQ(t.order.size(), t.nodes.size());
    for (uint32_t f = 0; f <= FOLDERS; ++f) {
        const Node& d = t.node(f);
        std::vector<uint32_t> want;
        for (uint32_t k = 0; k < d.child_count; ++k) want.push_back(d.first_child + k);
        std::sort(want.begin(), want.end(), [&t](uint32_t a, uint32_t b) {
            const uint64_t sa = t.node(a).size, sb = t.node(b).size;
            return sa != sb ? sa > sb : a < b;
        });
        // order is indexed by position: the slots from first_child to first_child + child_count
        // hold that folder's children, sorted.
        const auto first = t.order.begin() + d.first_child;
        ASSERT_EQ(std::vector<uint32_t>(first, first + d.child_count), want) << "folder " << f;
    }
}

TEST(TreeSortedChildren, FilesAndDirsFallBackToSize) {
    // Ids: 1 p, 2 q, 3 f. p holds 1 + 1 bytes and q holds 5 + 1.
    Tree t = build_tree("/r", {dir("p", {file("1", 1), file("2", 1)}),
                               dir("q", {file("3", 5), file("4", 1)}), file("f", 0)});
    // p and q hold equally many files, so size settles them (2 against 6). Descending is the exact
    // reverse.
    EXPECT_EQ(t.sorted_children(0, SortKey::Files, false), (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(t.sorted_children(0, SortKey::Files, true), (std::vector<uint32_t>{2, 1, 3}));
    // No child holds a subfolder, so only the length is checked.
    EXPECT_EQ(t.sorted_children(0, SortKey::Dirs, true).size(), 3u);
}

TEST(TreeSortedChildren, EmptyForFilesChildlessFoldersAndRemovedChildren) {
    Tree t = build_tree("C:\\", {dir("empty", {}), file("f", 3), dir("d", {file("gone", 1)})});
    for (SortKey k : {SortKey::Size, SortKey::Name, SortKey::Modified}) {
        SCOPED_TRACE(static_cast<int>(k));
        // Id 1 is an empty folder and id 2 is a file; neither yields children.
        EXPECT_TRUE(t.sorted_children(1, k, true).empty());
        EXPECT_TRUE(t.sorted_children(2, k, false).empty());
    }
    // remove returns the bytes taken away (gone's 1), and d keeps its range but has no live child
    // left.
    ASSERT_EQ(t.remove(4), 1u);
    for (bool desc : {true, false}) {
        EXPECT_TRUE(t.sorted_children(3, SortKey::Size, desc).empty());
        EXPECT_TRUE(t.sorted_children(3, SortKey::Name, desc).empty());
    }
    ASSERT_EQ(t.remove(2), 3u);
    // The removed file is skipped, and d now weighs 0 like the empty folder, so the tie puts the
    // smaller id first.
    EXPECT_EQ(t.sorted_children(0, SortKey::Size, true), (std::vector<uint32_t>{1, 3}));
}

TEST(TreePath, JoinsNamesInTheTreesStyle) {
    struct Case {
        const char* root;
        const char* child;
        const char* grandchild;
        const char* child_path;
        const char* grandchild_path;
    };
    // The joining separator follows the root's style, and a root that already ends in a separator
    // (C:\, /, /srv/) gets none added.
    const Case cases[] = {
        {"C:\\", "Users", "me", "C:\\Users", "C:\\Users\\me"},
        {"D:\\data", "Users", "me", "D:\\data\\Users", "D:\\data\\Users\\me"},
        {"\\\\server\\share", "x", "y", "\\\\server\\share\\x", "\\\\server\\share\\x\\y"},
        {"/", "usr", "lib", "/usr", "/usr/lib"},
        {"/home/u", "a", "b", "/home/u/a", "/home/u/a/b"},
        {"/srv/", "a\\b", "c", "/srv/a\\b", "/srv/a\\b/c"},  // "\" is a name byte on POSIX
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        Tree t = build_tree(c.root, {dir(c.child, {file(c.grandchild, 1)})});
        EXPECT_EQ(t.path(0), c.root);
        EXPECT_EQ(t.path(1), c.child_path);
        EXPECT_EQ(t.path(2), c.grandchild_path);
    }
}

TEST(TreeFindPath, WindowsStyle) {
    // ids: 1 Reports, 2 base, 3 Old, 4 x.txt (in Reports), 5 x (in base), 6 y (in Old)
    Tree t = build_tree("C:\\Data", {dir("Reports", {file("x.txt", 1)}),
                                     dir("base", {file("x", 1)}), dir("Old", {file("y", 1)})});
    // Removes Old together with y below it.
    ASSERT_EQ(t.remove(3), 1u);
    struct Case {
        const char* query;
        std::optional<uint32_t> want;
    };
    // Windows lookup ignores case, accepts either separator and ignores repeated or trailing ones.
    // It matches whole components only and never passes through a removed folder.
    const Case cases[] = {
        {"c:/data/Reports/x.txt", 4},
        {"C:\\DATA\\REPORTS\\X.TXT", 4},
        {"C:\\Data", 0},
        {"C:\\Data\\", 0},
        {"c:/data/", 0},
        {"C:\\Data\\\\Reports\\x.txt", 4},
        {"C:\\Data\\Reports\\\\x.txt\\", 4},
        {"D:\\Data\\Reports\\x.txt", std::nullopt},
        {"C:\\Data\\Old\\y", std::nullopt},  // through a removed folder
        {"C:\\Data\\Old", std::nullopt},
        {"C:\\Database\\x", std::nullopt},  // whole components only
        {"C:\\Datab", std::nullopt},
        {"C:\\Data\\Reports\\x", std::nullopt},
        {"C:\\Dat", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(t.find_path(c.query), c.want);
    }

    Tree drive = build_tree("C:\\", {dir("Users", {file("a.txt", 1)})});
    // A drive root already ends in its separator; queries with either slash still match.
    EXPECT_EQ(drive.find_path("c:\\users\\A.TXT"), 2u);
    EXPECT_EQ(drive.find_path("C:\\"), 0u);
    EXPECT_EQ(drive.find_path("C:/"), 0u);
    Tree unc = build_tree("\\\\server\\share", {file("f", 1)});
    // A UNC root matches with forward slashes and other case, but "shared" is a different
    // component from "share".
    EXPECT_EQ(unc.find_path("//SERVER/share/F"), 1u);
    EXPECT_EQ(unc.find_path("\\\\server\\shared\\f"), std::nullopt);
    // A tree with no nodes finds nothing.
    EXPECT_EQ(Tree{}.find_path("C:\\"), std::nullopt);
}

TEST(TreeFindPath, PosixStyle) {
    // ids: 1 Reports, 2 base, 3 Old, 4 Readme, 5 README, 6 a\b, 7 odd name,
    //      8 x.txt, 9 x, 10 y
    Tree t =
        build_tree("/srv/data", {dir("Reports", {file("x.txt", 1)}), dir("base", {file("x", 1)}),
                                 dir("Old", {file("y", 1)}), file("Readme", 1), file("README", 2),
                                 file("a\\b", 3), file(wtf8::from_native("caf\xE9.bin"), 4)});
    // Removes Old and its file y.
    ASSERT_EQ(t.remove(3), 1u);
    struct Case {
        const char* query;
        std::optional<uint32_t> want;
    };
    // POSIX lookup tries the exact case first and otherwise takes the first case-insensitive
    // match. "\" is part of a name and never a separator, and names compare by their stored bytes.
    const Case cases[] = {
        {"/srv/data/Reports/x.txt", 8},
        {"/srv/data/reports/X.TXT", 8},  // no exact match: case-insensitive
        {"/SRV/Data/Reports/x.txt", 8},
        {"/srv/data", 0},
        {"/srv/data/", 0},
        {"/srv/data//Reports///x.txt/", 8},
        {"/srv/data/README", 5},  // exact case first, though Readme has the lower id
        {"/srv/data/Readme", 4},
        {"/srv/data/readme", 4},  // no exact match: the first case-insensitive one
        {"/srv/data/a\\b", 6},
        {"/srv/data/a/b", std::nullopt},
        {"/srv/data\\Reports", std::nullopt},  // "\" is no separator here
        {"/srv/data/caf\xE9.bin", 7},          // the name's own bytes
        {"/srv/data/Old/y", std::nullopt},
        {"/srv/database/x", std::nullopt},
        {"/srv/dat", std::nullopt},
        {"/srv", std::nullopt},
        {"srv/data", std::nullopt},
        {"/other/data/Reports", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(t.find_path(c.query), c.want);
    }
    // What `path` shows finds the node again.
    for (uint32_t id : {0u, 1u, 4u, 5u, 6u, 8u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(t.find_path(t.path(id)), id);
    }

    Tree slash = build_tree("/", {dir("usr", {file("lib", 1)})});
    // With a "/" root, the root itself and doubled slashes both resolve.
    EXPECT_EQ(slash.find_path("/"), 0u);
    EXPECT_EQ(slash.find_path("/usr/lib"), 2u);
    EXPECT_EQ(slash.find_path("//usr//lib"), 2u);
}

TEST(TreeFinish, FolderCategories) {
    struct Case {
        const char* label;
        std::vector<testing::Entry> files;
        uint16_t want_typ;
    };
    // The folder's typ becomes the category holding the most file bytes, and a tie goes to the
    // lower category. Zero bytes or no files gives 0, and unknown extensions count as 0, so they
    // can win too.
    const Case cases[] = {
        {"tie goes to the lower category", {file("a.mp4", 10), file("b.png", 10)}, 0x1000},
        {"only empty files", {file("a.mp4", 0), file("b.png", 0)}, 0},
        {"no files", {}, 0},
        {"unknown extensions hold the most",
         {file("a.xyz", 30), file("b", 5), file("c.png", 20)},
         0},
        {"largest share wins", {file("a.pdf", 5), file("b.png", 3), file("c.jpg", 3)}, 0x2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Tree t = build_tree("C:\\", {dir("d", c.files)});
        // A value set beforehand is overwritten by finish, not kept.
        t.nodes[1].typ = 0x8000;  // a walk's mark is recomputed
        t.finish();
        EXPECT_EQ(t.node(1).typ, c.want_typ);
        // d is the root's only child, so the root takes the same category.
        EXPECT_EQ(t.node(0).typ, c.want_typ);
    }

    // Counters add up through nested folders.
    Tree t = build_tree(
        "/r", {dir("a", {dir("b", {file("v.mkv", 7)}), file("p.png", 5)}), file("q.png", 4)});
    // Folder a counts the 7 video bytes in b against its own 5 image bytes.
    EXPECT_EQ(t.node(1).category(), category::VIDEO);
    EXPECT_EQ(t.node(0).category(), category::IMAGE);  // 9 image bytes against 7
    EXPECT_TRUE(t.order_valid);
    EXPECT_EQ(t.generation, 1u);
}

TEST(TreeWalk, VisitsLiveFilesOnly) {
    // ids: 1 d, 2 e, 3 f1, 4 sub, 5 f3, 6 f2
    Tree t = build_tree("C:\\", {dir("d", {file("f1", 1), dir("sub", {file("f2", 2)})}),
                                 dir("e", {file("f3", 3)})});
    // walk reports only live files, never folders, going depth first from the last child.
    std::vector<uint32_t> seen;
    t.walk(0, [&](uint32_t id) { seen.push_back(id); });
    // Last child first: e's file, then d's subtree from its last child.
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 6, 3}));

    seen.clear();
    // Starting at a file reports just that file.
    t.walk(3, [&](uint32_t id) { seen.push_back(id); });
    EXPECT_EQ(seen, (std::vector<uint32_t>{3}));

    // Removing sub takes away its 2 bytes; f2 below it is removed too.
    ASSERT_EQ(t.remove(4), 2u);
    seen.clear();
    t.walk(0, [&](uint32_t id) { seen.push_back(id); });
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 3}));
    seen.clear();
    // A removed start reports nothing.
    t.walk(6, [&](uint32_t id) { seen.push_back(id); });
    EXPECT_TRUE(seen.empty());
}

TEST(TreeCheck, FindsBrokenLinks) {
    Tree good = build_tree("C:\\", {dir("d", {file("f", 1)})});
    // check returns a value on a sound tree and an InvalidData error otherwise.
    EXPECT_TRUE(good.check().has_value());
    Tree edited = good;
    edited.insert(0, "e", true, 0, 0, 0);  // moves d above its own child
    // Moving d's range to the end (old slots left removed) must still pass.
    EXPECT_TRUE(edited.check().has_value());

    struct Case {
        const char* label;
        void (*damage)(Tree&);
    };
    // Each case damages its own copy of the good tree (ids: 1 d, 2 f) in exactly one way.
    const Case cases[] = {
        {"parent above child", [](Tree& t) { t.nodes[2].parent = 2; }},
        {"range past the end", [](Tree& t) { t.nodes[1].child_count = 5; }},
        {"child before parent", [](Tree& t) { t.nodes[1].first_child = 1; }},
        {"name outside arena", [](Tree& t) { t.nodes[2].name_off = 1000; }},
        {"order not a permutation", [](Tree& t) { t.order[1] = 2; }},
        {"frns not parallel",
         [](Tree& t) {
             // frns must have one entry per node, and here there are only two for three nodes.
             t.frns = {1, 2};
         }},
        {"folder inside its own range",
         [](Tree& t) {
             // d's range would contain d itself.
             t.nodes[1].first_child = 1;
             t.nodes[1].child_count = 1;
         }},
        {"root is a child",
         [](Tree& t) {
             // The file's range would reach back to the root.
             t.nodes[2].first_child = 0;
             t.nodes[2].child_count = 1;
         }},
        {"parent that does not exist", [](Tree& t) { t.nodes[2].parent = 7; }},
        {"parent chain in a circle, out of every range",
         [](Tree& t) {
             // Two new nodes name each other as parent and belong to no folder's range.
             const uint32_t a = t.push_node(Node{}, "a"), b = t.push_node(Node{}, "b");
             t.nodes[a].parent = b;
             t.nodes[b].parent = a;
             t.order_valid = false;
         }},
        {"ill-formed name", [](Tree& t) { t.rename(2, "x\xC3\x28"); }},
        {"file-type id that does not exist", [](Tree& t) { t.nodes[2].typ = make_typ(0, 500); }},
        {"excluded id that does not exist", [](Tree& t) { t.excluded.insert(99); }},
        {"cycle cut off from the root",
         [](Tree& t) {
             // The root loses its children while d and f point at each other, forming a loop that
             // is not reachable from the root.
             t.nodes[0].first_child = NONE;
             t.nodes[0].child_count = 0;
             t.nodes[1].parent = 2;
             t.nodes[2].first_child = 1;
             t.nodes[2].child_count = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Tree t = good;
        c.damage(t);
        auto st = t.check();
        // Every damaged tree must be rejected, always as InvalidData.
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
    }
}

}  // namespace
}  // namespace qmk::tree
