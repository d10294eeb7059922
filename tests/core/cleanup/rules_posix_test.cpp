// The built-in rules where the temporary folder comes from TMPDIR and variables may hold any
// bytes: a POSIX profile, and a profile written to a real folder
// below a POSIX root.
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

#include "core/cleanup/rules.hpp"
#include "core/walk/scan.hpp"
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
using testing::mini::file;
using testing::mini::MiniTree;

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

}  // namespace
}  // namespace qmk::rules
