// Moving folders out of a real btrfs pool to another file system: what btrfs has and the
// target has not (compression properties, the placeholders a snapshot shows for nested
// subvolumes), and what cannot be switched or removed (read-only snapshots, immutable files). Each
// `MoverBtrfs` test runs its `MoverBtrfsChild` half as root in a mount namespace of its own, with a
// pool in a loop image (support/btrfs_pool.hpp) and a tmpfs for the other disk; run directly, the
// child halves skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "platform/movefs.hpp"
#include "platform/remove.hpp"
#include "support/btrfs_pool.hpp"
#include "support/files.hpp"
#include "support/manifest.hpp"
#include "support/mover_note.hpp"
#include "support/on_removal.hpp"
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

// The empty folder a snapshot shows in place of a nested subvolume it did not take is never
// handed to a rename or an exchange: an exchange of its name aborts the pool's transaction
// and turns the whole pool read-only. A move of it is refused before anything, with that
// cause; a rename, an exchange, the Trash and the way back of an interrupted switch refuse it
// as well; it is deleted as an empty folder; and the pool takes writes after all of them.
TEST(MoverBtrfs, APlaceholderIsNeverRenamedAndThePoolStaysWritable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverBtrfsChild.PlaceholderSource", CHILD_ENV));
}

TEST_F(MoverBtrfsChild, PlaceholderSource) {
    const std::string vol = top() + "/vol";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol));
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol + "/nested"));
    put(vol + "/nested/lost.txt", "snapshots do not take this along");
    // A nested subvolume under a moving name: the snapshot shows a placeholder there, and no
    // source beside it, as an interrupted switch leaves a moving folder.
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol + "/m.qmk-moving"));
    fs::create_directories(vol + "/x");
    const std::string snap = top() + "/snap";
    ASSERT_TRUE(testing::run_ok({"/usr/bin/btrfs", "-q", "subvolume", "snapshot", vol, snap}));
    const std::string placeholder = snap + "/nested";
    const std::string moving = snap + "/m.qmk-moving";
    struct stat st {};
    ASSERT_EQ(::stat(placeholder.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, 2u);
    // Were one handed to the kernel's rename, the test stops before the kernel is asked.
    testing::OnRemoval watch([&](std::string_view op, std::string_view path) {
        if (op != "rename" || (path != placeholder && path != moving)) return;
        std::fprintf(stderr, "a placeholder handed to a rename: %.*s\n",
                     static_cast<int>(path.size()), path.data());
        std::_Exit(3);
    });

    const std::string refused = "「" + placeholder +
                                "」是 btrfs 快照裡代替子卷的空資料夾（快照沒有拍下那個子卷），"
                                "裡面沒有東西可以搬；原資料夾沒有任何變動。";
    auto checked = check(placeholder, other_ + "/nested");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, refused);
    Progress progress;
    auto r = move_out(placeholder, other_ + "/nested", progress, [](uint64_t) { return Hook::Go; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refused);
    EXPECT_EQ(progress.phase.load(), 0);
    EXPECT_TRUE(fs::is_empty(other_));

    // A rename (as a Trash or a rollback makes it) and an exchange (as the switch makes it).
    EXPECT_FALSE(platform::rename_new(placeholder, snap + "/renamed"));
    auto held = platform::HeldParent::open(placeholder);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_FALSE(held->exchange("nested", "x"));
    EXPECT_FALSE(held->exchange("x", "nested"));
    const ops::RecycleResult trash = ops::recycle_paths({placeholder}, false);
    ASSERT_EQ(trash.failed.size(), 1u);
    EXPECT_TRUE(trash.failed[0].second.starts_with("這是 btrfs 快照裡代替子卷的空資料夾"))
        << trash.failed[0].second;
    // A moving folder that looks like a copy standing at the target (empty, without times) is
    // what an interrupted switch leaves: the way back renames it to the source path.
    fs::create_directories(other_ + "/m");
    const struct timespec epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (other_ + "/m").c_str(), epoch, 0), 0);
    Progress back;
    auto again = move_out(snap + "/m", other_ + "/m", back, [](uint64_t) { return Hook::Go; });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "「" + moving + "」已經存在（可能是上次搬移中斷時留下的），請先確認裡面的資料。");
    for (const std::string& p : {placeholder, moving}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_ino, 2u) << p;
    }
    // Its removal is an empty folder's.
    ops::Cancel stop{false};
    const auto gone = ops::delete_paths({placeholder}, stop, [](size_t, size_t) { return true; });
    EXPECT_TRUE(gone[0].ok) << gone[0].error.value_or("");
    watch.end();

    // The pool still takes writes.
    put(top() + "/after.txt", "written");
    EXPECT_EQ(slurp(top() + "/after.txt"), "written");
    put(vol + "/after.txt", "written");
    EXPECT_EQ(slurp(vol + "/after.txt"), "written");
}

