// Deleting, moving and trashing on a real btrfs pool, where every subvolume has a device
// number of its own though it is neither a mount nor another disk, and on an overlay whose
// layers lie on two file systems, whose files report their layer's device. Each `BtrfsPools`
// test runs its `BtrfsChild` half as root in a mount namespace of its own, with a pool in a
// loop image (support/btrfs_pool.hpp); run directly, the child halves skip.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "platform/remove.hpp"
#include "platform/trash.hpp"
#include "support/btrfs_pool.hpp"
#include "support/files.hpp"
#include "support/manifest.hpp"
#include "support/resident.hpp"
#include "support/run_cli.hpp"

namespace qmk::ops::on_btrfs {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

constexpr const char* CHILD_ENV = "QMK_BTRFS_CHILD";
constexpr std::string_view SAME_DISK = "目標在同一顆磁碟上，搬過去不會多出空間。";

// A pool with its top mounted at `dir`/pool and the subvolume "@home" mounted at `dir`/home,
// as a btrfs desktop has them, and a tmpfs at `dir`/other for a disk that is really another.
class BtrfsChild : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto dir = testing::child_folder(CHILD_ENV);
        if (!dir) GTEST_SKIP() << "runs only as the child of a BtrfsPools test";
        dir_ = *dir;
        pool_.emplace(dir_);
        ASSERT_TRUE(pool_->made());
        ASSERT_TRUE(testing::BtrfsPool::subvolume(top() + "/@home"));
        ASSERT_TRUE(pool_->mount("@home", home()));
        other_ = pool_->other_disk();
        ASSERT_FALSE(other_.empty());
    }

    const std::string& top() const { return pool_->top(); }
    std::string home() const { return dir_ + "/home"; }

    // `root` with two files, and a nested subvolume "sub" holding a file, a folder and a
    // subvolume of its own: what `rm -rf` deletes whole.
    static void nested_tree(const std::string& root) {
        put(root + "/a.txt", "alpha");
        put(root + "/b/c.txt", "gamma");
        ASSERT_TRUE(testing::BtrfsPool::subvolume(root + "/sub"));
        put(root + "/sub/d.txt", "delta");
        put(root + "/sub/e/f.txt", "phi");
        ASSERT_TRUE(testing::BtrfsPool::subvolume(root + "/sub/deeper"));
        put(root + "/sub/deeper/g.txt", "gee");
    }

    // An overlay mounted at `dir_`/over without redirect_dir, whose lower layer holds the
    // folder "d" (with "low.txt"): a folder the overlay cannot rename. Its mount point; empty
    // when it could not be mounted.
    std::string overlay_without_redirect() {
        const std::string lower = dir_ + "/lower", upper = dir_ + "/upper", over = dir_ + "/over";
        put(lower + "/d/low.txt", "from below");
        fs::create_directories(upper + "/up");
        fs::create_directories(upper + "/work");
        fs::create_directories(over);
        const std::string options = "lowerdir=" + lower + ",upperdir=" + upper +
                                    "/up,workdir=" + upper + "/work,redirect_dir=off";
        if (::mount("overlay", over.c_str(), "overlay", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "overlay: " << std::strerror(errno);
            return "";
        }
        return over;
    }

    std::string dir_;
    std::string other_;
    std::optional<testing::BtrfsPool> pool_;
};

Result<mover::MoveResult> move(const std::string& from, const std::string& to) {
    mover::Progress progress;
    return mover::move_out(from, to, progress, [](uint64_t) { return mover::Hook::Go; });
}

// /proc/PID/maps names the pool's device, `stat` the subvolume's: a process with a file of
// the source mapped is a holder all the same, and what it writes through the mapping after
// the move is never lost.
TEST(BtrfsPools, AMappedFileOfTheSourceKeepsItsWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.MappedHolder", CHILD_ENV));
}

