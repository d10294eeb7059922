// A moved tree is what `cp -a` makes: ACLs exactly the source's where the target's folder hands
// its default ACL to new entries, and never xfs's own copies of them; groups kept by a normal
// user wherever it belongs to them, capabilities left out where it may not set them; access
// times kept on a target that updates them on reads, and on the source when the move is
// refused; a sparse file moved by the blocks it holds onto a disk smaller than its size and
// checked by its data, names of one file kept one file. A move harms nothing around it: the
// link it leaves is the folder owner's, the moved folder stays out of the reach of whom the
// old place kept out, and the note says what the target's place changes. The tests on real
// file systems (ext4 images mounted relatime or strictatime, or of 128-byte inodes, an xfs
// image, a small tmpfs) run as child tests in a private mount namespace of their own, the move
// of a normal user as a child test run as that user; run directly, those skip.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/fileops/mover.hpp"
#include "support/btrfs_pool.hpp"
#include "support/files.hpp"
#include "support/jail.hpp"
#include "support/mover_note.hpp"
#include "support/other_disk.hpp"
#include "support/rerun_self.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;

constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr const char* DEFAULT_ACL = "system.posix_acl_default";
constexpr uint64_t MEBIBYTE = 1ull << 20;
constexpr uint64_t GIBIBYTE = 1ull << 30;

// An ACL entry: tag, rights, id. Tags as the kernel numbers them.
using AclEntry = std::tuple<uint16_t, uint16_t, uint32_t>;
constexpr uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10,
                   OTHER = 0x20;
constexpr uint32_t NO_ID = 0xffffffff;

// An ACL as the kernel keeps it in its attribute (what `setfacl` writes): version 2, then each
// entry as 16-bit tag, 16-bit rights and 32-bit id, little-endian, sorted by tag and id.
std::string acl_value(const std::vector<AclEntry>& entries) {
    std::string v;
    auto put = [&v](uint64_t x, int bytes) {
        for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(x >> (8 * i)));
    };
    put(2, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return v;
}

// An ACL naming one user, `id`: the owner's rights `owner`; that user's, the group's and the
// mask `named`; nothing for others.
std::vector<AclEntry> one_user_acl(uint16_t owner, uint16_t named, uint32_t id) {
    return {{USER_OBJ, owner, NO_ID},
            {USER, named, id},
            {GROUP_OBJ, named, NO_ID},
            {MASK, named, NO_ID},
            {OTHER, 0, NO_ID}};
}

void set_acl(const std::string& path, const char* which, const std::vector<AclEntry>& entries) {
    const std::string v = acl_value(entries);
    ASSERT_EQ(::setxattr(path.c_str(), which, v.data(), v.size(), 0), 0) << path << " " << which;
}

// The attribute `name` of `path` itself; "none" when it has none.
std::string xattr_of(const std::string& path, const char* name) {
    std::string v(4096, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name, v.data(), v.size());
    if (n < 0) return errno == ENODATA ? "none" : "error " + std::to_string(errno);
    v.resize(static_cast<size_t>(n));
    return v;
}

// What decides who may do what with each entry below `root` (and `root` itself): rights,
// owner, access ACL and default ACL.
std::map<std::string, std::string> access_of(const std::string& root) {
    std::map<std::string, std::string> m;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        const std::string rel = p == root ? "." : fs::relative(p, root).string();
        m[rel] = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
                 std::to_string(st.st_gid) + " access " + xattr_of(p, ACCESS_ACL) + " default " +
                 xattr_of(p, DEFAULT_ACL);
    };
    add(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
    return m;
}

class MoverCopy : public testing::OtherDiskMove {
  protected:
    Said<MoveResult> move() {
        Progress p;
        return move_out(src_, tgt_, p, nullptr, nullptr, ops_);
    }
};

// A folder whose default ACL grants user 1005 everything (`setfacl -d -m u:1005:rwx,m::rwx`)
// hands that entry to every file and folder made in it. The moved tree still has exactly the
// source's access: no ACL where the source has none, the source's own access and default ACLs
// where it has them, its rights and owners.
TEST_F(MoverCopy, AclsAreTheSourcesExactlyUnderAFolderWithADefaultAcl) {
    set_acl(dir_ / "other-disk", DEFAULT_ACL,
            {{USER_OBJ, 7, NO_ID},
             {USER, 7, 1005},
             {GROUP_OBJ, 5, NO_ID},
             {MASK, 7, NO_ID},
             {OTHER, 5, NO_ID}});
    const std::vector<AclEntry> reader = one_user_acl(6, 4, 1006);
    const std::vector<AclEntry> folder_reader = one_user_acl(7, 5, 1006);
    const std::vector<AclEntry> inherit = {{USER_OBJ, 7, NO_ID},
                                           {USER, 7, 1007},
                                           {GROUP_OBJ, 5, NO_ID},
                                           {MASK, 7, NO_ID},
                                           {OTHER, 0, NO_ID}};
    struct Entry {
        const char* rel;
        bool folder;
        mode_t mode;
        const std::vector<AclEntry>* access;    // none when null
        const std::vector<AclEntry>* defaults;  // folders only
    };
    const Entry entries[] = {
        {"plain.txt", false, 0640, nullptr, nullptr},
        {"reader.txt", false, 0640, &reader, nullptr},
        {"plain-dir", true, 0750, nullptr, nullptr},
        {"plain-dir/inner.txt", false, 0600, nullptr, nullptr},
        {"acl-dir", true, 0750, &folder_reader, nullptr},
        {"default-dir", true, 0750, nullptr, &inherit},
        {"default-dir/made-before.txt", false, 0640, nullptr, nullptr},
        {"both-dir", true, 0750, &folder_reader, &inherit},
    };
    for (const Entry& e : entries) {
        const std::string p = src_ + "/" + e.rel;
        if (e.folder) {
            fs::create_directories(p);
        } else {
            testing::put(p, e.rel);
        }
        ASSERT_EQ(::chmod(p.c_str(), e.mode), 0);
        if (e.access) set_acl(p, ACCESS_ACL, *e.access);
        if (e.defaults) set_acl(p, DEFAULT_ACL, *e.defaults);
    }
    ASSERT_EQ(::chmod(src_.c_str(), 0700), 0);
    const auto before = access_of(src_);
    // What the folder's default ACL does to a new file, which the move must undo.
    testing::put(dir_ / "other-disk/new.txt", "x");
    ASSERT_NE(xattr_of(dir_ / "other-disk/new.txt", ACCESS_ACL), "none");

    auto r = move();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(access_of(tgt_), before);
}

// Bytes of a file written at an offset; what no piece covers is a hole.
struct Piece {
    uint64_t at;
    std::string bytes;
};

