// What a move can know before the copy on real file systems, each in a small loop image or a
// FUSE mount in a mount namespace of the test's own: a side that cannot rename a folder without
// replacing (ntfs-3g), a link text longer than the source's file system takes, the inodes a
// file of many names needs, figures of a refusal for want of room, a file or an extended
// attribute larger than the target takes, a target that is a link leading nowhere, a btrfs
// quota group smaller than the move, and what the platform tells of a target's limits.
// `MoverTrials.RealFileSystems` runs the `MoverTrialsNs` tests again as root under `unshare -m`;
// run directly, they skip.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fileops/mover.hpp"
#include "platform/sysinfo.hpp"
#include "support/btrfs_pool.hpp"
#include "support/files.hpp"
#include "support/rerun_self.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;

constexpr const char* TRIALS_DIR = "QMK_MOVER_TRIALS_NS";
constexpr std::string_view NOTHING_DONE = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";

TEST(MoverTrials, RealFileSystems) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const char* child :
         {"MoverTrialsNs.NtfsSideRefusedBeforeTheCopy", "MoverTrialsNs.LinkTextTooLongForTheSource",
          "MoverTrialsNs.OneFileOfManyNamesOntoFewInodes", "MoverTrialsNs.NeedAboveRoomReadsApart",
          "MoverTrialsNs.TargetLimitsAreTold", "MoverTrialsNs.RefusedBeforeTheFirstCopy",
          "MoverTrialsNs.QuotaGroupsAreNamed"}) {
        SCOPED_TRACE(child);
        EXPECT_TRUE(testing::run_in_private_mounts(child, TRIALS_DIR));
    }
}

