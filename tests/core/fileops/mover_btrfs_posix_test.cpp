// Moving folders out of a real btrfs pool to another file system: what btrfs has and the
// target has not (compression properties, the placeholders a snapshot shows for nested
// subvolumes), and what cannot be switched or removed (read-only snapshots, immutable files). Each
// `MoverBtrfs` test runs its `MoverBtrfsChild` half as root in a mount namespace of its own, with a
// pool in a loop image (support/btrfs_pool.hpp) and a tmpfs for the other disk; run directly, the
// child halves skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/fileops/mover.hpp"
#include "support/btrfs_pool.hpp"
#include "support/files.hpp"
#include "support/manifest.hpp"
#include "support/run_cli.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

constexpr const char* CHILD_ENV = "QMK_MOVER_BTRFS_CHILD";

class MoverBtrfsChild : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto dir = testing::child_folder(CHILD_ENV);
        if (!dir) GTEST_SKIP() << "runs only as the child of a MoverBtrfs test";
        dir_ = *dir;
        pool_.emplace(dir_);
        ASSERT_TRUE(pool_->made());
        other_ = pool_->other_disk();
        ASSERT_FALSE(other_.empty());
    }

    const std::string& top() const { return pool_->top(); }

    // Moves `from` to the tmpfs under its own name; the move must go through whole.
    MoveResult moved(const std::string& from) {
        Progress progress;
        const std::string to = other_ + "/" + fs::path(from).filename().string();
        auto r = move_out(from, to, progress, [](uint64_t) { return Hook::Go; });
        EXPECT_TRUE(r) << r.error().message;
        if (!r) return {};
        EXPECT_TRUE(r->kept.empty()) << r->note;
        EXPECT_TRUE(r->leftovers.empty()) << r->note;
        EXPECT_TRUE(fs::is_symlink(from));
        return *r;
    }

    std::string dir_;
    std::string other_;
    std::optional<testing::BtrfsPool> pool_;
};

// A folder with compression set (chattr +c, which new entries inherit, shown as the extended
// attribute "btrfs.compression") moves to a file system without that attribute, as `mv` moves
// it; the note says which attribute stayed behind and on how many entries.
TEST(MoverBtrfs, CompressedFolderMovesWithoutItsCompressionAttribute) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverBtrfsChild.Compressed", CHILD_ENV));
}

TEST_F(MoverBtrfsChild, Compressed) {
    const std::string src = top() + "/packed";
    fs::create_directories(src);
    ASSERT_TRUE(testing::run_ok({"/usr/bin/chattr", "+c", src}));
    put(src + "/a.txt", "alpha");
    put(src + "/sub/b.txt", std::string(100000, 'b'));
    const testing::Manifest before = testing::manifest_of(src);
    const MoveResult r = moved(src);
    EXPECT_EQ(testing::manifest_of(other_ + "/packed"), before);
    // The folder itself, "sub" and both files.
    EXPECT_NE(r.note.find("延伸屬性「btrfs.compression」，4 個檔案或資料夾"), std::string::npos)
        << r.note;
}

// In a snapshot, a subvolume nested in the snapshotted one shows as an empty folder whose
// times are "now" at every look. It is an empty folder to copy, and no change: a snapshot
// holding one moves, and so does a folder of it.
TEST(MoverBtrfs, SnapshotWithAPlaceholderOfANestedSubvolumeMoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverBtrfsChild.Placeholder", CHILD_ENV));
}

