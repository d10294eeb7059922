// The removal primitive on Linux: links, FIFOs, sockets, mounts and the machine's places.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/remove.hpp"
#include "support/env_guard.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;
using testing::JailScope;
using testing::TempDir;

bool make_socket(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    path.copy(a.sun_path, path.size());
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// A victim beside the tree, and a tree that points into it in every way a
// removal could be led astray: links to its folder and its file, a hard link
// to its file, and entries that can hang a careless reader (FIFO, socket).
struct Fixture {
    TempDir t;
    std::string victim = t.mkdir("victim");
    std::string tree = t.mkdir("tree");
    Fixture() {
        t.write("victim/keep.txt", "precious");
        t.write("victim/sub/deep.txt", "more");
        t.write("tree/a.txt", "1234");
        t.write("tree/d1/d2/b.bin", std::string(5000, 'b'));
        t.mkdir("tree/empty/inner");
        fs::create_directory_symlink(victim, tree + "/d1/to-victim");
        fs::create_symlink(victim + "/keep.txt", tree + "/to-file");
        fs::create_hard_link(victim + "/keep.txt", tree + "/d1/hard");
        ::mkfifo((tree + "/fifo").c_str(), 0644);
        make_socket(tree + "/sock");
    }
};

TEST(RemoveTree, RemovesEverythingAndNeverLeavesTheTree) {
    Fixture f;
    JailScope jail(f.t.path());
    const testing::Manifest before = testing::manifest_of(f.victim);
    ASSERT_TRUE(fs::exists(f.tree + "/sock"));
    Status s = remove_tree(f.tree);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.tree)));
    EXPECT_EQ(testing::manifest_of(f.victim), before);
    EXPECT_EQ(before.entries, 3u);
}

TEST(RemoveTree, FolderSwappedAfterTheListingIsNeverEntered) {
    Fixture f;
    JailScope jail(f.t.path());
    const testing::Manifest before = testing::manifest_of(f.victim);
    TreeListing l;
    auto t = RemovalTree::open(f.tree, l);
    ASSERT_TRUE(t) << t.error().message;
    for (uint32_t i = 0; i < l.folders.size(); ++i) ASSERT_TRUE(t->list(l, i));
    // d1 becomes a link to the victim, d1/d2's place another folder of the
    // same name: both after the listing, before the removal.
    fs::rename(f.tree + "/d1", f.t / "d1-moved");
    fs::create_directory_symlink(f.victim, f.tree + "/d1");
    fs::rename(f.t / "d1-moved/d2", f.t / "d2-moved");
    fs::create_directory(f.t / "d1-moved/d2");
    f.t.write("d1-moved/d2/b.bin", "other");
    std::vector<std::string> failed;
    t->remove_entries(
        l, 0, l.entries.size(), [](size_t) { return true; },
        [&](size_t i, const Status& st) {
            if (!st) failed.push_back(l.entries[i].name + ": " + st.error().message);
        });
    EXPECT_EQ(testing::manifest_of(f.victim), before);
    // The entries below d1 were not reached; everything at the top went.
    ASSERT_EQ(failed.size(), 3u) << ::testing::PrintToString(failed);
    for (const auto& m : failed) EXPECT_NE(m.find("no longer the folder"), std::string::npos) << m;
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.tree + "/d1")));
    EXPECT_FALSE(fs::exists(f.tree + "/a.txt"));
    EXPECT_EQ(fs::file_size(f.t / "d1-moved/d2/b.bin"), 5u);
    for (size_t i = l.folders.size(); i-- > 1;) (void)t->remove_folder(l, static_cast<uint32_t>(i));
    EXPECT_TRUE(fs::exists(f.t / "d1-moved/d2/b.bin"));
    EXPECT_EQ(testing::manifest_of(f.victim), before);
}

TEST(RemoveTree, GateRefusesWholePlacesWithoutTouchingThem) {
    TempDir t;
    JailScope jail(t.path());
    const std::string home = t.mkdir("users/me");
    t.write("users/me/notes.txt", "mine");
    fs::create_directory_symlink("/usr", t / "users/me/to-usr");
    testing::EnvGuard home_env("HOME", home);
    const std::vector<std::string> refused = {
        "",
        ".",
        "relative/x",
        "/",
        "//",
        "/usr",
        "//usr/lib/x",
        "/tmp",
        "/proc",
        "/home",
        "/var/../etc",
        home,
        home + "/..",
        home + "/to-usr/lib",
        "/opt/x",
        t / "users/other",
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        Status s = remove_tree(p);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, wincode::ACCESS_DENIED);
        EXPECT_NE(s.error().message.find("refused"), std::string::npos) << s.error().message;
        EXPECT_FALSE(rename_new(p, t / "moved"));
        EXPECT_FALSE(remove_entry(p));
    }
    EXPECT_TRUE(fs::exists(home + "/notes.txt"));
    // The link itself is an ordinary entry of the home folder.
    EXPECT_TRUE(remove_entry(home + "/to-usr"));
    EXPECT_TRUE(fs::exists("/usr/lib"));
}

TEST(RemoveTree, MountInsideIsNeverEnteredAndItsRemovalFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir t;
    JailScope jail(t.path());
    t.write("tree/a.txt", "a");
    const std::string mnt = t.mkdir("tree/mnt");
    const int rc = testing::in_mount_namespace([&] {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 10;
        if (!write_file(mnt + "/on-tmpfs.txt", "x")) return 11;
        Status whole = remove_tree(mnt);
        if (whole || whole.error().message.find("mount point") == std::string::npos) return 12;
        Status s = remove_tree(t / "tree");
        if (s) return 13;
        if (!fs::exists(mnt + "/on-tmpfs.txt")) return 14;
        if (fs::exists(t / "tree/a.txt")) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qmk::platform