TEST_F(BtrfsChild, MappedHolder) {
    const std::string src = home() + "/bob/m";
    for (int i = 0; i < 10; ++i) put(src + "/f" + std::to_string(i), "file " + std::to_string(i));
    put(src + "/mapped.bin", std::string(4096, '.'));
    testing::Resident mapper(testing::Resident::How::MapsFile, src + "/mapped.bin");
    ASSERT_TRUE(mapper.ready());
    const auto moved = move(src, other_ + "/m");
    mapper.append();
    // The file at the source path (through the link when it moved) holds the write.
    EXPECT_EQ(slurp(src + "/mapped.bin").substr(0, testing::LATE_LINE.size()), testing::LATE_LINE)
        << (moved ? "moved: " + moved->note : moved.error().message);
    if (!moved) {
        EXPECT_NE(moved.error().message.find("正在被其他程式使用：" + src + "/mapped.bin"),
                  std::string::npos)
            << moved.error().message;
    }
}

// Two subvolumes of one pool are one disk: a move between them frees nothing.
TEST(BtrfsPools, AMoveBetweenSubvolumesOfOnePoolIsAMoveOnTheSameDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.SameDisk", CHILD_ENV));
}

TEST_F(BtrfsChild, SameDisk) {
    const std::string src = home() + "/bob/data";
    put(src + "/a.txt", "alpha");
    put(src + "/b/c.txt", "gamma");
    ASSERT_TRUE(testing::BtrfsPool::subvolume(top() + "/@srv"));
    const testing::Manifest before = testing::manifest_of(top());
    struct Case {
        const char* what;
        std::string target;
    };
    const Case cases[] = {
        {"another subvolume through the top's mount", top() + "/@srv/data"},
        {"the top itself", top() + "/data"},
        {"the same subvolume through the top's mount", top() + "/@home/bob/data2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = move(src, c.target);
        ASSERT_FALSE(r) << r->note;
        EXPECT_EQ(r.error().message, SAME_DISK);
        EXPECT_EQ(testing::manifest_of(top()), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.target + ".qmk-partial")));
    }
    // The same folder moves to a disk that is really another.
    const auto r = move(src, other_ + "/data");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slurp(other_ + "/data/b/c.txt"), "gamma");
}

// A nested subvolume is a folder of the tree (not a mount): every entry point that deletes or
// moves takes it as `rm -rf` does. So does an overlay whose lower and upper layers lie on two
// file systems, whose files report the device of their layer.
TEST(BtrfsPools, NestedSubvolumesAndSplitOverlaysGoWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.GoWhole", CHILD_ENV));
}

TEST_F(BtrfsChild, GoWhole) {
    // The overlay: its lower layer on one tmpfs, its upper layer on another.
    const std::string lower = dir_ + "/lower", upper = dir_ + "/upper", over = dir_ + "/over";
    for (const std::string& d : {lower, upper, over}) fs::create_directories(d);
    ASSERT_EQ(::mount("none", lower.c_str(), "tmpfs", 0, "size=16m"), 0);
    ASSERT_EQ(::mount("none", upper.c_str(), "tmpfs", 0, "size=16m"), 0);
    fs::create_directories(upper + "/up");
    fs::create_directories(upper + "/work");
    // The folder moves when the overlay may record a folder's new name (redirect_dir);
    // without it, see MergedOverlayFolder.
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper +
                                "/up,workdir=" + upper + "/work,redirect_dir=on";
    struct Kind {
        const char* what;
        std::function<std::string(int)> make;  // makes tree number n; its path
    };
    const Kind kinds[] = {
        {"a folder holding nested subvolumes",
         [&](int n) {
             const std::string root = home() + "/bob/proj" + std::to_string(n);
             nested_tree(root);
             return root;
         }},
        {"a folder of an overlay over two file systems",
         [&](int n) {
             const std::string name = "/d" + std::to_string(n);
             put(lower + name + "/low.txt", "from below");
             put(lower + name + "/deep/low2.txt", "from below too");
             ::umount2(over.c_str(), MNT_DETACH);
             EXPECT_EQ(::mount("overlay", over.c_str(), "overlay", 0, options.c_str()), 0);
             put(over + name + "/up.txt", "from above");
             put(over + name + "/deep/up2.txt", "from above too");
             return over + name;
         }},
    };
    struct Way {
        const char* what;
        std::function<std::string(const std::string&)> remove;  // what went wrong, or ""
    };
    const Way ways[] = {
        {"delete_tree",
         [](const std::string& root) -> std::string {
             const Cancel never{false};
             const DeleteReport r = delete_tree(
                 root, never, [](uint64_t) {}, [](const Step&) {});
             if (r.refused) return *r.refused;
             if (r.failed != 0) return r.first_failure.value_or("failed");
             return "";
         }},
        {"delete_paths",
         [](const std::string& root) -> std::string {
             Cancel stop{false};
             const auto out = delete_paths({root}, stop, [](size_t, size_t) { return true; });
             return out[0].ok ? "" : out[0].error.value_or("failed");
         }},
        {"platform::remove_tree",
         [](const std::string& root) -> std::string {
             const Status s = platform::remove_tree(root);
             return s ? "" : s.error().message;
         }},
        {"move_out",
         [&](const std::string& root) -> std::string {
             const std::string to = other_ + "/" + fs::path(root).filename().string();
             const auto r = move(root, to);
             if (!r) return r.error().message;
             if (!r->kept.empty() || !r->leftovers.empty()) return "kept: " + r->note;
             if (slurp(to + (fs::exists(to + "/sub") ? "/sub/deeper/g.txt" : "/deep/up2.txt"))
                     .empty())
                 return "the copy lacks its deepest file";
             return fs::is_symlink(root) && fs::remove(root) ? "" : "no link at the source";
         }},
    };
    int n = 0;
    for (const Kind& k : kinds) {
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(k.what) + ", " + w.what);
            const std::string root = k.make(n++);
            EXPECT_EQ(w.remove(root), "");
            EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
        }
    }
    ::umount2(over.c_str(), MNT_DETACH);
    ::umount2(upper.c_str(), MNT_DETACH);
    ::umount2(lower.c_str(), MNT_DETACH);
}

