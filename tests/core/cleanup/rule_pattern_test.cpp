/*
 * Checks how a relative PathPattern entry matches a lower-case backslash path: its segments must
 * equal the path's last segments, whole and in order, and each "*" stands for exactly one segment.
 */
#include "core/cleanup/rule_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmk::rules {
namespace {

// A trailing backslash leaves an empty last segment. That is why "*" and "x\*" match "c:\x\" while
// "x" does not, and why the empty entry matches "c:\x\" but not "c:\x". Segments are compared
// whole, so "cache" and "cache2" never match each other.
TEST(PathPatternTest, SegmentTable) {
    struct Case {
        const char* entry;
        const char* path;
        bool want;
    };
    const Case cases[] = {
        {"appdata\\local\\temp", "c:\\users\\me\\appdata\\local\\temp", true},
        {"appdata\\local\\temp", "d:\\backup\\appdata\\local\\temp", true},
        {"appdata\\local\\temp", "c:\\users\\me\\appdata\\local\\temp\\x", false},
        {"appdata\\local\\temp", "local\\temp", false},
        {"appdata\\local\\temp", "appdata\\local\\temp", true},
        {"appdata\\local\\google\\chrome\\user data\\*\\cache",
         "c:\\u\\appdata\\local\\google\\chrome\\user data\\default\\cache", true},
        {"appdata\\local\\google\\chrome\\user data\\*\\cache",
         "c:\\u\\appdata\\local\\google\\chrome\\user data\\profile 1\\cache", true},
        {"appdata\\local\\google\\chrome\\user data\\*\\cache",
         "c:\\u\\appdata\\local\\google\\chrome\\user data\\cache", false},
        {"appdata\\local\\google\\chrome\\user data\\*\\cache",
         "c:\\u\\appdata\\local\\google\\chrome\\user data\\a\\b\\cache", false},
        {"cache2", "c:\\x\\cache", false},
        {"cache", "c:\\x\\cache2", false},
        {"*", "c:\\x\\", true},
        {"x", "c:\\x\\", false},
        {"x\\*", "c:\\x\\", true},
        {"", "c:\\x\\", true},
        {"", "c:\\x", false},
    };
    // ASSERT_TRUE stops this row only, because every entry in the table is expected to compile.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " vs " + c.path);
        auto p = PathPattern::compile(c.entry);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->matches(c.path), c.want);
    }
}

}  // namespace
}  // namespace qmk::rules
