// Path patterns whose entries name a variable: the temporary folder comes from TMPDIR.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/cleanup/rule_pattern.hpp"
#include "support/env_guard.hpp"

namespace qmk::rules {
namespace {

TEST(PathPatternTest, EnvironmentEntries) {
    testing::EnvGuard env;
    // The trailing slash and mixed case in TMPDIR come out as a lower-case backslash path with no
    // trailing separator, as the Whole path check below shows.
    env.set("TMPDIR", "/Users/Me/AppData/Local/Temp/");
    env.set("FOO", "D:\\Data\\");
    env.unset("BAR");
    env.set("BADVAL", std::string("C:\\\xFF\xFE"));

    auto temp = PathPattern::compile("%temp%");
    ASSERT_TRUE(temp);
    // An entry that is only a variable compiles to the Whole form. That form matches the exact
    // expanded path, with or without a trailing backslash, but nothing below it and nothing on
    // another drive.
    ASSERT_TRUE(std::holds_alternative<PathPattern::Whole>(temp->form));
    EXPECT_EQ(std::get<PathPattern::Whole>(temp->form).path, "\\users\\me\\appdata\\local\\temp");
    EXPECT_TRUE(temp->matches("\\users\\me\\appdata\\local\\temp"));
    EXPECT_TRUE(temp->matches("\\users\\me\\appdata\\local\\temp\\"));
    EXPECT_FALSE(temp->matches("\\users\\me\\appdata\\local\\temp\\x"));
    EXPECT_FALSE(temp->matches("d:\\x\\appdata\\local\\temp"));
    EXPECT_EQ(temp->last_name(), "temp");

    // A variable followed by more segments still gives a Whole path. The trailing backslash in FOO
    // does not produce a doubled separator.
    auto f = PathPattern::compile("%foo%\\bar");
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<PathPattern::Whole>(f->form).path, "d:\\data\\bar");
    EXPECT_EQ(f->last_name(), "bar");

    EXPECT_FALSE(PathPattern::compile("%bar%\\x"));  // not set
    EXPECT_FALSE(PathPattern::compile("%temp"));     // no closing '%'
    EXPECT_FALSE(PathPattern::compile("%badval%"));  // not valid UTF-8

    // compile_patterns drops the entries that fail to compile ("%bar%" is unset, "%nope" has no
    // closing '%') and keeps the rest in order, so index 1 is "a\b".
    const std::vector<std::string> entries = {"%bar%", "%foo%", "a\\b", "%nope"};
    auto compiled = compile_patterns(entries);
    ASSERT_EQ(compiled.size(), 2u);
    EXPECT_EQ(compiled[1].last_name(), "b");
}

}  // namespace
}  // namespace qmk::rules
