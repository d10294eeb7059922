// The delete engine on Linux against the kernel, real failures and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "core/fileops/procs.hpp"
#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/holders.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/rerun_self.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

extern char** environ;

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

// What a delete of an entry marked unchangeable says.
std::string marked(const std::string& path) {
    return "「" + path + "」被標記為不可更改（immutable 或 append-only），不能刪除也不能搬動。";
}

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
    return testing::rerun_self(std::move(wrapper), filter, CHILD_ENV, dir);
}

std::optional<std::string> child_dir() { return testing::child_folder(CHILD_ENV); }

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
    testing::EnvGuard home_env("HOME", home);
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
    EXPECT_EQ(out[0].error, marked(stuck));
    EXPECT_TRUE(out[1].ok);
    const DeleteReport r = delete_all(t / "tree");
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.first_failure, stuck);
    EXPECT_EQ(r.deleted_files, 1u);
    EXPECT_FALSE(fs::exists(t / "tree/d/free.txt"));
    (void)testing::run_process({"/usr/bin/chattr", "-i", stuck});
}

// An entry marked unchangeable (immutable or append-only) refuses its removal even to root, and
// a marked folder refuses the removal of its entries too: the pre-check names the entry that
// is marked, a folder empty or not as a file, and the folder rather than a file inside it; a
// delete that stops there says the entry is marked, naming it, neither a lack of rights nor
// a program holding it.
TEST(DeleteFailures, EntriesMarkedUnchangeableAreNamed) {
    struct Case {
        const char* what;
        const char* mark;     // "+i" or "+a"
        const char* marked;   // the entry marked, below the tree
        const char* deleted;  // the path handed to `delete_paths`, below the tree
    };
    const Case cases[] = {
        {"an immutable file, deleted itself", "+i", "d/f.txt", "d/f.txt"},
        {"an immutable file, deleted with its folder", "+i", "d/f.txt", "d"},
        {"an empty immutable folder", "+i", "e", "e"},
        {"an empty immutable folder, deleted with its folder", "+i", "e", ""},
        {"an immutable folder holding a file", "+i", "d", "d/f.txt"},
        {"an append-only folder holding a file", "+a", "d", "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        JailScope jail(t.path());
        t.write("tree/d/f.txt", "x");
        t.write("tree/other.txt", "y");
        fs::create_directories(t / "tree/e");
        const std::string tree = t / "tree";
        const std::string marked_path = tree + "/" + c.marked;
        if (testing::run_process({"/usr/bin/chattr", c.mark, marked_path}).code != 0)
            GTEST_SKIP() << "chattr is not available here";
        const Precheck p = check_deletable(tree, NEVER, [](const Step&) {});
        EXPECT_EQ(p.blocked, marked_path);
        EXPECT_EQ(p.os_error, 5);
        Cancel stop{false};
        const std::string deleted = *c.deleted ? tree + "/" + c.deleted : tree;
        const auto out = delete_paths({deleted}, stop, [](size_t, size_t) { return true; });
        EXPECT_FALSE(out[0].ok);
        EXPECT_EQ(out[0].error, marked(marked_path));
        (void)testing::run_process({"/usr/bin/chattr", "-i", "-a", marked_path});
    }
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
    // A read-only file system is no missing permission: the system names it.
    EXPECT_EQ(out[0].error,
              "無法刪除：" + platform::os_error_text(platform::error_from_errno(EROFS)) + "。");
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

// A folder that may be read but not searched: what is in it can be neither
// judged nor removed, and the sentence says why (no permission), not that
// the place cannot be told.
TEST(DeleteFailures, FolderThatCannotBeSearchedSaysNoPermission) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir t;
    JailScope jail(t.path());
    fs::permissions(t.path(), fs::perms(0755));
    t.write("nosearch/f.txt", "x");
    (void)::lchown((t / "nosearch").c_str(), 65534, 65534);
    (void)::lchown((t / "nosearch/f.txt").c_str(), 65534, 65534);
    fs::permissions(t / "nosearch", fs::perms(0600));
    EXPECT_TRUE(rerun({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                      "DeleteChild.UnsearchableFolder", t.path()));
    fs::permissions(t / "nosearch", fs::perms(0700));
    EXPECT_TRUE(fs::exists(t / "nosearch/f.txt"));
}

// The child half of FolderThatCannotBeSearchedSaysNoPermission, run as uid 65534.
TEST(DeleteChild, UnsearchableFolder) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP() << "runs only as the child of "
                        "DeleteFailures.FolderThatCannotBeSearchedSaysNoPermission";
    const std::string f = *dir + "/nosearch/f.txt";
    Cancel stop{false};
    const auto out = delete_paths({f}, stop, [](size_t, size_t) { return true; });
    EXPECT_EQ(out[0].error, std::string(NO_PERMISSION));
    const RecycleResult rr = recycle_paths({f}, false);
    ASSERT_EQ(rr.failed.size(), 1u);
    EXPECT_EQ(rr.failed[0].second, std::string(NO_PERMISSION));
}

// A folder that cannot be listed cannot be emptied: the pre-check names it
// and its reason (no right to read it), before anything is removed.
void expect_unlistable_folder_blocks(const std::string& tree) {
    const Precheck p = check_deletable(tree, NEVER, [](const Step&) {});
    EXPECT_EQ(p.blocked, tree + "/unlistable");
    EXPECT_EQ(p.os_error, 5);
    EXPECT_TRUE(fs::exists(tree + "/top.txt"));
}

TEST(DeleteFailures, FolderThatCannotBeListedBlocksThePrecheck) {
    TempDir t;
    JailScope jail(t.path());
    fs::permissions(t.path(), fs::perms(0755));
    t.write("tree/top.txt", "z");
    t.write("tree/unlistable/inside.txt", "x");
    fs::permissions(t / "tree/unlistable", fs::perms(0300));  // entered and written, never read
    if (::geteuid() != 0) {
        expect_unlistable_folder_blocks(t.path() + "/tree");
    } else {
        for (const auto& e : fs::recursive_directory_iterator(t / "tree"))
            (void)::lchown(e.path().c_str(), 65534, 65534);
        (void)::lchown((t / "tree").c_str(), 65534, 65534);
        EXPECT_TRUE(rerun({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                          "DeleteChild.UnlistableFolder", t.path()));
    }
    fs::permissions(t / "tree/unlistable", fs::perms(0700));
    EXPECT_TRUE(fs::exists(t / "tree/unlistable/inside.txt"));
}

// The child half of FolderThatCannotBeListedBlocksThePrecheck, run as uid 65534.
TEST(DeleteChild, UnlistableFolder) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP() << "runs only as the child of "
                        "DeleteFailures.FolderThatCannotBeListedBlocksThePrecheck";
    expect_unlistable_folder_blocks(*dir + "/tree");
}

// ---- The Recycle Bin on Linux: the freedesktop.org Trash, checked by trash-cli ----

// Points the home Trash at `dir`/xdg/Trash for the scope.
class HomeTrash {
  public:
    explicit HomeTrash(const std::string& dir) : xdg_(dir + "/xdg") {
        fs::create_directories(xdg_);
        env_.set("XDG_DATA_HOME", xdg_);
    }
    const std::string& xdg() const { return xdg_; }

  private:
    std::string xdg_;
    testing::EnvGuard env_;
};

bool have(const char* program) { return fs::exists(std::string("/usr/bin/") + program); }

// The original paths trash-list shows ("date time path" per line).
std::vector<std::string> trash_list() {
    const auto r = testing::run_process({"/usr/bin/trash-list"});
    std::vector<std::string> paths;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS " is 20 bytes.
        if (line.size() > 20) paths.push_back(line.substr(20));
    }
    return paths;
}