class MoverTrialsNs : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = testing::child_folder(TRIALS_DIR);
        if (!dir) GTEST_SKIP() << "runs inside MoverTrials.RealFileSystems";
        dir_ = *dir;
    }
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
    }

    // Formats an image of `size` at `dir_`/`name`.img with `mkfs` (the image's path appended)
    // and mounts it at `dir_`/`name` as `type` with `options`; empty when that failed.
    std::string image(const std::string& name, const std::string& size,
                      std::vector<std::string> mkfs, const std::string& type,
                      const std::string& options = "") {
        const std::string img = dir_ + "/" + name + ".img";
        const std::string at = dir_ + "/" + name;
        fs::create_directories(at);
        mkfs.push_back(img);
        std::vector<std::string> mount{"/usr/bin/mount", "-t", type, "-o",
                                       "loop" + options, img,  at};
        if (type == "ntfs-3g") mount = {"/usr/bin/ntfs-3g", img, at};
        if (!testing::run_ok({"/usr/bin/truncate", "-s", size, img}) || !testing::run_ok(mkfs) ||
            !testing::run_ok(mount))
            return {};
        mounts_.push_back(at);
        return at;
    }
    std::string tmpfs(const std::string& name, const std::string& options) {
        const std::string at = dir_ + "/" + name;
        fs::create_directories(at);
        if (::mount("none", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "cannot mount a tmpfs at " << at;
            return {};
        }
        mounts_.push_back(at);
        return at;
    }

    // Moves `src` to `tgt`, counting the files copied.
    Said<MoveResult> move(const std::string& src, const std::string& tgt) {
        Progress p;
        return move_out(src, tgt, p, [this](uint64_t n) {
            copied_ = n;
            return Hook::Go;
        });
    }

    // What a refused move left beside `src` and `tgt`: nothing but the source itself.
    void expect_nothing_left(const std::string& src, const std::string& tgt) {
        for (const std::string& p :
             {tgt, tgt + ".qmk-partial", tgt + ".qmk-trial", tgt + ".qmk-trial2",
              tgt + ".qmk-trial3", src + ".qmk-moving", src + ".qmk-trial", src + ".qmk-trial2"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        EXPECT_EQ(copied_, 0u);
    }

    std::string dir_;
    std::vector<std::string> mounts_;
    uint64_t copied_ = 0;
};

// ntfs-3g renames nothing without the risk of replacing (no RENAME_NOREPLACE through FUSE): a
// move onto it, or out of it, is refused before the first file is copied, saying why.
TEST_F(MoverTrialsNs, NtfsSideRefusedBeforeTheCopy) {
    const std::string ntfs =
        image("ntfs", "80M", {"/usr/sbin/mkntfs", "-F", "-f", "-q"}, "ntfs-3g");
    ASSERT_FALSE(ntfs.empty());
    const std::string here = dir_ + "/here";
    struct Case {
        const char* what;
        std::string src;
        std::string tgt;
        std::string want;
    };
    const std::string cannot =
        "的檔案系統無法安全地替資料夾改名（不支援改名時不取代既有的項目，例如 "
        "FUSE 掛載的 ntfs-3g），";
    const Case cases[] = {
        {"the target on ntfs-3g", here + "/src", ntfs + "/moved",
         "目標所在的「" + ntfs + "」" + cannot + "複本完成後要改成目標的名稱"},
        {"the source on ntfs-3g", ntfs + "/src", here + "/moved",
         "原資料夾所在的「" + ntfs + "」" + cannot + "切換時原資料夾要先改名"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::put(c.src + "/a.txt", "alpha");
        testing::put(c.src + "/sub/b.txt", "bravo");
        auto r = move(c.src, c.tgt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want + std::string(NOTHING_DONE));
        expect_nothing_left(c.src, c.tgt);
        EXPECT_EQ(testing::slurp(c.src + "/sub/b.txt"), "bravo");
    }
}

// The link left at the source holds the target's whole path: ext4 with 1 KiB blocks takes
// 1,023 bytes of it. 1,026 bytes are refused before the copy; 1,000 move.
TEST_F(MoverTrialsNs, LinkTextTooLongForTheSource) {
    const std::string small =
        image("small", "8M", {"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024"}, "ext4");
    const std::string other = tmpfs("other", "size=80m");
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(other.empty());
    const std::string src = small + "/src";
    testing::put(src + "/a.txt", "alpha");
    // A target path of exactly `bytes` bytes below the tmpfs.
    const auto target_of = [&](size_t bytes) {
        std::string path = other;
        while (path.size() + 1 + 200 < bytes) path += "/" + std::string(199, 'd');
        return path + "/" + std::string(bytes - path.size() - 1, 't');
    };
    const std::string too_long = target_of(1026);
    ASSERT_EQ(too_long.size(), 1026u);
    auto r = move(src, too_long);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "目標的完整路徑（1026 位元組）比原資料夾所在的檔案系統一個捷徑能存的還長（File "
              "name too long (os error 36)），切換時要在原位置建立這個捷徑" +
                  std::string(NOTHING_DONE));
    expect_nothing_left(src, too_long);

    const std::string fits = target_of(1000);
    auto moved = move(src, fits);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(fs::read_symlink(src).string(), fits);
    EXPECT_EQ(testing::slurp(src + "/a.txt"), "alpha");
}

// A file of many names takes one inode at the target, as `cp -a` makes it: it moves onto a
// disk with fewer free inodes than it has names.
TEST_F(MoverTrialsNs, OneFileOfManyNamesOntoFewInodes) {
    const std::string few =
        image("few", "80M", {"/usr/sbin/mkfs.ext4", "-q", "-F", "-N", "1024"}, "ext4");
    ASSERT_FALSE(few.empty());
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(few.c_str(), &vfs), 0);
    const std::string src = dir_ + "/src";
    testing::put(src + "/names/0", "one file of many names");
    const uint64_t names = vfs.f_favail + 500;
    for (uint64_t i = 1; i < names; ++i)
        fs::create_hard_link(src + "/names/0", src + "/names/" + std::to_string(i));
    const std::string tgt = few + "/moved";
    auto r = move(src, tgt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::hard_link_count(tgt + "/names/0"), names);
    EXPECT_EQ(testing::slurp(tgt + "/names/" + std::to_string(names - 1)),
              "one file of many names");
}

// A need above the room never reads as equal to it: 104 MiB against a 100 MiB disk are both
// 0.1 GB, and are shown with the decimals that tell them apart.
TEST_F(MoverTrialsNs, NeedAboveRoomReadsApart) {
    const std::string room = tmpfs("room", "size=100m");
    ASSERT_FALSE(room.empty());
    const std::string src = dir_ + "/src";
    testing::put(src + "/data.bin", std::string(40 << 20, 'd'));
    auto r = move(src, room + "/moved");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "目標磁碟空間不夠：需要 0.102 GB，只剩 0.098 GB。");
}

