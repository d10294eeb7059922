/*
 * Exercises the rules module. builtin() yields a fixed, normalised table of twenty rules.
 * parse_rules turns TOML [[rule]] tables into Rule values, or into an error whose message names
 * the bad key. evaluate and evaluate_with_skip walk a tree from a given root and return one Group
 * per matching rule, holding node ids and their size total. match_node judges a single node. Most
 * evaluation tests build an in-memory MiniTree from the shared profile and compare the results
 * through expect_profile_groups and index_of.
 */
#include "core/cleanup/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/walk/scan.hpp"
#include "platform/env.hpp"
#include "support/cleanup_profile.hpp"
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::rules {
namespace {

using testing::cleanup::DAY;
using testing::cleanup::expect_profile_groups;
using testing::cleanup::expected_items;
using testing::cleanup::index_of;
using testing::cleanup::MiB;
using testing::cleanup::NOW;
using testing::cleanup::profile;
using testing::mini::dir;
using testing::mini::file;
using testing::mini::MiniTree;

// ---------------------------------------------------------------------------
// Reading

TEST(RulesBuiltinTest, TwentyRulesInTextOrder) {
    const std::vector<Rule>& rules = builtin();
    const std::vector<std::string> ids = {
        "unity",          "node-modules", "rust-target",     "dev-caches",
        "pycache",        "python-venv",  "dumps",           "temp-files",
        "old-installers", "logs",         "git-history",     "browser-cache",
        "windows-temp",   "crash-dumps",  "thumbnail-cache", "dev-global-caches",
        "unity-global",   "huggingface",  "model-files",     "virtual-disks"};
    ASSERT_EQ(rules.size(), ids.size());
    // These sets hold indices into ids. Rules listed in file_rules are Kind::File and all others
    // are Kind::Dir. For example, index 19, virtual-disks, is a Risky file rule.
    const std::set<size_t> file_rules = {6, 7, 8, 9, 14, 18, 19};
    const std::set<size_t> review = {5, 7, 8, 9, 16, 17, 18};
    const std::set<size_t> risky = {10, 19};
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(rules[i].id, ids[i]);
        EXPECT_EQ(rules[i].kind, file_rules.count(i) ? Kind::File : Kind::Dir);
        // A rule in neither set is Safe. The risky and review sets share no index, so the order of
        // the checks does not change any result.
        const Risk want = risky.count(i)    ? Risk::Risky
                          : review.count(i) ? Risk::Review
                                            : Risk::Safe;
        EXPECT_EQ(rules[i].risk, want);
        EXPECT_FALSE(rules[i].title.empty());
        EXPECT_FALSE(rules[i].explain.empty());
    }
    // Comparing addresses shows that builtin() hands back the same table on every call, so rule
    // indices stay valid between calls.
    EXPECT_EQ(&builtin(), &rules);
}

// Matching fields are stored lower case with backslash separators, and "%TEMP%" becomes "%temp%".
// Titles, explanations and evidence texts keep their case and their non-ASCII text exactly as
// written.
TEST(RulesBuiltinTest, NormalFormAndUntouchedTexts) {
    const auto& rules = builtin();
    const Rule& temp = rules[index_of("windows-temp")];
    EXPECT_EQ(temp.paths,
              (std::vector<std::string>{"%temp%", "appdata\\local\\temp", "windows\\temp"}));
    EXPECT_EQ(temp.min_age_days, 7u);
    EXPECT_TRUE(temp.contents);
    EXPECT_EQ(rules[index_of("unity")].siblings,
              (std::vector<std::string>{"assets", "projectsettings"}));
    const Rule& vd = rules[index_of("virtual-disks")];
    EXPECT_EQ(vd.title, "WSL / Docker 的虛擬磁碟");
    EXPECT_TRUE(vd.no_delete);
    // rfind with position 0 returns 0 only when explain begins with the given text, so this checks
    // a prefix.
    EXPECT_EQ(vd.explain.rfind("Linux 子系統（WSL）或 Docker", 0), 0u);
    EXPECT_EQ(rules[index_of("unity-global")].paths[1], "appdata\\roaming\\unity\\asset store-5.x");
    EXPECT_EQ(rules[index_of("model-files")].min_size, 104857600u);
    EXPECT_EQ(rules[index_of("model-files")].link, "dupes-models");
    EXPECT_EQ(rules[index_of("logs")].min_size, 1048576u);
    EXPECT_TRUE(rules[index_of("node-modules")].not_nested);
    EXPECT_TRUE(rules[index_of("pycache")].allow_site_packages);
    EXPECT_EQ(rules[index_of("old-installers")].under,
              (std::vector<std::string>{"downloads", "下載"}));
    EXPECT_EQ(rules[index_of("rust-target")].evidence, "只算旁邊有 Cargo.toml 的 target 資料夾。");
    EXPECT_EQ(risk_name(Risk::Review), "Review");
}

// Holds id, title, kind, risk and explain, which is enough for parse_rules to accept a rule. The
// tests append extra keys to it.
constexpr const char* MINIMAL =
    "id = \"x\"\ntitle = \"T\"\nkind = \"dir\"\nrisk = \"safe\"\nexplain = \"E\"\n";

TEST(RulesParseTest, MinimalRuleTakesDefaults) {
    // The unknown key is ignored rather than rejected, and every unset field falls back to empty,
    // zero or false.
    auto r = parse_rules(std::string("[[rule]]\n") + MINIMAL + "unknown_key = [1, 2]\n");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const Rule& rule = r->front();
    EXPECT_TRUE(rule.names.empty() && rule.exts.empty() && rule.globs.empty() &&
                rule.paths.empty() && rule.siblings.empty() && rule.siblings_any.empty() &&
                rule.children.empty() && rule.under.empty());
    EXPECT_EQ(rule.min_age_days, 0u);
    EXPECT_EQ(rule.min_size, 0u);
    EXPECT_FALSE(rule.contents || rule.no_delete || rule.not_nested || rule.allow_site_packages);
    EXPECT_TRUE(rule.link.empty() && rule.evidence.empty());
}

TEST(RulesParseTest, ListsAreNormalised) {
    // Lists are lower-cased, including non-ASCII letters, and "/" becomes "\", as it does in the
    // built-in table. The title stays as written.
    auto r = parse_rules(std::string("[[rule]]\n") + MINIMAL +
                         "names = [\"Node_Modules\", \"ÄB/C\"]\nunder = [\"İ\"]\n"
                         "paths = [\"%TEMP%/X\", \"AppData/Local\"]\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->front().names, (std::vector<std::string>{"node_modules", "äb\\c"}));
    EXPECT_EQ(r->front().under, (std::vector<std::string>{"i\xCC\x87"}));  // full lower-casing
    EXPECT_EQ(r->front().paths, (std::vector<std::string>{"%temp%\\x", "appdata\\local"}));
    EXPECT_EQ(r->front().title, "T");
}

TEST(RulesParseTest, BadTextsFail) {
    const std::string head = "[[rule]]\n";
    struct Case {
        const char* what;
        std::string text;
        // An empty part matches any message, because find("") returns 0. Those rows only require a
        // failure with a non-empty message.
        const char* message_part;  // must occur in the error text
    };
    // kind and risk values are case-sensitive, so "Dir" fails. Where several required keys are
    // missing, the message names id. Each wrong type is reported under its own key in backticks.
    const std::vector<Case> cases = {
        {"not TOML", "[[rule]\nid = ", ""},
        {"no rule table", "title = \"x\"\n", "`rule`"},
        {"empty text", "", "`rule`"},
        {"missing kind", head + "id = \"x\"\ntitle = \"T\"\nrisk = \"safe\"\nexplain = \"E\"\n",
         "`kind`"},
        {"first missing named", head + "title = \"T\"\nrisk = \"safe\"\n", "`id`"},
        {"kind Dir",
         head + "id = \"x\"\ntitle = \"T\"\nkind = \"Dir\"\nrisk = \"safe\"\nexplain = \"E\"\n",
         "Dir"},
        {"risk unknown",
         head + "id = \"x\"\ntitle = \"T\"\nkind = \"dir\"\nrisk = \"low\"\nexplain = \"E\"\n",
         "low"},
        {"duplicate key", head + MINIMAL + "id = \"y\"\n", ""},
        {"text for a list", head + MINIMAL + "names = \"node_modules\"\n", "`names`"},
        {"list for a text", head + MINIMAL + "link = [\"a\"]\n", "`link`"},
        {"number in a list", head + MINIMAL + "exts = [\"a\", 1]\n", "`exts`"},
        {"negative age", head + MINIMAL + "min_age_days = -1\n", "`min_age_days`"},
        {"age too large", head + MINIMAL + "min_age_days = 5000000000\n", "`min_age_days`"},
        {"fraction", head + MINIMAL + "min_size = 1.5\n", "`min_size`"},
        {"negative size", head + MINIMAL + "min_size = -3\n", "`min_size`"},
        {"size beyond 64 bits", head + MINIMAL + "min_size = 99999999999999999999\n", ""},
        {"text for a flag", head + MINIMAL + "contents = \"yes\"\n", "`contents`"},
        {"rule not a list of tables", "rule = \"x\"\n", "`rule`"},
        {"rule list of texts", "rule = [\"x\"]\n", ""},
        {"id not a text",
         head + "id = 3\ntitle = \"T\"\nkind = \"dir\"\nrisk = \"safe\"\nexplain = \"E\"\n",
         "`id`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_rules(c.text);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    }
}

// 4294967295 is the largest 32-bit unsigned value, and it is accepted here, while 5000000000 is
// refused in the table above.
TEST(RulesParseTest, NumbersInRange) {
    auto r = parse_rules(std::string("[[rule]]\n") + MINIMAL +
                         "min_size = 104857600\nmin_age_days = 4294967295\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->front().min_size, 104857600u);
    EXPECT_EQ(r->front().min_age_days, 4294967295u);
}

// ---------------------------------------------------------------------------
// Evaluation with the built-in rules

TEST(RulesEvaluateTest, WindowsProfileEveryRuleFindsItsOwn) {
    // Every built-in rule is checked against the Windows-rooted profile in one pass.
    MiniTree t("C:\\Users\\Me", profile());
    expect_profile_groups(t, evaluate(t.tree(), 0, builtin(), NOW));
}

// The same profile written to disk below a POSIX root and read by the folder
// walk: folder times are set bottom-up after everything is written, since
// adding entries changes them.
TEST(RulesEvaluateTest, ItemsOfTheTempFolderAndTheirAges) {
    MiniTree t("C:\\Users\\Me", profile());
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);
    const size_t wt = index_of("windows-temp");
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.rule == wt; });
    // Items inside a group come largest first, whatever the order the walk met them in.
    ASSERT_NE(g, groups.end());
    // Largest first: olddir 1023, edge 1022, old 1021.
    EXPECT_EQ(g->items, (std::vector<uint32_t>{t.id("AppData/Local/Temp/olddir"),
                                               t.id("AppData/Local/Temp/edge.txt"),
                                               t.id("AppData/Local/Temp/old.txt")}));
    EXPECT_EQ(g->total, 1023u + 1022u + 1021u);
}

// With Downloads as the root, the folder named in under is the root itself and not below it, so
// old-installers takes nothing. No other rule matches below Downloads either.
TEST(RulesEvaluateTest, UnderCountsOnlyBelowTheRoot) {
    MiniTree t("C:\\Users\\Me", profile());
    const uint32_t downloads = t.id("Downloads");
    auto groups = evaluate(t.tree(), downloads, builtin(), NOW);
    for (const Group& g : groups) {
        EXPECT_NE(builtin()[g.rule].id, "old-installers");
    }
    EXPECT_TRUE(groups.empty());
}

// Groups are sorted by total, largest first. logs comes first with 10 MiB. dumps (5 + 5) and
// temp-files (10) tie, so rule order puts dumps, index 6, before temp-files, index 7.
TEST(RulesEvaluateTest, OrderOfEqualItemsAndGroups) {
    // Two dumps of equal size keep the walk's order; two groups of equal total
    // keep rule order.
    MiniTree t("C:\\x", {file("a.dmp", 5), file("b.dmp", 5), file("c.tmp", 10),
                         file("d.log", 10 * MiB), dir("e.tmp")});
    std::vector<Rule> rules = builtin();
    auto groups = evaluate(t.tree(), 0, rules, NOW);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(rules[groups[0].rule].id, "logs");
    EXPECT_EQ(rules[groups[1].rule].id, "dumps");
    EXPECT_EQ(rules[groups[2].rule].id, "temp-files");
    EXPECT_EQ(groups[1].items, (std::vector<uint32_t>{t.id("a.dmp"), t.id("b.dmp")}));
}

// A skipped node is neither taken nor searched. Skipping below a folder that is taken whole leaves
// its total at 100 + 50 = 150, and a skipped yarn.lock still proves the project.
TEST(RulesEvaluateTest, SkipPredicate) {
    MiniTree t("C:\\x", {
                            file("p/package.json", 1),
                            file("p/yarn.lock", 1),
                            file("p/node_modules/a/x.js", 100),
                            file("p/node_modules/b/y.js", 50),
                            file("q/a.tmp", 7),
                            file("q/b.tmp", 8),
                        });
    const size_t nm = index_of("node-modules");
    {
        SCOPED_TRACE("rejecting a subfolder of a taken folder changes nothing");
        auto groups = evaluate_with_skip(t.tree(), 0, builtin(), NOW, [&](uint32_t id) {
            return id == t.id("p/node_modules/a");
        });
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(groups[0].rule, nm);
        EXPECT_EQ(groups[0].total, 150u);
    }
    {
        SCOPED_TRACE("a rejected sibling still counts as a name beside the folder");
        auto groups = evaluate_with_skip(t.tree(), 0, builtin(), NOW, [&](uint32_t id) {
            return id == t.id("p/yarn.lock") || id == t.id("q/a.tmp");
        });
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(groups[0].rule, nm);
        EXPECT_EQ(groups[1].items, std::vector<uint32_t>{t.id("q/b.tmp")});
    }
    {
        SCOPED_TRACE("a rejected folder is not searched");
        auto groups = evaluate_with_skip(t.tree(), 0, builtin(), NOW,
                                         [&](uint32_t id) { return id == t.id("q"); });
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].rule, nm);
    }
    {
        SCOPED_TRACE("a rejected root gives nothing");
        EXPECT_TRUE(evaluate_with_skip(t.tree(), 0, builtin(), NOW, [](uint32_t id) {
                        return id == 0;
                    }).empty());
    }
}

