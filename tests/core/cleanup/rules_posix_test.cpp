// The built-in rules on a profile written to a real folder below a POSIX root.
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
using testing::cleanup::expected_items;
using testing::cleanup::MiB;
using testing::cleanup::NOW;
using testing::cleanup::profile;
using testing::mini::file;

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
