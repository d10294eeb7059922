#include "core/cleanup/rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::rules {
namespace {

using testing::mini::dir;
using testing::mini::file;
using testing::mini::MiniTree;

size_t index_of(std::string_view id) {
    const auto& rules = builtin();
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].id == id) return i;
    }
    ADD_FAILURE() << "no rule " << id;
    return rules.size();
}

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
    const std::set<size_t> file_rules = {6, 7, 8, 9, 14, 18, 19};
    const std::set<size_t> review = {5, 7, 8, 9, 16, 17, 18};
    const std::set<size_t> risky = {10, 19};
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(rules[i].id, ids[i]);
        EXPECT_EQ(rules[i].kind, file_rules.count(i) ? Kind::File : Kind::Dir);
        const Risk want = risky.count(i)    ? Risk::Risky
                          : review.count(i) ? Risk::Review
                                            : Risk::Safe;
        EXPECT_EQ(rules[i].risk, want);
        EXPECT_FALSE(rules[i].title.empty());
        EXPECT_FALSE(rules[i].explain.empty());
    }
    EXPECT_EQ(&builtin(), &rules);
}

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

constexpr const char* MINIMAL =
    "id = \"x\"\ntitle = \"T\"\nkind = \"dir\"\nrisk = \"safe\"\nexplain = \"E\"\n";

TEST(RulesParseTest, MinimalRuleTakesDefaults) {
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
        const char* message_part;  // must occur in the error text
    };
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