// An overlay that may not record a new name for a folder of its lower layer cannot rename
// it: the move stops before the switch, says so, and leaves the folder as it was.
TEST(BtrfsPools, AMergedOverlayFolderThatCannotBeRenamedStaysWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.MergedOverlayFolder", CHILD_ENV));
}

TEST_F(BtrfsChild, MergedOverlayFolder) {
    const std::string over = overlay_without_redirect();
    ASSERT_FALSE(over.empty());
    put(over + "/d/up.txt", "from above");
    const testing::Manifest before = testing::manifest_of(over);
    const auto r = move(over + "/d", other_ + "/d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "原資料夾所在的檔案系統不能替它改名（Invalid cross-device link (os error "
              "18)），無法切換；原資料夾沒有任何變動。");
    EXPECT_EQ(testing::manifest_of(over), before);
    EXPECT_TRUE(fs::is_empty(other_));
    ::umount2(over.c_str(), MNT_DETACH);
}

// An item inside a subvolume cannot be renamed out of it: it goes to the Trash at the top
// of its subvolume, where trash-put puts it too, whether the subvolume lies below the home
// folder or is reached through the pool's own mount.
TEST(BtrfsPools, AnItemInsideASubvolumeGoesToTheTrashAtItsTop) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.Trash", CHILD_ENV));
}