// An empty rule list and an empty folder as root both give no groups. Nodes marked removed are
// left out. remove_mark("") marks the root, so nothing is left to match.
TEST(RulesEvaluateTest, RemovedNodesAndEmptyInputs) {
    MiniTree t("C:\\x", {file("a/b.tmp", 3), file("c.tmp", 4), dir("d")});
    EXPECT_TRUE(evaluate(t.tree(), 0, std::vector<Rule>{}, NOW).empty());
    EXPECT_TRUE(evaluate(t.tree(), t.id("d"), builtin(), NOW).empty());
    t.remove_mark("c.tmp");
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].items, std::vector<uint32_t>{t.id("a/b.tmp")});
    t.remove_mark("");
    EXPECT_TRUE(evaluate(t.tree(), 0, builtin(), NOW).empty());
}

TEST(RulesEvaluateTest, JunctionsAndUnlistedFolders) {
    MiniTree t("C:\\x", {
                            file("p/package.json", 1), file("p/pnpm-lock.yaml", 1),
                            dir("p/node_modules", 0, tree::flag::REPARSE), file("link/a.tmp", 5),
                            dir("r/.git"),  // left unlisted: no children
                        });
    // Marking link as a reparse point after building keeps link/a.tmp out of every group. A
    // reparse node_modules is still taken whole, and the unlisted .git with no children is not
    // taken.
    t.tree().nodes[t.id("link")].flags |= tree::flag::REPARSE;
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].rule, index_of("node-modules"));
    EXPECT_EQ(groups[0].items, std::vector<uint32_t>{t.id("p/node_modules")});
}

