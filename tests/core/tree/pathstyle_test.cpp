#include "core/tree/pathstyle.hpp"

#include <gtest/gtest.h>

#include "core/common/wtf8.hpp"
#include "core/tree/tree.hpp"
#include "support/tree_builder.hpp"

namespace qmk::pathstyle {
namespace {

TEST(NativePath, GivesBackTheOriginalBytes) {
    using testing::build_tree;
    using testing::dir;
    using testing::file;
    // ids: 1 the Latin-1 folder, 2 the file with a backslash in its name
    tree::Tree t = build_tree(wtf8::from_native("/srv/d\xE9j\xE0"),
                              {dir(wtf8::from_native("caf\xE9"), {file("a\\b\xFF", 1)})});
    t.rename(2, wtf8::from_native("a\\b\xFF"));
    EXPECT_EQ(native_path(t, 0), "/srv/d\xE9j\xE0");
    EXPECT_EQ(native_path(t, 1), "/srv/d\xE9j\xE0/caf\xE9");
    EXPECT_EQ(native_path(t, 2), "/srv/d\xE9j\xE0/caf\xE9/a\\b\xFF");
    // The display path is lossy (each mapped byte, a stored lone surrogate,
    // reads as three U+FFFD); the native path does not come from it.
    const std::string r3 = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    EXPECT_EQ(t.path(2), "/srv/d" + r3 + "j" + r3 + "/caf" + r3 + "/a\\b" + r3);

    tree::Tree w = build_tree("X:\\data", {dir("sub", {file("f.txt", 1)})});
    EXPECT_EQ(native_path(w, 2), "X:\\data\\sub\\f.txt");
    EXPECT_EQ(native_path(w, 2, "/mnt/x/data"), "/mnt/x/data/sub/f.txt");
    EXPECT_EQ(native_path(w, 0, "/mnt/x/data"), "/mnt/x/data");
    tree::Tree drive = build_tree("X:\\", {file("f", 1)});
    EXPECT_EQ(native_path(drive, 1), "X:\\f");
    EXPECT_EQ(native_path(drive, 1, "/mnt/x/"), "/mnt/x/f");
}

}  // namespace
}  // namespace qmk::pathstyle
