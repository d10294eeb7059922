/*
 * Table-driven tests of the pathstyle functions, which answer questions about a path as text
 * alone, in the POSIX or Windows style. Each CASES row states, for one path, the style of_root
 * picks and what split, last_component, parent (with and without a style) and clean return in that
 * style. Further tests cover join and append, windows_form, within and strictly_within, key, drive
 * and long-prefix helpers, separators and folded. An absent answer is nullopt, distinct from the
 * empty string.
 */
#include "platform/pathtext.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::pathstyle {
namespace {

using Parts = std::vector<std::string_view>;
using Text = std::optional<std::string>;
// The absent answer. It differs from "": the parent of "file.xlsx" is "", but "C:\\" has no parent
// at all.
const Text NONE = std::nullopt;

// Short names for the two styles, so that each table row fits on one line.
constexpr Style P = Style::Posix;
constexpr Style W = Style::Windows;

// One path, what each question of this module answers for it. The style is the
// one the text selects.
struct Case {
    // The style of_root must infer from the text. The same style is passed to every other question
    // in the row.
    Style s;
    const char* path;
    // Components as views of the path with separators dropped. A drive such as "C:" is a component
    // of its own, the leading "\\\\" of a share is not, and after "\\\\?\\" the "?" is.
    Parts parts;
    // For separator-only or empty text the last component is the whole text, so "//" gives "//".
    const char* last;
    // The parent keeps the path's own separators and dots, minus trailing separators.
    // "/a/./b/../c/" gives "/a/./b/..".
    Text parent;
    // The absolute form with dots resolved and separators in the style's own form. It is NONE for
    // relative text and for a ".." that would climb above a share.
    Text clean;
};

// clang-format off
const Case CASES[] = {
    // style path                                 split                        last           parent                 clean
    {P, "/",                                      {},                          "/",           NONE,                  "/"},
    {P, "//",                                     {},                          "//",          NONE,                  "/"},
    {P, "/a",                                     {"a"},                       "a",           "/",                   "/a"},
    {P, "/a/b/c",                                 {"a", "b", "c"},             "c",           "/a/b",                "/a/b/c"},
    {P, "/a/b/",                                  {"a", "b"},                  "b",           "/a",                  "/a/b"},
    {P, "/a//b",                                  {"a", "b"},                  "b",           "/a",                  "/a/b"},
    {P, "//usr/lib/x",                            {"usr", "lib", "x"},         "x",           "//usr/lib",           "/usr/lib/x"},
    {P, "/home/u",                                {"home", "u"},               "u",           "/home",               "/home/u"},
    // "\" is a name byte in a POSIX path.
    {P, "/a/b\\c",                                {"a", "b\\c"},               "b\\c",        "/a",                  "/a/b\\c"},
    {P, "/a\\b//c/",                              {"a\\b", "c"},               "c",           "/a\\b",               "/a\\b/c"},
    // Dots are text to every question but the clean form.
    {P, "/a/./b/../c/",                           {"a", ".", "b", "..", "c"},  "c",           "/a/./b/..",           "/a/c"},
    {P, "/..",                                    {".."},                      "..",          "/",                   "/"},
    {P, "/home/u/..",                             {"home", "u", ".."},         "..",          "/home/u",             "/home"},
    // Drive roots.
    {W, "C:\\",                                   {"C:"},                      "C:\\",        NONE,                  "C:\\"},
    {W, "D:\\",                                   {"D:"},                      "D:\\",        NONE,                  "D:\\"},
    {W, "c:",                                     {"c:"},                      "c:",          NONE,                  "c:\\"},
    {W, "D:",                                     {"D:"},                      "D:",          NONE,                  "D:\\"},
    // Drive paths, "/" separating too, trailing separators ignored.
    {W, "D:\\new",                                {"D:", "new"},               "new",         "D:\\",                "D:\\new"},
    {W, "D:\\new\\deeper\\f.xlsx",                {"D:", "new", "deeper", "f.xlsx"}, "f.xlsx", "D:\\new\\deeper",    "D:\\new\\deeper\\f.xlsx"},
    {W, "C:\\Users\\me\\",                        {"C:", "Users", "me"},       "me",          "C:\\Users",           "C:\\Users\\me"},
    {W, "C:/a/b",                                 {"C:", "a", "b"},            "b",           "C:/a",                "C:\\a\\b"},
    {W, "C:\\a//b\\",                             {"C:", "a", "b"},            "b",           "C:\\a",               "C:\\a\\b"},
    {W, "C:/Windows/./System32/..",               {"C:", "Windows", ".", "System32", ".."}, "..", "C:/Windows/./System32", "C:\\Windows"},
    // "C:name" is relative to the drive's current folder.
    {W, "C:relative",                             {"C:relative"},              "C:relative",  "C:",                  NONE},
    // UNC and "\\?\" forms: their prefix is text to all but the clean form.
    {W, "\\\\srv\\share\\x",                      {"srv", "share", "x"},       "x",           "\\\\srv\\share",      "\\\\srv\\share\\x"},
    {W, "\\\\server\\share\\dir\\..",             {"server", "share", "dir", ".."}, "..",     "\\\\server\\share\\dir", "\\\\server\\share"},
    // A ".." that would climb above the share, or stand for a server or share, leaves no clean form.
    {W, "\\\\server\\share\\a\\..\\..\\b",        {"server", "share", "a", "..", "..", "b"}, "b", "\\\\server\\share\\a\\..\\..", NONE},
    {W, "\\\\srv\\sh\\..\\..\\srv2\\sh2\\d",      {"srv", "sh", "..", "..", "srv2", "sh2", "d"}, "d", "\\\\srv\\sh\\..\\..\\srv2\\sh2", NONE},
    {W, "\\\\srv\\..\\x",                         {"srv", "..", "x"},          "x",           "\\\\srv\\..",         NONE},
    {W, "\\\\?\\C:\\x\\",                         {"?", "C:", "x"},            "x",           "\\\\?\\C:",           "C:\\x"},
    {W, "\\\\?\\UNC\\server\\share\\d",           {"?", "UNC", "server", "share", "d"}, "d",  "\\\\?\\UNC\\server\\share", "\\\\server\\share\\d"},
    // Relative paths: a single name's parent is the empty path; no clean form.
    {W, "file.xlsx",                              {"file.xlsx"},               "file.xlsx",   "",                    NONE},
    {W, "a\\b",                                   {"a", "b"},                  "b",           "a",                   NONE},
    {W, "dir/file.csv",                           {"dir", "file.csv"},         "file.csv",    "dir",                 NONE},
    {W, "relative/x",                             {"relative", "x"},           "x",           "relative",            NONE},
    {W, "\\rooted",                               {"rooted"},                  "rooted",      "",                    NONE},
    // A separator before ":" makes no drive.
    {W, "\\:",                                    {":"},                       ":",           "",                    NONE},
    // Separators alone.
    {W, "\\",                                     {},                          "\\",          NONE,                  NONE},
    {W, "\\\\",                                   {},                          "\\\\",        NONE,                  "\\\\"},
    // The empty text.
    {W, "",                                       {},                          "",            NONE,                  NONE},
};
// clang-format on

TEST(PathText, EveryQuestionInBothStyles) {
    // Every function is asked about the same path, so one row fixes how they agree with one
    // another.
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(of_root(c.path), c.s);
        EXPECT_EQ(split(c.s, c.path), c.parts);
        EXPECT_EQ(last_component(c.s, c.path), c.last);
        EXPECT_EQ(parent(c.s, c.path), c.parent);
        // Without a style, parent must reach the same answer, which holds only because each row's
        // style is the one of_root picks.
        EXPECT_EQ(parent(c.path), c.parent);
        EXPECT_EQ(clean(c.s, c.path), c.clean);
    }
}

