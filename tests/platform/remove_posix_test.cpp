// The removal primitive on Linux: links, FIFOs, sockets, mounts and the machine's places.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/remove.hpp"
#include "support/env_guard.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/run_cli.hpp"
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

// A path past PATH_MAX is reached from a descriptor of its folder, opened in
// pieces each under PATH_MAX: every entry point takes one, and "//", a ".."
// at the end and a ".." after a link inside a piece resolve as the kernel
// resolves the whole path. "<" is a folder 2,500 levels down a chain, holding
// "f"; each case has a folder "@" of its own in it (5 KB of path) holding "f",
// "d" (a short chain below), "x", and "lnk" (a link to "^/elsewhere/inner");
// "=" is "@" written with every separator of the chain doubled; "^" is the
// test's folder.
TEST(LongPaths, EveryEntryPointReachesAPathPastPathMax) {
    constexpr int AT = 2500;
    struct Case {
        const char* what;
        std::function<Status(const std::function<std::string(std::string)>&)> act;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
        uint32_t code = 0;  // of the failure; 0 for success
    };
    const std::vector<Case> cases = {
        {"remove_tree", [](auto at) { return remove_tree(at("@")); }, {"@"}, {"</f"}},
        {"remove_entry", [](auto at) { return remove_entry(at("@/f")); }, {"@/f"}, {"@/d"}},
        {"rename_new within",
         [](auto at) { return rename_new(at("@/f"), at("@/g")); },
         {"@/f"},
         {"@/g"}},
        {"rename_new out",
         [](auto at) { return rename_new(at("@/d"), at("^/out")); },
         {"@/d"},
         {"^/out/f", "@/f"}},
        {"rename_new in",
         [](auto at) { return rename_new(at("^/in"), at("@/in")); },
         {"^/in"},
         {"@/in"}},
        {"no replacing",
         [](auto at) { return rename_new(at("@/f"), at("@/x")); },
         {},
         {"@/f", "@/x"},
         wincode::ALREADY_EXISTS},
        {"a doubled way and a last ..",
         [](auto at) { return remove_tree(at("=/d/..")); },
         {"@"},
         {"</f"}},
        {".. after a link",
         [](auto at) { return remove_entry(at("@/lnk/../x")); },
         {"^/elsewhere/x"},
         {"@/x", "@/lnk", "^/elsewhere/inner"}},
    };
    TempDir t;
    JailScope jail(t.path());
    const std::string root = t / "c";
    ASSERT_TRUE(testing::make_chain(root, AT + 1));
    const std::string below = testing::chain_path(root, AT);
    std::string doubled = t / "c";  // the way to "<" with every separator written twice
    for (int i = 0; i < AT; ++i) doubled += "//d";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string own = "/case" + std::to_string(i);
        const auto at = [&](std::string p) {
            const std::string rest = p.substr(1);
            if (p[0] == '@') return below + own + rest;
            if (p[0] == '<') return below + rest;
            if (p[0] == '=') return doubled + "/" + own + rest;
            return t.path() + rest;
        };
        ASSERT_TRUE(testing::make_chain(at("@"), 3));
        t.write("in", "in");
        t.write("elsewhere/x", "x");
        t.mkdir("elsewhere/inner");
        const int fd = testing::open_dir_chain(at("@"), O_PATH | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ::close(::openat(fd, "x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_EQ(::symlinkat((t / "elsewhere/inner").c_str(), fd, "lnk"), 0);
        ::close(fd);
        ASSERT_GT(at("@").size(), static_cast<size_t>(PATH_MAX) + 900);
        Status s = c.act(at);
        EXPECT_EQ(s ? 0u : s.error().code, c.code) << (s ? "" : s.error().message);
        for (const auto& g : c.gone) EXPECT_FALSE(testing::exists_deep(at(g))) << g;
        for (const auto& k : c.kept) EXPECT_TRUE(testing::exists_deep(at(k))) << k;
        fs::remove_all(t / "out");
    }
    (void)testing::run_process({"/bin/rm", "-rf", "--", root});
}

}  // namespace
}  // namespace qmk::platform