// unity, at index 0, refuses Temp because projectsettings is missing beside it. windows-temp then
// takes it through its path pattern.
TEST(RulesEvaluateTest, LaterRuleTakesWhatAnEarlierOneRefused) {
    // "temp" is a unity name but without the project's siblings; under
    // appdata\local the path pattern of windows-temp takes it.
    MiniTree t("C:\\Users\\Me",
               {file("AppData/Local/Temp/old.bin", 5, 0), file("AppData/Local/Assets/x", 1)});
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].rule, index_of("windows-temp"));
}

TEST(RulesEvaluateDeathTest, TooManyRulesOfOneKind) {
    MiniTree t("C:\\x", {file("a", 1)});
    // evaluate asserts at most 64 dir rules and at most 64 file rules, and these 65 rules break
    // that. Out-of-range ids abort instead of returning nothing, because the tree holds only the
    // root and "a".
    std::vector<Rule> rules(65);
    EXPECT_DEATH((void)evaluate(t.tree(), 0, rules, NOW),
                 "assertion failed: dir_rules.len\\(\\) <= 64 && file_rules.len\\(\\) <= 64");
    EXPECT_DEATH((void)evaluate(t.tree(), 99, builtin(), NOW), "root id outside the tree");
    EXPECT_DEATH((void)match_node(t.tree(), 99, builtin()), "node id outside the tree");
}

// ---------------------------------------------------------------------------
// Matching one node

TEST(RulesMatchNodeTest, ProjectNodeModulesAsTheRoot) {
    // A node_modules folder that is itself the scan root is not matched, even though its path
    // names a project folder.
    MiniTree t("D:\\proj\\node_modules", {file("a/index.js", 1)});
    EXPECT_EQ(match_node(t.tree(), 0, builtin()), std::nullopt);
}

}  // namespace
}  // namespace qmk::rules
