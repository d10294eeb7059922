// The removal primitive on every system: a folder replaced after the listing,
// renames that never replace, the gate on Windows paths and the test jail.
#include "platform/remove.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;
using testing::JailScope;
using testing::TempDir;

// The listing records each folder as it was opened; once d is swapped for a look-alike holding
// files of the listed names, removing the listed entries must refuse the newcomer's files, while
// the root's own entries still go.
TEST(RemoveTree, FolderReplacedAfterTheListingIsNeverEntered) {
    TempDir t;
    // The jail confines every removal and rename of this test to the temporary folder; RemoveJail
    // below shows that one outside it stops the process.
    JailScope jail(t.path());
    const std::string tree = t.native("tree");
    t.write("tree/a.txt", "a");
    t.write("tree/d/keep.txt", "listed");
    t.write("tree/d/e/deep.txt", "listed too");
    TreeListing l;
    auto opened = RemovalTree::open(tree, l);
    ASSERT_TRUE(opened) << opened.error().message;
    // The bound is read again on each pass, so folders that list() appends to l.folders while
    // listing are listed in turn.
    for (uint32_t i = 0; i < l.folders.size(); ++i) ASSERT_TRUE(opened->list(l, i));
    // Between the listing and the removal "d" moves away and another folder
    // of that name, holding files of the listed names, takes its place.
    fs::rename(t / "tree/d", t / "d-moved");
    t.write("tree/d/keep.txt", "another folder's");
    t.write("tree/d/e/deep.txt", "another folder's too");
    std::vector<std::string> failed;
    // The first callback chooses every entry from 0 to the end; the second receives each entry's
    // status, and only failures are kept, prefixed with the entry's name.
    opened->remove_entries(
        l, 0, l.entries.size(), [](size_t) { return true; },
        [&](size_t i, const Status& s) {
            if (!s) failed.push_back(l.entries[i].name + ": " + s.error().message);
        });
    ASSERT_EQ(failed.size(), 2u) << ::testing::PrintToString(failed);
    for (const auto& m : failed) EXPECT_NE(m.find("no longer the folder"), std::string::npos) << m;
    // f runs from the last folder down to 1, so folder 0 is left alone; results are ignored
    // because the replaced folders still hold files.
    for (size_t f = l.folders.size(); f-- > 1;)
        (void)opened->remove_folder(l, static_cast<uint32_t>(f));
    // a.txt sat in the root, which was never swapped, so it is gone, while the files under both
    // the new and the moved d survive.
    EXPECT_FALSE(fs::exists(t / "tree/a.txt"));
    for (const char* kept :
         {"tree/d/keep.txt", "tree/d/e/deep.txt", "d-moved/keep.txt", "d-moved/e/deep.txt"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::exists(t / kept));
    }
}

// rename_new fails with ALREADY_EXISTS whenever the target exists, even as an empty folder,
// leaving both sides as they were; a target whose parent is missing gives PATH_NOT_FOUND.
TEST(RenameNew, NeverReplacesAnything) {
    TempDir t;
    JailScope jail(t.path());
    t.write("a.txt", "a");
    t.write("b.txt", "b");
    t.write("dir/x", "x");
    t.mkdir("empty");
    Status s = rename_new(t.native("a.txt"), t.native("b.txt"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, wincode::ALREADY_EXISTS);
    EXPECT_EQ(*read_file(t / "b.txt", 10), "b");
    s = rename_new(t.native("dir"), t.native("empty"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, wincode::ALREADY_EXISTS);
    EXPECT_TRUE(fs::exists(t / "dir/x"));
    ASSERT_TRUE(rename_new(t.native("a.txt"), t.native("c.txt")));
    EXPECT_EQ(*read_file(t / "c.txt", 10), "a");
    EXPECT_EQ(rename_new(t.native("c.txt"), t.native("no/such/c.txt")).error().code,
              wincode::PATH_NOT_FOUND);
}

// SystemRoot, ProgramFiles and USERPROFILE point at temporary folders, so the gate treats them as
// the system's places; every refused path must fail all three calls and leave the files under it.
TEST(RemoveTree, GateRefusesWindowsPlacesWithoutTouchingThem) {
    if (!testing::windows_host()) GTEST_SKIP() << "Windows paths; Linux places are in remove_posix";
    TempDir t;
    JailScope jail(t.path());
    const std::string home = t.native("users/me");
    t.write("users/me/notes.txt", "mine");
    testing::EnvGuard env;
    env.set("SystemRoot", t.native("win"));
    env.set("ProgramFiles", t.native("apps"));
    env.set("USERPROFILE", home);
    t.write("win/system32/kernel.dll", "k");
    t.write("apps/tool/tool.exe", "t");
    // Refused: empty, relative and drive-root paths, the system and program folders and folders
    // under them, the parent of the home, the home, a sibling of it, and a path that climbs out of
    // the home.
    const std::vector<std::string> refused = {
        "",
        ".",
        "relative\\x",
        "C:\\",
        "C:",
        "C:/",
        t.native("win"),
        t.native("win/system32"),
        t.native("apps/tool"),
        t.native("users"),
        home,
        t.native("users/other"),
        home + "\\..",
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        const Status s = remove_tree(p);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, wincode::ACCESS_DENIED);
        EXPECT_NE(s.error().message.find("refused"), std::string::npos) << s.error().message;
        EXPECT_FALSE(rename_new(p, t.native("moved")));
        EXPECT_FALSE(remove_entry(p));
    }
    for (const char* kept : {"users/me/notes.txt", "win/system32/kernel.dll", "apps/tool/tool.exe"})
        EXPECT_TRUE(fs::exists(t / kept)) << kept;
    // The Windows folder's temporary files are ordinary ones.
    const std::string tmp = t.write("win/Temp/x.tmp", "x");
    // Unlike system32, a file under win/Temp passes the gate and is removed.
    EXPECT_TRUE(remove_entry(t.native("win/Temp/x.tmp")));
    EXPECT_FALSE(fs::exists(tmp));
}

// Each jail is set inside the death statement, so only the child running it is bound; the message
// names whether removal or rename was refused.
TEST(RemoveJail, RemovalOutsideTheJailStopsTheProcess) {
    TempDir t;
    const std::string inside = t.mkdir("jail");
    const std::string outside = t.write("outside.txt", "x");
    EXPECT_DEATH(
        {
            JailScope jail(inside);
            (void)remove_entry(t.native("outside.txt"));
        },
        "test jail: refused to remove");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_DEATH(
        {
            JailScope jail(inside);
            (void)rename_new(t.native("jail"), t.native("elsewhere"));
        },
        "test jail: refused to rename");
}

}  // namespace
}  // namespace qmk::platform
