// A move whose source the change watch cannot cover: more folders than the system lets one
// user watch, a limit that other programs have mostly used up, or no watch left to open at
// all. The move is refused before the first byte is written, and the message gives the limit
// (and the count).
//
// The limits are lowered for real, in a user namespace of the test's own: each user namespace
// has its own limits of inotify watches and instances (/proc/sys/user/max_inotify_*), and a watch
// counts against it and against every namespace above. Lowering it there changes nothing for
// the machine or for the tests that run beside this one (the machine's
// fs.inotify.max_user_watches is not namespaced, so setting that would). The test reruns
// itself under `unshare -U -r`; run directly, the child half skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fileops/mover.hpp"
#include "support/files.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/other_disk.hpp"
#include "support/rerun_self.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* WATCH_CHILD_ENV = "QMK_MOVER_WATCH_CHILD";
constexpr const char* NS_LIMIT = "/proc/sys/user/max_inotify_watches";
constexpr const char* NS_INSTANCES = "/proc/sys/user/max_inotify_instances";

TEST(MoverWatchLimit, SourcePastTheLimitIsRefusedBeforeTheCopy) {
    if (!fs::exists(NS_LIMIT)) GTEST_SKIP() << "this kernel has no limit per user namespace";
    if (testing::run_process({"/usr/bin/unshare", "-U", "-r", "/bin/true"}, {}).code != 0)
        GTEST_SKIP() << "user namespaces are not allowed here";
    TempDir dir;
    testing::JailScope jail(dir.path());
    for (const char* child :
         {"MoverWatchLimitChild.InAUserNamespace", "MoverWatchLimitChild.NoInstanceLeft"}) {
        SCOPED_TRACE(child);
        EXPECT_TRUE(testing::rerun_self({"/usr/bin/unshare", "-U", "-r"}, child, WATCH_CHILD_ENV,
                                        dir.path()));
    }
}

// The child half: a source of 201 folders (200 below it, a file in every tenth), moved at
// several limits, some watches held beforehand by "another program" (an inotify instance of
// the test's own).
TEST(MoverWatchLimitChild, InAUserNamespace) {
    const auto dir = testing::child_folder(WATCH_CHILD_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverWatchLimit.*";
    const std::string src = *dir + "/src";
    for (int i = 0; i < 200; ++i) {
        const std::string sub = src + "/d" + std::to_string(i);
        fs::create_directories(sub);
        if (i % 10 == 0) std::ofstream(sub + "/f.txt") << "file " << i;
    }
    const std::string others = *dir + "/others";
    for (int i = 0; i < 150; ++i) fs::create_directories(others + "/o" + std::to_string(i));
    const std::string disk = *dir + "/" + std::string(testing::OTHER_DISK);
    fs::create_directories(disk);
    const std::string tgt = disk + "/t";
    const testing::Manifest before = testing::manifest_of(src);
    const FileOps ops = testing::other_disk_ops();

    const std::string untouched =
        "，無法監看搬移期間的變動；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    const std::string count = "原資料夾含子資料夾的 201 個資料夾";
    struct Case {
        int limit;
        int held_elsewhere;  // watches another program holds
        std::string want;    // empty: the move goes through
    };
    const Case cases[] = {
        {50, 0,
         "系統可監看的資料夾數上限（fs.inotify.max_user_watches）是 50，少於" + count + untouched +
             "請調高這個上限後再試。"},
        {200, 0,
         "系統可監看的資料夾數上限（fs.inotify.max_user_watches）是 200，少於" + count + untouched +
             "請調高這個上限後再試。"},
        {300, 150,
         "系統可監看的資料夾數上限（fs.inotify.max_user_watches）是 300，其他程式已經用掉一部分，"
         "剩下的不夠" +
             count + untouched + "請關閉其他監看資料夾的程式，或調高這個上限後再試。"},
        {201, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        std::ofstream(NS_LIMIT) << c.limit;
        ASSERT_EQ(testing::slurp(NS_LIMIT), std::to_string(c.limit) + "\n");
        const int other = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(other, 0);
        for (int i = 0; i < c.held_elsewhere; ++i) {
            const std::string o = others + "/o" + std::to_string(i);
            ASSERT_GE(::inotify_add_watch(other, o.c_str(), IN_CREATE), 0) << i;
        }
        Progress progress;
        auto r = move_out(
            src, tgt, progress, [](uint64_t) { return Hook::Go; }, nullptr, ops);
        ::close(other);
        if (!c.want.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.want);
            // Not a byte written at the target; the source as it was; the copy never began.
            EXPECT_TRUE(fs::is_empty(disk));
            EXPECT_EQ(testing::manifest_of(src), before);
            EXPECT_EQ(progress.phase.load(), 0);
            EXPECT_EQ(progress.files_done.load(), 0u);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->kept.empty()) << r->note;
        EXPECT_EQ(testing::manifest_of(tgt), before);
        EXPECT_TRUE(fs::is_symlink(src));
    }
}

// No watch at all can be had: this user's programs hold as many inotify instances as the
// system allows. The system says "Too many open files", as for a process out of descriptors;
// the move names the limit instead, before the first byte.
TEST(MoverWatchLimitChild, NoInstanceLeft) {
    const auto dir = testing::child_folder(WATCH_CHILD_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverWatchLimit.*";
    const std::string src = *dir + "/unwatched/src";
    fs::create_directories(src + "/d");
    std::ofstream(src + "/d/f.txt") << "file";
    const std::string disk = *dir + "/unwatched/" + std::string(testing::OTHER_DISK);
    fs::create_directories(disk);
    const testing::Manifest before = testing::manifest_of(src);
    std::ofstream(NS_INSTANCES) << 1;
    const int other = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(other, 0);
    Progress progress;
    auto r = move_out(
        src, disk + "/t", progress, [](uint64_t) { return Hook::Go; }, nullptr,
        testing::other_disk_ops());
    ::close(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "系統可同時監看資料夾的程式數已達上限（fs.inotify.max_user_instances 是 1），"
              "無法監看搬移期間的變動；為了安全沒有開始搬移，原資料夾沒有任何變動。"
              "請關閉其他監看資料夾的程式，或調高這個上限後再試。");
    EXPECT_TRUE(fs::is_empty(disk));
    EXPECT_EQ(testing::manifest_of(src), before);
}

}  // namespace
}  // namespace qmk::mover