// Writes the file `path` of `size` bytes: `pieces` in order, holes elsewhere.
void write_sparse(const std::string& path, uint64_t size, const std::vector<Piece>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const Piece& p : pieces)
        ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
                  static_cast<ssize_t>(p.bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Processor time of the calling thread, in seconds.
double thread_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The check of a sparse copy costs about its data and still proves it equal to its source,
// however the two hold their bytes. A 64 GiB file holding 2 MiB is checked in far less than
// the minutes of system time that reading its holes takes. Where both have data at the same
// ranges the check reads those alone, elsewhere both files whole, and a difference in data or
// in what a hole stands for is found either way.
TEST_F(MoverCopy, SparseCopyIsCheckedByItsData) {
    const std::string copy = dir_.mkdir("copy");
    auto check = [&](const std::string& name, uint64_t size) {
        std::atomic<bool> cancel{false};
        std::atomic<uint64_t> done{0};
        return verify_file(cancel, done, src_, copy, FileEntry{src_ + "/" + name, size});
    };
    const uint64_t big = 64 * GIBIBYTE;
    const std::vector<Piece> ends = {{0, std::string(MEBIBYTE, 'a')},
                                     {big - MEBIBYTE, std::string(MEBIBYTE, 'z')}};
    write_sparse(src_ + "/big", big, ends);
    write_sparse(copy + "/big", big, ends);
    const double t0 = thread_seconds();
    EXPECT_EQ(check("big", big), std::nullopt);
    EXPECT_LT(thread_seconds() - t0, 2.0);

    const std::string data(64 * 1024, 'd');
    std::string other = data;
    other[1000] = 'x';
    const uint64_t size = 8 * MEBIBYTE;
    const std::vector<Piece> source = {{0, data}, {4 * MEBIBYTE, data}};
    struct Case {
        const char* what;
        std::vector<Piece> copy;
        bool equal;
    };
    const Case cases[] = {
        {"the same data at the same ranges", source, true},
        {"a byte of a data range differs", {{0, data}, {4 * MEBIBYTE, other}}, false},
        {"a hole of the source is written zeros",
         {{0, data}, {2 * MEBIBYTE, std::string(data.size(), '\0')}, {4 * MEBIBYTE, data}},
         true},
        {"a hole of the source holds data",
         {{0, data}, {2 * MEBIBYTE, data}, {4 * MEBIBYTE, data}},
         false},
        {"the copy is dense",
         {{0, std::string(size, '\0')}, {0, data}, {4 * MEBIBYTE, data}},
         true},
        {"a data range of the source is a hole", {{0, data}}, false},
    };
    write_sparse(src_ + "/f", size, source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_sparse(copy + "/f", size, c.copy);
        if (c.equal) {
            EXPECT_EQ(check("f", size), std::nullopt);
        } else {
            EXPECT_EQ(check("f", size), "「f」複製後內容不一致（內容檢查碼不同），已停止。");
        }
    }
}

// Names of one file inside the source stay names of one file, as `cp -a` keeps them; where
// the target's file system has no such names, each name is a copy of its own, and where it
// takes fewer names for one file, each name past them; the note says which and how many.
TEST_F(MoverCopy, NamesOfOneFileStayOneFile) {
    struct Case {
        const char* what;
        uintmax_t limit;  // names one file may have at the target; 0: the file system's own
        std::string note;
    };
    const Case cases[] = {
        {"hard links", 0, ""},
        {"no hard links", 1,
         "有 1 個檔案在原資料夾裡有好幾個名稱（硬連結），搬過去後每個名稱各是一個獨立的檔案：「" +
             src_ + "/a」。"},
        {"two names a file", 2,
         "有 1 個檔案在原資料夾裡的名稱（硬連結）多過目標的檔案系統一個檔案能有的數目，搬過去後 "
         "1 個名稱各成了一個獨立的檔案，其餘 2 個仍和原來一樣是硬連結：「" +
             src_ + "/a」。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh source each time: the link left by the last move, and its copy, go.
        fs::remove_all(src_);
        fs::remove_all(tgt_);
        dir_.write("src/a", "one file, three names");
        dir_.mkdir("src/sub/deeper");
        fs::create_hard_link(src_ + "/a", src_ + "/sub/b");
        fs::create_hard_link(src_ + "/a", src_ + "/sub/deeper/c");
        dir_.write("src/z", "alone");
        if (c.limit) {
            // The copy links names on several threads: counting and linking are one step, as
            // a file system's own limit is.
            ops_.link_file = [limit = c.limit, one = std::make_shared<std::mutex>()](
                                 const std::string& existing, const std::string& path,
                                 platform::FolderMemo* folders) -> Status {
                std::lock_guard hold(*one);
                if (fs::hard_link_count(existing) >= limit)
                    return Error::unsupported("Too many links").with_errno(EMLINK);
                return platform::link_file_new(existing, path, folders);
            };
        }
        auto r = move();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(testing::without_unchecked(r->note), c.note);
        // The first names up to the limit stay one file, in the walk's order.
        const uintmax_t kept = c.limit ? c.limit : 3;
        EXPECT_EQ(fs::hard_link_count(tgt_ + "/a"), kept);
        EXPECT_EQ(fs::equivalent(tgt_ + "/a", tgt_ + "/sub/b"), kept >= 2);
        EXPECT_EQ(fs::equivalent(tgt_ + "/a", tgt_ + "/sub/deeper/c"), kept >= 3);
        for (const char* rel : {"a", "sub/b", "sub/deeper/c"})
            EXPECT_EQ(testing::slurp(tgt_ + "/" + rel), "one file, three names") << rel;
    }
}

// ---- as a normal user

constexpr const char* MEMBER_DIR = "QMK_MOVER_COPY_MEMBER";

// Owner, group and rights of `path` itself.
std::tuple<uid_t, gid_t, mode_t> owner_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A user may hand a file to any group it belongs to, and `cp -a` does: a move by user 1000, in
// groups 1000 and 50, keeps a 660 file of group 50 writable by the other members of group 50,
// and a set-group-ID program of that group as it was. A group the user is no member of cannot
// be kept: the note says which, and such a copy loses its set-group-ID bit, as one that cannot
// keep its owner (another user's file) loses its set-user-ID bit, and gives the group it got
// instead (the user's own) none of the rights meant for another.
TEST(MoverCopyGroups, AMemberKeepsTheGroupAndTheNoteNamesTheOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for files of several users and groups";
    testing::TempDir t;
    testing::JailScope jail(t.path());
    fs::permissions(t.path(), fs::perms(0755));
    struct Case {
        const char* rel;  // a folder ends with "/"
        uid_t uid;
        gid_t gid;
        mode_t mode;
        gid_t moved_gid;
        mode_t moved_mode;
    };
    const Case cases[] = {
        {"shared.txt", 1000, 50, 0660, 50, 0660},        // a group it belongs to
        {"tool", 1000, 50, 02750, 50, 02750},            // and its set-group-ID program
        {"mine", 1000, 1000, 04755, 1000, 04755},        // its own set-user-ID program
        {"foreign-tool", 1000, 60, 02755, 1000, 0705},   // a group it is no member of
        {"team/", 1000, 60, 02770, 1000, 0700},          // a folder of that group
        {"team/theirs", 1234, 1000, 04755, 1000, 0755},  // another user's program
    };
    // The source's folder is the user's too: the move renames the source in it.
    const std::string src = t.mkdir("mine/src");
    for (const Case& c : cases) {
        const std::string p = src + "/" + c.rel;
        if (p.ends_with("/")) {
            fs::create_directories(p);
        } else {
            testing::put(p, c.rel);
        }
        ASSERT_EQ(::lchown(p.c_str(), c.uid, c.gid), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0) << p;
    }
    for (const char* own : {"mine", "mine/src", "other-disk", "out"}) {
        if (!fs::exists(t / own)) t.mkdir(own);
        ASSERT_EQ(::lchown((t / own).c_str(), 1000, 1000), 0);
    }
    ASSERT_TRUE(testing::rerun_self(
        {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--groups=1000,50"},
        "MoverCopyGroupsChild.Move", MEMBER_DIR, t.path()));
    const std::string tgt = t.native("other-disk/t");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(owner_of(tgt + "/" + c.rel), std::make_tuple(1000u, c.moved_gid, c.moved_mode));
    }
    // The copy is made files first, in the walk's order (a folder's files before its
    // subfolders'), and the folders' attributes are set after them.
    const std::string note = testing::slurp(t / "out/note");
    const std::string groups =
        "有 2 個檔案或資料夾無法保留原來的群組（搬移的使用者不是那個群組的成員，或目標的檔案"
        "系統不記錄群組），搬過去後群組和原來不同，也不給新的群組任何權限：「" +
        src + "/foreign-tool」、「" + src + "/team」。";
    const std::string set_ids =
        "有 3 個檔案或資料夾的擁有者或群組和原來不同，搬過去後拿掉了 set-user-ID 和 set-group-ID "
        "權限：「" +
        src + "/foreign-tool」、「" + src + "/team/theirs」、「" + src + "/team」。";
    EXPECT_NE(note.find(groups + set_ids), std::string::npos) << note;
}

// The move of AMemberKeepsTheGroupAndTheNoteNamesTheOthers, as user 1000; its note goes to
// "out".
TEST(MoverCopyGroupsChild, Move) {
    const auto dir = testing::child_folder(MEMBER_DIR);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverCopyGroups";
    Progress p;
    auto r = move_out(
        *dir + "/mine/src", *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, nullptr,
        testing::other_disk_ops());
    ASSERT_TRUE(r) << r.error().message;
    testing::spit(*dir + "/out/note", r->note);
}

constexpr const char* USER_DIR = "QMK_MOVER_COPY_USER";
constexpr std::string_view NOTHING_DONE = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";

// Prepares `dir` for a move by user 1000 of "mine/src" to "other-disk/t" (`move_as_user`): the
// folders the move changes, and "out" for what it says, are that user's.
void hand_to_user(const std::string& dir) {
    fs::permissions(dir, fs::perms(0755));
    for (const char* own : {"mine", "mine/src", "other-disk", "out"}) {
        fs::create_directories(dir + "/" + own);
        ASSERT_EQ(::chown((dir + "/" + own).c_str(), 1000, 1000), 0) << own;
    }
}

// Moves "mine/src" of `dir` to "other-disk/t" as user 1000 (`MoverCopyUserChild.Move`): its
// message (empty when it moved) and the number of files it copied.
std::pair<std::string, std::string> move_as_user(const std::string& dir) {
    EXPECT_TRUE(
        testing::rerun_self({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"},
                            "MoverCopyUserChild.Move", USER_DIR, dir));
    return {testing::slurp(dir + "/out/message"), testing::slurp(dir + "/out/copied")};
}

TEST(MoverCopyUserChild, Move) {
    const auto dir = testing::child_folder(USER_DIR);
    if (!dir) GTEST_SKIP() << "runs only as the child of tests of a normal user's move";
    Progress p;
    uint64_t copied = 0;
    auto r = move_out(
        *dir + "/mine/src", *dir + "/other-disk/t", p,
        [&](uint64_t n) {
            copied = n;
            return Hook::Go;
        },
        nullptr, testing::other_disk_ops());
    testing::spit(*dir + "/out/message", r ? "" : r.error().message);
    testing::spit(*dir + "/out/copied", std::to_string(copied));
}

// A file of root's, of mode 600, in a user's project folder (what `sudo make install` leaves)
// is one the user cannot copy: the user's move is refused before the first file is copied,
// naming the file (by its first name, when it has another further on) and the cause, and
// nothing is made at the target. A folder of root's the user cannot list is refused by the
// walk alike.
TEST(MoverCopyUser, WhatTheUserCannotReadIsRefusedBeforeTheCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for files of several users";
    struct Case {
        const char* what;
        const char* rel;  // root's, of mode `mode`
        mode_t mode;
        const char* why;  // what the message says after the path
    };
    const Case cases[] = {
        {"a file", "zz", 0600,
         "」（Permission denied (os error 13)），這個檔案複製不過去；為了安全沒有開始搬移，原資"
         "料夾沒有任何變動。"},
        {"a folder", "private/zz", 0700, "」：Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir t;
        testing::JailScope jail(t.path());
        hand_to_user(t.path());
        const std::string src = t.native("mine/src");
        for (const char* rel : {"a.txt", "sub/b.txt"}) {
            testing::put(src + "/" + rel, rel);
            ASSERT_EQ(::chown((src + "/" + rel).c_str(), 1000, 1000), 0);
        }
        ASSERT_EQ(::chown((src + "/sub").c_str(), 1000, 1000), 0);
        const std::string theirs = src + "/" + c.rel;
        testing::put(theirs, "root's");
        if (c.rel[0] != 'p') fs::create_hard_link(theirs, src + "/sub/zz");
        const std::string refused = c.rel[0] == 'p' ? src + "/private" : theirs;
        ASSERT_EQ(::chmod(refused.c_str(), c.mode), 0);
        const auto [message, copied] = move_as_user(t.path());
        EXPECT_EQ(message, "無法讀取「" + refused + c.why);
        EXPECT_EQ(copied, "0");
        EXPECT_TRUE(fs::is_empty(t.native("other-disk")));
        EXPECT_EQ(testing::slurp(theirs), "root's");
    }
}

// The link left at the old place is the moved folder's owner's and group's: in a folder
// everybody writes in, sticky as /tmp is, only an entry's owner (or the folder's) renames or
// removes it, and root moving a user's folder there must not lock the user out of its own
// path. Whether the link is exchanged with the folder or made once the folder went aside.
TEST_F(MoverCopy, LinkInAStickyFolderStaysTheUsersToRename) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to move another user's folder";
    fs::permissions(dir_.path(), fs::perms(0755));
    const std::string shared = dir_.mkdir("shared");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    struct Case {
        const char* what;
        bool exchange;
    };
    for (const Case c :
         {Case{"exchanged", true}, Case{"made after the folder went aside", false}}) {
        SCOPED_TRACE(c.what);
        const std::string src = dir_.mkdir("shared/src");
        dir_.write("shared/src/a.txt", "alpha");
        ASSERT_EQ(::lchown(src.c_str(), 1000, 1001), 0);
        mover::FileOps ops = ops_;
        if (!c.exchange)
            ops.exchange_in = [](const platform::HeldParent&, std::string_view,
                                 std::string_view) -> Status {
                return Error::unsupported("no exchange on this file system");
            };
        Progress p;
        auto r = move_out(src, tgt_, p, nullptr, nullptr, ops);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(fs::is_symlink(src));
        EXPECT_EQ(owner_of(src), std::make_tuple(1000u, 1001u, mode_t{0777}));
        const std::string renamed = shared + "/renamed";
        auto mv = testing::run_process({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000",
                                        "--clear-groups", "/bin/mv", "-T", src, renamed});
        EXPECT_EQ(mv.code, 0) << mv.err;
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(renamed, ec).string(), tgt_);
        fs::remove(renamed, ec);
        fs::remove(src, ec);
        fs::remove_all(tgt_, ec);
    }
}

// A user of the access checks: its number and its groups, the first its own (none: 65534's).
struct Principal {
    uid_t uid;
    std::vector<gid_t> groups;
};
const Principal PRINCIPALS[] = {
    {65534, {}}, {3001, {1000}}, {3002, {2002}}, {3003, {1000, 2002}}, {3005, {}},
};

// What `who` may do with each folder of `dirs`, as the kernel judges it on the way there: "r"
// lists it, "w" writes in it, "x" enters it, "f" may read its file a.txt; "-" for each it may
// not. Only the shell's own builtins run, no program a folder.
std::string access_as(const Principal& who, const std::vector<std::string>& dirs) {
    std::string groups = "--clear-groups";
    for (size_t i = 0; i < who.groups.size(); ++i)
        groups = (i == 0 ? "--groups=" : groups + ",") + std::to_string(who.groups[i]);
    std::vector<std::string> argv = {
        "/usr/bin/setpriv",
        "--reuid=" + std::to_string(who.uid),
        "--regid=" + std::to_string(who.groups.empty() ? 65534 : who.groups.front()),
        groups,
        "/bin/sh",
        "-c",
        "for d; do for t in r w x; do test -$t \"$d\" && printf %s $t || printf %s -; done; "
        "test -r \"$d/a.txt\" && printf '%s ' f || printf '%s ' -; done",
        "sh"};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    return testing::run_process(argv).out;
}

constexpr size_t ACCESS_TEXT = 5;  // of access_as, for one folder: "rwxf "

// What each of PRINCIPALS may do with `dirs`; one text a user, each asked side by side.
std::vector<std::string> users_access(const std::vector<std::string>& dirs) {
    std::vector<std::future<std::string>> runs;
    for (const Principal& who : PRINCIPALS)
        runs.push_back(
            std::async(std::launch::async, [&who, &dirs] { return access_as(who, dirs); }));
    std::vector<std::string> out;
    for (auto& run : runs) {
        out.push_back(run.get());
        EXPECT_EQ(out.back().size(), ACCESS_TEXT * dirs.size()) << out.back();
        out.back().resize(ACCESS_TEXT * dirs.size(), '?');
    }
    return out;
}

// Checks that none of PRINCIPALS may do anything with the folders `to` (by their place in the
// texts `after`: the moved one, the link at the old place) that it could not with the source
// (`from` in `before`), and that those not `losing` (by index) may do what they could.
void expect_no_more_and_kept(const std::vector<std::string>& before, size_t from,
                             const std::vector<std::string>& after, std::vector<size_t> to,
                             const std::vector<size_t>& losing) {
    for (size_t i = 0; i < std::size(PRINCIPALS); ++i) {
        const std::string had = before[i].substr(from * ACCESS_TEXT, ACCESS_TEXT);
        const bool loses = std::find(losing.begin(), losing.end(), i) != losing.end();
        for (size_t at : to) {
            const std::string has = after[i].substr(at * ACCESS_TEXT, ACCESS_TEXT);
            SCOPED_TRACE("user " + std::to_string(PRINCIPALS[i].uid) + ": " + had + "before, " +
                         has + "after");
            for (size_t k = 0; k < ACCESS_TEXT; ++k) EXPECT_TRUE(has[k] == '-' || has[k] == had[k]);
            EXPECT_EQ(has != had, loses);
        }
    }
}

// The name the note gives group `gid` (user `uid`): its name, or its number where it has none.
std::string group_said(gid_t gid) {
    const struct group* g = ::getgrgid(gid);
    return "「" + (g ? std::string(g->gr_name) : std::to_string(gid)) + "」";
}
std::string user_said(uid_t uid) {
    const struct passwd* p = ::getpwuid(uid);
    return "「" + (p ? std::string(p->pw_name) : std::to_string(uid)) + "」";
}

// `text` with every "@" the target's path, quoted, every "{1000}" and "{2002}" that group
// said and every "{3005}" that user said.
std::string said_of(std::string text, const std::string& tgt) {
    const std::pair<std::string, std::string> words[] = {
        {"@", "「" + tgt + "」"},
        {"{1000}", group_said(1000)},
        {"{2002}", group_said(2002)},
        {"{3005}", user_said(3005)},
    };
    for (const auto& [from, to] : words)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to), at += to.size();
    return text;
}

constexpr const char* KEPT_OUT = "原位置的上層資料夾不讓";

// A move gives nobody access the old place did not, and takes it from nobody it can keep it
// for. The folders above the old place are judged by owner, group and ACL as the kernel judges
// them: a user's folder in a 0700 home is out of everybody else's reach, and moved under a
// folder all may enter it stays so; a folder of group 2002 (`team`, 0750) lets its members in
// and keeps group 1000 out, which a 0775 folder inside would let in; a named user of the
// home's ACL comes through. The moved top folder keeps out whom the old place kept out, keeps
// in by an ACL entry whom a folder above let through, and the note names who loses what and
// why. Each user's access is asked of the kernel before and after the move.
TEST_F(MoverCopy, WhoTheOldPlaceKeptOutStaysOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as other users";
    fs::permissions(dir_.path(), fs::perms(0755));
    struct Owned {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    struct Case {
        const char* what;
        Owned home;                      // the folder above the source
        std::vector<AclEntry> home_acl;  // its access ACL; none when empty
        Owned source;
        mode_t above_tgt;                 // root's folder above the target
        mode_t moved;                     // the moved top folder's rights
        std::vector<AclEntry> moved_acl;  // and its access ACL; none when empty
        std::string note;                 // "@" the target, "{id}" a group or user
        std::vector<size_t> losing;       // of PRINCIPALS; the others keep their access
    };
    const std::string others_out = std::string(KEPT_OUT) +
                                   "其他使用者進入，搬過去後@也不讓他們"
                                   "進入，和原來一樣";
    const Case cases[] = {
        {"a home only its user enters",
         {0, 0, 0700},
         {},
         {0, 0, 0755},
         0755,
         0700,
         {},
         others_out + "。",
         {}},
        {"a home its group enters",
         {0, 0, 0750},
         {},
         {0, 0, 0755},
         0755,
         0750,
         {},
         others_out + "。",
         {}},
        {"a home all pass through", {0, 0, 0711}, {}, {0, 0, 0755}, 0755, 0755, {}, "", {}},
        {"a target as closed as the home", {0, 0, 0700}, {}, {0, 0, 0755}, 0700, 0755, {}, "", {}},
        {"a group's folder above",
         {0, 2002, 0750},
         {},
         {1000, 1000, 0775},
         0755,
         0750,
         {{USER_OBJ, 7, NO_ID},
          {GROUP_OBJ, 0, NO_ID},
          {GROUP, 5, 2002},
          {MASK, 5, NO_ID},
          {OTHER, 0, NO_ID}},
         std::string(KEPT_OUT) +
             "群組{1000}的成員和其他使用者進入，搬過去後@也不讓他們進入，和原來一樣；群組{2002}"
             "的成員由@的 ACL 項目保留原來的權限。同時屬於群組{1000}和{2002}的成員搬過去後不能"
             "再寫入@：ACL 只能按個別的使用者和群組給權限，無法只讓他們進入而不讓原位置擋在外面"
             "的人進入；要給回，可以為他們每個人加上使用者項目（setfacl -m u:使用者名稱:rwx @）"
             "。",
         {3}},
        {"a named user the home lets through",
         {0, 0, 0750},
         {{USER_OBJ, 7, NO_ID},
          {USER, 1, 3005},
          {GROUP_OBJ, 5, NO_ID},
          {MASK, 5, NO_ID},
          {OTHER, 0, NO_ID}},
         {0, 0, 0755},
         0755,
         0750,
         {{USER_OBJ, 7, NO_ID},
          {USER, 5, 3005},
          {GROUP_OBJ, 5, NO_ID},
          {MASK, 5, NO_ID},
          {OTHER, 0, NO_ID}},
         others_out + "；使用者{3005}由@的 ACL 項目保留原來的權限。",
         {}},
    };
    // Each user is asked of every case's folders at once: before the moves, and after them.
    std::vector<std::string> sources;
    std::vector<std::string> targets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(sources.size() + 1);
        const std::string home = dir_.mkdir("home" + n);
        const std::string src = dir_.mkdir("home" + n + "/Documents");
        dir_.write("home" + n + "/Documents/a.txt", "alpha");
        ASSERT_EQ(::chmod((src + "/a.txt").c_str(), 0644), 0);
        for (const auto& [path, owned] : {std::pair{src, c.source}, {home, c.home}}) {
            ASSERT_EQ(::chown(path.c_str(), owned.uid, owned.gid), 0);
            ASSERT_EQ(::chmod(path.c_str(), owned.mode), 0);
        }
        if (!c.home_acl.empty()) set_acl(home, ACCESS_ACL, c.home_acl);
        const std::string above = dir_.mkdir("other-disk" + n);
        ASSERT_EQ(::chmod(above.c_str(), c.above_tgt), 0);
        sources.push_back(src);
        targets.push_back(above + "/Documents");
    }
    const std::vector<std::string> before = users_access(sources);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string& tgt = targets[i];
        Progress p;
        auto r = move_out(sources[i], tgt, p, nullptr, nullptr, ops_);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(std::get<2>(owner_of(tgt)), c.moved);
        EXPECT_EQ(xattr_of(tgt, ACCESS_ACL), c.moved_acl.empty() ? "none" : acl_value(c.moved_acl));
        EXPECT_EQ(std::get<2>(owner_of(tgt + "/a.txt")), mode_t{0644});
        EXPECT_EQ(testing::without_unchecked(r->note), said_of(c.note, tgt));
    }
    std::vector<std::string> moved = targets;
    moved.insert(moved.end(), sources.begin(), sources.end());
    const std::vector<std::string> after = users_access(moved);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        expect_no_more_and_kept(before, i, after, {i, i + std::size(cases)}, cases[i].losing);
    }
}