// What a target's file system does with names and small files: ext4 gives a file at most
// 65,000 names and btrfs 65,535; btrfs keeps a file below a block and up to its "max_inline"
// (2,048 bytes unless the mount says otherwise; below a block in any case) in its metadata.
TEST_F(MoverTrialsNs, TargetLimitsAreTold) {
    testing::BtrfsPool pool(dir_);
    ASSERT_TRUE(pool.made());
    struct Case {
        const char* what;
        std::string mounted;
        std::string remount;  // options given to the mount first, when any
        uint64_t link_limit;
        uint64_t inline_limit;
    };
    // The options of a btrfs mount are its file system's: the case that changes them is last.
    const Case cases[] = {
        {"ext4", image("ext4", "8M", {"/usr/sbin/mkfs.ext4", "-q", "-F"}, "ext4"), "", 65000, 0},
        {"tmpfs", tmpfs("tmp", "size=1m"), "", 0, 0},
        {"btrfs", pool.top(), "", 65535, 2048},
        {"btrfs, max_inline=1000", pool.top(), "remount,max_inline=1000", 65535, 1000},
        {"btrfs, max_inline=0", pool.top(), "remount,max_inline=0", 65535, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.mounted.empty());
        if (!c.remount.empty()) {
            ASSERT_TRUE(testing::run_ok({"/usr/bin/mount", "-o", c.remount, c.mounted}));
        }
        auto facts = platform::space_facts(c.mounted);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->link_limit, c.link_limit);
        EXPECT_EQ(facts->inline_limit, c.inline_limit);
    }
}

