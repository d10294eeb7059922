/*
 * Checks zones(), which returns one zone byte per tree node, against small trees built in memory
 * from slash-separated paths. The build helper lays a path list out breadth first, giving each
 * folder's children one consecutive run of ids. The zone_at helper looks up a path relative to the
 * root and reads that node's byte. The tests cover a whole drive, zones taken from the root's own
 * path, starts at a subtree node or at an out-of-range id, nodes given a changed type or link
 * flag, and roots ending in a separator.
 */
#include "core/walk/zones.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qmk::zones {
namespace {

// Builds a tree from "a/b/c" paths ("/" ends a folder name); children of a
// folder get consecutive ids, breadth first.
Tree build(const std::string& root, const std::vector<std::string>& paths) {
    // A nested map of folders; std::map keeps subfolder names sorted, so their ids come out in
    // name order.
    struct Dir {
        std::map<std::string, Dir> dirs;
        std::vector<std::string> files;
    } top;
    for (const auto& p : paths) {
        Dir* d = &top;
        size_t i = 0;
        for (;;) {
            // Text after the last '/' is a file name; a path ending in '/' adds folders only,
            // since the i < p.size() check drops the empty remainder.
            size_t j = p.find('/', i);
            if (j == std::string::npos) {
                if (i < p.size()) d->files.push_back(p.substr(i));
                break;
            }
            // operator[] creates a folder the first time its name is seen, so paths sharing a
            // prefix merge into one Dir.
            d = &d->dirs[p.substr(i, j - i)];
            i = j + 1;
        }
    }
    Tree t = *Tree::with_root(root, tree::flag::DIR, 0);
    std::vector<std::pair<uint32_t, const Dir*>> queue{{0, &top}};
    // The loop indexes rather than iterates because emplace_back below grows the queue while it is
    // being read and may reallocate it.
    for (size_t q = 0; q < queue.size(); ++q) {
        auto [id, dir] = queue[q];
        // Folders are pushed before files, so every child of this node lies in [first, len());
        // e.g. a root with folders "a" and "b" and file "f" gets ids 1 to 3, so first_child is 1
        // and child_count is 3.
        const uint32_t first = t.len();
        for (const auto& [name, sub] : dir->dirs) {
            Node n;
            n.parent = id;
            n.flags = tree::flag::DIR;
            queue.emplace_back(t.push_node(n, name), &sub);
        }
        for (const auto& f : dir->files) {
            Node n;
            n.parent = id;
            t.push_node(n, f);
        }
        // A folder with nothing under it is left as push_node made it.
        if (t.len() > first) {
            t.node_mut(id).first_child = first;
            t.node_mut(id).child_count = t.len() - first;
        }
    }
    return t;
}

uint8_t zone_at(const Tree& t, const std::vector<uint8_t>& z, const std::string& path) {
    // Adds a separator only when the root lacks a trailing one: '/' for Posix style, '\'
    // otherwise; for example "C:\" plus "Windows" gives "C:\Windows".
    auto id = t.find_path(t.path(0) +
                          (t.path(0).back() == '\\' || t.path(0).back() == '/' ? ""
                           : t.style() == pathstyle::Style::Posix              ? "/"
                                                                               : "\\") +
                          path);
    EXPECT_TRUE(id) << path;
    // 255 comes back only after the lookup failure has already been recorded above.
    return id ? z[*id] : 255;
}

TEST(Zones, DriveRootTree) {
    Tree t = build("C:\\", {"Windows/System32/x.dll",
                            "Program Files/App/a.exe",
                            "Program Files (x86)/B/b.exe",
                            "Data/Windows/w.txt",
                            "ProgramData/Package Cache/p",
                            "Users/u/AppData/Local/pnpm/s",
                            "Users/u/AppData/Local/npm-cache/s",
                            "Users/u/AppData/Roaming/npm-cache/s",
                            "Users/u/AppData/Roaming/pnpm/s",
                            "Users/u/p/.git/HEAD",
                            "Users/u/p/node_modules/m/i.js",
                            "Users/u/pip/Cache/c",
                            "Users/u/Unity/cache/c",
                            "Users/u/rs/target/debug/x",
                            "Users/u/rs/Cargo.toml",
                            "Users/u/plain/target/x",
                            "Users/u/game/obj/o",
                            "Users/u/game/Assets/a",
                            "Users/u/game/ProjectSettings/s",
                            "Users/u/half/obj/o",
                            "Users/u/half/Assets/a",
                            "Users/u/gd/.godot/g",
                            "Users/u/gd/project.godot",
                            "Users/u/node_modules",
                            "Program Files/App/node_modules/n"});
    // Start 0 classifies the whole tree.
    auto z = zones(t, 0);
    ASSERT_EQ(z.size(), t.nodes.size());
    struct Case {
        const char* path;
        uint8_t zone;
    } cases[] = {
        {"Windows", 2},
        {"Windows/System32/x.dll", 2},
        {"Program Files", 2},
        {"Program Files (x86)/B", 2},
        {"Data/Windows", 0},
        {"ProgramData/Package Cache", 2},
        {"Users/u/AppData/Local/pnpm", 1},
        {"Users/u/AppData/Local/npm-cache", 1},
        {"Users/u/AppData/Roaming/npm-cache", 1},
        {"Users/u/AppData/Roaming/pnpm", 0},
        {"Users/u/p/.git", 3},
        {"Users/u/p/.git/HEAD", 3},
        {"Users/u/p/node_modules/m/i.js", 1},
        {"Users/u/pip/Cache", 1},
        {"Users/u/Unity/cache", 1},
        {"Users/u/rs/target/debug/x", 1},
        {"Users/u/plain/target", 0},
        {"Users/u/game/obj", 1},
        {"Users/u/half/obj", 0},
        {"Users/u/gd/.godot", 1},
        {"Users/u/node_modules", 0},
        {"Program Files/App/node_modules/n", 2},
        {"Users", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zone_at(t, z, c.path), c.zone);
    }
    EXPECT_EQ(z[0], 0);
}

TEST(Zones, RootZoneFromItsPath) {
    struct Case {
        const char* root;
        uint8_t zone;
    } cases[] = {{"C:\\Program Files\\App", 2},       {"C:\\Users\\u\\.git\\objects", 3},
                 {"D:\\Backup\\Windows", 0},          {"C:\\Windows", 2},
                 {"/home/u/project/node_modules", 1}, {"/home/u/data", 0},
                 {"\\\\srv\\share\\Windows", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        Tree t = build(c.root, {"sub/f.txt", "g.txt"});
        auto z = zones(t, 0);
        // Every node, the root included, takes the zone derived from the root's own path.
        for (uint8_t v : z) EXPECT_EQ(v, c.zone);
    }
}

TEST(Zones, SubtreeRootUsesTheChainAndSiblings) {
    Tree t = build("D:\\", {"rs/Cargo.toml", "rs/target/debug/app", "ProgramData/Package Cache/x/y",
                            "Data/ProgramData/Package Cache/z"});
    auto debug = t.find_path("D:\\rs\\target\\debug");
    ASSERT_TRUE(debug);
    // Starting at the debug folder still sees its parents' chain and its siblings, such as
    // Cargo.toml beside target.
    auto z = zones(t, *debug);
    EXPECT_EQ(z[*debug], 1);
    EXPECT_EQ(z[0], 0);  // outside the subtree
    auto pc = t.find_path("D:\\Data\\ProgramData\\Package Cache");
    ASSERT_TRUE(pc);
    EXPECT_EQ(zones(t, *pc)[*pc], 2);
    // An id past the end yields all zeros, sized to the tree.
    EXPECT_EQ(zones(t, 99999), std::vector<uint8_t>(t.nodes.size(), 0));
}

TEST(Zones, RemovedNodesStayZeroAndLinksAreNotEntered) {
    Tree t = build("C:\\", {"Windows/a/b", "x/.git/objects/o"});
    auto a = t.find_path("C:\\Windows\\a");
    auto git = t.find_path("C:\\x\\.git");
    ASSERT_TRUE(a && git);
    // With this type value, a keeps zone 0 even though it sits under Windows.
    t.node_mut(*a).typ = 0xF000;
    // The flagged .git node is still zoned itself, but its children are not entered.
    t.node_mut(*git).flags |= tree::flag::REPARSE;
    auto z = zones(t, 0);
    EXPECT_EQ(z[*a], 0);
    EXPECT_EQ(z[*git], 3);
    auto objects = t.node(*git).first_child;
    EXPECT_EQ(z[objects], 0);
}

TEST(Zones, TrailingSeparatorRootHasNoParentText) {
    // Under a root ending in "\" the children see an empty parent text, so
    // the parent rules (Package Cache under ProgramData) do not apply.
    Tree t = build("C:\\ProgramData\\", {"Package Cache/x"});
    auto z = zones(t, 0);
    // Id 1 is "Package Cache", the root's only child.
    EXPECT_EQ(z[1], 0);
    Tree u = build("C:\\ProgramData", {"Package Cache/x"});
    EXPECT_EQ(zones(u, 0)[1], 2);
}

}  // namespace
}  // namespace qmk::zones