// A file root gave capabilities (`setcap`), moved by the user it belongs to: only root sets
// them, so the copy is made without them, as `cp -a` makes it, and the note names the file;
// the move goes through.
TEST(MoverCopyGroups, CapabilitiesAUserCannotSetAreLeftOutAndNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file capabilities";
    testing::TempDir t;
    testing::JailScope jail(t.path());
    fs::permissions(t.path(), fs::perms(0755));
    const std::string src = t.mkdir("mine/src");
    testing::put(src + "/ping", "a program");
    testing::put(src + "/plain", "no capabilities");
    t.mkdir("other-disk");
    t.mkdir("out");
    for (const char* own :
         {"mine", "mine/src", "mine/src/ping", "mine/src/plain", "other-disk", "out"})
        ASSERT_EQ(::lchown((t / own).c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod((src + "/ping").c_str(), 0755), 0);
    // cap_net_raw+ep as the kernel keeps it: revision 2 with the effective flag, then the
    // permitted and inheritable sets of both halves.
    const uint32_t cap[5] = {0x02000001, 1u << 13, 0, 0, 0};
    ASSERT_EQ(::setxattr((src + "/ping").c_str(), "security.capability", cap, sizeof cap, 0), 0);
    ASSERT_TRUE(
        testing::rerun_self({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--groups=1000"},
                            "MoverCopyGroupsChild.Move", MEMBER_DIR, t.path()));
    const std::string tgt = t.native("other-disk/t");
    EXPECT_EQ(testing::slurp(tgt + "/ping"), "a program");
    EXPECT_EQ(xattr_of(tgt + "/ping", "security.capability"), "none");
    EXPECT_EQ(std::get<2>(owner_of(tgt + "/ping")), mode_t{0755});
    EXPECT_EQ(testing::without_unchecked(testing::slurp(t / "out/note")),
              "有 1 個檔案的檔案能力（security.capability，只有系統管理員能設定）無法由搬移的使用者"
              "設定，搬過去後沒有這些能力：「" +
                  src + "/ping」。");
}

// With a per-file hook the files are still copied at once: while the hook, on the thread that
// called the move, is told of the first file, others are being copied on the pool; it is told
// of every file once, in list order.
TEST_F(MoverCopy, WithAHookFilesAreCopiedAtOnceAndToldInListOrder) {
    if (tbb::this_task_arena::max_concurrency() < 2)
        GTEST_SKIP() << "one thread copies one file at a time";
    for (int i = 0; i < 8; ++i) dir_.write("src/f" + std::to_string(i), std::string(100, 'x'));
    std::mutex lock;
    std::condition_variable begun;
    size_t copies = 0;
    ops_.copy = [&, real = ops_.copy](const std::string& from, const std::string& to,
                                      platform::AttributesLeft& left,
                                      platform::FolderMemo* folders) {
        {
            std::lock_guard hold(lock);
            ++copies;
        }
        begun.notify_all();
        return real(from, to, left, folders);
    };
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<uint64_t> told;
    bool others_begun = false;
    Progress p;
    auto r = move_out(
        src_, tgt_, p,
        [&](uint64_t n) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            if (n == 1) {
                std::unique_lock hold(lock);
                others_begun =
                    begun.wait_for(hold, std::chrono::seconds(5), [&] { return copies >= 2; });
            }
            told.push_back(n);
            return Hook::Go;
        },
        nullptr, ops_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(others_begun);
    EXPECT_EQ(told, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The copy of a further name, damaged once made, stops the move. Where it is a further name
// of the first name's copy the damage is that copy's, found by reading the first name; where
// the target has no hard links it is a file of its own, and is read itself.
TEST_F(MoverCopy, ADamagedCopyOfAFurtherNameStopsTheMove) {
    dir_.write("src/a", "one file, two names");
    dir_.mkdir("src/sub");
    fs::create_hard_link(src_ + "/a", src_ + "/sub/b");
    struct Case {
        const char* what;
        bool links;
        std::string damaged;  // the name whose check finds the damage
    };
    const Case cases[] = {
        {"hard links", true, "a"},
        {"no hard links", false, "sub/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.links) {
            ops_.link_file = [](const std::string&, const std::string&,
                                platform::FolderMemo*) -> Status {
                return Error::unsupported("Operation not permitted");
            };
        }
        Progress p;
        // "sub/b", listed after "a", is the second file copied.
        auto r = move_out(
            src_, tgt_, p, [](uint64_t n) { return n == 2 ? Hook::Corrupt : Hook::Go; }, nullptr,
            ops_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "「" + c.damaged + "」複製後內容不一致（內容檢查碼不同），已停止。");
        EXPECT_FALSE(fs::exists(tgt_));
        EXPECT_TRUE(fs::equivalent(src_ + "/a", src_ + "/sub/b"));
        EXPECT_EQ(testing::slurp(src_ + "/sub/b"), "one file, two names");
    }
}

// ---- on real file systems, in a private mount namespace

constexpr const char* NS_DIR = "QMK_MOVER_COPY_NS";

TEST(MoverCopyMounts, RealFileSystems) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const char* child :
         {"MoverCopyNs.AccessTimesAreKept", "MoverCopyNs.RefusedMoveLeavesTheSourcesAccessTimes",
          "MoverCopyNs.AnAclChangedAfterAMoveFromXfsStaysChangedOnTheWayBack",
          "MoverCopyNs.XfsOwnAttributesStayBehindWithoutXattrConf",
          "MoverCopyNs.SparseFileMovesOntoASmallDisk", "MoverCopyNs.RoomIsTheBlocksHeld",
          "MoverCopyNs.ACopyTheDiskDidNotTakeStopsTheMove",
          "MoverCopyNs.AUsersMoveKeepsFoldersAccessTimes",
          "MoverCopyNs.TheNoteSaysWhatTheTargetsPlaceChanges",
          "MoverCopyNs.WithoutAclsWhoLostAccessIsNamed"}) {
        SCOPED_TRACE(child);
        EXPECT_TRUE(testing::run_in_private_mounts(child, NS_DIR));
    }
}

class MoverCopyNs : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = testing::child_folder(NS_DIR);
        if (!dir) GTEST_SKIP() << "runs inside MoverCopyMounts.RealFileSystems";
        dir_ = *dir;
        src_ = dir_ + "/src";
        fs::create_directories(src_);
    }
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }

    // Mounts a tmpfs of `size` at `dir_`/`name`.
    std::string tmpfs(const std::string& name, const std::string& size) {
        const std::string at = dir_ + "/" + name;
        fs::create_directories(at);
        if (::mount("none", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            ADD_FAILURE() << "cannot mount a tmpfs at " << at;
            return {};
        }
        mounts_.push_back(at);
        return at;
    }

    // Makes a sparse image of `size` with `mkfs` (the image's path last) and mounts it at
    // `dir_`/`name` as `type` with `options`.
    std::string loop_mount(const std::string& name, const char* size, std::vector<std::string> mkfs,
                           const char* type, const std::string& options) {
        const std::string file = dir_ + "/" + name + ".img";
        const std::string at = dir_ + "/" + name;
        fs::create_directories(at);
        mkfs.push_back(file);
        if (!testing::run_ok({"/usr/bin/truncate", "-s", size, file}) || !testing::run_ok(mkfs) ||
            !testing::run_ok({"/usr/bin/mount", "-t", type, "-o", "loop," + options, file, at}))
            return {};
        mounts_.push_back(at);
        return at;
    }

    // An ext4 image mounted at `dir_`/`name` with `options`.
    std::string ext4(const std::string& name, const std::string& options) {
        return loop_mount(name, "160M", {"/usr/sbin/mkfs.ext4", "-q", "-F"}, "ext4", options);
    }

    // An xfs image mounted at `dir_`/`name`, of the least size mkfs.xfs takes.
    std::string xfs(const std::string& name) {
        return loop_mount(name, "300M", {"/usr/sbin/mkfs.xfs", "-q", "-f"}, "xfs", "relatime");
    }

    Said<MoveResult> move(const std::string& tgt, const std::function<Hook(uint64_t)>& hook = {}) {
        return move(src_, tgt, hook);
    }
    Said<MoveResult> move(const std::string& from, const std::string& tgt,
                          const std::function<Hook(uint64_t)>& hook = {}) {
        Progress p;
        return move_out(
            from, tgt, p, hook ? hook : [](uint64_t) { return Hook::Go; });
    }

    std::string dir_;
    std::string src_;
    std::vector<std::string> mounts_;
};