TEST(RulesParseTest, NumbersInRange) {
    auto r = parse_rules(std::string("[[rule]]\n") + MINIMAL +
                         "min_size = 104857600\nmin_age_days = 4294967295\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->front().min_size, 104857600u);
    EXPECT_EQ(r->front().min_age_days, 4294967295u);
}

// ---------------------------------------------------------------------------
// Evaluation with the built-in rules

constexpr uint32_t NOW = 1'900'000'000;
constexpr uint32_t DAY = 86400;
constexpr uint64_t MiB = 1048576;

// A user's profile with something for every rule, near misses beside each, and
// the installed-program and site-packages folders that must stay untouched.
// Paths are relative to the profile folder; the same list serves a Windows root
// and a POSIX root.
std::vector<testing::mini::Entry> profile() {
    const uint32_t old = NOW - 40 * DAY;
    return {
        // unity
        file("Proj/Game/Assets/a.png", 3),
        dir("Proj/Game/ProjectSettings"),
        file("Proj/Game/Library/cache.bin", 1001),
        file("Proj/Game/Temp/x.tmp", 1002),
        file("Proj/Game/Logs/big.log", 2 * MiB + 1),
        dir("Proj/Game/obj"),
        file("Proj/NotUnity/Assets/a.png", 3),
        file("Proj/NotUnity/Library/keep.bin", 5),
        // node-modules, not_nested, dev-caches, git-history
        file("Proj/web/package.json", 1),
        file("Proj/web/package-lock.json", 1),
        file("Proj/web/node_modules/dep/index.js", 1003),
        file("Proj/web/node_modules/dep/crash.dmp", 9),
        file("Proj/web/.next/cache.bin", 1004),
        file("Proj/web/.git/objects/ab", 1005),
        file("Proj/web2/package.json", 1),
        file("Proj/web2/node_modules/inner/package.json", 1),
        file("Proj/web2/node_modules/inner/yarn.lock", 1),
        file("Proj/web2/node_modules/inner/node_modules/x.js", 7),
        file("Proj/web2/node_modules/inner/.gradle/g.bin", 1006),
        file("Proj/rs/.git/HEAD", 1),
        // rust-target
        file("Proj/rs/Cargo.toml", 1),
        file("Proj/rs/target/out.bin", 1007),
        file("Proj/other/target/out.bin", 4),
        // pycache, python-venv
        file("Proj/py/__pycache__/m.pyc", 1008),
        file("Proj/py/.venv/pyvenv.cfg", 1),
        file("Proj/py/.venv/Lib/site-packages/pkg/__pycache__/p.pyc", 2),
        file("Proj/py/env/readme.txt", 1),
        file("Python/Lib/site-packages/pkg/__pycache__/q.pyc", 1009),
        file("Python/Lib/site-packages/pkg/junk.tmp", 6),
        file("Python/Lib/site-packages/pkg/venv/pyvenv.cfg", 1),
        // dumps, temp-files, logs, model-files
        file("Documents/crash.DMP", 1010),
        file("Documents/.dmp", 1011),
        file("Documents/a.tmp", 1012),
        file("Documents/b.TEMP", 1013),
        file("Documents/big.log", MiB),
        file("Documents/small.log", MiB - 1),
        file("Documents/tool.exe", 8, old),
        file("Documents/thumbcache_1.db", 10),
        file("Models/sd.safetensors", 100 * MiB),
        file("Models/tiny.ckpt", 100 * MiB - 1),
        // old-installers
        file("Downloads/setup.exe", 1014, old),
        file("Downloads/new.exe", 11, NOW - DAY),
        file("Downloads/sub/app.MSI", 1015, old),
        file("下載/x.msix", 1016, old),
        // browser-cache
        file("AppData/Local/Google/Chrome/User Data/Default/Cache/data_0", 1017),
        file("AppData/Local/Google/Chrome/User Data/Profile 1/Code Cache/js", 1018),
        file("AppData/Local/Google/Chrome/User Data/Cache/stray", 12),
        file("AppData/Local/Microsoft/Edge/User Data/Default/GPUCache/g", 1019),
        file("AppData/Local/Mozilla/Firefox/Profiles/abc.default/cache2/entries", 1020),
        // windows-temp (contents, 7 days)
        file("AppData/Local/Temp/old.txt", 1021, NOW - 10 * DAY),
        file("AppData/Local/Temp/edge.txt", 1022, NOW - 7 * DAY),
        file("AppData/Local/Temp/fresh.txt", 13, NOW - 7 * DAY + 1),
        file("AppData/Local/Temp/olddir/x.tmp", 1023, NOW - 9 * DAY),
        file("AppData/Local/Temp/newdir/y.tmp", 14, NOW),
        // crash-dumps
        file("AppData/Local/CrashDumps/app.dmp", 1024),
        // thumbnail-cache
        file("AppData/Local/Microsoft/Windows/Explorer/thumbcache_256.db", 1025),
        file("AppData/Local/Microsoft/Windows/Explorer/iconcache_16.db", 1026),
        file("AppData/Local/Microsoft/Windows/Explorer/other.db", 15),
        // dev-global-caches
        file("AppData/Local/npm-cache/_cacache/x", 1027),
        file("AppData/Roaming/npm-cache/y", 1028),
        file(".cargo/registry/index/z", 1029),
        file(".cargo/bin/cargo.exe", 16),
        file(".nuget/packages/p/1.0/p.nupkg", 1030),
        // unity-global
        file("AppData/Local/Unity/cache/pkg", 1031),
        file("AppData/Roaming/Unity/Asset Store-5.x/pub/a.unitypackage", 1032),
        // huggingface
        file(".cache/huggingface/hub/model.bin", 1033),
        // virtual-disks
        file("AppData/Local/Packages/Ubuntu/LocalState/ext4.vhdx", 1034),
        file("AppData/Local/Docker/wsl/disk/docker_data.vhdx", 1035),
        // installed programs: nothing inside may be suggested
        file("AppData/Local/Programs/Tool/package.json", 1),
        file("AppData/Local/Programs/Tool/package-lock.json", 1),
        file("AppData/Local/Programs/Tool/node_modules/m.js", 17),
        file("AppData/Local/Programs/Tool/crash.dmp", 18),
        file("AppData/Roaming/npm/node_modules/pkg/big.log", 2 * MiB),
        file(".vscode/extensions/ms-python.python-2024.1.0/__pycache__/c.pyc", 19),
        file(".vscode/extensions/ms-python.python-2024.1.0/x.tmp", 20),
        file("Program Files Old/App/x.tmp", 21),
        file("nvm/v18.0.0/node_modules/npm/.git/objects/o", 22),
    };
}

// Expected items of each rule, as paths relative to the profile.
std::map<std::string, std::set<std::string>> expected_items() {
    return {
        {"unity", {"Proj/Game/Library", "Proj/Game/Temp", "Proj/Game/Logs", "Proj/Game/obj"}},
        {"node-modules", {"Proj/web/node_modules"}},
        {"rust-target", {"Proj/rs/target"}},
        {"dev-caches", {"Proj/web/.next", "Proj/web2/node_modules/inner/.gradle"}},
        {"pycache", {"Proj/py/__pycache__", "Python/Lib/site-packages/pkg/__pycache__"}},
        {"python-venv", {"Proj/py/.venv"}},
        {"dumps", {"Documents/crash.DMP", "Documents/.dmp"}},
        {"temp-files", {"Documents/a.tmp", "Documents/b.TEMP"}},
        {"old-installers", {"Downloads/setup.exe", "Downloads/sub/app.MSI", "下載/x.msix"}},
        {"logs", {"Documents/big.log"}},
        {"git-history", {"Proj/web/.git"}},
        {"browser-cache",
         {"AppData/Local/Google/Chrome/User Data/Default/Cache",
          "AppData/Local/Google/Chrome/User Data/Profile 1/Code Cache",
          "AppData/Local/Microsoft/Edge/User Data/Default/GPUCache",
          "AppData/Local/Mozilla/Firefox/Profiles/abc.default/cache2"}},
        {"windows-temp",
         {"AppData/Local/Temp/old.txt", "AppData/Local/Temp/edge.txt",
          "AppData/Local/Temp/olddir"}},
        {"crash-dumps", {"AppData/Local/CrashDumps"}},
        {"thumbnail-cache",
         {"AppData/Local/Microsoft/Windows/Explorer/thumbcache_256.db",
          "AppData/Local/Microsoft/Windows/Explorer/iconcache_16.db"}},
        {"dev-global-caches",
         {"AppData/Local/npm-cache", "AppData/Roaming/npm-cache", ".cargo/registry",
          ".nuget/packages"}},
        {"unity-global", {"AppData/Local/Unity/cache", "AppData/Roaming/Unity/Asset Store-5.x"}},
        {"huggingface", {".cache/huggingface"}},
        {"model-files", {"Models/sd.safetensors"}},
        {"virtual-disks",
         {"AppData/Local/Packages/Ubuntu/LocalState/ext4.vhdx",
          "AppData/Local/Docker/wsl/disk/docker_data.vhdx"}},
    };
}

void expect_profile_groups(const MiniTree& t, const std::vector<Group>& groups) {
    const auto& rules = builtin();
    std::map<std::string, std::set<std::string>> got;
    for (const Group& g : groups) {
        auto& items = got[rules[g.rule].id];
        uint64_t total = 0;
        for (uint32_t id : g.items) {
            EXPECT_TRUE(items.insert(t.rel(id)).second) << "item twice: " << t.rel(id);
            total += t.tree().nodes[id].size;
        }
        EXPECT_EQ(g.total, total) << rules[g.rule].id;
        EXPECT_TRUE(std::is_sorted(g.items.begin(), g.items.end(), [&](uint32_t a, uint32_t b) {
            return t.tree().nodes[a].size > t.tree().nodes[b].size;
        }));
    }
    const auto want = expected_items();
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.id);
        auto it = want.find(r.id);
        ASSERT_NE(it, want.end());
        EXPECT_EQ(got[r.id], it->second);
    }
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end(),
                               [](const Group& a, const Group& b) { return a.total > b.total; }));
}

