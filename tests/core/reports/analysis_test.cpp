/*
 * Checks that breakdown_ext takes the text after the last dot of a name, lower-casing only ASCII
 * letters. It also checks how type_breakdown totals the files under a node by category and by
 * extension. Categories are sorted by size, largest first, and equal sizes keep their category
 * order. Removed subtrees are skipped, and each category keeps at most MAX_EXTS extensions,
 * largest first. Trees come from build_tree, and node 0 is the root.
 */
#include "core/reports/analysis.hpp"

#include <gtest/gtest.h>

#include "core/tree/tree.hpp"
#include "support/tree_builder.hpp"

namespace qmk::analysis {
namespace {

using qmk::testing::build_tree;
using qmk::testing::dir;
using qmk::testing::file;

// A leading dot still counts, so ".gitignore" gives "gitignore". There is no extension when there
// is no dot, when the dot is last, or when the extension is 16 bytes or longer. A byte that is not
// valid UTF-8 comes back as the three-byte replacement sequence.
TEST(BreakdownExt, LastDotRule) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.JPG", "jpg"},
        {"archive.tar.gz", "gz"},
        {"README", ""},
        {"file.", ""},
        {".gitignore", "gitignore"},
        {"x.abcdefghijklmno", "abcdefghijklmno"},  // 15 bytes
        {"x.abcdefghijklmnop", ""},                // 16 bytes
        {"x.ÄBC", "Äbc"},                          // only ASCII letters are lower-cased
        {"x.\xFFz", "\xEF\xBF\xBDz"},
    };
    for (const auto& [name, ext] : cases) {
        // Names the failing case in the output, since the loop runs one EXPECT for all of them.
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(breakdown_ext(name), ext);
    }
}

TEST(TypeBreakdown, CategoriesAndExtensions) {
    Tree t = build_tree("C:\\x", {file("a.JPG", 10), file("b.jpg", 20), file("c.png", 5),
                                  dir("sub", {file("d.mp4", 100), file("e.txt", 0)}),
                                  file("README", 7), file("archive.tar.gz", 3)});
    const auto stats = type_breakdown(t, 0);
    auto find = [&stats](uint8_t cat) -> const TypeStat* {
        for (const auto& s : stats) {
            if (s.category == cat) return &s;
        }
        return nullptr;
    };
    const TypeStat* img = find(tree::category::IMAGE);
    ASSERT_NE(img, nullptr);
    // 10 + 20 + 5 = 35 over three files. "JPG" and "jpg" merge into one "jpg" entry of 30 bytes
    // over 2 files, which sorts ahead of png's 5.
    EXPECT_EQ(img->size, 35u);
    EXPECT_EQ(img->files, 3u);
    ASSERT_EQ(img->exts.size(), 2u);
    EXPECT_EQ(img->exts[0].ext, "jpg");
    EXPECT_EQ(img->exts[0].size, 30u);
    EXPECT_EQ(img->exts[0].files, 2u);
    EXPECT_EQ(img->exts[1].ext, "png");
    // d.mp4 sits in a subfolder, yet its 100 bytes make video the largest category, so
    // type_breakdown walks the whole subtree.
    EXPECT_EQ(stats.front().category, tree::category::VIDEO);
    for (size_t i = 1; i < stats.size(); ++i) EXPECT_GE(stats[i - 1].size, stats[i].size);
    // An empty file keeps its category in, with size 0.
    const uint8_t txt_cat = t.node(*t.find_path("C:\\x\\sub\\e.txt")).category();
    // The test reads e.txt's category from the node rather than naming it, so it does not fix
    // which category .txt maps to.
    const TypeStat* docs = find(txt_cat);
    ASSERT_NE(docs, nullptr);
    EXPECT_GE(docs->files, 1u);
}

TEST(TypeBreakdown, EqualSizesKeepCategoryOrderAndRemovedAreSkipped) {
    Tree t = build_tree("C:\\x",
                        {file("a.mp3", 10), file("b.png", 10), dir("gone", {file("c.mp4", 1000)})});
    // Removing "gone" drops c.mp4's 1000 bytes, which would otherwise make video the largest
    // category.
    t.remove(*t.find_path("C:\\x\\gone"));
    const auto stats = type_breakdown(t, 0);
    // a.mp3 and b.png are both 10 bytes, so only the tie order separates image from audio.
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].category, tree::category::IMAGE);
    EXPECT_EQ(stats[1].category, tree::category::AUDIO);

    // Passing a file node instead of the root gives a breakdown of that file alone.
    const auto one = type_breakdown(t, *t.find_path("C:\\x\\a.mp3"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].category, tree::category::AUDIO);

    // A tree of folders with no files yields no categories at all.
    Tree empty = build_tree("C:\\y", {dir("a", {dir("b", {})})});
    EXPECT_TRUE(type_breakdown(empty, 0).empty());
}

TEST(TypeBreakdown, AtMostThirtyExtensionsPerCategory) {
    std::vector<qmk::testing::Entry> files;
    // Sizes 100 to 134 with 35 distinct extensions e0 to e34, all unknown to the category table.
    for (int i = 0; i < 35; ++i) files.push_back(file("f.e" + std::to_string(i), 100 + i));
    Tree t = build_tree("C:\\z", files);
    const auto stats = type_breakdown(t, 0);
    ASSERT_EQ(stats.size(), 1u);  // unknown extensions: all "other"
    EXPECT_EQ(stats[0].category, 0);
    EXPECT_EQ(stats[0].files, 35u);
    // 35 × 100 plus 0 + 1 + … + 34 = 595, for 4095 bytes.
    EXPECT_EQ(stats[0].size, 35u * 100 + 34 * 35 / 2);
    ASSERT_EQ(stats[0].exts.size(), MAX_EXTS);
    // The thirty kept run from e34 (134 bytes) down to e5 (105 bytes), so e0 to e4 are the ones
    // dropped.
    EXPECT_EQ(stats[0].exts.front().ext, "e34");
    EXPECT_EQ(stats[0].exts.back().ext, "e5");
}

}  // namespace
}  // namespace qmk::analysis
