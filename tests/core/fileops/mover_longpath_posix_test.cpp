// A move of a folder whose tree goes deeper than one path text can name (PATH_MAX): the walk,
// the copy, the content check and the removal of the old copy all reach the bottom. The
// fixture is made, read and cleared through descriptors, one level at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/fileops/mover.hpp"
#include "platform/remove.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/mover_note.hpp"
#include "support/other_disk.hpp"
#include "support/rerun_self.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int DEEP_LEVELS = 2500;  // "/d" a level: 5,000 bytes of path below the source

// Descends `levels` folders named `name` from the folder `fd` (which is closed); the
// descriptor of the folder reached, -1 when a level is missing.
int deep_descend(int fd, int levels, const std::string& name = "d") {
    for (int i = 0; i < levels && fd >= 0; ++i) {
        const int next =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// The file "f" at each depth (0 is `top` itself) that has one below `top`, by depth, down
// the chain of folders named `name`.
std::map<int, std::string> deep_files(const std::string& top, const std::string& name = "d") {
    std::map<int, std::string> out;
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (int depth = 0; fd >= 0; ++depth) {
        const int f = ::openat(fd, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f >= 0) {
            char buf[64];
            const ssize_t n = ::read(f, buf, sizeof buf);
            out[depth] = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
            ::close(f);
        }
        fd = deep_descend(fd, 1, name);
    }
    return out;
}

// Makes the chain of `levels` folders `name` below `top`, with a file "f" at each of
// `with_file` ("level N", then `pad` bytes).
void make_deep_chain(const std::string& top, int levels, const std::vector<int>& with_file,
                     const std::string& name = "d", size_t pad = 0) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth <= levels; ++depth) {
        if (std::find(with_file.begin(), with_file.end(), depth) != with_file.end()) {
            const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            const std::string body = "level " + std::to_string(depth) + std::string(pad, '.');
            ASSERT_EQ(::write(f, body.data(), body.size()), static_cast<ssize_t>(body.size()));
            ::close(f);
        }
        if (depth == levels) break;
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        fd = deep_descend(fd, 1, name);
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
}

TEST(MoverLongPaths, FolderDeeperThanAPathTextMovesWhole) {
    TempDir dir;
    testing::JailScope jail(dir.path());
    const std::string src = dir.mkdir("src");
    dir.mkdir("other-disk");
    const std::string tgt = dir.native("other-disk/t");
    const std::vector<int> with_file = {0, 1000, 2100, DEEP_LEVELS};
    make_deep_chain(src, DEEP_LEVELS, with_file);
    ASSERT_GT(src.size() + 2 * 2100, static_cast<size_t>(PATH_MAX));
    const std::map<int, std::string> before = deep_files(src);
    ASSERT_EQ(before.size(), with_file.size());

    // The target stands for another disk by the device its facts give.
    FileOps ops = testing::other_disk_ops();
    Progress p;
    auto r = move_out(
        src, tgt, p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
    if (r) {
        EXPECT_EQ(r->files, with_file.size());
        EXPECT_TRUE(r->leftovers.empty()) << r->leftovers.front();
        EXPECT_TRUE(testing::without_unchecked(r->note).empty()) << r->note;
        EXPECT_EQ(p.phase.load(), 5);
        EXPECT_EQ(fs::read_symlink(src).string(), tgt);
        EXPECT_EQ(deep_files(tgt), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(src + ".qmk-moving")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt + ".qmk-partial")));
    } else {
        ADD_FAILURE() << r.error().message;
    }
    for (const std::string& top : {tgt, src + ".qmk-moving", tgt + ".qmk-partial", src})
        testing::cut_chain(top);
}

// A tree deeper than one path text, moved with a low limit of open descriptors: every step
// gets through, the content check too, which runs on many threads, each holding a file open
// while it reads it and opening long paths a piece at a time. With no descriptor to spare at
// all, the check of a file says so, and which file. The `MoverLowLimitChild` tests lower the
// limit of a process of their own.
constexpr const char* LOW_LIMIT_ENV = "QMK_MOVER_LOW_LIMIT";
const std::string WIDE(100, 'w');  // names of 100 bytes: 60 levels make 6,060 bytes of path
constexpr int WIDE_LEVELS = 60;

// Lowers this process's limit of descriptors so that exactly `spare` more can be opened,
// whatever it holds open already (inherited ones included).
void leave_descriptors(int spare) {
    int limit = 0;
    for (int left = 0; left < spare; ++limit)
        if (::fcntl(limit, F_GETFD) == -1) ++left;
    const struct rlimit lim { static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

TEST(MoverLongPaths, DeepTreeMovesAtALowDescriptorLimit) {
    TempDir dir;
    testing::JailScope jail(dir.path());
    const std::string src = dir.mkdir("src");
    dir.mkdir("other-disk");
    const std::string tgt = dir.native("other-disk/t");
    std::vector<int> with_file;
    for (int depth = 0; depth <= WIDE_LEVELS; ++depth) with_file.push_back(depth);
    make_deep_chain(src, WIDE_LEVELS, with_file, WIDE, 1 << 20);
    for (int i = 0; i < 8; ++i) dir.write("src/top-" + std::to_string(i), std::to_string(i));
    const std::map<int, std::string> before = deep_files(src, WIDE);
    ASSERT_EQ(before.size(), with_file.size());

    EXPECT_TRUE(testing::rerun_self({}, "MoverLowLimitChild.Check", LOW_LIMIT_ENV, dir.path()));
    EXPECT_TRUE(testing::rerun_self({}, "MoverLowLimitChild.Move", LOW_LIMIT_ENV, dir.path()));
    EXPECT_EQ(deep_files(tgt, WIDE), before);
    EXPECT_EQ(fs::read_symlink(src).string(), tgt);
    for (const std::string& top : {tgt, src + ".qmk-moving", tgt + ".qmk-partial", src})
        (void)platform::remove_tree(top);
}

// The check of the deepest file of DeepTreeMovesAtALowDescriptorLimit against itself, with
// one descriptor left: too few to open the path's folder a piece at a time.
TEST(MoverLowLimitChild, Check) {
    const auto dir = testing::child_folder(LOW_LIMIT_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverLongPaths.*";
    std::string rel;
    for (int i = 0; i < WIDE_LEVELS; ++i) rel += WIDE + "/";
    rel += "f";
    const std::string src = *dir + "/src";
    const FileEntry entry{src + "/" + rel, 8 + (1 << 20)};
    std::atomic<bool> cancel{false};
    std::atomic<uint64_t> checked{0};
    leave_descriptors(1);
    EXPECT_EQ(verify_file(cancel, checked, src, src, entry),
              "無法檢查「" + rel + "」：Too many open files (os error 24)");
}

// The move of DeepTreeMovesAtALowDescriptorLimit with 9 descriptors to spare, as a program
// started from a shell with `ulimit -n 12` has them.
TEST(MoverLowLimitChild, Move) {
    const auto dir = testing::child_folder(LOW_LIMIT_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverLongPaths.*";
    FileOps ops = testing::other_disk_ops();
    // Eight threads check the copy, as on a machine with eight processors, whatever this one has.
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    leave_descriptors(9);
    Progress p;
    auto r = move_out(
        *dir + "/src", *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->files, 8u + WIDE_LEVELS + 1);
    EXPECT_TRUE(r->leftovers.empty()) << r->leftovers.front();
    EXPECT_TRUE(r->kept.empty()) << r->note;
}

}  // namespace
}  // namespace qmk::mover