TEST(RulesEvaluateTest, WindowsProfileEveryRuleFindsItsOwn) {
    MiniTree t("C:\\Users\\Me", profile());
    expect_profile_groups(t, evaluate(t.tree(), 0, builtin(), NOW));
}

TEST(RulesEvaluateTest, PosixProfileMatchesLikeItsWindowsForm) {
    // The temporary folder is elsewhere than AppData\Local\Temp here, so the
    // "%TEMP%" entry is what takes it.
    std::vector<testing::mini::Entry> entries = profile();
    entries.push_back(file("scratch/Tmp/stale.bin", 1036, NOW - 30 * DAY));
    entries.push_back(file("scratch/Tmp/live.bin", 23, NOW));
    entries.push_back(file("scratch/Tmp/sub/Tmp/deep.bin", 24, NOW - 30 * DAY));
    MiniTree t("/home/me", entries);
    testing::EnvGuard tmp("TMPDIR", "/home/me/scratch/Tmp/");
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);

    const auto& rules = builtin();
    const size_t wt = index_of("windows-temp");
    std::set<std::string> temp_items;
    for (Group& g : groups) {
        if (g.rule != wt) continue;
        std::erase_if(g.items, [&](uint32_t id) {
            if (t.rel(id).rfind("scratch/", 0) != 0) return false;
            temp_items.insert(t.rel(id));
            g.total -= t.tree().nodes[id].size;
            return true;
        });
    }
    EXPECT_EQ(temp_items, (std::set<std::string>{"scratch/Tmp/stale.bin", "scratch/Tmp/sub"}));
    (void)rules;
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.total > b.total; });
    expect_profile_groups(t, groups);
}

