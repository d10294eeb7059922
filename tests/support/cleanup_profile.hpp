// A user's profile for the cleanup rules: something for every built-in rule, near misses beside
// each, what each rule must find in it, and the check of a search's groups against that.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules.hpp"
#include "support/tree_builder.hpp"

namespace qmk::testing::cleanup {

using mini::dir;
using mini::file;

// The fixed present time of the profile, in seconds; every age below is counted back from it, so
// results do not depend on the clock.
inline constexpr uint32_t NOW = 1'900'000'000;
inline constexpr uint32_t DAY = 86400;
// The byte limits are tested from both sides: big.log at exactly MiB is expected under logs while
// small.log at MiB - 1 is not, and sd.safetensors at 100 MiB is expected under model-files while
// tiny.ckpt one byte smaller is not.
inline constexpr uint64_t MiB = 1048576;

// A user's profile with something for every rule, near misses beside each, and
// the installed-program and site-packages folders that must stay untouched.
// Paths are relative to the profile folder; the same list serves a Windows root
// and a POSIX root.
inline std::vector<mini::Entry> profile() {
    // Forty days back, so the installers given this time are expected under old-installers, while
    // new.exe, one day old, is not.
    const uint32_t old = NOW - 40 * DAY;
    // Entries meant to be found carry sizes from 1001 to 1035, each used once, and near misses
    // carry small sizes. Each found item's size therefore differs from the others, which fixes the
    // size order that expect_profile_groups checks.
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
inline std::map<std::string, std::set<std::string>> expected_items() {
    // The map holds the top item each rule reports, such as a whole folder like Proj/Game/Library
    // rather than the files inside it. A path left out means the rule must not report it. For
    // example, Proj/web2/node_modules sits below another node_modules and is absent, and
    // Proj/other/target has no Cargo.toml beside it.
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

/// The position of the built-in rule `id`.
inline size_t index_of(std::string_view id) {
    // A linear search of the built-in rules by id; the list is small, so the cost does not matter.
    const auto& rules = qmk::rules::builtin();
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].id == id) return i;
    }
    // ADD_FAILURE records the failure but lets the test go on, so a value still has to be
    // returned.
    ADD_FAILURE() << "no rule " << id;
    // One past the last index, so a caller must not index the rules with it unchecked.
    return rules.size();
}

/// The groups of a search of the profile hold what each rule must find, each in the order
/// of size, and the groups are in the order of their totals.
inline void expect_profile_groups(const mini::MiniTree& t,
                                  const std::vector<qmk::rules::Group>& groups) {
    const auto& rules = qmk::rules::builtin();
    // Rule id to relative paths, gathered from every group of that rule, so two groups of one rule
    // are merged here.
    std::map<std::string, std::set<std::string>> got;
    for (const qmk::rules::Group& g : groups) {
        // g.rule is a position in builtin(), the same numbering index_of gives.
        auto& items = got[rules[g.rule].id];
        uint64_t total = 0;
        for (uint32_t id : g.items) {
            // A false second from insert means the path was already reported for this rule, in
            // this group or an earlier one.
            EXPECT_TRUE(items.insert(t.rel(id)).second) << "item twice: " << t.rel(id);
            // The total is summed from the tree's node sizes, independently of the search, so a
            // group whose total was counted differently fails the next check.
            total += t.tree().nodes[id].size;
        }
        EXPECT_EQ(g.total, total) << rules[g.rule].id;
        // With a strict greater-than, is_sorted asks for sizes that never rise; equal neighbours
        // still pass. For example, sizes 2 MiB + 1, 1002, 1001, 0 pass, while 1001 followed by
        // 1002 fails.
        EXPECT_TRUE(std::is_sorted(g.items.begin(), g.items.end(), [&](uint32_t a, uint32_t b) {
            return t.tree().nodes[a].size > t.tree().nodes[b].size;
        }));
    }
    const auto want = expected_items();
    // The loop runs over the built-in rules rather than the groups, so a rule that found nothing
    // is checked too.
    for (const qmk::rules::Rule& r : rules) {
        SCOPED_TRACE(r.id);
        auto it = want.find(r.id);
        // Every built-in rule needs an entry in expected_items. A missing one ends the whole
        // function here, so the order check of the groups below is skipped.
        ASSERT_NE(it, want.end());
        // For a rule that made no group, operator[] adds an empty set, and the comparison shows
        // every expected path as missing.
        EXPECT_EQ(got[r.id], it->second);
    }
    // The groups must come in falling order of their totals; equal totals may stand in either
    // order.
    EXPECT_TRUE(std::is_sorted(
        groups.begin(), groups.end(),
        [](const qmk::rules::Group& a, const qmk::rules::Group& b) { return a.total > b.total; }));
}

}  // namespace qmk::testing::cleanup