// A subvolume nested in a moved folder becomes a plain folder at the target (no other file
// system has subvolumes) and goes with the old copy, as `cp -a` and `rm -rf` treat it: the note
// says so. A snapshot's placeholder is an empty folder, no subvolume, and is not named.
TEST(MoverBtrfs, NestedSubvolumesAreNamedInTheNote) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverBtrfsChild.NestedSubvolumes", CHILD_ENV));
}

TEST_F(MoverBtrfsChild, NestedSubvolumes) {
    const std::string vol = top() + "/vol";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol));
    put(vol + "/a.txt", "alpha");
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol + "/nested"));
    put(vol + "/nested/inside.txt", "in a subvolume");
    fs::create_directories(vol + "/proj");
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol + "/proj/inner"));
    ASSERT_TRUE(
        testing::run_ok({"/usr/bin/btrfs", "-q", "subvolume", "snapshot", vol, top() + "/snap"}));

    const MoveResult r = moved(vol);
    EXPECT_EQ(slurp(other_ + "/vol/nested/inside.txt"), "in a subvolume");
    EXPECT_EQ(r.note,
              "有 2 個子卷（btrfs subvolume）搬過去後成了一般資料夾，原位置的子卷已經隨舊的"
              "一份刪除：「" +
                  vol + "/nested」、「" + vol + "/proj/inner」。" +
                  testing::in_memory_note(other_ + "/vol"));
    const MoveResult s = moved(top() + "/snap");
    EXPECT_EQ(s.note, testing::in_memory_note(other_ + "/snap"));
}

// A subvolume of empty folders turned read-only once the switch stood: its folders cannot go,
// so the old copy, emptied of nothing, stays "not empty". The note says why the removal
// stopped, not that the source changed.
TEST(MoverBtrfs, AnOldCopyThatTurnedReadOnlyIsKeptWithItsCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverBtrfsChild.ReadOnlyOldCopy", CHILD_ENV));
}

TEST_F(MoverBtrfsChild, ReadOnlyOldCopy) {
    const std::string vol = top() + "/vol";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(vol));
    fs::create_directories(vol + "/e1");
    fs::create_directories(vol + "/e2/e3");
    const std::string to = other_ + "/vol";
    Progress progress;
    auto r = move_out(
        vol, to, progress, [](uint64_t) { return Hook::Go; },
        [&](Stage s) {
            if (s != Stage::LinkMade) return;
            ASSERT_TRUE(testing::run_ok(
                {"/usr/bin/btrfs", "property", "set", "-ts", vol + ".qmk-moving", "ro", "true"}));
        });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->note,
              "舊的一份沒有刪除乾淨（Read-only file system (os error 30)），舊的一份保留在「" +
                  vol + ".qmk-moving」，新的一份在「" + to + "」；請比對兩份之後再刪除舊的一份。" +
                  testing::in_memory_note(to));
    EXPECT_TRUE(fs::is_directory(vol + ".qmk-moving/e2/e3"));
    EXPECT_TRUE(fs::is_directory(to + "/e2/e3"));
}

// A source that could be copied but not switched or not removed afterwards (inside a
// read-only snapshot, a read-only snapshot itself or a folder holding one, a folder holding an
// immutable file) is refused with that cause before anything is written: a copy made anyway
// would free nothing. Folders are judged as files are: a read-only snapshot holding nothing
// but empty folders, and an empty immutable folder, are refused alike, and an immutable folder
// is named itself rather than a file inside it.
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
    const std::string empty = top() + "/empties";
    ASSERT_TRUE(testing::BtrfsPool::subvolume(empty));
    fs::create_directories(empty + "/e1");
    fs::create_directories(empty + "/e2/e3");
    ASSERT_TRUE(testing::run_ok(
        {"/usr/bin/btrfs", "-q", "subvolume", "snapshot", "-r", empty, top() + "/ro-empty"}));
    fs::create_directories(top() + "/stuck/e");
    put(top() + "/locked/d/f.txt", "in an immutable folder");
    const std::string marked[] = {top() + "/fixed/keep.txt", top() + "/stuck/e",
                                  top() + "/locked/d"};
    for (const std::string& m : marked) ASSERT_TRUE(testing::run_ok({"/usr/bin/chattr", "+i", m}));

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
        {"a read-only snapshot of empty folders", top() + "/ro-empty",
         "無法刪除「" + top() + "/ro-empty/", read_only + not_removed + untouched},
        {"a folder holding an immutable file", top() + "/fixed",
         "「" + top() + "/fixed/keep.txt」被標記為不可更改", not_removed + untouched},
        {"a folder holding an empty immutable folder", top() + "/stuck",
         "「" + top() + "/stuck/e」被標記為不可更改", not_removed + untouched},
        {"a folder holding an immutable folder", top() + "/locked",
         "「" + top() + "/locked/d」被標記為不可更改", not_removed + untouched},
        {"an empty immutable folder itself", top() + "/stuck/e",
         "「" + top() + "/stuck/e」被標記為不可更改", not_removed + untouched},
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
    for (const std::string& m : marked) ASSERT_TRUE(testing::run_ok({"/usr/bin/chattr", "-i", m}));
}

}  // namespace
}  // namespace qmk::mover