// A text whose root does not fit the style has no clean form. "/usr/lib" is rooted for POSIX but
// has neither drive nor share under Windows.
TEST(PathText, CleanFormOfRelativeAndForeignTexts) {
    // POSIX wants a leading "/", Windows a drive or a share; a server alone
    // stays what it is.
    struct Other {
        Style s;
        const char* path;
        Text clean;
    };
    // "\\\\server" with no share keeps itself, while a lone "\\" in CASES has no clean form.
    const Other cases[] = {
        {P, ".", NONE},
        {P, "a/b", NONE},
        {P, "", NONE},
        {W, "/usr/lib", NONE},
        {W, "\\\\server", "\\\\server"},
    };
    for (const Other& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(clean(c.s, c.path), c.clean);
    }
}

// By these rows, join adds the style's own separator unless base is empty or already ends in that
// very character. Under Windows a trailing "/" still gets a "\\" ("D:\\data/" gives
// "D:\\data/\\x"), and under POSIX a trailing "\\" is a name byte.
TEST(PathText, JoinAddsOneSeparatorOfTheStyle) {
    struct Join {
        Style s;
        const char* base;
        const char* name;
        const char* joined;
    };
    const Join cases[] = {
        {W, "C:\\", "Users", "C:\\Users"},
        {W, "D:\\data", "x", "D:\\data\\x"},
        {W, "\\\\srv\\share", "x", "\\\\srv\\share\\x"},
        {W, "D:\\data/", "x", "D:\\data/\\x"},
        {P, "/", "usr", "/usr"},
        {P, "/home/u", "a\\b", "/home/u/a\\b"},
        {P, "/srv\\", "x", "/srv\\/x"},
        {W, "", "x", "x"},
        {P, "", "x", "x"},
    };
    for (const Join& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(join(c.s, c.base, c.name), c.joined);
        // append must build in place exactly the text join returns, so both are checked against
        // the same row.
        std::string appended = c.base;
        append(c.s, appended, c.name);
        EXPECT_EQ(appended, c.joined);
    }
}

