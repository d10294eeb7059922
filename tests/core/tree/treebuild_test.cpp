/*
 * Checks how the tree builder turns a listed entry into a node, how it decides whether a folder is
 * generated, and how it sums folder totals. classify is expected to give flags, category and size
 * from the entry and from whether its parent is generated. is_generated_folder fetches sibling
 * names only for names that have markers. Summed totals stop at UINT64_MAX instead of wrapping.
 */
#include "core/tree/treebuild.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/tree/filetypes.hpp"
#include "support/tree_builder.hpp"

namespace qmk::treebuild {
namespace {

using tree::category::SYSTEM;
using tree::category::TEMP;
namespace flag = tree::flag;

TEST(TreeBuild, ClassifyGivesFlagsAndType) {
    // The video category comes from the extension table, so the cases follow whatever category mp4
    // has; it must be nonzero to differ from a plain folder's 0.
    const uint8_t video = scan::ext_type(*ExtKey::from_name("a.mp4")).category;
    ASSERT_NE(video, 0);
    struct Case {
        const char* label;
        const char* name;
        Entry e;
        bool generated;
        uint16_t flags;
        uint8_t category;
    };
    // Being in a generated folder makes the category TEMP for a file of a known type and for a
    // folder alike. Folders otherwise get category 0, and a link to a folder keeps DIR and adds
    // REPARSE.
    const Case cases[] = {
        {"plain file", "a.mp4", {.size = 5}, false, 0, video},
        {"hidden system file",
         ".x",
         {.hidden = true, .system = true},
         false,
         flag::HIDDEN | flag::SYSTEM,
         SYSTEM},
        {"system file of a known type", "b.mp4", {.system = true}, false, flag::SYSTEM, video},
        {"file of a generated folder", "c.mp4", {}, true, 0, TEMP},
        {"folder", "d", {.dir = true}, false, flag::DIR, 0},
        {"folder in a generated folder", "e", {.dir = true}, true, flag::DIR, TEMP},
        {"link to a folder",
         "f",
         {.dir = true, .reparse = true},
         false,
         flag::DIR | flag::REPARSE,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Node n = classify(c.name, c.e, c.generated);
        EXPECT_EQ(n.flags, c.flags);
        EXPECT_EQ(n.category(), c.category);
        // A folder's node is expected to start at size 0, whatever size its entry carried.
        EXPECT_EQ(n.size, c.e.dir ? 0 : c.e.size);
    }
}

TEST(TreeBuild, GeneratedFolders) {
    const std::vector<std::string> cargo{"src", "cargo.toml", "target"};
    const std::vector<std::string> unity_half{"assets", "obj"};
    const std::vector<std::string> unity{"assets", "projectsettings", "obj", "library"};
    int asked = 0;
    // Wraps a name list in a SiblingNames callback that counts each call in asked, so the test can
    // see when the siblings are fetched. The vectors outlive every call.
    auto of = [&](const std::vector<std::string>& names) -> SiblingNames {
        return [&names, &asked]() -> const std::vector<std::string>& {
            ++asked;
            return names;
        };
    };
    EXPECT_TRUE(is_generated_folder("target", of(cargo)));
    EXPECT_TRUE(is_generated_folder("obj", of(unity)));
    EXPECT_TRUE(is_generated_folder("library", of(unity)));
    EXPECT_FALSE(is_generated_folder("obj", of(unity_half)));
    EXPECT_FALSE(is_generated_folder("target", of(unity)));
    // Each of the five calls above fetched the siblings exactly once.
    EXPECT_EQ(asked, 5);
    // Cache folders need no markers, and names without markers ask for no siblings.
    EXPECT_TRUE(is_generated_folder("node_modules", of(unity)));
    EXPECT_FALSE(is_generated_folder("src", of(cargo)));
    EXPECT_EQ(asked, 5);
    // "Target" has no markers while "target" does, so the marker lookup is case-sensitive.
    EXPECT_EQ(generated_markers(".godot")[0], "project.godot");
    EXPECT_TRUE(generated_markers("Target").empty());
}

// Three sparse files of 2^63 - 1 bytes: a plain sum wraps and leaves the folders smaller than
// one of their files.
TEST(TreeBuild, TotalsSaturateInsteadOfWrapping) {
    // 2^63 - 1 each: three of them sum past 2^64 - 1, so a wrapping sum would come out smaller
    // than one file.
    constexpr uint64_t LARGEST = std::numeric_limits<int64_t>::max();
    tree::Tree t = testing::build_tree(
        "/r",
        {testing::dir("d", {testing::file("a", LARGEST), testing::file("b", LARGEST),
                            testing::file("c", LARGEST)})},
        false);  // build_tree sums the totals with sum_totals
    // The root (0) and folder d (1) both saturate; the counts of 3 files and 1 folder still reach
    // the root.
    EXPECT_EQ(t.node(0).size, UINT64_MAX);
    EXPECT_EQ(t.node(1).size, UINT64_MAX);
    EXPECT_EQ(t.node(0).files, 3u);
    EXPECT_EQ(t.node(0).dirs, 1u);
}

}  // namespace
}  // namespace qmk::treebuild