// The same profile written to disk below a POSIX root and read by the folder
// walk: folder times are set bottom-up after everything is written, since
// adding entries changes them.
TEST(RulesEvaluateDiskTest, ProfileOnDiskMatchesLikeItsWindowsForm) {
    namespace fs = std::filesystem;
    qmk::testing::TempDir td;
    const std::string root = td / "home/Me";
    std::vector<testing::mini::Entry> entries = profile();
    entries.push_back(file("scratch/Tmp/stale.bin", 1036, NOW - 30 * DAY));
    entries.push_back(file("scratch/Tmp/live.bin", 23, NOW));
    std::set<std::string> folders;
    for (const auto& e : entries) {
        const std::string full = root + "/" + e.path;
        for (fs::path p = fs::path(e.path).parent_path(); !p.empty(); p = p.parent_path()) {
            folders.insert(p.string());
        }
        if (e.dir) {
            folders.insert(e.path);
            fs::create_directories(full);
            continue;
        }
        fs::create_directories(fs::path(full).parent_path());
        { std::ofstream(full, std::ios::binary).put('x'); }
        fs::resize_file(full, e.size);  // sparse where large
        const timespec ts[2] = {{static_cast<time_t>(e.mtime), 0},
                                {static_cast<time_t>(e.mtime), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), ts, 0), 0) << full;
    }
    // Deepest folders first; each folder's own time is 0, so a folder's time in
    // the tree is the newest below it, as in the in-memory profile.
    std::vector<std::string> by_depth(folders.begin(), folders.end());
    std::sort(by_depth.begin(), by_depth.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    by_depth.push_back("");
    for (const std::string& f : by_depth) {
        const std::string full = f.empty() ? root : root + "/" + f;
        const timespec ts[2] = {{0, 0}, {0, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), ts, 0), 0) << full;
    }

    auto scanned = scan::scan(root);
    ASSERT_TRUE(scanned) << scanned.error().message;
    auto guard = scanned->state->tree.lock();
    const tree::Tree& t = *guard;
    testing::EnvGuard tmp("TMPDIR", root + "/scratch/Tmp");
    const std::string prefix = t.path(0) + "/";
    auto rel = [&](uint32_t id) { return t.path(id).substr(prefix.size()); };

    const auto& rules = builtin();
    std::map<std::string, std::set<std::string>> got;
    for (const Group& g : evaluate(t, 0, rules, NOW)) {
        uint64_t total = 0;
        for (uint32_t id : g.items) {
            got[rules[g.rule].id].insert(rel(id));
            total += t.node(id).size;
        }
        EXPECT_EQ(g.total, total);
    }
    auto want = expected_items();
    want["windows-temp"].insert("scratch/Tmp/stale.bin");
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(got[r.id], want[r.id]);
    }

    // One folder at a time: the temporary folder through "%TEMP%" and through
    // its AppData path, a browser cache, and nothing inside an installed program.
    struct Case {
        const char* rel;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"scratch/Tmp", "windows-temp"},
        {"AppData/Local/Temp", "windows-temp"},
        {"AppData/Local/Mozilla/Firefox/Profiles/abc.default/cache2", "browser-cache"},
        {"Proj/web/node_modules", "node-modules"},
        {"AppData/Local/Programs/Tool/node_modules", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        auto id = t.find_path(prefix + c.rel);
        ASSERT_TRUE(id);
        auto m = match_node(t, *id, rules);
        EXPECT_EQ(m ? std::optional<std::string>(rules[*m].id) : std::nullopt, c.want);
    }
}

