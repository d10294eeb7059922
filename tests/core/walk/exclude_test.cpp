/*
 * Tests exclusion rules. normalize folds a path to lowercase with backslashes and trimmed
 * whitespace. glob_match matches ? and * patterns. Matcher built from Rules tests a node's name
 * and native path against names, exact paths and globs. load reads exclude.json from the data
 * folder and accepts only two JSON shapes.
 */
#include "core/walk/exclude.hpp"

#include <gtest/gtest.h>

#include "core/common/datadir.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"

namespace qmk::exclude {
namespace {

using qmk::testing::TempDir;

// A drive root keeps its trailing backslash while other trailing separators go. Leading
// ideographic space is trimmed and non-ASCII letters are lowercased. A string of only separators
// stays as is, and whitespace alone becomes empty.
TEST(Exclude, Normalize) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"C:\\", "c:\\"},
        {"D:\\Backup\\", "d:\\backup"},
        {" D:/Backup/ ", "d:\\backup"},
        {"\u3000X:\\Ä\\\\", "x:\\ä"},
        {"/data/tmp/", "\\data\\tmp"},
        {"\\\\\\", "\\\\\\"},
        {"", ""},
        {" \t\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize(c.in), c.want);
    }
}

// ? stands for exactly one character, a backslash included. * spans any run, separators included,
// as in d:\*\tmp against d:\*\a\tmp.
TEST(Exclude, GlobMatch) {
    struct Case {
        const char32_t* pattern;
        const char32_t* text;
        bool want;
    } cases[] = {
        {U"*\\cache", U"d:\\x\\cache", true},
        {U"*\\cache", U"d:\\x\\cache2", false},
        {U"d:\\data\\??", U"d:\\data\\ab", true},
        {U"d:\\data\\??", U"d:\\data\\abc", false},
        {U"d:\\data\\??", U"d:\\data\\a", false},
        {U"*", U"", true},
        {U"a*b*c", U"axxbyyc", true},
        {U"a*b*c", U"axxbyy", false},
        {U"a?c", U"a\\c", true},
        {U"**x", U"yyx", true},
        {U"*a", U"ba", true},
        {U"x", U"", false},
        {U"ä*", U"äö", true},
        // A star in the pattern stays a wildcard when the text holds a literal star.
        {U"*x", U"*ax", true},
        {U"a*", U"a*b", true},
        {U"d:\\*\\tmp", U"d:\\*\\a\\tmp", true},
        {U"*\\*", U"*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u32string(c.pattern).size());
        EXPECT_EQ(glob_match(c.pattern, c.text), c.want);
    }
}

TEST(Exclude, MatcherTests) {
    Rules r;
    r.names = {"Node_Modules ", "", "  "};
    r.paths = {"D:/Backup/", "C:\\", "\\\\server\\share\\old", "/srv/Data/"};
    r.globs = {"*\\cache", "   ", "d:\\data\\??"};
    Matcher m = Matcher::create(r);
    EXPECT_TRUE(m.any());
    struct Case {
        const char* name;
        const char* path;
        bool want;
    } cases[] = {
        {"node_modules", "\\??\\E:\\p\\node_modules", true},
        {"NODE_MODULES", "\\??\\E:\\NODE_MODULES", true},
        {" node_modules", "\\??\\E:\\ node_modules", false},
        {"Backup", "\\??\\D:\\Backup", true},
        {"Backup2", "\\??\\D:\\Backup2", false},
        {"old", "\\??\\UNC\\server\\share\\old", false},
        {"cache", "\\??\\E:\\a\\b\\Cache", true},
        {"ab", "\\??\\D:\\Data\\ab", true},
        {"abc", "\\??\\D:\\Data\\abc", false},
        {"Data", "/srv/Data", true},
        {"data", "/srv/data", true},
        {"x", "/srv/Data/x", false},
        {"cache", "/home/u/.cache", false},
        {"cache", "/home/u/cache", true},
        {"bad\xff", "/home/u/bad\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(m.is_excluded(c.name, c.path), c.want);
    }
    // A UTF-16 path goes through the same path rules, case folded.
    EXPECT_TRUE(m.is_excluded("b", std::u16string(u"\\??\\D:\\BACKUP")));
    // Empty rules report no rules and exclude nothing.
    EXPECT_FALSE(Matcher::create({}).any());
    EXPECT_FALSE(Matcher::create({}).is_excluded("x", "/x"));

    Rules star;
    star.globs = {"*"};
    EXPECT_TRUE(Matcher::create(star).is_excluded("any", "/any/where"));
}

// Points the data-folder variable at a fresh temporary folder for each test; the guard restores
// the variable afterwards.
class ExcludeFile : public ::testing::Test {
  protected:
    void SetUp() override { env_.set(DATA_DIR_ENV, dir_.path()); }
    TempDir dir_;
    testing::EnvGuard env_;
};

// Accepted shapes are an object whose unknown keys are ignored, or an array of up to three arrays
// read as names, paths and globs. A duplicate key, a wrong type, trailing text, a byte order mark,
// four arrays, a bare string or an empty file all load no rules.
TEST_F(ExcludeFile, LoadsOnlyTheExpectedShape) {
    struct Case {
        std::string text;
        size_t names, paths, globs;
    } cases[] = {
        {R"({"names":["a","b"],"paths":["C:\\x"],"globs":[]})", 2, 1, 0},
        {R"({"names":["a"],"other":{"x":1}})", 1, 0, 0},
        {R"([["a"],["p1","p2"]])", 1, 2, 0},
        {R"([["a"],[],["g"]])", 1, 0, 1},
        {R"({"names":["a"],"names":["b"]})", 0, 0, 0},
        {R"({"names":"a"})", 0, 0, 0},
        {R"({"names":null})", 0, 0, 0},
        {R"({"names":[1]})", 0, 0, 0},
        {R"({"names":["a"]} x)", 0, 0, 0},
        {"\xEF\xBB\xBF{\"names\":[\"a\"]}", 0, 0, 0},
        {R"([[],[],[],[]])", 0, 0, 0},
        {R"("text")", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir_.write("exclude.json", c.text);
        Rules r = load();
        EXPECT_EQ(r.names.size(), c.names);
        EXPECT_EQ(r.paths.size(), c.paths);
        EXPECT_EQ(r.globs.size(), c.globs);
    }
    // With the file gone, load yields empty rules.
    std::remove((dir_ / "exclude.json").c_str());
    EXPECT_TRUE(load().names.empty());
}

}  // namespace
}  // namespace qmk::exclude