// What the copy would meet only after copying other files is refused before the first: a file
// larger than the target's file system takes (ext4 made without extents holds 16 GiB with 1 KiB
// blocks: a sparse file of 17 GiB, holding a few blocks, passes the room check), an extended
// attribute it cannot hold (ext4 keeps a file's in one block: 1,500 bytes from a tmpfs do not
// fit in 1 KiB, on a disk with room), and a target path where a link leading nowhere stands.
// Each is named with its cause; nothing is copied and nothing is left at the target, not even
// what a killed run left of the trials.
TEST_F(MoverTrialsNs, RefusedBeforeTheFirstCopy) {
    const std::string small =
        image("small", "80M",
              {"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-O", "^64bit,^extent"}, "ext4");
    const std::string here = tmpfs("here", "size=80m");
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(here.empty());
    struct Case {
        const char* what;
        std::string src;
        std::string tgt;
        std::function<void(const std::string& src)> make;
        std::string want;
    };
    const Case cases[] = {
        {"a file larger than the target takes", here + "/big", small + "/moved",
         [](const std::string& src) { fs::resize_file(src + "/disk.img", 17ull << 30); },
         "「" + here +
             "/big/disk.img」有 17.0 GB，比目標的檔案系統能存的單一檔案還大（File too "
             "large (os error 27)）" +
             std::string(NOTHING_DONE)},
        // A run killed between the size trial's two truncations left its file at 5 GiB.
        {"a file too large, a size trial left by a killed run", here + "/again", small + "/moved",
         [&](const std::string& src) {
             fs::resize_file(src + "/disk.img", 17ull << 30);
             fs::create_directories(small + "/moved.qmk-trial3");
             testing::put(small + "/moved.qmk-trial3/size", "");
             fs::resize_file(small + "/moved.qmk-trial3/size", 5ull << 30);
         },
         "「" + here +
             "/again/disk.img」有 17.0 GB，比目標的檔案系統能存的單一檔案還大（File too "
             "large (os error 27)）" +
             std::string(NOTHING_DONE)},
        {"an extended attribute the target cannot hold", here + "/tagged", small + "/moved",
         [](const std::string& src) {
             const std::string value(1500, 'v');
             ASSERT_EQ(::setxattr((src + "/sub/b.txt").c_str(), "user.big", value.data(),
                                  value.size(), 0),
                       0);
         },
         "目標的檔案系統存不下「" + here +
             "/tagged/sub/b.txt」的延伸屬性「user.big」（1500 位元組；No space left on device "
             "(os error 28)）" +
             std::string(NOTHING_DONE)},
        {"a target that is a link leading nowhere", here + "/plain", small + "/nowhere",
         [&](const std::string&) { fs::create_symlink(small + "/gone", small + "/nowhere"); },
         "目標「" + small + "/nowhere」已經存在（是指向「" + small +
             "/gone」的連結，那裡什麼也沒有）。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::put(c.src + "/a.txt", "alpha");
        testing::put(c.src + "/disk.img", "");
        testing::put(c.src + "/sub/b.txt", "bravo");
        c.make(c.src);
        copied_ = 0;
        auto r = move(c.src, c.tgt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        if (fs::is_symlink(c.tgt)) fs::remove(c.tgt);
        expect_nothing_left(c.src, c.tgt);
        EXPECT_EQ(testing::slurp(c.src + "/sub/b.txt"), "bravo");
    }
    // A name of the trials taken by anything but the trials is somebody's: named and kept,
    // beside the target or the source, never a trial skipped or failed for its cause.
    for (const std::string& trials :
         {small + "/moved.qmk-trial3", small + "/moved.qmk-trial", here + "/plain.qmk-trial2"}) {
        SCOPED_TRACE(trials);
        testing::put(trials + "/notes.txt", "mine");
        auto r = move(here + "/plain", small + "/moved");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "「" + trials + "」已經存在（可能是上次搬移中斷時留下的），請先確認裡面的資料。");
        EXPECT_EQ(testing::slurp(trials + "/notes.txt"), "mine");
        fs::remove_all(trials);
    }
}

// A btrfs subvolume's quota group with a limit smaller than the move refuses it before the
// copy, with the figures, and so does any group above it (which root reads from the quota
// tree), by the least room of them all.
TEST_F(MoverTrialsNs, QuotaGroupsAreNamed) {
    // Room for the move and the 64 MiB it leaves free.
    testing::BtrfsPool pool(dir_, "512M");
    ASSERT_TRUE(pool.made());
    const std::string top = pool.top();
    const std::string src = dir_ + "/src";
    testing::put(src + "/a.txt", "alpha");
    testing::put(src + "/data.bin", std::string(12 << 20, 'd'));
    ASSERT_TRUE(testing::run_ok({"/usr/bin/btrfs", "quota", "enable", top}));
    const std::string btrfs = "/usr/bin/btrfs";
    struct Case {
        const char* what;
        // The commands that set the limit on the subvolume `sub`.
        std::function<std::vector<std::vector<std::string>>(const std::string& sub)> limit;
        std::string want;
    };
    const Case cases[] = {
        {"the subvolume's own group",
         [&](const std::string& sub) -> std::vector<std::vector<std::string>> {
             return {{btrfs, "qgroup", "limit", "8M", sub}};
         },
         "目標磁碟的配額不夠：需要 0.012 GB，配額只剩 0.008 GB。"},
        {"a group above it",
         [&](const std::string& sub) -> std::vector<std::vector<std::string>> {
             return {{btrfs, "qgroup", "create", "1/7", top},
                     {btrfs, "qgroup", "assign", "--no-rescan", sub, "1/7", top},
                     {btrfs, "qgroup", "limit", "8M", "1/7", top}};
         },
         "目標磁碟的配額不夠：需要 0.012 GB，配額只剩 0.008 GB。"},
        {"a group two above it, the least room",
         [&](const std::string& sub) -> std::vector<std::vector<std::string>> {
             return {{btrfs, "qgroup", "create", "1/8", top},
                     {btrfs, "qgroup", "create", "2/9", top},
                     {btrfs, "qgroup", "assign", "--no-rescan", sub, "1/8", top},
                     {btrfs, "qgroup", "assign", "--no-rescan", "1/8", "2/9", top},
                     {btrfs, "qgroup", "limit", "10M", sub},
                     {btrfs, "qgroup", "limit", "8M", "1/8", top},
                     {btrfs, "qgroup", "limit", "6M", "2/9", top}};
         },
         "目標磁碟的配額不夠：需要 0.012 GB，配額只剩 0.006 GB。"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = top + "/sub" + std::to_string(++n);
        ASSERT_TRUE(testing::BtrfsPool::subvolume(sub));
        for (const std::vector<std::string>& argv : c.limit(sub)) {
            ASSERT_TRUE(testing::run_ok(argv));
        }
        copied_ = 0;
        auto r = move(src, sub + "/moved");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(copied_, 0u);
        EXPECT_FALSE(fs::exists(sub + "/moved.qmk-partial"));
        EXPECT_EQ(testing::slurp(src + "/data.bin").size(), 12u << 20);
    }
}

}  // namespace
}  // namespace qmk::mover