TEST(RulesEvaluateTest, ItemsOfTheTempFolderAndTheirAges) {
    MiniTree t("C:\\Users\\Me", profile());
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);
    const size_t wt = index_of("windows-temp");
    auto g =
        std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.rule == wt; });
    ASSERT_NE(g, groups.end());
    // Largest first: olddir 1023, edge 1022, old 1021.
    EXPECT_EQ(g->items, (std::vector<uint32_t>{t.id("AppData/Local/Temp/olddir"),
                                               t.id("AppData/Local/Temp/edge.txt"),
                                               t.id("AppData/Local/Temp/old.txt")}));
    EXPECT_EQ(g->total, 1023u + 1022u + 1021u);
}

TEST(RulesEvaluateTest, UnderCountsOnlyBelowTheRoot) {
    MiniTree t("C:\\Users\\Me", profile());
    const uint32_t downloads = t.id("Downloads");
    auto groups = evaluate(t.tree(), downloads, builtin(), NOW);
    for (const Group& g : groups) {
        EXPECT_NE(builtin()[g.rule].id, "old-installers");
    }
    EXPECT_TRUE(groups.empty());
}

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
    t.tree().nodes[t.id("link")].flags |= tree::flag::REPARSE;
    auto groups = evaluate(t.tree(), 0, builtin(), NOW);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].rule, index_of("node-modules"));
    EXPECT_EQ(groups[0].items, std::vector<uint32_t>{t.id("p/node_modules")});
}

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
    std::vector<Rule> rules(65);
    EXPECT_DEATH((void)evaluate(t.tree(), 0, rules, NOW),
                 "assertion failed: dir_rules.len\\(\\) <= 64 && file_rules.len\\(\\) <= 64");
    EXPECT_DEATH((void)evaluate(t.tree(), 99, builtin(), NOW), "root id outside the tree");
    EXPECT_DEATH((void)match_node(t.tree(), 99, builtin()), "node id outside the tree");
}

// ---------------------------------------------------------------------------
// Matching one node

TEST(RulesMatchNodeTest, Table) {
    testing::EnvGuard tmp("TMPDIR", "/scratch/Tmp");
    MiniTree t("C:\\Users\\Me", profile());
    MiniTree p("/scratch", {file("Tmp/a", 1)});
    struct Case {
        const char* rel;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"Proj/web/node_modules", "node-modules"},
        {"Proj/web2/node_modules", std::nullopt},                     // no lock file beside it
        {"Proj/web2/node_modules/inner/node_modules", std::nullopt},  // nested
        {"AppData/Local/Google/Chrome/User Data/Default/Cache", "browser-cache"},
        {"AppData/Local/Temp", "windows-temp"},
        {"AppData/Local/Temp/olddir", std::nullopt},
        {"Documents/big.log", std::nullopt},
        {"Python/Lib/site-packages/pkg/__pycache__", "pycache"},
        {"Python/Lib/site-packages/pkg/venv", std::nullopt},
        {"Program Files Old/App", std::nullopt},
        {"Proj/web/.git", "git-history"},
        {"Proj/rs/.git", std::nullopt},
        {"Proj/Game/Temp", "unity"},
        {"Proj/web2/node_modules/inner/.gradle", "dev-caches"},
        {"AppData/Local/Programs/Tool/node_modules", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        auto got = match_node(t.tree(), t.id(c.rel), builtin());
        if (c.want) {
            ASSERT_TRUE(got);
            EXPECT_EQ(builtin()[*got].id, *c.want);
        } else {
            EXPECT_EQ(got, std::nullopt) << builtin()[*got].id;
        }
    }
    // The temporary folder matched through "%TEMP%", as a node and as a root.
    auto node = match_node(p.tree(), p.id("Tmp"), builtin());
    ASSERT_TRUE(node);
    EXPECT_EQ(builtin()[*node].id, "windows-temp");
    MiniTree root_is_temp("/scratch/Tmp", {file("a", 1)});
    auto root = match_node(root_is_temp.tree(), 0, builtin());
    ASSERT_TRUE(root);
    EXPECT_EQ(builtin()[*root].id, "windows-temp");
}

TEST(RulesMatchNodeTest, ProjectNodeModulesAsTheRoot) {
    MiniTree t("D:\\proj\\node_modules", {file("a/index.js", 1)});
    EXPECT_EQ(match_node(t.tree(), 0, builtin()), std::nullopt);
}

}  // namespace
}  // namespace qmk::rules
