// A move of a folder whose tree goes deeper than one path text can name (PATH_MAX): the walk,
// the copy, the content check and the removal of the old copy all reach the bottom. The
// fixture is made, read and cleared through descriptors, one level at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/fileops/mover.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int DEEP_LEVELS = 2500;  // "/d" a level: 5,000 bytes of path below the source

// Descends `levels` folders named "d" from the folder `fd` (which is closed); the descriptor
// of the folder reached, -1 when a level is missing.
int deep_descend(int fd, int levels) {
    for (int i = 0; i < levels && fd >= 0; ++i) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// The file "f" at each depth (0 is `top` itself) that has one below `top`, by depth.
std::map<int, std::string> deep_files(const std::string& top) {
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
        fd = deep_descend(fd, 1);
    }
    return out;
}

// Makes the chain of `levels` folders "d" below `top`, with a file "f" at each of `with_file`.
void make_deep_chain(const std::string& top, int levels, const std::vector<int>& with_file) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth <= levels; ++depth) {
        if (std::find(with_file.begin(), with_file.end(), depth) != with_file.end()) {
            const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            const std::string body = "level " + std::to_string(depth);
            ASSERT_EQ(::write(f, body.data(), body.size()), static_cast<ssize_t>(body.size()));
            ::close(f);
        }
        if (depth == levels) break;
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        fd = deep_descend(fd, 1);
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
    const FileOps& real = native_file_ops();
    FileOps ops = real;
    ops.stat = [&real](const std::string& path, bool follow) {
        auto r = real.stat(path, follow);
        if (r && path.find("other-disk") != std::string::npos) r->dev ^= 0x5a5a;
        return r;
    };
    Progress p;
    auto r = move_out(
        src, tgt, p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
    if (r) {
        EXPECT_EQ(r->files, with_file.size());
        EXPECT_TRUE(r->leftovers.empty()) << r->leftovers.front();
        EXPECT_TRUE(r->note.empty()) << r->note;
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

}  // namespace
}  // namespace qmk::mover