TEST_F(MoverBtrfsChild, Placeholder) {
    const std::string vol = top() + "/vol";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol));
    put(vol + "/a.txt", "alpha");
    put(vol + "/proj/b.txt", "beta");
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol + "/nested"));
    put(vol + "/nested/lost.txt", "snapshots do not take this along");
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol + "/proj/inner"));
    for (const char* snap : {"/snap", "/snap2"}) {
        ASSERT_TRUE(
            testing::run_ok({"/usr/bin/btrfs", "-q", "subvolume", "snapshot", vol, top() + snap}));
        for (const char* placeholder : {"/nested", "/proj/inner"})
            ASSERT_TRUE(fs::is_empty(top() + snap + placeholder)) << snap << placeholder;
    }

    SCOPED_TRACE("a folder of a snapshot");
    moved(top() + "/snap/proj");
    EXPECT_EQ(slurp(other_ + "/proj/b.txt"), "beta");
    EXPECT_TRUE(fs::is_directory(other_ + "/proj/inner") && fs::is_empty(other_ + "/proj/inner"));

    SCOPED_TRACE("a snapshot itself");
    moved(top() + "/snap2");
    const std::string to = other_ + "/snap2";
    EXPECT_EQ(slurp(to + "/a.txt"), "alpha");
    EXPECT_TRUE(fs::is_directory(to + "/nested") && fs::is_empty(to + "/nested"));
    EXPECT_TRUE(fs::is_directory(to + "/proj/inner") && fs::is_empty(to + "/proj/inner"));
}

// A source that could be copied but not switched or not removed afterwards (inside a
// read-only snapshot, a read-only snapshot itself or a folder holding one, a folder holding an
// immutable file) is refused with that cause before anything is written: a copy made anyway
// would free nothing.
TEST(MoverBtrfs, WhatCannotBeSwitchedOrRemovedIsRefusedBeforeTheCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverBtrfsChild.Unswitchable", CHILD_ENV));
}

TEST_F(MoverBtrfsChild, Unswitchable) {
    const std::string vol = top() + "/vol";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol));
    put(vol + "/a.txt", "alpha");
    put(vol + "/proj/b.txt", "beta");
    auto snapshot = [&](const std::string& at) {
        return testing::run_ok({"/usr/bin/btrfs", "-q", "subvolume", "snapshot", "-r", vol, at});
    };
    ASSERT_TRUE(snapshot(top() + "/ro"));
    fs::create_directories(top() + "/holder");
    ASSERT_TRUE(snapshot(top() + "/holder/ro"));
    put(top() + "/fixed/keep.txt", "immutable");
    put(top() + "/fixed/other.txt", "plain");
    ASSERT_TRUE(testing::run_ok({"/usr/bin/chattr", "+i", top() + "/fixed/keep.txt"}));

    const std::string read_only = "（Read-only file system (os error 30)）";
    const std::string not_removed = "，搬過去後舊的一份刪不掉";
    const std::string untouched = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    struct Case {
        const char* what;
        std::string from;
        std::string start;  // the message's start, up to the entry that stops it
        std::string end;    // its end, from the cause on
    };
    const Case cases[] = {
        {"a folder of a read-only snapshot", top() + "/ro/proj",
         "無法在原資料夾所在的「" + top() + "/ro」切換", read_only + untouched},
        {"a read-only snapshot itself", top() + "/ro", "無法刪除「" + top() + "/ro/",
         read_only + not_removed + untouched},
        {"a folder holding a read-only snapshot", top() + "/holder",
         "無法刪除「" + top() + "/holder/ro/", read_only + not_removed + untouched},
        {"a folder holding an immutable file", top() + "/fixed",
         "無法刪除「" + top() + "/fixed/keep.txt」",
         "（Operation not permitted (os error 1)）" + not_removed + untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testing::Manifest before = testing::manifest_of(c.from);
        Progress progress;
        auto r = move_out(c.from, other_ + "/t", progress, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r) << r->note;
        const std::string& m = r.error().message;
        EXPECT_TRUE(m.starts_with(c.start) && m.ends_with(c.end)) << m;
        EXPECT_EQ(progress.phase.load(), 0);
        EXPECT_TRUE(fs::is_empty(other_));
        EXPECT_EQ(testing::manifest_of(c.from), before);
    }
    ASSERT_TRUE(testing::run_ok({"/usr/bin/chattr", "-i", top() + "/fixed/keep.txt"}));
}

}  // namespace
}  // namespace qmk::mover