bool listed(const std::vector<std::string>& paths, const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
}

TEST(Trash, HomeTrashItemsAreListedByTrashCliWithTheirPaths) {
    if (!have("trash-list")) GTEST_SKIP() << "trash-cli is not installed";
    TempDir t;
    JailScope jail(t.path());
    HomeTrash home(t.path());
    const std::vector<std::string> names = {"a b.txt", "50%.txt", "#tag.txt",
                                            "\xE4\xB8\xAD\xE6\x96\x87.txt", "folder"};
    std::vector<std::string> paths;
    for (const auto& n : names) {
        if (n == "folder") {
            t.mkdir("folder/inner");
            paths.push_back(t / n);
        } else {
            paths.push_back(t.write(n, n));
        }
    }
    RecycleResult r = recycle_paths(paths, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.failed.empty());
    // A name already in the Trash: the second item gets a name of its own.
    const std::string same = t.write("same.txt", "one");
    r = recycle_paths({same}, false);
    t.write("same.txt", "two");
    r = recycle_paths({same}, false);
    EXPECT_EQ(r.code, 0);
    const std::vector<std::string> shown = trash_list();
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(listed(shown, p)) << ::testing::PrintToString(shown);
        EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    }
    EXPECT_EQ(std::count(shown.begin(), shown.end(), same), 2);
    const std::string files = home.xdg() + "/Trash/files/";
    EXPECT_EQ(testing::slurp(files + "same.txt"), "one");
    EXPECT_EQ(testing::slurp(files + "same.txt.2"), "two");
}

TEST(Trash, ItemsPutByTrashPutAreCounted) {
    if (!have("trash-put")) GTEST_SKIP() << "trash-cli is not installed";
    TempDir t;
    JailScope jail(t.path());
    HomeTrash home(t.path());
    const std::string a = t.write("a.bin", std::string(10, 'a'));
    const std::string b = t.write("b.bin", std::string(20, 'b'));
    testing::ProcessOptions o;
    o.env["XDG_DATA_HOME"] = home.xdg();
    ASSERT_EQ(testing::run_process({"/usr/bin/trash-put", a, b}, o).code, 0);
    const auto mount = platform::mount_point_of(t.path());
    ASSERT_TRUE(mount);
    const BinInfo bin = recycle_bin_capacity(*mount);
    EXPECT_EQ(bin.items, 2u);
    EXPECT_EQ(bin.bytes, 30u);
    EXPECT_FALSE(bin.capacity);
}

