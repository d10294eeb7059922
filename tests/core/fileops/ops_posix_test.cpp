// The delete engine on Linux against the kernel, real failures and links.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/fileops/ops.hpp"
#include "platform/env.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;
using testing::JailScope;
using testing::Manifest;
using testing::manifest_of;
using testing::TempDir;

constexpr std::string_view NO_PERMISSION = "沒有權限刪除（可能是系統或其他使用者的檔案）。";
constexpr std::string_view PARTLY =
    "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。";
constexpr const char* CHILD_ENV = "QMK_OPS_CHILD";

const Cancel NEVER{false};

bool make_socket(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof a.sun_path) return false;
    path.copy(a.sun_path, path.size());
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

DeleteReport delete_all(
    const std::string& root,
    const std::function<void(const Step&)>& progress = [](const Step&) {}) {
    return delete_tree(
        root, NEVER, [](uint64_t) {}, progress);
}

/// Runs one test of this executable again (`filter`) with `dir` in QMK_OPS_CHILD,
/// behind `wrapper` (unshare, setpriv); true when it ran and passed.
bool rerun(std::vector<std::string> wrapper, const std::string& filter, const std::string& dir) {
    wrapper.push_back(fs::read_symlink("/proc/self/exe").string());
    wrapper.push_back("--gtest_filter=" + filter);
    testing::ProcessOptions o;
    o.env[CHILD_ENV] = dir;
    const testing::ProcessResult r = testing::run_process(wrapper, o);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.code == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos &&
           r.out.find("SKIPPED") == std::string::npos;
}

std::optional<std::string> child_dir() {
    const char* d = std::getenv(CHILD_ENV);
    return d ? std::optional<std::string>(d) : std::nullopt;
}

// A victim beside the tree and a tree that points into it in every way.
struct Victim {
    TempDir t;
    std::string victim = t.mkdir("victim");
    std::string tree = t.mkdir("tree");
    Victim() {
        t.write("victim/keep.txt", "precious");
        t.write("victim/sub/deep.txt", "more");
        t.write("tree/a.txt", "1234");
        t.write("tree/sub/one.txt", "1");
        t.write("tree/sub/two.txt", "22");
        fs::create_directory_symlink(victim, tree + "/to-victim");
        fs::create_symlink(victim + "/keep.txt", tree + "/to-file");
        ::mkfifo((tree + "/fifo").c_str(), 0644);
        make_socket(tree + "/sock");
    }
};

