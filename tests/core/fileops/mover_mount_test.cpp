// The mover on real file systems: a tmpfs as the other drive, mounted in a mount namespace of
// the test's own. `MoverMounts.RealFileSystems` runs the `MoverNs` tests again
// in a child process under `unshare -m` (as root); run directly, they skip.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/shortage.hpp"
#include "core/common/blake3.hpp"
#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/mover_note.hpp"
#include "support/on_removal.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

constexpr const char* NS_ENV = "QMK_MOVER_NS";

bool in_namespace() {
    const char* v = std::getenv(NS_ENV);
    return v && std::string(v) == "1";
}

std::string self_exe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

TEST(MoverMounts, RealFileSystems) {
    if (in_namespace()) GTEST_SKIP() << "this is the child run";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    testing::ProcessOptions o;
    o.env[NS_ENV] = "1";
    auto r = testing::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", self_exe(),
                                   "--gtest_filter=MoverNs.*", "--gtest_brief=1"},
                                  o);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// Every entry below `root`: kind, rights, modification time and, for files, the BLAKE3
// digest of the content.
std::map<std::string, std::string> manifest(const std::string& root) {
    std::map<std::string, std::string> m;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) v += " " + blake3::to_hex(blake3::hash(slurp(it->path())));
        m[fs::relative(it->path(), root).string()] = v;
    }
    return m;
}

void set_time(const std::string& path, int64_t sec) {
    const struct timespec t[2] = {{sec, 123456789}, {sec, 987654321}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

class MoverNs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_namespace()) GTEST_SKIP() << "runs inside MoverMounts.RealFileSystems";
        jail_.emplace(dir_.path());
        mnt_ = dir_.mkdir("other");
        ASSERT_EQ(::mount("none", mnt_.c_str(), "tmpfs", 0, "size=128m,nr_inodes=4096"), 0);
        mounted_ = true;
        src_ = dir_.mkdir("disk/src");
        tgt_ = mnt_ + "/moved";
        dir_.write("disk/src/a.txt", "alpha");
        std::string big(300000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
        dir_.write("disk/src/sub/b.bin", big);
        dir_.write("disk/src/sub/deep/c", "");
        dir_.mkdir("disk/src/empty");
        ::chmod((src_ + "/a.txt").c_str(), 0600);
        ::chmod((src_ + "/sub/deep").c_str(), 0700);
        for (const char* p : {"a.txt", "sub/b.bin", "sub/deep/c", "sub/deep", "empty", "sub"})
            set_time(src_ + "/" + p, 1600000000);
        set_time(src_, 1600000001);
        before_ = manifest(src_);
    }
    void TearDown() override {
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    }

    // The names a move may leave behind.
    void expect_no_temporary_names() {
        EXPECT_FALSE(fs::exists(fs::symlink_status(src_ + ".qmk-moving")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ + ".qmk-partial")));
    }
    void expect_source_untouched() {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(src_)));
        EXPECT_EQ(manifest(src_), before_);
    }
    // The relative path of the n-th file (from 1) in the mover's own order.
    std::string nth_file(size_t n) {
        auto w = walk(src_);
        EXPECT_TRUE(w);
        return w->files.at(n - 1).path.substr(src_.size() + 1);
    }

    TempDir dir_;
    std::optional<testing::JailScope> jail_;
    std::string mnt_;
    std::string src_;
    std::string tgt_;
    bool mounted_ = false;
    std::map<std::string, std::string> before_;
};

