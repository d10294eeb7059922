/*
 * Checks that set_mtime writes the modification time that stat_path then reads back. A missing
 * file fails with code 2, the code ENOENT maps to when the parent folder exists.
 */
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

TEST(FsMtime, SetsTheLastWriteTime) {
    testing::TempDir dir;
    std::string f = dir.write("a.bin", "x");
    ASSERT_TRUE(set_mtime(f, 1000000000).has_value());
    auto info = stat_path(f);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->mtime, 1000000000);
    auto missing = set_mtime(dir / "missing", 5);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, 2u);
}

}  // namespace
}  // namespace qmk::platform