TEST(Trash, TopFolderTrashAndNoTrashAtAll) {
    if (::geteuid() != 0 || !have("trash-list")) GTEST_SKIP() << "needs root and trash-cli";
    TempDir t;
    JailScope jail(t.path());
    fs::create_directories(t / "vol");
    fs::create_directories(t / "bare");
    EXPECT_TRUE(rerun({"/usr/bin/unshare", "-m", "--propagation", "private"},
                      "DeleteChild.TrashOnAnotherFileSystem", t.path()));
}

// The child half of TopFolderTrashAndNoTrashAtAll: two small tmpfs mounts, one
// that takes a Trash of its own and one where no Trash can be made.
TEST(DeleteChild, TrashOnAnotherFileSystem) {
    const auto dir = child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of Trash.TopFolderTrashAndNoTrashAtAll";
    HomeTrash home(*dir);
    ASSERT_EQ(::mount("tmpfs", (*dir + "/vol").c_str(), "tmpfs", 0, "size=256k"), 0);
    ASSERT_EQ(::mount("tmpfs", (*dir + "/bare").c_str(), "tmpfs", 0, "size=256k"), 0);
    const std::string doc = *dir + "/vol/doc 1%.txt";
    std::ofstream(doc) << "on the volume";
    RecycleResult r = recycle_paths({doc}, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(
        fs::exists(*dir + "/vol/.Trash-" + std::to_string(::geteuid()) + "/files/doc 1%.txt"));
    EXPECT_TRUE(listed(trash_list(), doc));
    // ".Trash-UID" is taken by a file and there is no ".Trash": no Trash on this file system.
    std::ofstream(*dir + "/bare/.Trash-" + std::to_string(::geteuid())) << "not a folder";
    const std::string stays = *dir + "/bare/stays.txt";
    std::ofstream(stays) << "stays";
    r = recycle_paths({stays}, false);
    EXPECT_NE(r.code, 0);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].first, stays);
    EXPECT_TRUE(fs::exists(stays));

    // Whatever keeps the top folder's Trash from being used, the item stays
    // and its sentence says why, for a file and for a folder alike.
    const std::string mine = *dir + "/bare/.Trash-" + std::to_string(::geteuid());
    const std::string elsewhere = *dir + "/bare/elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a file", [&] { std::ofstream(mine) << "not a folder"; }, "is not a folder"},
        {"a link", [&] { fs::create_directory_symlink(elsewhere, mine); }, "is a link"},
        {"another user's",
         [&] {
             fs::create_directory(mine);
             ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
         },
         "is not this user's"},
    };
    fs::create_directories(*dir + "/bare/folder/inner");
    std::ofstream(*dir + "/bare/folder/inner/f.txt") << "stays too";
    for (const Case& c : cases) {
        for (const std::string& item : {stays, *dir + "/bare/folder"}) {
            SCOPED_TRACE(std::string(c.what) + " " + item);
            fs::remove(mine);
            c.make();
            r = recycle_paths({item}, false);
            ASSERT_EQ(r.failed.size(), 1u);
            const std::string& said = r.failed[0].second;
            EXPECT_NE(said.find(mine + " " + c.reason), std::string::npos) << said;
            EXPECT_NE(said.find("no Trash on its own file system; left in place"),
                      std::string::npos)
                << said;
            EXPECT_NE(said, std::string(PARTLY));
            EXPECT_TRUE(fs::exists(item));
        }
    }
    EXPECT_TRUE(fs::exists(*dir + "/bare/folder/inner/f.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// ---- What a path names: ".." after a link, and guarded places behind a bind mount ----

// "A/link" leads to "B/sub", and "A" and "B" each hold a "cache" folder and a
// "file.txt": "A/link/../cache" is "B/cache" to the kernel, rm -rf and realpath.
struct DotDot {
    TempDir t;
    std::string a = t.mkdir("A");
    std::string b = t.mkdir("B/sub");
    DotDot() {
        t.write("A/cache/keep.txt", "not this one");
        t.write("A/file.txt", "not this one");
        t.write("B/cache/x.txt", "this one");
        t.write("B/file.txt", "this one");
        fs::create_directory_symlink(t / "B/sub", t / "A/link");
    }
};

TEST(DeleteSafety, DotDotAfterALinkMeansWhatTheKernelNames) {
    using Call = std::function<bool(const std::string&)>;  // true when the call says it succeeded
    const std::pair<const char*, Call> entries[] = {
        {"delete_tree",
         [](const std::string& p) {
             const DeleteReport r = delete_all(p);
             return !r.refused && r.failed == 0 && r.deleted_files == 1;
         }},
        {"delete_paths",
         [](const std::string& p) {
             Cancel stop{false};
             return delete_paths({p}, stop, [](size_t, size_t) { return true; })[0].ok;
         }},
        {"recycle_paths",
         [](const std::string& p) { return recycle_paths({p}, false).failed.empty(); }},
        {"remove_tree",
         [](const std::string& p) { return static_cast<bool>(platform::remove_tree(p)); }},
    };
    for (const auto& [entry, act] : entries) {
        for (const std::string item : {"cache", "file.txt"}) {
            SCOPED_TRACE(std::string(entry) + " " + item);
            DotDot d;
            JailScope jail(d.t.path());
            HomeTrash home(d.t.path());
            const std::string given = d.a + "/link/../" + item;
            const auto real = testing::run_process({"/usr/bin/realpath", given});
            ASSERT_EQ(real.out, d.t.path() + "/B/" + item + "\n");
            EXPECT_TRUE(act(given));
            EXPECT_FALSE(fs::exists(fs::symlink_status(d.t.path() + "/B/" + item)));
            EXPECT_TRUE(fs::exists(d.t / "A/cache/keep.txt"));
            EXPECT_EQ(testing::slurp(d.t / "A/file.txt"), "not this one");
        }
    }
}

TEST(DeleteSafety, DotDotAtTheEndNamesTheFolderItLeadsTo) {
    TempDir t;
    JailScope jail(t.path());
    const std::string home = t.mkdir("home/me");
    testing::EnvGuard home_env("HOME", home);
    t.mkdir("elsewhere");
    fs::create_directory_symlink(home, t / "elsewhere/to-home");
    // "to-home/.." is the folder that holds the home folder, not "elsewhere".
    const std::string given = t.path() + "/elsewhere/to-home/..";
    EXPECT_TRUE(removal_refusal_text(given));
    Cancel stop{false};
    EXPECT_FALSE(delete_paths({given}, stop, [](size_t, size_t) { return true; })[0].ok);
    EXPECT_TRUE(fs::exists(home));
    EXPECT_TRUE(fs::exists(t / "elsewhere/to-home"));
}

// While each entry point runs, a folder of the tree (the root, a folder in it,
// one deeper) keeps trading places with a link to the victim
// (renameat2 RENAME_EXCHANGE): whatever the entry point meets, the victim stays.
TEST(DeleteSafety, FoldersExchangedWithALinkWhileDeletingLeaveTheVictim) {
    using Call = std::function<void(const std::string&)>;
    const std::pair<const char*, Call> entries[] = {
        {"delete_tree", [](const std::string& p) { (void)delete_all(p); }},
        {"delete_paths",
         [](const std::string& p) {
             Cancel stop{false};
             (void)delete_paths({p}, stop, [](size_t, size_t) { return true; });
         }},
        {"remove_tree", [](const std::string& p) { (void)platform::remove_tree(p); }},
        {"recycle_paths", [](const std::string& p) { (void)recycle_paths({p}, false); }},
    };
    constexpr int ROUNDS = 8;
    for (const auto& [entry, act] : entries) {
        for (const char* swapped : {"", "/d1", "/d1/d2"}) {
            SCOPED_TRACE(std::string(entry) + " tree" + swapped);
            for (int round = 0; round < ROUNDS; ++round) {
                TempDir t;
                JailScope jail(t.path());
                HomeTrash home(t.path());
                t.write("victim/keep.txt", "precious");
                t.write("victim/d1/d2/deep.txt", "more");
                const Manifest before = manifest_of(t.path() + "/victim");
                for (const char* f : {"tree/a.txt", "tree/d1/b.txt", "tree/d1/d2/c.txt"})
                    t.write(f, "x");
                fs::create_directory_symlink(t.path() + "/victim" + swapped, t / "alt");
                const std::string tree = t.path() + "/tree";
                const std::string folder = tree + swapped;
                const std::string alt = t / "alt";
                std::atomic<bool> stop{false};
                std::thread swapper([&] {
                    while (!stop.load())
                        (void)::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, alt.c_str(),
                                          RENAME_EXCHANGE);
                });
                act(tree);
                stop.store(true);
                swapper.join();
                ASSERT_EQ(manifest_of(t.path() + "/victim"), before) << "round " << round;
            }
        }
    }
}

TEST(DeleteSafety, BindMountsOfGuardedPlacesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir t;
    JailScope jail(t.path());
    EXPECT_TRUE(rerun({"/usr/bin/unshare", "-m", "--propagation", "private"},
                      "DeleteChild.BindMounts", t.path()));
}

// The child half of BindMountsOfGuardedPlacesAreRefused. "/" is bound read-only
// (so nothing of the machine can change, whatever the gate says); a tmpfs on
// /opt of this namespace holds a program and is bound elsewhere; the home
// folder, Trash and all, is bound elsewhere. Every entry point that changes
// files refuses every path through those binds, as it refuses the place.
TEST(DeleteChild, BindMounts) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP()
            << "runs only as the child of DeleteSafety.BindMountsOfGuardedPlacesAreRefused";
    const std::string b = *dir + "/b", o = *dir + "/o", h = *dir + "/h", tm = *dir + "/tm";
    for (const auto& d : {b, o, h, tm}) fs::create_directories(d);
    ASSERT_EQ(::mount("/", b.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, b.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    ASSERT_EQ(::access(b.c_str(), W_OK), -1);
    ASSERT_EQ(errno, EROFS);
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=64k"), 0);
    std::ofstream("/opt/placeholder") << "x";
    fs::create_directories("/opt/app/bin");
    std::ofstream("/opt/app/bin/tool") << "program";
    ASSERT_EQ(::mount("/opt", o.c_str(), nullptr, MS_BIND, nullptr), 0);
    const std::string home = *dir + "/home";
    const std::string trash = home + "/.local/share/Trash";
    fs::create_directories(trash + "/files/item/inner");
    fs::create_directories(trash + "/info");
    std::ofstream(trash + "/files/doc") << "trashed";
    std::ofstream(trash + "/files/item/inner/x") << "trashed";
    testing::EnvGuard env;
    env.set("HOME", home);
    env.set("XDG_DATA_HOME", home + "/.local/share");
    ASSERT_EQ(::mount(home.c_str(), h.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", tm.c_str(), "tmpfs", 0, "size=1m"), 0);

    const std::string h_trash = h + "/.local/share/Trash";
    const std::pair<std::string, bool> paths[] = {
        // path, a folder
        {b + "/etc/passwd", false},
        {b + "/etc/apt", true},
        {b + "/usr/lib", true},
        {b + "/opt", true},
        {o + "/app", true},
        {o + "/app/bin/tool", false},
        {h_trash, true},
        {h_trash + "/files/doc", false},
        {h_trash + "/files/item", true},
    };
    for (const auto& [path, folder] : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
        const auto why = removal_refusal_text(path);
        ASSERT_TRUE(why);
        const DeleteReport r = delete_all(path);
        EXPECT_EQ(r.refused, why);
        EXPECT_EQ(r.deleted_files, 0u);
        Cancel stop{false};
        EXPECT_EQ(delete_paths({path}, stop, [](size_t, size_t) { return true; })[0].error, why);
        const RecycleResult rr = recycle_paths({path}, false);
        ASSERT_EQ(rr.failed.size(), 1u);
        EXPECT_EQ(rr.failed[0].second, *why);
        const Status removed = platform::remove_tree(path);
        ASSERT_FALSE(removed);
        EXPECT_NE(removed.error().message.find(": refused: "), std::string::npos)
            << removed.error().message;
        if (folder) {
            mover::Progress progress;
            auto moved = mover::move_out(path, tm + "/moved", progress,
                                         [](uint64_t) { return mover::Hook::Go; });
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().message, *why + "（系統或程式資料夾不提供搬家）");
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    EXPECT_EQ(testing::slurp("/opt/app/bin/tool"), "program");
    EXPECT_EQ(testing::slurp(trash + "/files/item/inner/x"), "trashed");
    EXPECT_TRUE(fs::is_empty(tm));
}

// ---- Lock holders against lsof and fuser ----

// A program started in the background, stopped and reaped at the end.
class Background {
  public:
    explicit Background(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

std::vector<uint64_t> pids_of(const std::string& text) {
    std::vector<uint64_t> pids;
    std::istringstream in(text);
    uint64_t p = 0;
    while (in >> p) pids.push_back(p);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<uint64_t> holder_pids(const std::string& path, size_t limit = 16) {
    std::vector<uint64_t> pids;
    for (const auto& h : platform::holders_of(path, limit)) pids.push_back(h.pid);
    return pids;
}

TEST(Holders, AgreeWithFuserAndLsof) {
    if (!have("fuser") || !have("lsof")) GTEST_SKIP() << "needs psmisc and lsof";
    TempDir t;
    const std::string held = t.write("held.log", "x");
    Background one({"/usr/bin/tail", "-f", held});
    Background two({"/usr/bin/tail", "-f", held});
    // Wait until both have the file open.
    for (int i = 0; i < 500 && holder_pids(held).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<uint64_t> want = {static_cast<uint64_t>(std::min(one.pid(), two.pid())),
                                        static_cast<uint64_t>(std::max(one.pid(), two.pid()))};
    EXPECT_EQ(holder_pids(held), want);
    EXPECT_EQ(pids_of(testing::run_process({"/usr/bin/fuser", held}).out), want);
    EXPECT_EQ(pids_of(testing::run_process({"/usr/bin/lsof", "-t", held}).out), want);
    EXPECT_EQ(procs::holders(held), std::vector<std::string>{"tail"});
    EXPECT_TRUE(holder_pids(held, 1).empty());  // more holders than the limit: no names
    EXPECT_EQ(delete_failure_text(held, Error::io("busy").with_code(32)),
              "檔案正在被「tail」使用；關閉它之後再試一次。");

    // A file only mapped (its descriptor closed) is held by this process.
    const std::string mapped = t.write("mapped.bin", std::string(4096, 'm'));
    const int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    const std::vector<uint64_t> me = {static_cast<uint64_t>(::getpid())};
    EXPECT_EQ(holder_pids(mapped), me);
    EXPECT_EQ(pids_of(testing::run_process({"/usr/bin/fuser", mapped}).out), me);
    EXPECT_EQ(pids_of(testing::run_process({"/usr/bin/lsof", "-t", mapped}).out), me);
    ::munmap(map, 4096);
    EXPECT_TRUE(holder_pids(mapped).empty());
}

// Each folder of a deep chain is reached from the one above it, not from the
// root: 2,000 levels take a second or two here, most of it the test jail's
// look at each path (a climb from the root for every folder took over twenty
// seconds), by the delete engine and by the primitive alike, and nothing is left.
TEST(DeleteDeep, ChainOfThousandsOfLevelsGoesInLinearTime) {
    constexpr int DEPTH = 2000;
    constexpr double BOUND_S = 20;  // per way; linear takes a few seconds even on a busy machine
    const std::vector<std::string> ways = {"delete_tree", "remove_tree"};
    for (const std::string& way : ways) {
        SCOPED_TRACE(way);
        TempDir t;
        JailScope jail(t.path());
        const std::string root = t / "chain";
        ASSERT_TRUE(testing::make_chain(root, DEPTH));
        const auto t0 = std::chrono::steady_clock::now();
        if (way == "delete_tree") {
            const DeleteReport r = delete_all(root);
            EXPECT_EQ(r.failed, 0u);
            EXPECT_EQ(r.deleted_files, static_cast<uint64_t>(DEPTH));
        } else {
            Status s = platform::remove_tree(root);
            EXPECT_TRUE(s) << s.error().message;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(s, BOUND_S);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    }
}

// A folder deep in a long chain exchanged for a link to the victim after the
// listing: the passes that follow reach it afresh, refuse the link, and leave
// both the victim and the exchanged folder's contents alone.
TEST(DeleteDeep, FolderExchangedForALinkDeepInAChain) {
    constexpr int DEPTH = 700;
    constexpr int SWAP_AT = 600;  // deeper than a descent's share of descriptors
    Victim v;
    JailScope jail(v.t.path());
    const Manifest before = manifest_of(v.victim);
    const std::string root = v.t / "chain";
    ASSERT_TRUE(testing::make_chain(root, DEPTH));
    std::string deep = root;
    for (int i = 0; i < SWAP_AT; ++i) deep += "/d";
    const std::string link = v.t / "link";
    fs::create_directory_symlink(v.victim, link);
    const DeleteReport r = delete_all(root, [&](const Step& s) {
        if (s.kind != Step::Kind::Deleting) return;
        ASSERT_EQ(::renameat2(AT_FDCWD, deep.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    });
    EXPECT_EQ(manifest_of(v.victim), before);
    // Levels 0..SWAP_AT-1 held a file each; what the exchanged folder holds stays.
    EXPECT_EQ(r.deleted_files, static_cast<uint64_t>(SWAP_AT));
    // Those files fail, and so does the empty folder at the bottom, below them all.
    EXPECT_EQ(r.failed, static_cast<uint64_t>(DEPTH - SWAP_AT + 1));
    EXPECT_TRUE(fs::exists(link + "/f"));
    EXPECT_TRUE(fs::exists(link + "/d/f"));
    EXPECT_TRUE(fs::is_symlink(deep));
}

// ---- Paths longer than PATH_MAX ----

constexpr int LONG_AT = 2500;  // levels down a chain: 5 KB of path
constexpr int BELOW = 100;     // levels of a chain below such a folder, a file in each

// A chain 2,500 levels deep, and folders ("t0", "t1"...) 2,500 levels down it
// beside its folder "d", each the top of a chain of 100 more.
struct LongTargets {
    TempDir t;
    std::string root = t / "chain";
    std::string above = testing::chain_path(root, LONG_AT - 1);
    LongTargets() { EXPECT_TRUE(testing::make_chain(root, LONG_AT)); }
    ~LongTargets() { (void)testing::run_process({"/bin/rm", "-rf", "--", root}); }
    std::string make(int i) const {
        const std::string folder = above + "/t" + std::to_string(i);
        EXPECT_TRUE(testing::make_chain(folder, BELOW));
        EXPECT_GT(folder.size(), static_cast<size_t>(PATH_MAX) + 900);
        return folder;
    }
};

TEST(DeleteLong, EveryEntryPointDeletesAPathPastPathMax) {
    struct Case {
        const char* way;
        bool file;  // the target is the file "f" of the long folder, else the folder
    };
    const Case cases[] = {
        {"delete_tree", false}, {"delete_tree", true},  {"delete_paths", false},
        {"delete_paths", true}, {"remove_tree", false},
    };
    LongTargets l;
    JailScope jail(l.t.path());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.way) + (c.file ? " of a file" : " of a folder"));
        const std::string folder = l.make(static_cast<int>(i));
        const std::string target = c.file ? folder + "/f" : folder;
        if (c.way == std::string("delete_tree")) {
            const DeleteReport r = delete_all(target);
            EXPECT_EQ(r.deleted_files, c.file ? 1u : static_cast<uint64_t>(BELOW));
            EXPECT_EQ(r.failed, 0u);
            EXPECT_EQ(r.first_failure, std::nullopt);
        } else if (c.way == std::string("delete_paths")) {
            Cancel stop{false};
            const auto out = delete_paths({target}, stop, [](size_t, size_t) { return true; });
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(out[0].ok);
            EXPECT_EQ(out[0].error, std::nullopt);
        } else {
            Status s = platform::remove_tree(target);
            EXPECT_TRUE(s) << s.error().message;
        }
        EXPECT_FALSE(testing::exists_deep(target));
        EXPECT_EQ(testing::exists_deep(folder), c.file);
        EXPECT_TRUE(testing::exists_deep(l.above + "/f"));
    }
}

// A long path that cannot go (another user's folders) is a failure with its
// reason, never an empty report.
TEST(DeleteLong, APathPastPathMaxThatCannotGoIsAFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    LongTargets l;
    JailScope jail(l.t.path());
    fs::permissions(l.t.path(), fs::perms(0755));
    const std::string folder = l.make(0);
    EXPECT_TRUE(rerun({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                      "DeleteChild.LongPathAsAnotherUser", l.t.path()));
    EXPECT_TRUE(testing::exists_deep(folder + "/f"));
    EXPECT_TRUE(testing::exists_deep(testing::chain_path(folder, BELOW - 1) + "/f"));
}

// The child half of APathPastPathMaxThatCannotGoIsAFailure, run as uid 65534:
// the chain is root's, so no file of it can be removed.
TEST(DeleteChild, LongPathAsAnotherUser) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP()
            << "runs only as the child of DeleteLong.APathPastPathMaxThatCannotGoIsAFailure";
    const std::string folder = testing::chain_path(*dir + "/chain", LONG_AT - 1) + "/t0";
    const std::string file = folder + "/f";
    const DeleteReport whole = delete_all(folder);
    EXPECT_EQ(whole.deleted_files, 0u);
    EXPECT_EQ(whole.failed, static_cast<uint64_t>(BELOW) + 1);  // and the empty bottom folder
    EXPECT_EQ(whole.first_failure, file);
    const DeleteReport one = delete_all(file);
    EXPECT_EQ(one.failed, 1u);
    EXPECT_EQ(one.first_failure, file);
    ASSERT_TRUE(one.first_error.has_value());
    EXPECT_EQ(one.first_error->code, wincode::ACCESS_DENIED);
    Cancel stop{false};
    const auto out = delete_paths({file, folder}, stop, [](size_t, size_t) { return true; });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].error, std::string(NO_PERMISSION));
    EXPECT_EQ(out[1].error, std::string(PARTLY));
}

// ---- A low limit of open descriptors ----

constexpr const char* LIMIT_FILE = "nofile";

// Folders "d0".."d299" of three files each below `root`, and beside them a
// chain of 100 folders with a file each, deeper than a small budget.
constexpr uint64_t WIDE_FILES = 300 * 3 + 100;
void make_wide(const std::string& root) {
    for (int d = 0; d < 300; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 3; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << "x";
    }
    EXPECT_TRUE(testing::make_chain(root + "/chain", 100));
}

// Lowers this process's limit of open descriptors to the number written in `dir`.
void lower_limit(const std::string& dir) {
    int limit = 0;
    std::ifstream(dir + "/" + LIMIT_FILE) >> limit;
    ASSERT_GT(limit, 0);
    struct rlimit lim {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

// At 32 and at 16 open descriptors, 300 folders of three files and a chain
// of 100 are checked and deleted whole, and nothing is left, by each entry point.
TEST(DeleteLimits, NothingIsLeftAtALowDescriptorLimit) {
    for (int limit : {32, 16}) {
        SCOPED_TRACE(limit);
        TempDir t;
        JailScope jail(t.path());
        for (const char* tree : {"warm", "check", "tree", "paths", "primitive"})
            make_wide(t / tree);
        std::ofstream(t / LIMIT_FILE) << limit;
        EXPECT_TRUE(rerun({}, "DeleteChild.AtALowDescriptorLimit", t.path()));
        for (const char* tree : {"tree", "paths", "primitive"})
            EXPECT_FALSE(fs::exists(t / tree)) << tree;
        EXPECT_TRUE(fs::exists(t / "check/d299/f2"));
    }
}

// The child half of NothingIsLeftAtALowDescriptorLimit. A first delete runs
// at the limit the process started with; the limit is lowered after it, as a
// program may do, so nothing read before may hold.
TEST(DeleteChild, AtALowDescriptorLimit) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP() << "runs only as the child of DeleteLimits.NothingIsLeftAtALowDescriptorLimit";
    EXPECT_EQ(delete_all(*dir + "/warm").failed, 0u);
    lower_limit(*dir);
    const Precheck p = check_deletable(*dir + "/check", NEVER, [](const Step&) {});
    EXPECT_EQ(p.files, WIDE_FILES);
    EXPECT_EQ(p.blocked, std::nullopt) << p.os_error.value_or(0);
    const DeleteReport r = delete_all(*dir + "/tree");
    EXPECT_EQ(r.deleted_files, WIDE_FILES);
    EXPECT_EQ(r.failed, 0u) << r.first_failure.value_or("");
    Cancel stop{false};
    const auto out = delete_paths({*dir + "/paths"}, stop, [](size_t, size_t) { return true; });
    EXPECT_TRUE(out[0].ok) << out[0].error.value_or("");
    Status s = platform::remove_tree(*dir + "/primitive");
    EXPECT_TRUE(s) << s.error().message;
}

// At 8 open descriptors a chain of 50 folders cannot be walked down: each entry
// point says that too many files are open (the system's words), not that a file
// inside is in use or refused.
TEST(DeleteLimits, TooFewDescriptorsAreNamedAsTheCause) {
    TempDir t;
    JailScope jail(t.path());
    for (const char* chain : {"paths", "tree"}) ASSERT_TRUE(testing::make_chain(t / chain, 50));
    std::ofstream(t / LIMIT_FILE) << 8;
    EXPECT_TRUE(rerun({}, "DeleteChild.TooFewDescriptors", t.path()));
}

// The child half of TooFewDescriptorsAreNamedAsTheCause.
TEST(DeleteChild, TooFewDescriptors) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP()
            << "runs only as the child of DeleteLimits.TooFewDescriptorsAreNamedAsTheCause";
    const std::string emfile = platform::os_error_text(platform::error_from_errno(EMFILE));
    lower_limit(*dir);
    Cancel stop{false};
    const auto out = delete_paths({*dir + "/paths"}, stop, [](size_t, size_t) { return true; });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].ok);
    EXPECT_EQ(out[0].error, "資料夾沒有整個刪除：" + emfile + "。");
    const DeleteReport r = delete_all(*dir + "/tree");
    EXPECT_GT(r.failed, 0u);
    ASSERT_TRUE(r.first_failure && r.first_error) << r.failed;
    EXPECT_EQ(r.first_error->sys_errno, EMFILE) << r.first_error->message;
}

// At a small budget (64 descriptors: 16 for the descents) a deep chain costs
// the same few steps per folder at 2,000 levels as at 500: the way back up,
// for the folders' removal, never starts again from far above.
TEST(DeleteLimits, DeepChainTakesAFewStepsPerFolderAtASmallBudget) {
    TempDir t;
    JailScope jail(t.path());
    for (const char* chain : {"chain500", "chain2000", "primitive2000"}) {
        const std::string name(chain);
        ASSERT_TRUE(testing::make_chain(t / name,
                                        std::stoi(name.substr(name.find_first_of("0123456789")))));
    }
    std::ofstream(t / LIMIT_FILE) << 64;
    EXPECT_TRUE(rerun({}, "DeleteChild.DeepChainsAtASmallBudget", t.path()));
    for (const char* chain : {"chain500", "chain2000", "primitive2000"})
        EXPECT_FALSE(fs::exists(t / chain)) << chain;
}

// The child half of DeepChainTakesAFewStepsPerFolderAtASmallBudget.
TEST(DeleteChild, DeepChainsAtASmallBudget) {
    const auto dir = child_dir();
    if (!dir)
        GTEST_SKIP() << "runs only as the child of "
                        "DeleteLimits.DeepChainTakesAFewStepsPerFolderAtASmallBudget";
    lower_limit(*dir);
    std::map<int, double> per_folder;
    for (int depth : {500, 2000}) {
        const uint64_t before = platform::descent_steps();
        const DeleteReport r = delete_all(*dir + "/chain" + std::to_string(depth));
        EXPECT_EQ(r.failed, 0u) << depth;
        EXPECT_EQ(r.deleted_files, static_cast<uint64_t>(depth));
        per_folder[depth] = static_cast<double>(platform::descent_steps() - before) / depth;
    }
    // Listing, holding and removing each folder: about a step each, and some.
    EXPECT_LT(per_folder[2000], 5.0);
    EXPECT_LT(per_folder[2000], per_folder[500] * 1.1);
    const uint64_t before = platform::descent_steps();
    Status s = platform::remove_tree(*dir + "/primitive2000");
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_LT(static_cast<double>(platform::descent_steps() - before) / 2000, 5.0);
}

}  // namespace
}  // namespace qmk::ops