TEST_F(MoverNs, MovesToTheOtherDriveBehindALinkKeepingEverything) {
    ASSERT_EQ(::chown((src_ + "/sub/b.bin").c_str(), 1234, 4321), 0);
    ASSERT_EQ(::setxattr((src_ + "/a.txt").c_str(), "user.origin", "camera", 6, 0), 0);
    set_time(src_ + "/sub", 1600000000);
    set_time(src_, 1600000001);
    before_ = manifest(src_);
    const std::string snapshot = dir_ / "snapshot";
    ASSERT_EQ(testing::run_process({"/bin/cp", "-a", src_, snapshot}).code, 0);

    Progress p;
    auto r = move_out(src_, tgt_, p, nullptr);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->files, 3u);
    EXPECT_EQ(r->bytes, 300005u);
    EXPECT_TRUE(r->leftovers.empty());
    EXPECT_EQ(p.phase.load(), 5);
    EXPECT_EQ(p.files_done.load(), 3u);
    EXPECT_EQ(p.bytes_done.load(), p.bytes_total.load());

    EXPECT_EQ(fs::read_symlink(src_).string(), tgt_);
    EXPECT_EQ(manifest(tgt_), before_);
    expect_no_temporary_names();
    auto d = testing::run_process({"/usr/bin/diff", "-r", snapshot, tgt_});
    EXPECT_EQ(d.code, 0) << d.out << d.err;
    struct stat st {};
    ASSERT_EQ(::stat((tgt_ + "/sub/b.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    char v[16] = {};
    EXPECT_EQ(::getxattr((tgt_ + "/a.txt").c_str(), "user.origin", v, sizeof v), 6);
    EXPECT_STREQ(v, "camera");
}

// The per-file hook stopping the copy: the source stays as it was, the partial folder goes.
TEST_F(MoverNs, HookStopsBeforeTheSwitch) {
    struct Case {
        const char* what;
        uint64_t at;
        Hook answer;
        std::string want;
    };
    const Case cases[] = {
        {"cancel at the first file", 1, Hook::Cancel, "已取消，原資料夾沒有任何變動。"},
        {"cancel at the last file", 3, Hook::Cancel, "已取消，原資料夾沒有任何變動。"},
        {"failed write", 2, Hook::FailWrite, "目標磁碟寫入失敗（" + nth_file(2) + "）。"},
        {"corrupted copy", 2, Hook::Corrupt,
         "「" + nth_file(2) + "」複製後內容不一致（內容檢查碼不同），已停止。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Progress p;
        auto r =
            move_out(src_, tgt_, p, [&](uint64_t n) { return n == c.at ? c.answer : Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        expect_source_untouched();
        expect_no_temporary_names();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
    }
}

TEST_F(MoverNs, InodesRunningOutMidCopy) {
    const std::string third = nth_file(3);
    // Another program takes every free inode of the target once the first two files are copied,
    // before the third is (files are copied at once: its copy waits for theirs).
    std::mutex lock;
    std::condition_variable more;
    int copied = 0;
    FileOps ops = native_file_ops();
    ops.copy = [&](const std::string& from, const std::string& to, platform::AttributesLeft& left,
                   platform::FolderMemo* folders) {
        if (from == src_ + "/" + third) {
            std::unique_lock hold(lock);
            more.wait_for(hold, std::chrono::seconds(10), [&] { return copied == 2; });
            for (int i = 0;; ++i) {
                const int fd = ::open((mnt_ + "/hog-" + std::to_string(i)).c_str(),
                                      O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0) break;
                ::close(fd);
            }
        }
        Status done = native_file_ops().copy(from, to, left, folders);
        std::lock_guard hold(lock);
        ++copied;
        more.notify_all();
        return done;
    };
    Progress p;
    auto r = move_out(src_, tgt_, p, nullptr, nullptr, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "複製「" + third + "」失敗：No space left on device (os error 28)");
    expect_source_untouched();
    expect_no_temporary_names();
}

// A folder that refuses the switch's changes (made immutable after the checks before the
// copy): the folder that holds the source refuses the link beside it, the source itself
// refuses its new name. Nothing is left of the
// move, and the source is as it was.
TEST_F(MoverNs, ImmutableFoldersRefuseTheSwitch) {
    struct Case {
        const char* what;
        std::string folder;
        std::string want;
    };
    const Case cases[] = {
        {"the source's folder", dir_ / "disk",
         "無法在原位置建立捷徑（Operation not permitted (os error 1)）；已還原成原來的樣子。"},
        // No holder: the refusal says its own cause, not "in use".
        {"the source", src_,
         "無法切換原資料夾（Operation not permitted (os error 1)）；原資料夾沒有任何變動。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Progress p;
        auto r = move_out(
            src_, tgt_, p, [](uint64_t) { return Hook::Go; },
            [&](Stage s) {
                if (s == Stage::BeforeSwitch)
                    testing::run_process({"/usr/bin/chattr", "+i", c.folder});
            });
        testing::run_process({"/usr/bin/chattr", "-i", c.folder});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        expect_source_untouched();
        expect_no_temporary_names();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
    }
}

TEST_F(MoverNs, TargetMadeByAnotherProgramBeforeTheSwitchSurvives) {
    Progress p;
    auto r = move_out(
        src_, tgt_, p, [](uint64_t) { return Hook::Go; },
        [&](Stage s) {
            if (s == Stage::BeforeSwitch) {
                fs::create_directory(tgt_);
                std::ofstream(tgt_ + "/theirs.txt") << "not ours";
            }
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "無法完成目標資料夾（File exists (os error 17)）；已還原成原來的樣子。");
    expect_source_untouched();
    expect_no_temporary_names();
    EXPECT_EQ(slurp(tgt_ + "/theirs.txt"), "not ours");
}

TEST_F(MoverNs, FailedRestoreSaysWhereTheDataIs) {
    Progress p;
    auto r = move_out(
        src_, tgt_, p, [](uint64_t) { return Hook::Go; },
        [&](Stage s) {
            if (s == Stage::SourceRenamed) {
                // Another program puts a folder of its own in place of the link: the link
                // reads nothing back, and the way back would swap that folder away.
                fs::remove(src_);
                fs::create_directory(src_);
            }
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "捷徑建立後讀不到內容；還原失敗（原位置已經不是這次建立的捷徑），原資料完整保存在「" +
                  src_ + ".qmk-moving」。");
    EXPECT_EQ(r.error().message.find("已還原"), std::string::npos);
    EXPECT_EQ(manifest(src_ + ".qmk-moving"), before_);
    EXPECT_TRUE(fs::is_empty(src_));
    // Once a step of the way back fails nothing more is deleted, the checked copy included.
    EXPECT_EQ(manifest(tgt_), before_);
}

// The source path is there all through the switch: a program that looks at it over and over
// during ten moves finds the folder, then the link to the moved folder, never nothing.
TEST_F(MoverNs, SourcePathIsNeverMissingDuringTheSwitch) {
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "disk/s" + std::to_string(i);
        const std::string src = dir_.mkdir(name);
        for (int f = 0; f < 8; ++f) dir_.write(name + "/d" + std::to_string(f) + "/f", "file");
        const std::string tgt = mnt_ + "/m" + std::to_string(i);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> looks{0};
        std::atomic<uint64_t> missing{0};
        std::thread looker([&] {
            struct stat st {};
            while (!stop.load(std::memory_order_relaxed)) {
                if (::stat(src.c_str(), &st) != 0) missing.fetch_add(1);
                looks.fetch_add(1);
            }
        });
        Progress p;
        auto r = move_out(src, tgt, p, [](uint64_t) { return Hook::Go; });
        stop = true;
        looker.join();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(missing.load(), 0u) << "of " << looks.load() << " looks";
        EXPECT_EQ(fs::read_symlink(src).string(), tgt);
    }
}

// An overlay mounted over the folder that holds the source in the middle of the switch, its
// upper layer in a folder of installed programs (a tmpfs stands in for /opt): the switch makes
// nothing there, through the overlay, and no file is lost.
TEST_F(MoverNs, OverlayMountedOverTheSourcesFolderMidSwitchLeavesOptAlone) {
    ASSERT_EQ(::mount("none", "/opt", "tmpfs", 0, "size=16m"), 0);
    const std::string parent = dir_ / "disk";
    const std::string moving = src_ + ".qmk-moving";
    for (Stage at : {Stage::TargetRenamed, Stage::SourceRenamed}) {
        SCOPED_TRACE(at == Stage::TargetRenamed ? "copy at the target" : "source aside");
        fs::create_directories("/opt/app/upper");
        fs::create_directories("/opt/app/work");
        bool mounted = false;
        Progress p;
        auto r = move_out(
            src_, tgt_, p, [](uint64_t) { return Hook::Go; },
            [&](Stage s) {
                if (s != at) return;
                const std::string options =
                    "lowerdir=" + parent + ",upperdir=/opt/app/upper,workdir=/opt/app/work";
                mounted = ::mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) == 0;
            });
        const std::string said = r ? r->note : r.error().message;
        ASSERT_TRUE(mounted) << said;
        ::umount2(parent.c_str(), MNT_DETACH);
        EXPECT_TRUE(fs::is_empty("/opt/app/upper")) << said;
        bool whole = false;
        for (const std::string& root : {src_, moving, tgt_})
            whole =
                whole || (fs::is_directory(fs::symlink_status(root)) && manifest(root) == before_);
        EXPECT_TRUE(whole) << said;
        // Back to the start for the next case.
        if (fs::is_symlink(src_)) fs::remove(src_);
        if (!fs::exists(fs::symlink_status(src_)))
            fs::rename(fs::exists(moving) ? moving : tgt_, src_);
        for (const std::string& left : {moving, tgt_, tgt_ + ".qmk-partial"}) fs::remove_all(left);
        fs::remove_all("/opt/app");
    }
    ::umount2("/opt", MNT_DETACH);
}

TEST_F(MoverNs, FileAddedDuringTheCopyIsNotLost) {
    Progress p;
    auto r = move_out(src_, tgt_, p, [&](uint64_t n) {
        if (n == 1) std::ofstream(src_ + "/sub/late.txt") << "written during the copy";
        return Hook::Go;
    });
    ASSERT_FALSE(r);
    // Seen when the source was set aside: it may have changed then as well. The watch names
    // the file where it sees every change of the disk; a fresh walk finds its folder changed.
    const std::string said = r.error().message;
    EXPECT_TRUE(
        said ==
            "切換時發現原資料夾有變動（sub/late.txt），為了不遺失資料已停止；原資料夾保持原樣。" ||
        said == "切換時發現原資料夾有變動（sub/），為了不遺失資料已停止；原資料夾保持原樣。")
        << said;
    EXPECT_EQ(slurp(src_ + "/sub/late.txt"), "written during the copy");
    auto now = manifest(src_);
    now.erase("sub/late.txt");
    now.erase("sub");
    auto was = before_;
    was.erase("sub");
    EXPECT_EQ(now, was);
    expect_no_temporary_names();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
}

// A source on a disk whose changes the watch sees (a tmpfs): the look at the switch walks it
// no more. What changed between the walk and the watch is found by a listing of its folders
// before anything is copied; a write through a name of a file outside the source, which no
// watch on its folders sees, by a look at such files at the switch.
TEST_F(MoverNs, WhatTheWatchCannotSeeIsLookedFor) {
    const std::string disk = dir_.mkdir("watched");
    ASSERT_EQ(::mount("none", disk.c_str(), "tmpfs", 0, "size=16m"), 0);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string src = disk + "/src";
    const std::string outside = disk + "/outside-a";
    struct Case {
        const char* what;
        std::function<void(FileOps&)> meddle;
        std::function<void(Stage)> at_stage;
        std::string want;
        std::string changed;  // the path the change left, and what it holds
        std::string holds;
    };
    const std::string stopped = "，為了不遺失資料已停止；原資料夾保持原樣。";
    const Case cases[] = {
        {"an entry added between the walk and the watch",
         [&](FileOps& ops) {
             ops.watch = [&](const std::string& top, const FileList& list) {
                 std::ofstream(src + "/sub/early.txt") << "before the watch";
                 return native_file_ops().watch(top, list);
             };
         },
         nullptr, "原資料夾在搬移期間有變動（sub/early.txt）" + stopped, "sub/early.txt",
         "before the watch"},
        {"a file written through its name outside the source", nullptr,
         [&](Stage st) {
             if (st == Stage::BeforeSwitch) std::ofstream(outside, std::ios::app) << " and more";
         },
         "切換時發現原資料夾有變動（a.txt）" + stopped, "a.txt", "alpha and more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src);
        fs::remove(outside);
        fs::create_directories(src + "/sub");
        std::ofstream(src + "/a.txt") << "alpha";
        std::ofstream(src + "/sub/b.txt") << "beta";
        ASSERT_EQ(::link((src + "/a.txt").c_str(), outside.c_str()), 0);
        FileOps ops = native_file_ops();
        if (c.meddle) c.meddle(ops);
        Progress p;
        auto r = move_out(src, tgt_, p, nullptr, c.at_stage, ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(slurp(src + "/" + c.changed), c.holds);
        EXPECT_EQ(slurp(src + "/sub/b.txt"), "beta");
        EXPECT_FALSE(fs::exists(fs::symlink_status(src + ".qmk-moving")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ + ".qmk-partial")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
    }
}

TEST_F(MoverNs, HolderOfASourceFileRefusesTheMove) {
    const std::string held = src_ + "/sub/b.bin";
    struct Case {
        const char* what;
        bool mapped;  // else held open
    };
    for (const Case& c : {Case{"open", false}, Case{"mapped, its descriptor closed", true}}) {
        SCOPED_TRACE(c.what);
        const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* map = c.mapped ? ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
        if (c.mapped) {
            ASSERT_NE(map, MAP_FAILED);
            ::close(fd);
        }
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        if (c.mapped) {
            ::munmap(map, 4096);
        } else {
            ::close(fd);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "這些檔案正在被其他程式使用：" + held +
                                         "。請先關閉那些程式；原資料夾沒有任何變動。");
        EXPECT_EQ(p.phase.load(), 3);  // the switch is where it stopped
        expect_source_untouched();
        expect_no_temporary_names();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
    }
}

// What the walk refuses inside the source: a link, a device, a FIFO, a socket, a mount point
// (which would be copied and then deleted with the old copy).
TEST_F(MoverNs, SourceHoldingLinksSpecialFilesOrMountsIsRefused) {
    const std::string at = src_ + "/sub/deep/x";
    const std::string special =
        "裡面有裝置、管道或通訊端這類特殊檔案（" + at + "），為了安全不搬這個資料夾。";
    const std::string link = "裡面有捷徑資料夾或連結（" + at + "），為了安全不搬這個資料夾。";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string want;
    };
    const Case cases[] = {
        {"a link to a file", [&] { fs::create_symlink(src_ + "/a.txt", at); }, link},
        {"a link to a folder", [&] { fs::create_directory_symlink(dir_ / "victim", at); }, link},
        {"a FIFO", [&] { ::mkfifo(at.c_str(), 0600); }, special},
        {"a device", [&] { ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)); }, special},
        {"a socket",
         [&] {
             const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
             ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             ::close(sock);
         },
         special},
        {"a mount point",
         [&] {
             fs::create_directory(at);
             ::mount("none", at.c_str(), "tmpfs", 0, "size=1m");
             std::ofstream(at + "/inside") << "on the mount";
         },
         link},
    };
    dir_.write("victim/keep.txt", "precious");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        ASSERT_TRUE(fs::exists(fs::symlink_status(at)));
        const auto was = manifest(src_);
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_EQ(manifest(src_), was);
        expect_no_temporary_names();
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
        ::umount2(at.c_str(), MNT_DETACH);
        fs::remove_all(at);
    }
    EXPECT_EQ(slurp(dir_ / "victim/keep.txt"), "precious");
}

// A name of 245 bytes leaves no room for ".qmk-moving" beside the source, one of 244 none for
// ".qmk-partial" beside the target (255 bytes at most): refused before the copy, with that
// cause. A source of 244 bytes still takes its moving name.
TEST_F(MoverNs, TemporaryNamesTooLongAreRefusedBeforeTheCopy) {
    const std::string fits = dir_.mkdir("disk/" + std::string(244, 's'));
    dir_.write("disk/" + std::string(244, 's') + "/a.txt", "alpha");
    const std::string too_long = dir_.mkdir("disk/" + std::string(245, 's'));
    dir_.write("disk/" + std::string(245, 's') + "/a.txt", "alpha");
    const std::string end = "（File name too long (os error 36)），";
    const std::string untouched = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        std::string want;  // empty: the move goes through
    };
    const Case cases[] = {
        {"the source's moving name", too_long, tgt_,
         "暫時的名稱「" + too_long + ".qmk-moving」太長" + end + "切換時原資料夾要先改成這個名稱" +
             untouched},
        {"the target's partial name", src_, mnt_ + "/" + std::string(244, 't'),
         "暫時的名稱「" + mnt_ + "/" + std::string(244, 't') + ".qmk-partial」太長" + end +
             "複本要先用這個名稱建立" + untouched},
        {"a moving name of 255 bytes", fits, tgt_, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto was = manifest(c.from);
        Progress p;
        auto r = move_out(c.from, c.to, p, [](uint64_t) { return Hook::Go; });
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(manifest(c.to), was);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_TRUE(fs::is_empty(mnt_));
        EXPECT_EQ(manifest(c.from), was);
    }
}

// A folder or file inside the source that a live mount uses, or the source itself shown
// elsewhere: moved away and deleted, it would leave a bind showing nothing and an overlay
// listing nothing and taking no writes. Refused before the copy, naming the entry and the mount
// (also where that mount stands in a guarded place); a mount standing on a file of the source is
// named as such, not as a program holding it. The mounts work on as before.
TEST_F(MoverNs, WhatALiveMountUsesInsideTheSourceIsRefusedNamingTheMount) {
    const std::string at = dir_.mkdir("at");
    const std::string up = src_ + "/up", work = src_ + "/wk", low = src_ + "/low";
    const std::string outside = dir_.path() + "/outside";
    const std::string untouched = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    auto overlay = [&](const std::string& lower, const std::string& upper, const std::string& wk) {
        for (const std::string& d : {lower, upper, wk}) fs::create_directories(d);
        std::ofstream(upper + "/in-upper.txt") << "upper";
        const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + wk;
        return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
    };
    const std::string of_overlay = "是掛載在「" + at + "」的 overlay 的";
    auto bind = [](const std::string& from, const std::string& to) {
        return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    const std::string emptied = "（bind mount），搬走它，那裡的內容就會消失" + untouched;
    bool on_opt = false;
    struct Case {
        const char* what;
        std::function<bool()> mount;
        std::string want;
        std::string seen;  // what the mount shows at its point afterwards
    };
    const Case cases[] = {
        {"an overlay's upper folder", [&] { return overlay(outside + "/l", up, outside + "/w"); },
         "「" + up + "」" + of_overlay +
             "上層資料夾（upperdir），搬走它，那個 overlay 就會失去內容、無法寫入" + untouched,
         "in-upper.txt"},
        {"an overlay's work folder", [&] { return overlay(outside + "/l", outside + "/u", work); },
         "「" + work + "」" + of_overlay +
             "工作資料夾（workdir），搬走它，那個 overlay 就無法寫入" + untouched,
         "in-upper.txt"},
        {"an overlay's lower folder",
         [&] {
             fs::create_directories(low);
             std::ofstream(low + "/in-lower.txt") << "lower";
             return overlay(low, outside + "/u", outside + "/w");
         },
         "「" + low + "」" + of_overlay +
             "下層資料夾（lowerdir），搬走它，那個 overlay 就會失去內容" + untouched,
         "in-lower.txt"},
        {"a bind mount's folder", [&] { return bind(src_ + "/sub", at); },
         "「" + src_ + "/sub」也掛載在「" + at + "」" + emptied, "b.bin"},
        {"a bind mount's file",
         [&] {
             std::ofstream(outside + "-file") << "";
             return bind(src_ + "/a.txt", outside + "-file");
         },
         "「" + src_ + "/a.txt」也掛載在「" + outside + "-file」" + emptied, ""},
        {"a mount over a file",
         [&] {
             std::ofstream(outside + "-file") << "over it";
             return bind(outside + "-file", src_ + "/a.txt");
         },
         "「" + src_ + "/a.txt」上面掛載著另一個位置（mount），搬過去後舊的一份刪不掉" + untouched,
         ""},
        {"the source itself, bound elsewhere", [&] { return bind(src_, at); },
         "「" + src_ + "」也掛載在「" + at + "」" + emptied, "a.txt"},
        {"the source itself, bound among installed programs",
         [&] {
             on_opt = ::mount("none", "/opt", "tmpfs", 0, "size=1m") == 0;
             return on_opt && fs::create_directory("/opt/app") && bind(src_, "/opt/app");
         },
         "「" + src_ + "」也掛載在「/opt/app」" + emptied, ""},
    };
    fs::create_directories(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.mount()) << std::strerror(errno);
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        const bool seen = c.seen.empty() || fs::exists(at + "/" + c.seen);
        for (const std::string& m : {at, outside + "-file", src_ + "/a.txt"})
            ::umount2(m.c_str(), MNT_DETACH);
        // A tmpfs stands in for the folder of installed programs.
        if (std::exchange(on_opt, false)) ::umount2("/opt", MNT_DETACH);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(fs::is_empty(mnt_));
        for (const std::string& d : {up, work, low, outside + "/u", outside + "/w"})
            fs::remove_all(d);
    }
    expect_source_untouched();
}

// Runs `make` in a mount namespace of a new child process (on processor `cpu` alone, when given),
// which then waits there: the child, or -1 when `make` failed.
pid_t namespace_child(const std::function<bool()>& make, int cpu = -1) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        if ((cpu < 0 || ::sched_setaffinity(0, sizeof one, &one) == 0) &&
            ::unshare(CLONE_NEWNS) == 0 && make() && ::write(ready[1], "r", 1) == 1)
            ::pause();
        ::_exit(1);
    }
    ::close(ready[1]);
    char r = 0;
    const bool up = child > 0 && ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    if (up) return child;
    if (child > 0) ::waitpid(child, nullptr, 0);
    return -1;
}

// Mounts an overlay with `options` at `at` in this mount namespace, from the folder `from` when
// given: 0, or -1 when it could not.
pid_t overlay_here(const std::string& at, const std::string& options, const std::string& from) {
    const std::string back = fs::current_path();
    const bool made = (from.empty() || ::chdir(from.c_str()) == 0) &&
                      ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
    EXPECT_EQ(::chdir(back.c_str()), 0);
    return made ? 0 : -1;
}

// Mounts an overlay with `options` at `at` in a mount namespace of a new child process (on
// processor `cpu` alone, when given), from the folder `from` when given, which waits there: the
// child, or -1 when it could not.
pid_t overlay_in_child(const std::string& at, const std::string& options, int cpu = -1,
                       const std::string& from = "") {
    return namespace_child(
        [&] {
            return (from.empty() || ::chdir(from.c_str()) == 0) &&
                   ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
        },
        cpu);
}

// Mounts an overlay with `options` at `at` in a new mount namespace that, once this returns,
// only a bind mount of its file at `file` keeps alive, as `unshare --mount=FILE` leaves one. The
// kernel refuses a bind that could close a loop of namespaces by the order of their ids, which
// some kernels draw per processor: the namespace is made on each processor in turn until one
// may be held here.
bool overlay_in_held_namespace(const std::string& file, const std::string& at,
                               const std::string& options) {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        const pid_t child = overlay_in_child(at, options, cpu);
        if (child < 0) return false;
        const std::string ns = "/proc/" + std::to_string(child) + "/ns/mnt";
        const bool held = ::mount(ns.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (held) return true;
    }
    return false;
}

// The overlays container engines mount: from their storage folder, with layer paths relative to
// it (the table does not tell from where; here the source, or a folder inside it), or with
// absolute paths in a mount
// namespace of the container's own (a child process here), which this process never sees at
// that path. Refused before the copy, naming the mount; nothing is made at the target, and the
// overlay still shows its files and takes writes.
TEST_F(MoverNs, ContainerOverlaysAreRefusedBeforeTheCopy) {
    const std::string at = dir_.mkdir("merged");
    const std::string lower = "l/QMKLOWER", upper = "qmk-ctr/diff", work = "qmk-ctr/work";
    for (const std::string& d : {lower, upper, work}) fs::create_directories(src_ + "/" + d);
    dir_.write("disk/src/" + lower + "/in-lower.txt", "lower");
    const std::string used = "「" + src_ + "/" + upper + "」是掛載在「" + at + "」";
    const std::string what =
        "的 overlay 的上層資料夾（upperdir），搬走它，那個 overlay 就會失去內容、無法寫入；"
        "為了安全沒有開始搬移，原資料夾沒有任何變動。";
    // Mounts the overlay and answers the process of the namespace it lives in (0: this one, or
    // one only the bind mount of its file at `held` keeps).
    std::string held;
    struct Case {
        const char* what;
        std::function<pid_t()> mount;
        std::function<std::string(pid_t)> want;
    };
    const Case cases[] = {
        {"relative layer paths, mounted from inside the source",
         [&] {
             return overlay_here(
                 at, "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, src_);
         },
         [&](pid_t) { return used + what; }},
        {"relative layer paths, mounted from a folder inside the source",
         [&] {
             return overlay_here(
                 at, "lowerdir=QMKLOWER,upperdir=../" + upper + ",workdir=../" + work, src_ + "/l");
         },
         [&](pid_t) { return used + what; }},
        {"absolute layer paths, in another mount namespace",
         [&]() -> pid_t {
             const std::string options = "lowerdir=" + src_ + "/" + lower + ",upperdir=" + src_ +
                                         "/" + upper + ",workdir=" + src_ + "/" + work;
             return overlay_in_child(at, options);
         },
         [&](pid_t pid) {
             return used + "（行程 " + std::to_string(pid) + " 所在的另一個掛載命名空間）" + what;
         }},
        {"absolute layer paths, in a mount namespace no process is in",
         [&]() -> pid_t {
             held = dir_.write("ns-file", "");
             const std::string options = "lowerdir=" + src_ + "/" + lower + ",upperdir=" + src_ +
                                         "/" + upper + ",workdir=" + src_ + "/" + work;
             return overlay_in_held_namespace(held, at, options) ? 0 : -1;
         },
         [&](pid_t) { return used + "（由「" + held + "」保留的另一個掛載命名空間）" + what; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        held.clear();
        const pid_t pid = c.mount();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        const auto was = manifest(src_);
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        const auto now = manifest(src_);
        // The overlay as the namespace it lives in shows it (a process entering a held one).
        const std::string merged = (pid ? "/proc/" + std::to_string(pid) + "/root" : "") + at;
        std::vector<std::string> look;
        if (!held.empty()) look = {"/usr/bin/nsenter", "--mount=" + held};
        look.insert(look.end(), {"/bin/sh", "-c",
                                 "test -f '" + merged + "/in-lower.txt' && echo through > '" +
                                     merged + "/written.txt'"});
        const bool shows = testing::run_process(look).code == 0;
        const bool takes = slurp(src_ + "/" + upper + "/written.txt") == "through\n";
        if (pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            ::umount2((held.empty() ? at : held).c_str(), MNT_DETACH);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want(pid));
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_TRUE(fs::is_empty(mnt_));
        EXPECT_EQ(now, was);
        EXPECT_TRUE(shows);
        EXPECT_TRUE(takes);
        fs::remove(src_ + "/" + upper + "/written.txt");
    }
}

// A source inside a layer of a live overlay (an upper, a work or a lower folder; given as an
// absolute path or, as container engines mount, relative to the folder the mount was made
// from; in this namespace or in one that only a bind mount of its file keeps alive): moved, it
// would leave the overlay an empty folder that takes no writes. Refused before the copy, naming
// the overlay and the layer; nothing is made at the target, and the overlay still shows its
// files and takes writes.
TEST_F(MoverNs, SourceInsideALiveOverlaysLayerIsRefusedBeforeTheCopy) {
    const std::string at = dir_.mkdir("merged");
    const std::string disk = dir_.path() + "/disk", held = dir_.write("ns-file", "");
    const std::string name = fs::path(dir_.path()).filename();
    dir_.write("l/in-lower.txt", "lower");
    const std::string untouched = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    const std::string holding = "「" + src_ + "」在掛載在「" + at + "」";
    const std::string upper = "上層資料夾（upperdir）", lower = "下層資料夾（lowerdir）";
    const std::string lost = "裡面，搬走它，那個 overlay 就會失去這些內容";
    const auto options = [](const std::string& l, const std::string& u, const std::string& w) {
        return "lowerdir=" + l + ",upperdir=" + u + ",workdir=" + w;
    };
    struct Case {
        const char* what;
        std::string lower, upper, work;  // the layers as given, from `from` when relative
        std::string from;                // the folder the mount is made from
        bool held;                       // mounted in a namespace only `held` keeps
        std::string want;
        std::string shown;  // a file the overlay shows
    };
    const std::string l = dir_.path() + "/l", u = dir_.path() + "/u", w = dir_.path() + "/w";
    const Case cases[] = {
        {"an upper layer", l, disk, w, "", false,
         holding + "的 overlay 的" + upper + "「" + disk + "」" + lost + "、無法寫入" + untouched,
         "src/a.txt"},
        {"a work folder", l, u, disk, "", false,
         holding + "的 overlay 的工作資料夾（workdir）「" + disk +
             "」裡面，搬走它，那個 overlay 就無法寫入" + untouched,
         "in-lower.txt"},
        {"a lower layer", disk, u, w, "", false,
         holding + "的 overlay 的" + lower + "「" + disk + "」" + lost + untouched, "src/a.txt"},
        {"relative layers, mounted from the layers' parent", name + "/l", name + "/disk",
         name + "/w", fs::path(dir_.path()).parent_path(), false,
         holding + "的 overlay 的" + upper + "「" + name + "/disk」" + lost + "、無法寫入" +
             untouched,
         "src/a.txt"},
        {"a lower layer in a namespace no process is in", disk, u, w, "", true,
         "「" + src_ + "」在掛載在「" + at + "」（由「" + held + "」保留的另一個掛載命名空間）" +
             "的 overlay 的" + lower + "「" + disk + "」" + lost + untouched,
         "src/a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& d : {u, w}) fs::create_directories(d);
        bool mounted = false;
        if (c.held) {
            mounted = overlay_in_held_namespace(held, at, options(c.lower, c.upper, c.work));
        } else {
            const std::string back = fs::current_path();
            mounted = (c.from.empty() || ::chdir(c.from.c_str()) == 0) &&
                      ::mount("overlay", at.c_str(), "overlay", 0,
                              options(c.lower, c.upper, c.work).c_str()) == 0;
            EXPECT_EQ(::chdir(back.c_str()), 0);
        }
        ASSERT_TRUE(mounted) << std::strerror(errno);
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        const auto now = manifest(src_);
        // The overlay as its own namespace shows it: a process entering the held one.
        std::vector<std::string> look;
        if (c.held) look = {"/usr/bin/nsenter", "--mount=" + held};
        look.insert(look.end(), {"/bin/sh", "-c",
                                 "test -f '" + at + "/" + c.shown + "' && echo through > '" + at +
                                     "/written.txt' && test -s '" + at + "/written.txt'"});
        const bool works = testing::run_process(look).code == 0;
        ::umount2((c.held ? held : at).c_str(), MNT_DETACH);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_TRUE(fs::is_empty(mnt_));
        EXPECT_EQ(now, before_);
        EXPECT_TRUE(works);
        for (const std::string& d : {u, w, disk + "/work", disk + "/written.txt"})
            fs::remove_all(d);
    }
    expect_source_untouched();
}

// A layer is the folder the kernel found when its overlay was mounted, whatever its text reads:
// the upper or lower folder itself; a lower layer given as a container engine gives it (`l/ABCDEF`
// a link to `../ID/diff`, mounted from the storage folder), here and in a namespace of its own;
// layers given through a linked folder; a layer given through a link inside the root of a
// chrooted namespace, which leads elsewhere from this root. Each refused before the copy, naming
// the overlay and the layer; the overlay still shows its files and takes writes.
TEST_F(MoverNs, LayersAreTheFoldersTheKernelFound) {
    const std::string at = dir_.mkdir("merged"), base = dir_.path();
    const std::string untouched = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    for (const char* d : {"l", "u", "w", "disk/lo", "disk/wk", "storage/l", "storage/CTR/diff",
                          "storage/CTR/work", "croot/up", "croot/wk", "croot/m"})
        dir_.mkdir(d);
    const std::string store = base + "/storage", etc = store + "/ID/diff/etc";
    dir_.write("storage/ID/diff/etc/hosts", "lower");
    fs::create_directory_symlink("../ID/diff", store + "/l/ABCDEF");
    const std::string engine = "lowerdir=l/ABCDEF,upperdir=CTR/diff,workdir=CTR/work";
    fs::create_directory_symlink(base + "/disk", base + "/lnk");
    const std::string croot = base + "/croot", sub = croot + "/real/sub";
    dir_.write("croot/real/sub/f", "lower");
    fs::create_directory_symlink("/real", croot + "/lnk");
    const auto here = [&](const std::string& options, const std::string& from) {
        return overlay_here(at, options, from);
    };
    const auto other = [](pid_t pid) {
        return "（行程 " + std::to_string(pid) + " 所在的另一個掛載命名空間）";
    };
    const std::string is_upper =
        "的 overlay 的上層資料夾（upperdir），搬走它，那個 overlay 就會失去內容、無法寫入" +
        untouched;
    const std::string in_lower = "的 overlay 的下層資料夾（lowerdir）「";
    const std::string lost = "」裡面，搬走它，那個 overlay 就會失去這些內容" + untouched;
    struct Case {
        const char* what;
        std::string source;
        std::function<pid_t()> mount;
        std::function<std::string(pid_t)> want;
        std::string merged;  // the overlay's mount point in its own namespace
        std::string shown;   // a file the overlay shows
    };
    const Case cases[] = {
        {"an upper folder itself", src_,
         [&] {
             return here("lowerdir=" + base + "/l,upperdir=" + src_ + ",workdir=" + base + "/w",
                         "");
         },
         [&](pid_t) { return "「" + src_ + "」是掛載在「" + at + "」" + is_upper; }, at, "a.txt"},
        {"a lower folder itself", src_,
         [&] {
             return here("lowerdir=" + src_ + ",upperdir=" + base + "/u,workdir=" + base + "/w",
                         "");
         },
         [&](pid_t) {
             return "「" + src_ + "」是掛載在「" + at +
                    "」的 overlay 的下層資料夾（lowerdir），搬走它，那個 overlay 就會失去內容" +
                    untouched;
         },
         at, "a.txt"},
        {"an engine's lower layer through its link", etc, [&] { return here(engine, store); },
         [&](pid_t) {
             return "「" + etc + "」在掛載在「" + at + "」" + in_lower + "l/ABCDEF" + lost;
         },
         at, "etc/hosts"},
        {"an engine's lower layer through its link, in another namespace", etc,
         [&] { return overlay_in_child(at, engine, -1, store); },
         [&](pid_t pid) {
             return "「" + etc + "」在掛載在「" + at + "」" + other(pid) + in_lower + "l/ABCDEF" +
                    lost;
         },
         at, "etc/hosts"},
        {"layers through a linked folder", src_,
         [&] { return here("lowerdir=lnk/lo,upperdir=lnk/src,workdir=lnk/wk", base); },
         [&](pid_t) { return "「" + src_ + "」是掛載在「" + at + "」" + is_upper; }, at, "a.txt"},
        {"a link in a chrooted namespace's root", sub,
         [&] {
             return namespace_child([&] {
                 return ::chroot(croot.c_str()) == 0 && ::chdir("/") == 0 &&
                        ::mount("overlay", "/m", "overlay", 0,
                                "lowerdir=/lnk,upperdir=/up,workdir=/wk") == 0;
             });
         },
         [&](pid_t pid) {
             return "「" + sub + "」在掛載在「/m」" + other(pid) + in_lower + "/lnk" + lost;
         },
         "/m", "sub/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = c.mount();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        const auto was = manifest(c.source);
        Progress p;
        auto r = move_out(c.source, tgt_, p, [](uint64_t) { return Hook::Go; });
        const auto now = manifest(c.source);
        const std::string merged = (pid ? "/proc/" + std::to_string(pid) + "/root" : "") + c.merged;
        const bool works =
            testing::run_process({"/bin/sh", "-c",
                                  "test -f '" + merged + "/" + c.shown + "' && echo through > '" +
                                      merged + "/written.txt' && test -s '" + merged +
                                      "/written.txt'"})
                .code == 0;
        if (pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            ::umount2(at.c_str(), MNT_DETACH);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want(pid));
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_TRUE(fs::is_empty(mnt_));
        EXPECT_EQ(now, was);
        EXPECT_TRUE(works);
        for (const std::string& upper : {src_, base + "/u", store + "/CTR/diff", croot + "/up"})
            fs::remove(upper + "/written.txt");
    }
    expect_source_untouched();
}

// A relative layer is the folder it leads to from the folder its mount was made from: a user's
// rootless overlay of `x`, `u` and `w` made in the user's folder holds that folder's `x`, and
// leaves root's move of an unrelated folder also named `x` alone.
TEST_F(MoverNs, AUsersRelativeLayerHoldsItsOwnFolderNotOneOfTheSameName) {
    constexpr uid_t NOBODY = 65534;
    fs::permissions(dir_.path(), fs::perms(0755));
    const std::string home = dir_.mkdir("h");
    for (const char* d : {"h/x", "h/u", "h/w", "h/m"})
        ASSERT_EQ(::chown(dir_.mkdir(d).c_str(), NOBODY, NOBODY), 0);
    dir_.write("h/x/mine", "the user's");
    const std::string ours = dir_.path() + "/disk/x";
    dir_.write("disk/x/report", "root's");
    // As the user, in a user namespace of the user's own: a rootless mount.
    const pid_t user = namespace_child([&] {
        const auto map = [](const char* file, const std::string& line) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) ==
                                           static_cast<ssize_t>(line.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        return ::setgroups(0, nullptr) == 0 && ::setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
               ::setresuid(NOBODY, NOBODY, NOBODY) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0 &&
               ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
               map("/proc/self/uid_map", "0 65534 1") && map("/proc/self/setgroups", "deny") &&
               map("/proc/self/gid_map", "0 65534 1") && ::chdir(home.c_str()) == 0 &&
               ::mount("overlay", "m", "overlay", 0, "lowerdir=x,upperdir=u,workdir=w") == 0;
    });
    ASSERT_GT(user, 0) << std::strerror(errno);
    Progress p, q;
    auto moved = move_out(ours, mnt_ + "/x", p, nullptr);
    auto held = move_out(home + "/x", mnt_ + "/hx", q, nullptr);
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(slurp(ours + "/report"), "root's");
    EXPECT_EQ(fs::read_symlink(ours).string(), mnt_ + "/x");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message,
              "「" + home + "/x」是掛載在「" + home + "/m」（行程 " + std::to_string(user) +
                  " 所在的另一個掛載命名空間）的 overlay 的下層資料夾（lowerdir），搬走它，那個 "
                  "overlay 就會失去內容；為了安全沒有開始搬移，原資料夾沒有任何變動。");
    EXPECT_EQ(slurp(home + "/x/mine"), "the user's");
}

// Beside a namespace of 10,240 mounts stacked on one folder (whose table the kernel takes about
// half a second to list on a quiet machine) a move of 20 files reads that table once: its checks,
// up to the first file copied, end within 1.5 seconds, or on a machine so busy that they take
// longer, within the time of two listings of the table (three readings took three listings and
// more). The stack is made in a few calls: each binds the whole stack, reached through a
// descriptor of its lowest folder, on top of itself.
TEST_F(MoverNs, AMoveBesideANamespaceOfManyMountsReadsItsTableOnce) {
    using std::chrono::steady_clock;
    if (testing::SANITIZED) GTEST_SKIP() << "a build under the sanitizers tells nothing of speed";
    const std::string many = dir_.mkdir("many");
    const pid_t child = namespace_child([&] {
        if (::mount("none", many.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        const int lowest = ::open(many.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string stack = "/proc/self/fd/" + std::to_string(lowest);
        for (int i = 1; i < 5; ++i)
            if (::mount(many.c_str(), many.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        for (int i = 0; i < 11; ++i)
            if (::mount(stack.c_str(), many.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return false;
        return true;
    });
    ASSERT_GT(child, 0) << std::strerror(errno);
    const std::string twenty = dir_.mkdir("disk/twenty");
    for (int i = 0; i < 20; ++i) dir_.write("disk/twenty/f" + std::to_string(i), "twenty");
    Progress p;
    const auto start = steady_clock::now();
    std::optional<steady_clock::duration> checked;
    auto r = move_out(twenty, mnt_ + "/twenty", p, [&](uint64_t) {
        if (!checked) checked = steady_clock::now() - start;
        return Hook::Go;
    });
    // Only a machine this busy is asked how long one listing takes it.
    std::optional<steady_clock::duration> listing;
    if (checked && *checked >= std::chrono::milliseconds(1500)) {
        const auto before = steady_clock::now();
        EXPECT_FALSE(slurp("/proc/" + std::to_string(child) + "/mountinfo").empty());
        listing = steady_clock::now() - before;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->files, 20u);
    ASSERT_TRUE(checked);
    if (listing) {
        EXPECT_LT(*checked, 2 * *listing);
    }
}

// A mount made over the old copy, or a folder of it, while it is removed (by another program
// between two removals): the removal stops, the rest stays, and the note names the mount, not a
// change of the source. What the mount shows is left alone; the new copy is whole.
TEST_F(MoverNs, MountMadeOverTheOldCopyDuringItsRemovalIsNamed) {
    const std::string moving = src_ + ".qmk-moving";
    const std::string over = dir_.mkdir("over");
    dir_.write("over/shown.txt", "another place");
    for (const std::string& at : {moving, moving + "/sub/deep"}) {
        SCOPED_TRACE(at);
        // The old copy is removed on many threads: one of them mounts, once.
        std::atomic<bool> tried{false};
        std::atomic<bool> mounted{false};
        testing::OnRemoval cue([&](std::string_view, std::string_view path) {
            if (path.starts_with(moving + "/") && !tried.exchange(true))
                mounted = ::mount(over.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        });
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        cue.end();
        ::umount2(at.c_str(), MNT_DETACH);
        ASSERT_TRUE(mounted);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(testing::without_unchecked(r->note).starts_with(
            "刪除舊的一份時，有程式在「" + at + "」上面掛載了另一個位置（mount），舊的一份"))
            << r->note;
        EXPECT_EQ(r->kept, moving);
        EXPECT_EQ(manifest(tgt_), before_);
        EXPECT_EQ(slurp(over + "/shown.txt"), "another place");
        // Back to the start for the next case.
        fs::remove(src_);
        fs::remove_all(moving);
        ASSERT_EQ(testing::run_process({"/bin/cp", "-a", tgt_, src_}).code, 0);
        fs::remove_all(tgt_);
    }
}

// An old copy that cannot be removed (its file system turned read-only once the switch
// stood, a folder holding nothing but empty folders) keeps what is left with its own cause,
// not as a change of the source.
TEST_F(MoverNs, OldCopyThatCannotBeRemovedSaysWhy) {
    const std::string disk = dir_.mkdir("own-disk");
    ASSERT_EQ(::mount("none", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
    const std::string src = disk + "/s";
    fs::create_directories(src + "/e1");
    fs::create_directories(src + "/e2/e3");
    Progress p;
    auto r = move_out(
        src, tgt_, p, [](uint64_t) { return Hook::Go; },
        [&](Stage s) {
            if (s != Stage::LinkMade) return;
            ASSERT_EQ(::mount("none", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
        });
    ::umount2(disk.c_str(), MNT_DETACH);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->note,
              "舊的一份沒有刪除乾淨（Read-only file system (os error 30)），舊的一份保留在「" +
                  src + ".qmk-moving」，新的一份在「" + tgt_ +
                  "」；請比對兩份之後再刪除舊的一份。");
    EXPECT_TRUE(fs::is_directory(tgt_ + "/e2/e3"));
}

// Room on the target is counted in blocks and in free inodes, with 64 MiB to spare (in what the
// refusal says is needed).
TEST_F(MoverNs, TargetWithoutRoomIsRefused) {
    const std::string small = dir_.mkdir("small");
    struct Case {
        const char* what;
        const char* options;
        std::function<std::string(const struct statvfs&)> want;
    };
    const Case cases[] = {
        {"too few bytes", "size=32m",
         [](const struct statvfs&) {
             return std::string("目標磁碟空間不夠：需要 0.1 GB，只剩 0.0 GB。");
         }},
        {"too few inodes", "size=128m,nr_inodes=4",
         // three files, three folders, the copy's own folder and its mark
         [](const struct statvfs& v) {
             return "目標磁碟可建立的檔案數不夠：需要 8 個，只剩 " + std::to_string(v.f_favail) +
                    " 個。";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::mount("none", small.c_str(), "tmpfs", 0, c.options), 0);
        struct statvfs v {};
        ASSERT_EQ(::statvfs(small.c_str(), &v), 0);
        Progress p;
        auto r = move_out(src_, small + "/moved", p, [](uint64_t) { return Hook::Go; });
        ::umount2(small.c_str(), MNT_DETACH);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want(v));
        expect_source_untouched();
    }
}

// The copy phase starts before the partial folder is made, so a failure to make it leaves
// the phase at 1, not at the caller's 0.
TEST_F(MoverNs, PartialFolderThatCannotBeMadeStopsInTheCopyPhase) {
    std::ofstream(mnt_ + "/plain-file") << "not a folder";
    Progress p;
    auto r = move_out(src_, mnt_ + "/plain-file/moved", p, [](uint64_t) { return Hook::Go; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("無法在目標建立資料夾：", 0), 0u) << r.error().message;
    EXPECT_EQ(p.phase.load(), 1);
    expect_source_untouched();
}

TEST_F(MoverNs, LeftoverPartialIsRemovedOnlyWithItsMark) {
    const std::string victim = dir_.mkdir("victim");
    dir_.write("victim/keep.txt", "precious");
    const std::string partial = tgt_ + ".qmk-partial";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a user's folder",
         [&] {
             fs::create_directory(partial);
             std::ofstream(partial + "/mine.txt") << "mine";
         }},
        {"a link to a victim folder", [&] { fs::create_directory_symlink(victim, partial); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "「" + partial +
                                         "」已經存在（可能是上次搬移中斷時留下的），"
                                         "請先確認裡面的資料。");
        EXPECT_EQ(p.phase.load(), 0);
        expect_source_untouched();
        EXPECT_EQ(slurp(victim + "/keep.txt"), "precious");
        EXPECT_TRUE(fs::exists(fs::symlink_status(partial)));
        fs::remove_all(partial);
    }
    EXPECT_EQ(slurp(victim + "/keep.txt"), "precious");

    // A partial folder an interrupted run left, with its mark, goes before the new copy.
    Progress p;
    auto stop = move_out(
        src_, tgt_, p, [](uint64_t n) { return n == 2 ? Hook::FailWrite : Hook::Go; }, nullptr);
    ASSERT_FALSE(stop);
    // (the failed run cleaned up after itself; make the leftover as a killed run leaves it)
    fs::create_directory(partial);
    std::ofstream(partial + "/.ferrovane-partial-copy")
        << "Ferrovane: an unfinished copy of a folder being moved; nothing else lives here.\n";
    std::ofstream(partial + "/half.bin") << "half";
    Progress q;
    auto r = move_out(src_, tgt_, q, [](uint64_t) { return Hook::Go; });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(manifest(tgt_), before_);
    expect_no_temporary_names();
}

// "disk/lnk" leads to "disk/deep/sub", so "disk/lnk/../src" is "disk/deep/src" to the
// kernel: that folder is copied, renamed and linked, and "disk/src" is never touched.
TEST_F(MoverNs, DotDotAfterALinkMovesWhatTheKernelNames) {
    const std::string meant = dir_.mkdir("disk/deep/src");
    dir_.mkdir("disk/deep/sub");
    dir_.write("disk/deep/src/meant.txt", "this one");
    fs::create_directory_symlink(dir_ / "disk/deep/sub", dir_ / "disk/lnk");
    Progress p;
    auto r = move_out(dir_.path() + "/disk/lnk/../src", tgt_, p, [](uint64_t) { return Hook::Go; });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(fs::read_symlink(meant).string(), tgt_);
    EXPECT_EQ(slurp(tgt_ + "/meant.txt"), "this one");
    expect_source_untouched();
    EXPECT_FALSE(fs::exists(fs::symlink_status(meant + ".qmk-moving")));
}

}  // namespace
}  // namespace qmk::mover

namespace qmk::mover {
namespace {

// A target at or under a folder of installed programs (a tmpfs stands in for /opt), named
// directly or through a bind mount of it elsewhere, with or without missing folders on the
// way: refused before anything is written there, by the mover and by move-bench, which then
// says so and ends with exit code 1.
TEST_F(MoverNs, TargetInAGuardedPlaceIsRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(::mount("none", "/opt", "tmpfs", 0, "size=128m"), 0);
    ASSERT_TRUE(fs::create_directory("/opt/app"));
    const std::string bind = dir_.mkdir("bind");
    ASSERT_EQ(::mount("/opt/app", bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    const auto programs = ops::removal_refusal_text("/opt/app/x");
    ASSERT_TRUE(programs);
    auto refusal = [&](const std::string& target) {
        return "目標「" + target + "」：" + *programs + "（不能搬進系統或程式資料夾）";
    };
    for (const std::string& target :
         {std::string("/opt/app/moved"), std::string("/opt/app/deep/er/moved"), bind + "/moved",
          bind + "/deep/moved"}) {
        SCOPED_TRACE(target);
        Progress p;
        auto r = move_out(src_, target, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, refusal(target));
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_TRUE(fs::is_empty("/opt/app"));
        expect_source_untouched();
    }
    for (const std::string& drive : {std::string("/opt/app"), bind}) {
        SCOPED_TRACE("move-bench, drive B: at " + drive);
        testing::ProcessOptions o = testing::isolated_env(dir_.mkdir("scratch"));
        o.env["FERROVANE_VOLUMES"] = "B=/dev/null@" + drive;
        auto r = testing::run_cli({"move-bench", "1"}, o);
        EXPECT_EQ(r.code, 1) << r.err;
        // A folder of the tmpfs on /opt, with nothing mounted on it, is no drive B: at all.
        if (drive == bind) {
            EXPECT_EQ(r.out,
                      "move failed: " + refusal("B:\\build\\rs-quaymark-fixtures\\move-bench-1") +
                          "\ncleaned: fixture exists=false, copy on B: exists=false\n");
        } else {
            EXPECT_EQ(r.err,
                      "failed: drive B: is not mounted at /opt/app (a folder of the file "
                      "system mounted at /opt)\n");
        }
        EXPECT_TRUE(fs::is_empty("/opt/app"));
    }
    ::umount2(bind.c_str(), MNT_DETACH);
    ::umount2("/opt", MNT_DETACH);
}

TEST_F(MoverNs, MoveBenchEndToEnd) {
    testing::ProcessOptions o = testing::isolated_env(dir_.mkdir("scratch"));
    o.env["FERROVANE_VOLUMES"] = "B=/dev/null@" + mnt_;
    auto r = testing::run_cli({"move-bench", "1"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    // (a note line that says B is a tmpfs, and which processes of the machine could not be
    // checked)
    const std::regex want(
        "move 1 MB \\(12 files\\): copy [0-9]+ ms, content check \\(BLAKE3 of both copies\\) "
        "[0-9]+ ms, total [0-9]+ ms\n  「[^」]*」所在的檔案系統在記憶體裡（tmpfs），重新開機後就會"
        "清空，原位置的捷徑也就找不到裡面的資料。\ncleaned: fixture exists=false, copy on B: "
        "exists=false\n");
    EXPECT_TRUE(std::regex_match(testing::without_unchecked(r.out), want)) << r.out;
    // Nor the folders it made on the way to either copy.
    EXPECT_TRUE(fs::is_empty(mnt_));
    EXPECT_FALSE(fs::exists(dir_.path() + "/scratch/rs-quaymark-fixtures"));

    // Memory that runs out once the move stands (as it may while the old copy is removed, under
    // a limit): the move is reported, its note says where the old copy was kept; no whole move
    // was measured, so the run ends with the memory line and exit code 1, nothing left behind.
    o.env["FERROVANE_TEST_HOOKS"] = "1";
    o.env["FERROVANE_TEST_NO_MEMORY_AFTER_SWITCH"] = "1";
    r = testing::run_cli({"move-bench", "1"}, o);
    o.env["FERROVANE_TEST_NO_MEMORY_AFTER_SWITCH"] = std::nullopt;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, cli::NO_MEMORY_LINE);
    const std::string source = dir_.path() + "/scratch/rs-quaymark-fixtures/move-bench-1";
    const std::regex moved_short(
        "move 1 MB \\(12 files\\): copy [0-9]+ ms, content check \\(BLAKE3 of both copies\\) "
        "[0-9]+ ms, total [0-9]+ ms\n  搬移已經完成，但記憶體不足，舊的一份沒有刪完：還沒刪除的部分"
        "保留在「" +
        source +
        "\\.qmk-moving」，新的一份在「B:\\\\build\\\\rs-quaymark-fixtures\\\\move-bench-1」；請"
        "比對兩份之後再刪除舊的一份。\ncleaned: fixture exists=false, copy on B: exists=false\n");
    EXPECT_TRUE(std::regex_match(r.out, moved_short)) << r.out;
    EXPECT_TRUE(fs::is_empty(mnt_));

    // Without drive B: in the drive table nothing is made, and nothing measured.
    o.env["FERROVANE_VOLUMES"] = "";
    r = testing::run_cli({"move-bench", "1"}, o);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed: drive B: is not mounted (no mount point in the drive table)\n");
    EXPECT_FALSE(fs::exists(dir_.path() + "/scratch/rs-quaymark-fixtures"));
}

// A fixture too large for where it is written or moved to is refused before anything is
// made; one that is made takes little memory whatever its size; either way none is left.
TEST_F(MoverNs, MoveBenchFixtureIsRefusedOrBoundedAndNeverLeftBehind) {
    const std::string scratch = dir_.mkdir("scratch");
    const std::string small_tmp = dir_.mkdir("small-tmp");
    ASSERT_EQ(::mount("none", small_tmp.c_str(), "tmpfs", 0, "size=16m"), 0);
    struct Case {
        const char* what;
        std::string tmp;
        std::string volumes;
        const char* mb;
        std::vector<std::string> wrapper;
        int code;
        std::string out;
        std::string err;
    };
    const std::string cleaned = "cleaned: fixture exists=false, copy on B: exists=false\n";
    std::vector<Case> cases = {
        {"larger than drive B:",
         scratch,
         "B=/dev/null@" + mnt_,
         "1000",
         {},
         1,
         "",
         "failed: B:\\build\\rs-quaymark-fixtures: no room for 1000 MB\n"},
        {"larger than the temporary folder",
         small_tmp,
         "B=/dev/null@" + mnt_,
         "60",
         {},
         1,
         "",
         "failed: " + small_tmp + ": no room for 60 MB\n"},
        {"larger than any disk",
         scratch,
         "B=/dev/null@" + mnt_,
         "100000000000000",
         {},
         1,
         "",
         "failed: " + scratch + ": no room for 100000000000000 MB\n"},
    };
    // 300 MB in 12 files of 25 MiB: more than the data limit allows at once. Drive B: is
    // read-only, so that the move fails before it copies anything.
    const std::string read_only = dir_.mkdir("read-only");
    ASSERT_EQ(::mount("none", read_only.c_str(), "tmpfs", MS_RDONLY, "size=512m"), 0);
    // A sanitizer's shadow memory counts against the data limit.
    if (!testing::SANITIZED)
        cases.push_back(
            {"under a memory limit",
             scratch,
             "B=/dev/null@" + read_only,
             "300",
             {"/usr/bin/prlimit", "--data=" + std::to_string(24 << 20), "--"},
             1,
             "move failed: 無法在目標建立資料夾：Read-only file system (os error 30)\n" + cleaned,
             ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ProcessOptions o = testing::isolated_env(c.tmp);
        o.env["FERROVANE_VOLUMES"] = c.volumes;
        std::vector<std::string> argv = c.wrapper;
        argv.insert(argv.end(), {QMK_CLI_PATH, "move-bench", c.mb});
        auto r = testing::run_process(argv, o);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Made or not, no folder of the run is left.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.tmp + "/rs-quaymark-fixtures")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(
            mnt_ + "/build/rs-quaymark-fixtures/move-bench-" + std::string(c.mb))));
    }
    ::umount2(read_only.c_str(), MNT_DETACH);
    ::umount2(small_tmp.c_str(), MNT_DETACH);
}

// Under a limit on the address space (`ulimit -v`) memory runs out in one step of the
// benchmark or another, as the limits sweep from where the program starts to where it
// finishes: each run that fails says the one line of memory (or of a thread), exit 1, never
// hangs, and leaves nothing on drive B:, no partial copy above all.
TEST_F(MoverNs, MoveBenchOutOfMemoryLeavesNothingBehind) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers' shadow memory needs the whole address space";
    const std::string scratch = dir_.mkdir("scratch");
    testing::ProcessOptions o = testing::isolated_env(scratch);
    o.env["FERROVANE_VOLUMES"] = "B=/dev/null@" + mnt_;
    const std::set<std::string> lines = {std::string(cli::NO_MEMORY_LINE),
                                         std::string(cli::NO_THREAD_LINE)};
    int finished = 0;
    for (int kib = 40 << 10; kib <= 128 << 10 && finished < 3; kib += 512) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        const auto r =
            testing::run_process({"/bin/sh", "-c", "ulimit -v \"$0\" && exec timeout 60 \"$@\"",
                                  std::to_string(kib), QMK_CLI_PATH, "move-bench", "8"},
                                 o);
        EXPECT_TRUE(fs::is_empty(mnt_)) << r.out << r.err;
        fs::remove_all(scratch + "/rs-quaymark-fixtures");
        if (r.code == 0) {
            ++finished;
            continue;
        }
        // (too little room to load the program's libraries: it never ran)
        if (r.code == 127) continue;
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(lines.contains(r.err)) << r.out << r.err;
    }
    EXPECT_EQ(finished, 3);
}

constexpr const char* CRASH_SRC_ENV = "QMK_MOVER_CRASH_SRC";
constexpr const char* CRASH_AT_ENV = "QMK_MOVER_CRASH_AT";
constexpr const char* NO_EXCHANGE_ENV = "QMK_MOVER_CRASH_NO_EXCHANGE";

// The move a crash run kills: started as a child process by the `MoverNs` kill tests. With
// QMK_MOVER_CRASH_AT it kills itself with SIGKILL at that point: "copy-N" after the N-th
// copied file, or the name of a step of the switch.
TEST(MoverCrashChild, Move) {
    const char* src = std::getenv(CRASH_SRC_ENV);
    if (!src) GTEST_SKIP() << "started by the MoverNs kill tests";
    testing::JailScope jail(std::getenv("QMK_MOVER_CRASH_JAIL"));
    const char* at_env = std::getenv(CRASH_AT_ENV);
    const std::string at = at_env ? at_env : "";
    auto die_at = [&](const std::string& point) {
        if (point == at) ::raise(SIGKILL);
    };
    // A file system that cannot exchange two names, where QMK_MOVER_CRASH_NO_EXCHANGE is set.
    FileOps ops = native_file_ops();
    if (std::getenv(NO_EXCHANGE_ENV))
        ops.exchange_in = [](const platform::HeldParent&, std::string_view, std::string_view) {
            return Status(Error::unsupported("no exchange here"));
        };
    Progress p;
    auto r = move_out(
        src, std::getenv("QMK_MOVER_CRASH_TGT"), p,
        [&](uint64_t n) {
            die_at("copy-" + std::to_string(n));
            return Hook::Go;
        },
        [&](Stage s) {
            static const char* const names[] = {"BeforeSwitch", "SourceRenamed", "TargetRenamed",
                                                "LinkMade", "LinkWaiting"};
            die_at(names[static_cast<int>(s)]);
        },
        ops);
    EXPECT_TRUE(r) << r.error().message;
}

// Runs `MoverCrashChild.Move` in a child process (this process's mount namespace) moving
// `src` to `tgt`: killed at the point `at` (see above), or `kill_after_us` microseconds after
// it started when that is not negative. The child's wait status.
int run_move_child(const std::string& src, const std::string& tgt, const std::string& jail,
                   const std::string& at, int kill_after_us, bool exchange = true) {
    const std::string exe = self_exe();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(CRASH_SRC_ENV) + "=" + src);
    env_text.push_back("QMK_MOVER_CRASH_TGT=" + tgt);
    env_text.push_back("QMK_MOVER_CRASH_JAIL=" + jail);
    env_text.push_back(std::string(CRASH_AT_ENV) + "=" + at);
    if (!exchange) env_text.push_back(std::string(NO_EXCHANGE_ENV) + "=1");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=MoverCrashChild.Move";
    char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    if (kill_after_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A move killed at each step: the next runs put the source back under its name, or finish
// the move, or name the folder that holds the data; never "not found" or "already moved"
// about a folder whose data waits under a temporary name.
TEST_F(MoverNs, KilledAtEachStepTheNextRunSaysWhereTheDataIs) {
    const std::string snapshot = dir_ / "snapshot";
    ASSERT_EQ(testing::run_process({"/bin/cp", "-a", src_, snapshot}).code, 0);
    const std::string moving = src_ + ".qmk-moving";
    const std::string partial = tgt_ + ".qmk-partial";
    auto left = [](const std::string& p) {
        return "「" + p + "」已經存在（可能是上次搬移中斷時留下的），請先確認裡面的資料。";
    };
    // The moving folder goes back only beside the complete copy that tells it is ours, and
    // the message names that copy.
    auto restored = [&](const std::string& copy) {
        return "上次搬移在切換時中斷：已把「" + moving + "」放回原位「" + src_ + "」；「" + copy +
               "」也有一份完整的複本。請先確認裡面的資料，再重新搬移。";
    };
    // A link left under the moving name, beside the source that never moved, goes.
    auto link_gone = [&](bool copy) {
        return "上次搬移在切換時中斷：已刪除暫時的捷徑「" + moving + "」，原資料夾「" + src_ +
               "」沒有移動" + (copy ? "；「" + tgt_ + "」也有一份完整的複本" : std::string()) +
               "。請先確認裡面的資料，再重新搬移。";
    };
    const std::string target_exists = "目標「" + tgt_ + "」已經存在。";
    struct Case {
        const char* at;
        bool exchange;                      // the file system exchanges two names
        std::vector<std::string> said;      // by the next runs, in order; "" for a move done
        std::vector<std::string> whole_in;  // folders that then hold the whole source
    };
    const Case cases[] = {
        {"copy-2", true, {""}, {tgt_}},
        {"BeforeSwitch", true, {left(partial)}, {src_, partial}},
        {"TargetRenamed", true, {target_exists}, {src_, tgt_}},
        {"LinkWaiting", true, {link_gone(true), target_exists}, {src_, tgt_}},
        {"SourceRenamed", true, {left(moving)}, {moving, tgt_}},
        {"LinkMade", true, {left(moving)}, {moving, tgt_}},
        {"LinkWaiting", false, {link_gone(true), target_exists}, {src_, tgt_}},
        {"SourceRenamed", false, {restored(tgt_), target_exists}, {src_, tgt_}},
        {"LinkMade", false, {left(moving)}, {moving, tgt_}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + (c.exchange ? "" : ", no exchange"));
        for (const std::string& p : {src_, moving, tgt_, partial}) fs::remove_all(p);
        ASSERT_EQ(testing::run_process({"/bin/cp", "-a", snapshot, src_}).code, 0);
        const int status = run_move_child(src_, tgt_, dir_.path(), c.at, -1, c.exchange);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        for (const std::string& want : c.said) {
            Progress p;
            auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
            if (want.empty()) {
                EXPECT_TRUE(r) << r.error().message;
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message, want);
            }
        }
        for (const std::string& p : c.whole_in) EXPECT_EQ(manifest(p), before_) << p;
    }
    // A link of that name that leads elsewhere is somebody else's: named, left alone.
    for (const std::string& p : {src_, moving, tgt_, partial}) fs::remove_all(p);
    ASSERT_EQ(testing::run_process({"/bin/cp", "-a", snapshot, src_}).code, 0);
    fs::create_directory_symlink(dir_.path(), moving);
    Progress p;
    auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, left(moving));
    EXPECT_TRUE(fs::is_symlink(moving));
    fs::remove(moving);
}

// A folder under the moving name that no switch of ours left, or that changed since, is
// named and left where it is: only a moving folder whose complete copy stands beside it goes
// back to the source path.
TEST_F(MoverNs, MovingFolderWithoutItsCopyIsNamedNotPutBack) {
    const std::string snapshot = dir_ / "snapshot";
    ASSERT_EQ(testing::run_process({"/bin/cp", "-a", src_, snapshot}).code, 0);
    const std::string moving = src_ + ".qmk-moving";
    const std::string partial = tgt_ + ".qmk-partial";
    const std::string named =
        "「" + moving + "」已經存在（可能是上次搬移中斷時留下的），請先確認裡面的資料。";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"somebody's folder, nothing at the target", [&] { fs::rename(src_, moving); }},
        {"somebody's folder, another folder at the target",
         [&] {
             fs::rename(src_, moving);
             fs::create_directories(tgt_ + "/sub");
             std::ofstream(tgt_ + "/a.txt") << "theirs";
         }},
        {"a copy at the target without the original's times",
         [&] {
             fs::rename(src_, moving);
             ASSERT_EQ(testing::run_process({"/bin/cp", "-r", moving, tgt_}).code, 0);
         }},
        {"left by a killed switch (no exchange), a file added since",
         [&] {
             const int status = run_move_child(src_, tgt_, dir_.path(), "SourceRenamed", -1, false);
             ASSERT_TRUE(WIFSIGNALED(status)) << status;
             std::ofstream(moving + "/sub/later.txt") << "written after the kill";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& p : {src_, moving, tgt_, partial}) fs::remove_all(p);
        ASSERT_EQ(testing::run_process({"/bin/cp", "-a", snapshot, src_}).code, 0);
        c.make();
        const auto was = manifest(moving);
        Progress p;
        auto r = move_out(src_, tgt_, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, named);
        EXPECT_FALSE(fs::exists(fs::symlink_status(src_)));
        EXPECT_EQ(manifest(moving), was);
    }
}

// A move killed with SIGKILL at any moment leaves every original file intact in the source,
// the moving folder or the target.
TEST_F(MoverNs, KilledAnywhereLosesNothing) {
    std::map<std::string, std::string> digests;
    auto make_source = [&] {
        std::error_code ec;
        for (const std::string& p : {src_, src_ + ".qmk-moving", tgt_, tgt_ + ".qmk-partial"})
            fs::remove_all(p, ec);
        for (int i = 0; i < 24; ++i) {
            std::string body(static_cast<size_t>(i) * 2731 % 60000, static_cast<char>('a' + i));
            const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
            dir_.write("disk/src/" + rel, body);
            digests[rel] = blake3::to_hex(blake3::hash(body));
        }
    };
    auto intact_somewhere = [&](const std::string& rel) {
        for (const std::string& root : {src_, src_ + ".qmk-moving", tgt_}) {
            const std::string p = root + "/" + rel;
            if (fs::is_regular_file(p) && blake3::to_hex(blake3::hash(slurp(p))) == digests[rel])
                return true;
        }
        return false;
    };
    auto run = [&](int kill_after_us) {
        return run_move_child(src_, tgt_, dir_.path(), "", kill_after_us);
    };
    make_source();
    const auto t0 = std::chrono::steady_clock::now();
    const int whole = run(-1);
    ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0);
    const auto budget =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    for (const auto& [rel, d] : digests) EXPECT_TRUE(intact_somewhere(rel)) << rel;

    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> at(0, static_cast<int>(budget));
    for (int i = 0; i < 12; ++i) {
        make_source();
        const int when = at(rng);
        SCOPED_TRACE("killed after " + std::to_string(when) + " us");
        run(when);
        for (const auto& [rel, d] : digests) EXPECT_TRUE(intact_somewhere(rel)) << rel;
    }
}

}  // namespace
}  // namespace qmk::mover