TEST_F(BtrfsChild, Trash) {
    const std::string bob = home() + "/bob";
    fs::create_directories(bob + "/proj");
    ::setenv("HOME", bob.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (bob + "/.local/share").c_str(), 1);
    ASSERT_TRUE(testing::BtrfsPool::subvolume(bob + "/proj/sub"));
    ASSERT_TRUE(testing::BtrfsPool::subvolume(top() + "/vol"));
    const std::string uid = std::to_string(::geteuid());
    struct Case {
        const char* what;
        std::string folder;  // a subvolume's top
        std::string item;    // the item's path below it
    };
    const Case cases[] = {
        {"a subvolume below the home folder", bob + "/proj/sub", "b.txt"},
        {"a folder of a subvolume reached through the pool's mount", top() + "/vol", "in/c.txt"},
        {"the home folder's own subvolume", bob, "proj/h.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string item = c.folder + "/" + c.item;
        put(item, "ours");
        put(item + ".peer", "trash-put's");
        const RecycleResult r = recycle_paths({item}, false);
        for (const auto& [path, why] : r.failed) ADD_FAILURE() << path << ": " << why;
        const bool in_home = c.folder == bob;
        const std::string trash =
            in_home ? bob + "/.local/share/Trash" : c.folder + "/.Trash-" + uid;
        const std::string name = fs::path(item).filename().string();
        EXPECT_EQ(slurp(trash + "/files/" + name), "ours");
        EXPECT_FALSE(fs::exists(item));
        // Its former path is relative to the top of its subvolume (absolute in the home Trash).
        const std::string former = in_home ? item : c.item;
        EXPECT_NE(slurp(trash + "/info/" + name + ".trashinfo").find("\nPath=" + former + "\n"),
                  std::string::npos)
            << slurp(trash + "/info/" + name + ".trashinfo");
        // trash-put chooses the same Trash.
        testing::ProcessOptions o;
        o.env["HOME"] = bob;
        o.env["XDG_DATA_HOME"] = bob + "/.local/share";
        const testing::ProcessResult peer =
            testing::run_process({"/usr/bin/trash-put", item + ".peer"}, o);
        EXPECT_EQ(peer.code, 0) << peer.out << peer.err;
        EXPECT_EQ(slurp(trash + "/files/" + name + ".peer"), "trash-put's");
        // The Trash the library names for the place is that one, and its entries can be
        // taken out of it for good.
        const auto named = platform::trash_folder_for(item, false);
        ASSERT_TRUE(named) << named.error().message;
        EXPECT_EQ(named->dir, trash);
        const Status gone = platform::remove_trash_entry(trash, "files", name);
        EXPECT_TRUE(gone) << gone.error().message;
        EXPECT_FALSE(fs::exists(trash + "/files/" + name));
    }
}

// Folders that their file system will not rename into the Trash within its reach: a
// snapshot's empty stand-in for a subvolume it did not take (the kernel answers "not empty")
// and an overlay's folder from its lower layer without redirect_dir ("another device").
// Nothing is in use and nothing refused to this user: the sentence says what the file
// system cannot do, with the kernel's answer, and the folder stays where it was.
TEST(BtrfsPools, WhatItsFileSystemCannotMoveToTheTrashSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.CannotTrash", CHILD_ENV));
}

TEST_F(BtrfsChild, CannotTrash) {
    ASSERT_TRUE(testing::BtrfsPool::subvolume(top() + "/vol"));
    ASSERT_TRUE(testing::BtrfsPool::subvolume(top() + "/vol/nested"));
    put(top() + "/vol/nested/n.txt", "nested");
    ASSERT_TRUE(testing::run_ok(
        {"/usr/bin/btrfs", "-q", "subvolume", "snapshot", top() + "/vol", top() + "/snap"}));
    const std::string placeholder = top() + "/snap/nested";
    struct stat st {};
    ASSERT_EQ(::stat(placeholder.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, 2u);  // the snapshot's stand-in, not a subvolume

    const std::string over = overlay_without_redirect();
    ASSERT_FALSE(over.empty());

    struct Case {
        const char* what;
        std::string item;
        std::string sentence;
    };
    const Case cases[] = {
        {"a snapshot's placeholder", placeholder,
         "這是 btrfs 快照裡代替子卷的空資料夾（快照不含子卷的內容），檔案系統不能把它搬進資源回收筒"
         "（Directory not empty (os error 39)）；它沒有刪除，仍在原處。"},
        {"an overlay folder from its lower layer", over + "/d",
         "這個資料夾來自 overlay 的下層，overlay 沒有開啟 redirect_dir 時不能替它改名，"
         "所以檔案系統不能把它搬進資源回收筒（Invalid cross-device link (os error 18)）；"
         "它沒有刪除，仍在原處。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testing::Manifest before = testing::manifest_of(c.item);
        const RecycleResult r = recycle_paths({c.item}, false);
        ASSERT_EQ(r.failed.size(), 1u);
        EXPECT_EQ(r.failed[0].first, c.item);
        EXPECT_EQ(r.failed[0].second, c.sentence);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(testing::manifest_of(c.item), before);
    }
    ::umount2(over.c_str(), MNT_DETACH);
}

// A subvolume the kernel will not remove (here the pool's default one: "not permitted",
// even to root) stays once everything in it went. Both deletes give the kernel's answer
// for it: delete_tree as the failure of its root, delete_paths in its sentence, instead of
// a guess at files in use or rights.
TEST(BtrfsPools, ASubvolumeTheKernelKeepsIsReportedWithTheKernelsCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.KeptSubvolume", CHILD_ENV));
}

TEST_F(BtrfsChild, KeptSubvolume) {
    const std::string kept = top() + "/kept";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(kept));
    ASSERT_TRUE(testing::run_ok({"/usr/bin/btrfs", "subvolume", "set-default", kept}));
    const auto fill = [&] {
        put(kept + "/a.txt", "alpha");
        put(kept + "/b/c.txt", "gamma");
    };
    fill();
    const Cancel never{false};
    const DeleteReport r = delete_tree(
        kept, never, [](uint64_t) {}, [](const Step&) {});
    EXPECT_EQ(r.deleted_files, 2u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.first_failure, kept);
    ASSERT_TRUE(r.first_error);
    EXPECT_EQ(r.first_error->sys_errno, EPERM);
    EXPECT_TRUE(fs::is_empty(kept));

    fill();
    Cancel stop{false};
    const auto out = delete_paths({kept}, stop, [](size_t, size_t) { return true; });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].ok);
    EXPECT_EQ(
        out[0].error,
        "資料夾裡的東西都已刪除，只有資料夾本身刪不掉：Operation not permitted (os error 1)。");
    EXPECT_EQ(out[0].error, folder_itself_text(*r.first_error));
    EXPECT_TRUE(fs::is_empty(kept));
}