// Slashes in "/home/..." and "/a\\b" become backslashes. "C:\\Users/me", which already has a
// drive, comes back unchanged, and empty text stays empty.
TEST(PathText, WindowsFormReadsSlashAsBackslash) {
    struct Form {
        const char* path;
        const char* windows;
    };
    const Form cases[] = {
        {"/home/u/rs-quaymark-fixtures/x", "\\home\\u\\rs-quaymark-fixtures\\x"},
        {"C:\\Users/me", "C:\\Users/me"},
        {"/a\\b", "\\a\\b"},
        {"/", "\\"},
        {"", ""},
    };
    for (const Form& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(windows_form(c.path), c.windows);
    }
}

// At or under a place, and strictly under it, in both styles: POSIX by bytes, Windows by
// the key (ASCII case and "/" folded, nothing else).
TEST(PathText, WithinAPlace) {
    struct Within {
        Style s;
        const char* path;
        const char* place;
        // True when the path equals the place or lies beneath it.
        bool within;
        // Like within, but false when the path equals the place.
        bool strictly;
    };
    // clang-format off
    const Within cases[] = {
        {P, "/usr",                    "/usr",              true,  false},
        {P, "/usr/lib",                "/usr",              true,  true},
        {P, "/usr/lib/x",              "/usr",              true,  true},
        {P, "/usrx",                   "/usr",              false, false},
        {P, "/us",                     "/usr",              false, false},
        {P, "/",                       "/",                 true,  false},
        {P, "/a",                      "/",                 true,  true},
        {P, "/USR/lib",                "/usr",              false, false},
        {P, "/usr\\lib",               "/usr",              false, false},
        {P, "/var/tmp",                "/var/tmp/",         false, false},
        {P, "/usr",                    "",                  false, false},
        {P, "",                        "",                  false, false},
        {W, "C:\\Windows",             "C:\\Windows",       true,  false},
        {W, "c:\\windows\\System32",   "C:\\Windows",       true,  true},
        {W, "C:\\WindowsOld",          "C:\\Windows",       false, false},
        {W, "C:\\WindowsOld\\x",       "C:\\Windows",       false, false},
        {W, "C:/Windows/System32",     "c:\\WINDOWS",       true,  true},
        {W, "c:\\windows",             "C:/Windows",        true,  false},
        {W, "C:\\x",                   "C:\\",              true,  true},
        {W, "C:\\",                    "c:\\",              true,  false},
        {W, "D:\\x",                   "C:\\",              false, false},
        {W, "c:\\x",                   "c:",                true,  true},
        {W, "c:x",                     "c:",                false, false},
        {W, "\\\\SRV\\Share\\d",       "\\\\srv\\share",    true,  true},
        {W, "\\\\srv\\shared",         "\\\\srv\\share",    false, false},
        {W, "C:\\\xC3\x84rger",        "c:\\\xC3\xA4rger",  false, false},
        {W, "c:\\\xC3\xA4rger\\x",     "C:\\\xC3\xA4RGER",  true,  true},
        {W, "C:\\Windows",             "",                  false, false},
    };
    // clang-format on
    for (const Within& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.place);
        // Matching respects component boundaries: "/usrx" is not within "/usr" though it starts
        // with its bytes. Neither a place with a trailing separator such as "/var/tmp/" nor an
        // empty place contains anything. Under Windows "c:x" is relative to the drive, so it is
        // not within "c:".
        EXPECT_EQ(within(c.path, c.place, c.s), c.within);
        EXPECT_EQ(strictly_within(c.path, c.place, c.s), c.strictly);
    }
}