TEST(DeleteSafety, LinksFifoSocketAndAFolderSwappedAfterTheListing) {
    Victim v;
    JailScope jail(v.t.path());
    const Manifest before = manifest_of(v.victim);
    ASSERT_EQ(before.entries, 3u);
    const DeleteReport r = delete_all(v.tree, [&](const Step& s) {
        if (s.kind != Step::Kind::Deleting) return;
        // Listed, not yet deleted: "sub" becomes a link to the victim.
        fs::rename(v.tree + "/sub", v.t / "sub-moved");
        fs::create_directory_symlink(v.victim, v.tree + "/sub");
    });
    EXPECT_EQ(manifest_of(v.victim), before);
    EXPECT_EQ(r.deleted_files, 5u);  // a.txt, two links, FIFO, socket
    EXPECT_EQ(r.failed, 2u);         // sub's files were never reached
    ASSERT_TRUE(r.first_failure);
    EXPECT_EQ(r.first_failure->rfind(v.tree + "/sub/", 0), 0u) << *r.first_failure;
    EXPECT_TRUE(fs::exists(v.t / "sub-moved/one.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(v.tree + "/fifo")));
}

TEST(DeleteSafety, RootEmptyDotAndHomeAreRefusedUntouched) {
    TempDir t;
    JailScope jail(t.path());
    const std::string home = t.mkdir("home/me");
    const std::string kept = t.write("home/me/notes.txt", "mine");
    const auto saved = platform::get_env("HOME");
    platform::set_env("HOME", home);
    for (const std::string p : {"/", "", ".", home.c_str()}) {
        SCOPED_TRACE(p);
        const DeleteReport r = delete_all(p);
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.deleted_files, 0u);
        Cancel stop{false};
        const auto out = delete_paths({p}, stop, [](size_t, size_t) { return true; });
        EXPECT_FALSE(out[0].ok);
        const RecycleResult rr = recycle_paths({p}, false);
        EXPECT_TRUE(rr.aborted);
    }
    EXPECT_TRUE(fs::exists(kept));
    platform::set_env("HOME", *saved);
}

// What `find` says about a tree: files (not folders), their sizes, and the
// bytes freed when every inode whose links all lie inside goes.
struct KernelCounts {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t freed = 0;
};

KernelCounts count_with_find(const std::string& root) {
    const auto r = testing::run_process(
        {"/usr/bin/find", root, "-mindepth", "1", "!", "-type", "d", "-printf", "%i %n %s\n"});
    KernelCounts k;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> inside;  // inode -> (links seen, size)
    std::map<uint64_t, uint64_t> nlink;
    std::istringstream in(r.out);
    uint64_t ino = 0, n = 0, size = 0;
    while (in >> ino >> n >> size) {
        ++k.files;
        k.bytes += size;
        nlink[ino] = n;
        inside[ino] = {inside[ino].first + 1, size};
    }
    for (const auto& [i, seen] : inside)
        if (seen.first == nlink[i]) k.freed += seen.second;
    return k;
}

TEST(DeleteCounts, AgreeWithTheKernelForHardLinksInsideAndOutside) {
    struct Case {
        const char* what;
        bool track;
    } cases[] = {{"links tracked", true}, {"links not tracked", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        JailScope jail(t.path());
        t.write("tree/a", std::string(100, 'a'));
        t.write("tree/d/b", std::string(7000, 'b'));
        t.write("tree/d/e/c", "");
        t.write("tree/both", std::string(3000, 'h'));  // both links inside
        fs::create_hard_link(t / "tree/both", t / "tree/d/both-again");
        t.write("tree/half", std::string(2000, 'o'));  // one link outside
        fs::create_hard_link(t / "tree/half", t / "outside-half");
        fs::create_symlink("a", t / "tree/d/link");
        const KernelCounts k = count_with_find(t / "tree");
        ASSERT_EQ(k.files, 7u);
        TRACK_LINKS = c.track;
        const DeleteReport r = delete_all(t / "tree");
        TRACK_LINKS = true;
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(r.deleted_files, k.files);
        EXPECT_EQ(r.deleted_bytes, k.bytes);
        EXPECT_EQ(r.freed_bytes, c.track ? k.freed : k.bytes);
        EXPECT_EQ(k.freed, k.bytes - 3000 - 2000);
        EXPECT_TRUE(fs::exists(t / "outside-half"));
    }
    // A single file with a second link elsewhere frees nothing.
    TempDir t;
    JailScope jail(t.path());
    const std::string f = t.write("one", std::string(500, 'x'));
    fs::create_hard_link(f, t / "two");
    const DeleteReport one = delete_all(f);
    EXPECT_EQ(one.deleted_bytes, 500u);
    EXPECT_EQ(one.freed_bytes, 0u);
}

TEST(DeleteFailures, ImmutableFileIsReportedAndTheRestGoes) {
    TempDir t;
    JailScope jail(t.path());
    const std::string stuck = t.write("tree/d/stuck.txt", "x");
    t.write("tree/d/free.txt", "y");
    t.write("tree/other.txt", "z");
    if (testing::run_process({"/usr/bin/chattr", "+i", stuck}).code != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    const Precheck p = check_deletable(t / "tree", NEVER, [](const Step&) {});
    EXPECT_EQ(p.blocked, stuck);
    EXPECT_EQ(p.os_error, 5);
    Cancel stop{false};
    const auto out =
        delete_paths({stuck, t / "tree/other.txt"}, stop, [](size_t, size_t) { return true; });
    EXPECT_EQ(out[0].error, std::string(NO_PERMISSION));
    EXPECT_TRUE(out[1].ok);
    const DeleteReport r = delete_all(t / "tree");
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.first_failure, stuck);
    EXPECT_EQ(r.deleted_files, 1u);
    EXPECT_FALSE(fs::exists(t / "tree/d/free.txt"));
    (void)testing::run_process({"/usr/bin/chattr", "-i", stuck});
}

TEST(DeleteFailures, MountsInsideTheTree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    Victim v;
    JailScope jail(v.t.path());
    fs::create_directories(v.tree + "/mnt");
    fs::create_directories(v.tree + "/ro");
    v.t.write("tree/ro/file.txt", "on a read-only mount");
    const Manifest before = manifest_of(v.victim);
    EXPECT_TRUE(rerun({"/usr/bin/unshare", "-m", "--propagation", "private"},
                      "DeleteChild.InAMountNamespace", v.t.path()));
    EXPECT_EQ(manifest_of(v.victim), before);
}

// The child half of MountsInsideTheTree: a tmpfs and a read-only bind mount
// inside the tree; neither is entered or written, each removal that needs
// them fails with its reason, and the rest is deleted.
TEST(DeleteChild, InAMountNamespace) {
    const auto dir = child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of DeleteFailures.MountsInsideTheTree";
    const std::string tree = *dir + "/tree";
    ASSERT_EQ(::mount("tmpfs", (tree + "/mnt").c_str(), "tmpfs", 0, "size=64k"), 0);
    std::ofstream(tree + "/mnt/on-tmpfs.txt") << "x";
    ASSERT_EQ(::mount((tree + "/ro").c_str(), (tree + "/ro").c_str(), nullptr, MS_BIND, nullptr),
              0);
    ASSERT_EQ(::mount(nullptr, (tree + "/ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                      nullptr),
              0);
    Cancel stop{false};
    const auto out = delete_paths({tree + "/ro/file.txt", tree + "/a.txt"}, stop,
                                  [](size_t, size_t) { return true; });
    EXPECT_EQ(out[0].error, std::string(NO_PERMISSION));
    EXPECT_TRUE(out[1].ok);
    const DeleteReport r = delete_all(tree);
    EXPECT_EQ(r.failed, 2u);  // the two mounts, listed as entries and never entered
    EXPECT_TRUE(fs::exists(tree + "/mnt/on-tmpfs.txt"));
    EXPECT_TRUE(fs::exists(tree + "/ro/file.txt"));
    EXPECT_FALSE(fs::exists(tree + "/sub"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree + "/to-victim")));
}

TEST(DeleteFailures, ReadOnlyFolderForAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir t;
    JailScope jail(t.path());
    fs::permissions(t.path(), fs::perms(0755));
    t.write("tree/locked/held.txt", "x");
    t.write("tree/open/free.txt", "y");
    t.write("tree/top.txt", "z");
    for (const auto& e : fs::recursive_directory_iterator(t / "tree"))
        (void)::lchown(e.path().c_str(), 65534, 65534);
    (void)::lchown((t / "tree").c_str(), 65534, 65534);
    fs::permissions(t / "tree/locked", fs::perms(0555));
    EXPECT_TRUE(rerun({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                      "DeleteChild.AsAnotherUser", t.path()));
    EXPECT_TRUE(fs::exists(t / "tree/locked/held.txt"));
    EXPECT_FALSE(fs::exists(t / "tree/open"));
    EXPECT_FALSE(fs::exists(t / "tree/top.txt"));
}

// The child half of ReadOnlyFolderForAnotherUser, run as uid 65534.
TEST(DeleteChild, AsAnotherUser) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP() << "runs only as the child of DeleteFailures.ReadOnlyFolderForAnotherUser";
    const std::string tree = *dir + "/tree";
    const Precheck p = check_deletable(tree, NEVER, [](const Step&) {});
    EXPECT_EQ(p.blocked, tree + "/locked/held.txt");
    EXPECT_EQ(p.os_error, 5);
    Cancel stop{false};
    const auto out =
        delete_paths({tree + "/locked/held.txt", tree}, stop, [](size_t, size_t) { return true; });
    EXPECT_EQ(out[0].error, std::string(NO_PERMISSION));
    EXPECT_EQ(out[1].error, std::string(PARTLY));
}

}  // namespace
}  // namespace qmk::ops