// A Trash at the top of a subvolume (where the library puts what lies in it) is kept as one
// at the top of a mount is, whoever's it is: the Trash itself and what is in it. A folder of
// that name deeper down is an ordinary folder, and the subvolume goes whole with its Trash.
TEST(BtrfsPools, ATrashAtASubvolumesTopIsKeptAsOneAtAMountsTop) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("BtrfsChild.SubvolumeTrash", CHILD_ENV));
}

TEST_F(BtrfsChild, SubvolumeTrash) {
    const std::string vol = top() + "/vol";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol));
    for (const std::string& t :
         {vol + "/.Trash-0", vol + "/.Trash-1000", vol + "/.Trash/1000", home() + "/.Trash-0"})
        put(t + "/files/x.txt", "trashed");
    fs::permissions(vol + "/.Trash", fs::perms::sticky_bit, fs::perm_options::add);
    ASSERT_EQ(::chown((vol + "/.Trash-1000").c_str(), 1000, 1000), 0);
    put(vol + "/deep/.Trash-0/files/y.txt", "an ordinary folder");
    const std::string bin = "這是資源回收筒本身；要釋放空間請用「清空資源回收筒」。";
    const Cancel never{false};
    for (const std::string& t :
         {vol + "/.Trash-0", vol + "/.Trash-1000", vol + "/.Trash", vol + "/.Trash/1000",
          vol + "/.Trash-0/files", vol + "/.Trash-0/files/x.txt", home() + "/.Trash-0"}) {
        SCOPED_TRACE(t);
        Cancel stop{false};
        const auto out = delete_paths({t}, stop, [](size_t, size_t) { return true; });
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].ok);
        EXPECT_EQ(out[0].error, bin);
        const DeleteReport r = delete_tree(
            t, never, [](uint64_t) {}, [](const Step&) {});
        EXPECT_EQ(r.refused, bin);
        EXPECT_EQ(r.deleted_files, 0u);
        EXPECT_TRUE(fs::exists(t));
    }
    EXPECT_EQ(slurp(vol + "/.Trash-1000/files/x.txt"), "trashed");

    Cancel stop{false};
    for (const std::string& t : {vol + "/deep/.Trash-0", vol}) {
        SCOPED_TRACE(t);
        const auto out = delete_paths({t}, stop, [](size_t, size_t) { return true; });
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].ok) << out[0].error.value_or("");
        EXPECT_FALSE(fs::exists(t));
    }
}

}  // namespace
}  // namespace qmk::ops::on_btrfs