TEST(PathText, ComparisonKey) {
    // Only ASCII letters fold: "Ä" (C3 84) keeps its bytes.
    const std::string upper_a_umlaut = "\xC3\x84";
    // For Windows, key lowercases ASCII letters and turns "/" into "\\", keeping a trailing
    // separator. For POSIX it returns the text unchanged.
    EXPECT_EQ(key(W, "C:/Users/" + upper_a_umlaut + "Bc\\"),
              "c:\\users\\" + upper_a_umlaut + "bc\\");
    EXPECT_EQ(key(W, "\\\\SRV\\Share"), "\\\\srv\\share");
    EXPECT_EQ(key(P, "/Home/A\\B"), "/Home/A\\B");
    EXPECT_EQ(key(W, ""), "");
}

TEST(PathText, DrivesRootsAndLongPrefixes) {
    struct Root {
        const char* path;
        const char* drive;
        bool windows_root;
        const char* short_form;
    };
    // clang-format off
    const Root cases[] = {
        {"C:\\x",                  "C:", true,  "C:\\x"},
        {"c:rel",                  "c:", true,  "c:rel"},
        {"1:\\x",                  "",   true,  "1:\\x"},
        {"\\\\srv\\share",         "",   true,  "\\\\srv\\share"},
        {"\\\\?\\C:\\x",           "",   true,  "C:\\x"},
        {"\\\\?\\UNC\\srv\\sh\\d", "",   true,  "\\\\srv\\sh\\d"},
        {"\\x",                    "",   false, "\\x"},
        {"//srv/share",            "",   false, "//srv/share"},
        {"/home/u",                "",   false, "/home/u"},
        {"x",                      "",   false, "x"},
        {"",                       "",   false, ""},
    };
    // clang-format on
    for (const Root& c : cases) {
        SCOPED_TRACE(c.path);
        // Only an ASCII letter before ":" gives a drive letter; "1:\\x" gives "" but still counts
        // as a Windows root.
        EXPECT_EQ(drive_letter(c.path), c.drive);
        // True for a two-byte "x:" prefix, a "\\\\" share or a long prefix. False for a lone "\\x"
        // and for "//srv/share" written with slashes.
        EXPECT_EQ(has_windows_root(c.path), c.windows_root);
        // Strips "\\\\?\\" and turns "\\\\?\\UNC\\" into "\\\\"; any other text comes back
        // unchanged.
        EXPECT_EQ(without_long_prefix(c.path), c.short_form);
    }
}

TEST(PathText, StyleSeparators) {
    // A leading "\\\\" picks the Windows style even without a drive.
    EXPECT_EQ(of_root("\\\\server\\share"), W);
    EXPECT_EQ(separator(P), '/');
    EXPECT_EQ(separator(W), '\\');
    // Under Windows both slashes separate; under POSIX only "/" does.
    EXPECT_TRUE(is_separator(W, '/'));
    EXPECT_TRUE(is_separator(W, '\\'));
    EXPECT_TRUE(is_separator(P, '/'));
    EXPECT_FALSE(is_separator(P, '\\'));
}

TEST(PathText, FoldedDropsDotsAndFoldsDotDot) {
    // Trace: "." is dropped, ".." removes "b" and then "a", and the third ".." has nothing left to
    // remove, so it vanishes. Only "c" and "d" remain.
    EXPECT_EQ(folded(P, "/a/./b/../../../c//d/"), (Parts{"c", "d"}));
    EXPECT_EQ(folded(W, "a\\b/..\\.\\c"), (Parts{"a", "c"}));
    // Under POSIX "a\\b" is a single component, so one ".." leaves nothing.
    EXPECT_EQ(folded(P, "/a\\b/.."), Parts{});
    EXPECT_EQ(folded(W, ""), Parts{});
}

}  // namespace
}  // namespace qmk::pathstyle