struct timespec atime_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_atim;
}

// A target mounted relatime or strictatime updates a file's access time when it is read, and a
// folder's when it is listed: the check reads each copy after its times were set, and the
// switch lists the copy's top folder, and must leave them as the source had them; the walk
// lists the source's folders before their times are copied, and must leave them too.
TEST_F(MoverCopyNs, AccessTimesAreKept) {
    for (const char* options : {"relatime", "strictatime"}) {
        SCOPED_TRACE(options);
        const std::string mnt = ext4(std::string("ext4-") + options, options);
        ASSERT_FALSE(mnt.empty());
        testing::put(src_ + "/a.txt", "alpha");
        testing::put(src_ + "/sub/b.bin", std::string(300000, 'b'));
        fs::create_directories(src_ + "/sub/empty");
        std::map<std::string, struct timespec> before;
        // Folders after the files in them, whose times change theirs.
        for (const char* rel : {"a.txt", "sub/b.bin", "sub/empty", "sub", "."}) {
            const std::string p = src_ + "/" + rel;
            const struct timespec t[2] = {{1500000000, 250000000}, {1600000000, 500000000}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
            before[rel] = atime_of(p);
        }
        const std::string tgt = mnt + "/moved";
        auto r = move(tgt);
        ASSERT_TRUE(r) << r.error().message;
        for (const auto& [rel, t] : before) {
            const struct timespec now = atime_of(tgt + "/" + rel);
            EXPECT_EQ(now.tv_sec, t.tv_sec) << rel;
            EXPECT_EQ(now.tv_nsec, t.tv_nsec) << rel;
        }
        ASSERT_TRUE(fs::remove(src_));
        fs::create_directories(src_);
    }
}

// The copy reads the source without touching access times, as the check does, and the walks
// list its folders without touching theirs: a move refused because a file of the source was
// renamed during the copy leaves the other files' and the folders' access times as they were,
// on a disk that updates them at every read.
TEST_F(MoverCopyNs, RefusedMoveLeavesTheSourcesAccessTimes) {
    const std::string disk = ext4("ext4-strictatime", "strictatime");
    ASSERT_FALSE(disk.empty());
    const std::string other = tmpfs("other", "128m");
    ASSERT_FALSE(other.empty());
    const std::string from = disk + "/data";
    testing::put(from + "/a.txt", "alpha");
    testing::put(from + "/b.bin", std::string(300000, 'b'));
    testing::put(from + "/sub/c.txt", "gamma");
    fs::create_directories(from + "/empty");
    const struct timespec t[2] = {{1500000000, 250000000}, {1600000000, 500000000}};
    for (const char* rel : {"a.txt", "b.bin", "sub/c.txt", "empty", "sub", "."})
        ASSERT_EQ(::utimensat(AT_FDCWD, (from + "/" + rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    // A folder's files come before its subfolders': the last copied is renamed after the first.
    const std::string renamed = from + "/sub/c.txt";
    auto r = move(from, other + "/moved", [&](uint64_t n) {
        if (n == 1) fs::rename(renamed, renamed + ".renamed");
        return Hook::Go;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "原資料夾在複製期間有變動（sub/c.txt），為了不遺失資料已停止；原資料夾保持原樣。");
    // "sub" lost a name during the copy: its change time moved, its access time did not.
    for (const char* rel : {"a.txt", "b.bin", "empty", "sub", "."}) {
        const struct timespec now = atime_of(from + "/" + rel);
        EXPECT_EQ(now.tv_sec, t[0].tv_sec) << rel;
        EXPECT_EQ(now.tv_nsec, t[0].tv_nsec) << rel;
    }
}

// The note says what the target's place changes for the moved folder: a file system in memory
// (emptied at restart; ramfs, which keeps no count of its room, takes the move as tmpfs does), a
// mount that runs no programs (noexec) or gives them no set-ID or capability powers (nosuid),
// and times it cannot hold: an ext4 of 128-byte inodes holds dates from 13 December 1901 to
// 19 January 2038, and the kernel sets an earlier or a later one to that end (a tmpfs holds
// the source's 1850). The move goes through, the copy's check unmoved by the time it could not
// keep; the note names that file alone, and the day its file system ends at.
TEST_F(MoverCopyNs, TheNoteSaysWhatTheTargetsPlaceChanges) {
    const std::string memory = tmpfs("memory", "80m");
    ASSERT_FALSE(memory.empty());
    const std::string ramfs = dir_ + "/ramfs";
    fs::create_directories(ramfs);
    ASSERT_EQ(::mount("none", ramfs.c_str(), "ramfs", 0, nullptr), 0);
    mounts_.push_back(ramfs);
    const std::string old_ext4 =
        loop_mount("ext4-128", "100M", {"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128"}, "ext4",
                   "noexec,nosuid");
    ASSERT_FALSE(old_ext4.empty());
    constexpr int64_t Y2030 = 1893456000;
    constexpr int64_t Y2040 = 2208988800;
    constexpr int64_t Y1850 = -3786825600;
    constexpr int64_t Y2038_END = INT32_MAX;
    constexpr int64_t Y1901_START = INT32_MIN;
    const std::string unsafe_there =
        "所在的位置掛載時設了 noexec，裡面的程式和指令稿搬過去後無法執行（經由原位置的捷徑也一"
        "樣）。「" +
        old_ext4 +
        "/moved」所在的位置掛載時設了 nosuid，搬過去後程式的 set-user-ID、set-group-ID 權限和檔"
        "案能力（capabilities）不再生效。";
    const std::string times_beyond = "個檔案或資料夾的時間超出目標的檔案系統能記錄的範圍（";
    const std::string nearest = "的日期），搬過去後改成了它能記錄的最接近的時間：「";
    struct Case {
        const char* what;
        std::string from;
        std::string tgt;
        const char* far;  // the file whose time lies far from now
        int64_t when;
        int64_t kept;  // its time at the target
        std::string note;
    };
    const Case cases[] = {
        {"in memory", src_, memory + "/moved", "future.txt", Y2040, Y2040,
         "「" + memory +
             "/moved」所在的檔案系統在記憶體裡（tmpfs），重新開機後就會清空，原位置"
             "的捷徑也就找不到裡面的資料。"},
        {"in memory, no size", src_, ramfs + "/moved", "future.txt", Y2040, Y2040,
         "「" + ramfs +
             "/moved」所在的檔案系統在記憶體裡（ramfs），重新開機後就會清空，原位置"
             "的捷徑也就找不到裡面的資料。"},
        {"no programs, dates to 2038", src_, old_ext4 + "/moved", "future.txt", Y2040, Y2038_END,
         "有 1 " + times_beyond + "晚於 2038 年 1 月 19 日" + nearest + src_ + "/future.txt」。「" +
             old_ext4 + "/moved」" + unsafe_there},
        {"no programs, dates from 1901", memory + "/src", old_ext4 + "/moved", "past.txt", Y1850,
         Y1901_START,
         "有 1 " + times_beyond + "早於 1901 年 12 月 13 日" + nearest + memory +
             "/src/past.txt」。「" + old_ext4 + "/moved」" + unsafe_there},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::put(c.from + "/soon.txt", "2030");
        testing::put(c.from + "/" + c.far, "far");
        for (const auto& [rel, when] : {std::pair{"soon.txt", Y2030}, {c.far, c.when}}) {
            const struct timespec t[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (c.from + "/" + rel).c_str(), t, AT_SYMLINK_NOFOLLOW),
                      0);
        }
        auto r = move(c.from, c.tgt);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(testing::without_unchecked(r->note), c.note);
        struct stat st {};
        ASSERT_EQ(::stat((c.tgt + "/soon.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, Y2030);
        ASSERT_EQ(::stat((c.tgt + "/" + c.far).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.kept);
        ASSERT_TRUE(fs::remove(c.from));
        fs::remove_all(c.tgt);
    }
}

// A target whose file system keeps no ACLs (btrfs mounted noacl) cannot let group 2002 into a
// folder of group 1000 that `team` (root:2002, 0750) held without letting in group 1000's
// members too, whom `team` kept out: the moved folder lets in its owner alone, and the note
// names who lost what, with what would have kept it.
TEST_F(MoverCopyNs, WithoutAclsWhoLostAccessIsNamed) {
    const std::string noacl =
        loop_mount("noacl", "300M", {"/usr/sbin/mkfs.btrfs", "-q", "-f", "-K"}, "btrfs", "noacl");
    ASSERT_FALSE(noacl.empty());
    fs::permissions(dir_, fs::perms(0755));
    const std::string team = dir_ + "/team";
    const std::string from = team + "/report";
    testing::put(from + "/a.txt", "alpha");
    ASSERT_EQ(::chmod((from + "/a.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chown(from.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(from.c_str(), 0775), 0);
    ASSERT_EQ(::chown(team.c_str(), 0, 2002), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0750), 0);
    const std::vector<std::string> before = users_access({from});
    const std::string tgt = noacl + "/report";
    auto r = move(from, tgt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(owner_of(tgt), std::make_tuple(1000u, 1000u, mode_t{0700}));
    expect_no_more_and_kept(before, 0, users_access({tgt, from}), {0, 1}, {2, 3});
    const std::string cause =
        "：目標的檔案系統沒有 ACL（不支援，或掛載時關閉了），無法只讓他們進入而不讓原位置擋在"
        "外面的人進入；搬到有 ACL 的檔案系統就能保留他們原來的權限。";
    EXPECT_EQ(testing::without_unchecked(r->note),
              said_of(std::string(KEPT_OUT) +
                          "群組{1000}的成員和其他使用者進入，搬過去後@也不讓他們進入，和原來一樣。"
                          "群組{2002}的成員搬過去後不能再讀取和進入@" +
                          cause +
                          "同時屬於群組{1000}和{2002}的成員搬過去後不能再讀取、寫入和進入@" + cause,
                      tgt));
}

// Every extended attribute below `root` (and of `root`) whose name begins with `prefix`, as
// "relative path: name".
std::vector<std::string> attributes_named(const std::string& root, std::string_view prefix) {
    std::vector<std::string> found;
    auto add = [&](const fs::path& p) {
        std::string names(4096, '\0');
        const ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
        ASSERT_GE(n, 0) << p;
        for (size_t i = 0; i < static_cast<size_t>(n); i += std::strlen(names.data() + i) + 1) {
            const std::string name(names.data() + i);
            if (name.starts_with(prefix))
                found.push_back((p == root ? "." : fs::relative(p, root).string()) + ": " + name);
        }
    };
    add(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

// xfs shows its own copies of a file's ACLs as the attributes "trusted.SGI_ACL_FILE" and
// "trusted.SGI_ACL_DEFAULT" beside the real ones, and a copy leaves them behind, as `cp -a`
// does. Carried onto ext4 they would lie beside the ACL, and a move back onto xfs, writing them
// after it, would give back the access taken away on ext4 meanwhile.
TEST_F(MoverCopyNs, AnAclChangedAfterAMoveFromXfsStaysChangedOnTheWayBack) {
    const std::string x = xfs("xfs");
    ASSERT_FALSE(x.empty());
    const std::string e = ext4("ext4", "relatime");
    ASSERT_FALSE(e.empty());
    auto reader = [](uint32_t id) { return one_user_acl(6, 4, id); };
    auto inherit = [](uint32_t id) { return one_user_acl(7, 5, id); };
    const std::string from = x + "/data";
    testing::put(from + "/shared.txt", "shared");
    fs::create_directories(from + "/inbox");
    ASSERT_EQ(::chmod((from + "/shared.txt").c_str(), 0640), 0);
    set_acl(from + "/shared.txt", ACCESS_ACL, reader(1234));
    set_acl(from + "/inbox", DEFAULT_ACL, inherit(1234));
    ASSERT_EQ(attributes_named(from, "trusted.SGI_"),
              (std::vector<std::string>{"inbox: trusted.SGI_ACL_DEFAULT",
                                        "shared.txt: trusted.SGI_ACL_FILE"}));

    auto there = move(from, e + "/data");
    ASSERT_TRUE(there) << there.error().message;
    EXPECT_EQ(attributes_named(e + "/data", "trusted."), std::vector<std::string>());
    EXPECT_EQ(xattr_of(e + "/data/shared.txt", ACCESS_ACL), acl_value(reader(1234)));
    // setfacl -x u:1234 -m u:5555:r, on the file and on the folder's default ACL.
    set_acl(e + "/data/shared.txt", ACCESS_ACL, reader(5555));
    set_acl(e + "/data/inbox", DEFAULT_ACL, inherit(5555));

    auto back = move(e + "/data", x + "/back");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(xattr_of(x + "/back/shared.txt", ACCESS_ACL), acl_value(reader(5555)));
    EXPECT_EQ(xattr_of(x + "/back/inbox", DEFAULT_ACL), acl_value(inherit(5555)));
}

// Where no /etc/xattr.conf says which attributes a file system keeps for itself, xfs's own are
// still left behind: a source elsewhere that carries them (from a copy made before) does not
// hand them on, while its other attributes go along.
TEST_F(MoverCopyNs, XfsOwnAttributesStayBehindWithoutXattrConf) {
    const std::string etc = tmpfs("etc", "1m");
    ASSERT_FALSE(etc.empty());
    ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0);
    mounts_.push_back("/etc");
    ASSERT_FALSE(fs::exists("/etc/xattr.conf"));
    const std::string from = tmpfs("from", "8m") + "/data";
    const std::string other = tmpfs("other", "128m");
    ASSERT_FALSE(other.empty());
    testing::put(from + "/a.txt", "alpha");
    for (const char* name : {"trusted.SGI_ACL_FILE", "trusted.SGI_DMI_handle", "trusted.kept"})
        ASSERT_EQ(::lsetxattr((from + "/a.txt").c_str(), name, "v", 1, 0), 0) << name;
    auto r = move(from, other + "/moved");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(attributes_named(other + "/moved", "trusted."),
              std::vector<std::string>{"a.txt: trusted.kept"});
}

// Bytes [from, to) of `path` hold data (not a hole).
bool data_at(const std::string& path, uint64_t from) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t d = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    ::close(fd);
    return d == static_cast<off_t>(from);
}

// An 8 GiB file holding 4 MiB moves onto a 256 MiB disk, holes kept: what the copy needs is the
// blocks the source holds, not its size.
TEST_F(MoverCopyNs, SparseFileMovesOntoASmallDisk) {
    const std::string small = tmpfs("small", "256m");
    ASSERT_FALSE(small.empty());
    const uint64_t size = 8 * GIBIBYTE;
    const std::vector<Piece> pieces = {{0, std::string(2 * MEBIBYTE, 'a')},
                                       {4 * GIBIBYTE, std::string(2 * MEBIBYTE, 'm')}};
    write_sparse(src_ + "/disk.img", size, pieces);
    testing::put(src_ + "/note.txt", "a disk image");
    const std::string tgt = small + "/moved";
    auto r = move(tgt);
    ASSERT_TRUE(r) << r.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((tgt + "/disk.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 5 * MEBIBYTE);
    EXPECT_TRUE(data_at(tgt + "/disk.img", 0));
    EXPECT_TRUE(data_at(tgt + "/disk.img", 4 * GIBIBYTE));
    EXPECT_FALSE(data_at(tgt + "/disk.img", 2 * GIBIBYTE));
    EXPECT_EQ(testing::slurp(tgt + "/note.txt"), "a disk image");
}

// A move that does not fit is refused with what it needs: the blocks its files hold (a file of
// two names once) and the 64 MiB it leaves free, against what the disk has.
TEST_F(MoverCopyNs, RoomIsTheBlocksHeld) {
    const std::string small = tmpfs("small", "200m");
    ASSERT_FALSE(small.empty());
    write_sparse(src_ + "/sparse.img", 64 * GIBIBYTE, {{0, std::string(176 * MEBIBYTE, 's')}});
    write_sparse(src_ + "/dense.bin", 60 * MEBIBYTE, {{0, std::string(60 * MEBIBYTE, 'd')}});
    fs::create_hard_link(src_ + "/dense.bin", src_ + "/dense-too.bin");
    // 176 + 60 + 64 MiB and a few blocks: 0.29 GB against 0.20 GB (without the margin 0.23,
    // with the second name 0.35).
    auto r = move(small + "/moved");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "目標磁碟空間不夠：需要 0.3 GB，只剩 0.2 GB。");
    fs::remove(src_ + "/sparse.img");
    write_sparse(src_ + "/sparse.img", 64 * GIBIBYTE, {{0, std::string(40 * MEBIBYTE, 's')}});
    auto fits = move(small + "/moved");
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_TRUE(fs::equivalent(small + "/moved/dense.bin", small + "/moved/dense-too.bin"));
}

// The copy is written out while it is checked, and once more before the switch: a disk that
// fails the writes (an image on a full tmpfs, which takes the data into memory and then cannot
// store it) stops the move however few failures the last flush still sees; the source stays.
TEST_F(MoverCopyNs, ACopyTheDiskDidNotTakeStopsTheMove) {
    const std::string full = tmpfs("full", "24m");
    ASSERT_FALSE(full.empty());
    const std::string img = full + "/disk.img";
    const std::string at = dir_ + "/failing";
    fs::create_directories(at);
    ASSERT_TRUE(testing::run_ok({"/usr/bin/truncate", "-s", "200M", img}));
    ASSERT_TRUE(testing::run_ok({"/usr/sbin/mkfs.ext4", "-q", "-F", "-O", "^has_journal", img}));
    ASSERT_TRUE(
        testing::run_ok({"/usr/bin/mount", "-t", "ext4", "-o", "loop,errors=continue", img, at}));
    mounts_.push_back(at);
    for (int i = 0; i < 40; ++i)
        testing::put(src_ + "/f" + std::to_string(i),
                     std::string(MEBIBYTE, static_cast<char>('a' + i)));
    auto r = move(at + "/moved");
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message;
    EXPECT_EQ(msg.rfind("複本無法完整寫入目標磁碟（", 0), 0u) << msg;
    EXPECT_NE(msg.find("），已停止；原資料夾沒有任何變動。"), std::string::npos) << msg;
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(src_)));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(testing::slurp(src_ + "/f" + std::to_string(i)),
                  std::string(MEBIBYTE, static_cast<char>('a' + i)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at + "/moved")));
}

// A user lists folders of its own without touching their access times, and a copy's folders
// take the times read before the walk listed them, which a listing of another owner's folder
// changes (only the owner and root may list without): on a disk that updates them at every
// listing, a refused move leaves the user's folders' times as they were, and a completed one
// gives the copy's folders the source's, that of a folder of root's (left empty by a build run
// as root) too.
TEST_F(MoverCopyNs, AUsersMoveKeepsFoldersAccessTimes) {
    const struct timespec t[2] = {{1500000000, 250000000}, {1600000000, 500000000}};
    const std::string mine = tmpfs("mine", "16m");
    const std::string other = tmpfs("other-disk", "128m");
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(::mount(nullptr, mine.c_str(), nullptr, MS_REMOUNT | MS_STRICTATIME, "size=16m"), 0);
    struct Case {
        const char* what;
        bool unreadable;      // a file of root's, of mode 600, refuses the move
        std::string checked;  // the folder whose tree's times are looked at
    };
    const Case cases[] = {
        {"refused", true, mine + "/src"},
        {"completed", false, other + "/t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hand_to_user(dir_);
        const std::string src = mine + "/src";
        for (const char* rel : {"a.txt", "sub/b.txt"}) {
            testing::put(src + "/" + rel, rel);
            ASSERT_EQ(::chown((src + "/" + rel).c_str(), 1000, 1000), 0);
        }
        ASSERT_EQ(::chown((src + "/sub").c_str(), 1000, 1000), 0);
        fs::create_directories(src + "/built");
        if (c.unreadable) {
            testing::put(src + "/zz", "root's");
            ASSERT_EQ(::chmod((src + "/zz").c_str(), 0600), 0);
        }
        for (const char* rel : {"built", "sub", "."})
            ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
        const auto [message, copied] = move_as_user(dir_);
        EXPECT_EQ(message.empty(), !c.unreadable) << message;
        // A refused move lists root's folder as anybody does: only the user's own are kept.
        for (const char* rel : {"built", "sub", "."}) {
            if (c.unreadable && rel[0] == 'b') continue;
            const struct timespec now = atime_of(c.checked + "/" + rel);
            EXPECT_EQ(now.tv_sec, t[0].tv_sec) << rel;
            EXPECT_EQ(now.tv_nsec, t[0].tv_nsec) << rel;
        }
        fs::remove_all(src);
        fs::remove_all(other + "/t");
    }
}

}  // namespace
}  // namespace qmk::mover
