/*
 * Checks parent_path on POSIX and Windows texts. A root, a drive, a bare separator pair or empty
 * text has no parent (nullopt). A single name's parent is the empty string. Repeated or trailing
 * separators are skipped before the last name is cut off.
 */
#include "platform/path.hpp"

#include <gtest/gtest.h>

namespace qmk::platform {
namespace {

TEST(Path, ParentPath) {
    struct Case {
        const char* in;
        std::optional<std::string> want;
    } cases[] = {
        {"/a/b/c", "/a/b"},
        {"/a/b/", "/a"},
        {"/a", "/"},
        {"/a//b", "/a"},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"D:\\new\\deeper\\f.xlsx", "D:\\new\\deeper"},
        {"D:\\new", "D:\\"},
        {"D:\\", std::nullopt},
        {"D:", std::nullopt},
        {"file.xlsx", ""},
        {"", std::nullopt},
        {"a\\b", "a"},
        {"dir/file.csv", "dir"},
        {"\\\\srv\\share\\x", "\\\\srv\\share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parent_path(c.in), c.want);
    }
}

}  // namespace
}  // namespace qmk::platform
