// Index files against what only a POSIX system gives: a walked tree with links and names that
// are not UTF-8, an NTFS image made by the ntfs-3g tools, process ids of stale temporary files,
// FIFOs, a full tmpfs and a folder an unprivileged user may not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/ntfs/mft.hpp"
#include "core/tree/index.hpp"
#include "core/walk/scan.hpp"
#include "platform/fileread.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/index_trees.hpp"
#include "support/tempdir.hpp"

namespace qmk::index {
namespace {

using tree::Node;
using tree::NONE;
using tree::Tree;
namespace flag = tree::flag;
using testing::add;
using testing::expect_round_trip;
using testing::expect_same_tree;
using testing::header_for;
using testing::make;
using testing::sample_tree;
using testing::set_children;
using testing::slurp;
using testing::starts_with;

TEST(IndexRoundTrip, TreeFromTheWalk) {
    testing::TempDir dir;
    const std::string root = dir.mkdir("walk");
    const char* names[] = {"a.mp4", "b.PNG", "c.mp3", "d.pdf",   "e.zip", "f.dll",
                           "g.cpp", "h.tmp", "i.log", "j.weird", "noext", ".hidden"};
    for (size_t i = 0; i < std::size(names); ++i)
        dir.write(std::string("walk/sub/") + names[i], std::string(i * 100, 'x'));
    dir.write("walk/node_modules/pkg/index.js", "x");  // excluded by name
    dir.write("walk/deep/er/still/file.txt", "y");
    dir.write(std::string("walk/bad\xff\xfename"), "z");  // not UTF-8
    dir.write("walk/" + std::string(250, 'L') + ".txt", "long");
    std::filesystem::create_symlink("sub", root + "/link");
    exclude::Rules rules;
    rules.names = {"node_modules"};
    ScanOptions opts;
    opts.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
    auto r = scan::scan(root, opts);
    ASSERT_TRUE(r) << r.error().message;
    auto t = r->state->tree.lock();
    ASSERT_EQ(t->excluded.size(), 1u);
    ASSERT_GT(t->len(), 20u);
    expect_round_trip(*t, dir / "index");
}

TEST(IndexRoundTrip, TreeFromTheMasterFileTable) {
    if (std::system("command -v mkntfs > /dev/null && command -v ntfscp > /dev/null") != 0)
        GTEST_SKIP() << "ntfs-3g tools missing";
    testing::TempDir dir;
    const std::string img = dir / "vol.img";
    std::filesystem::resize_file(dir.write("vol.img", ""), 8 << 20);
    ASSERT_EQ(0, std::system(("mkntfs -q -F -f '" + img + "' > /dev/null 2>&1").c_str()));
    for (const char* n : {"a.mp4", "b.txt", "c.zip"}) {
        const std::string src = dir.write(n, std::string(1000, 'q'));
        ASSERT_EQ(
            0, std::system(
                   ("ntfscp -f '" + img + "' '" + src + "' " + n + " > /dev/null 2>&1").c_str()));
    }
    auto scanned = [&] {
        testing::EnvGuard env("FERROVANE_VOLUMES", "X=" + img);
        return mft::scan_path("X:\\");
    }();
    ASSERT_TRUE(scanned) << scanned.error().message;
    const Tree& t = scanned->tree;
    ASSERT_EQ(t.frns.size(), t.nodes.size());
    ASSERT_GE(t.len(), 4u);
    expect_round_trip(t, dir / "index");
}

// A size order that edits left stale is not written as the tree's: the file holds the order
// the tree has now, which the loader takes as current.
TEST(IndexRoundTrip, NextSaveRemovesStaleTemporaryFiles) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const Tree t = sample_tree("/x", false);
    const std::string index = index_file_path(dir.path(), "/x");
    const std::string gone = std::to_string(4194305);  // above any Linux process id
    const std::string running = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {".tmp" + gone + "-12", false},
        {".tmp" + std::to_string(::getpid()) + "-7", false},  // an earlier process of this id
        {".tmp" + running + "-8", true},
        {".tmp" + running + "-9", false},  // untouched for two days
        {".tmp" + gone + "-x", true},
        {".tmp" + gone, true},
        {".tmp" + gone + "-3/", true},  // a folder
        {"-other.tmp" + gone + "-1", true},
    };
    for (const auto& c : cases) {
        if (c.name.ends_with('/')) {
            fs::create_directories(index + c.name);
        } else {
            std::ofstream(index + c.name) << "partial";
        }
    }
    fs::last_write_time(index + ".tmp" + running + "-9",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    ASSERT_TRUE(save(dir.path(), t, header_for(t)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(index + c.name), c.kept);
    }
    EXPECT_TRUE(load(dir.path(), "/x"));
}

TEST(IndexHeaderOnly, LoadIndexHeaderReadsOnlyTheFront) {
    testing::TempDir dir;
    Tree t = sample_tree("C:\\", true);
    Header h = header_for(t);
    auto bytes = encode(t, h);
    ASSERT_TRUE(bytes);
    // The body is not needed: cut the file right after the header.
    const size_t header_end = 16 + header_json(h).size();
    const std::string path = dir.write("h.qmki", bytes->substr(0, header_end));
    auto f = platform::ReadHandle::open(path);
    ASSERT_TRUE(f);
    auto got = load_index_header(std::move(*f));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, h);

    const std::string cut = dir.write("cut.qmki", bytes->substr(0, header_end - 1));
    auto f2 = platform::ReadHandle::open(cut);
    ASSERT_TRUE(f2);
    auto bad = load_index_header(std::move(*f2));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(starts_with(bad.error().message, DAMAGED));

    // Not a regular file: refused at once, never blocks.
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    EXPECT_FALSE(platform::ReadHandle::open(dir / "fifo"));
    EXPECT_FALSE(platform::ReadHandle::open(dir.path()));
}

// ---- failed saves ----

/// Runs one test of this binary again (`filter`) through `wrapper`, with `env`
/// set; true when it ran and passed.
bool rerun(const std::string& wrapper, const std::string& filter, const std::string& env,
           const std::string& log) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd =
        env + " " + wrapper + " '" + self + "' --gtest_filter=" + filter + " > '" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = slurp(log);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 && out.find("[  PASSED  ] 1 test.") != std::string::npos &&
           out.find("SKIPPED") == std::string::npos;
}

Tree big_tree(size_t files) {
    Tree t;
    add(t, make(0, NONE, flag::DIR, 0), "/big");
    for (size_t i = 0; i < files; ++i) {
        std::string name = "file-" + std::to_string(i * 7919 % 1000003) + ".dat";
        add(t, make(i, 0, 0, 0), name);
    }
    set_children(t, 0, 1, static_cast<uint32_t>(files));
    t.finish();
    return t;
}

// The child half of FullDiskKeepsTheOldFile: inside its own mount namespace,
// with a small tmpfs at QMK_INDEX_TMPFS.
TEST(IndexSaveChild, FullDisk) {
    const char* dir = std::getenv("QMK_INDEX_TMPFS");
    if (!dir) GTEST_SKIP() << "runs only as the child of IndexSaveFailure.FullDiskKeepsTheOldFile";
    Tree small = big_tree(10);
    Header h = header_for(small);
    auto first = save(dir, small, h);
    ASSERT_TRUE(first) << first.error().message;
    const std::string before = slurp(first->path);
    Tree big = big_tree(200000);  // a few MiB, far more than the tmpfs holds
    h.nodes = big.len();
    auto second = save(dir, big, h);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, wincode::DISK_FULL);
    EXPECT_EQ(slurp(first->path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    auto back = load(dir, "/big");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->tree.len(), 11u);
}

TEST(IndexSaveFailure, FullDiskKeepsTheOldFile) {
    if (std::system("unshare -m true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare -m";
    testing::TempDir dir;
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directories(mnt);
    const std::string wrapper =
        "unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs " + mnt + " && exec \"$0\" \"$@\"'";
    EXPECT_TRUE(rerun(wrapper, "IndexSaveChild.FullDisk", "QMK_INDEX_TMPFS=" + mnt, dir / "log"));
}

TEST(IndexSaveFailure, ReadOnlyFolderKeepsTheOldFile) {
    if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot drop privileges";
    testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string folder = dir / "index";
    Tree t = sample_tree("/data", false);
    auto first = save(folder, t, header_for(t));
    ASSERT_TRUE(first) << first.error().message;
    const std::string before = slurp(first->path);
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    // The unprivileged child saves a different tree over it and must fail.
    EXPECT_TRUE(rerun("setpriv --reuid=65534 --regid=65534 --clear-groups",
                      "IndexSaveChild.ReadOnly", "QMK_INDEX_RO=" + folder, dir / "log"));
    EXPECT_EQ(slurp(first->path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(IndexSaveChild, ReadOnly) {
    const char* dir = std::getenv("QMK_INDEX_RO");
    if (!dir)
        GTEST_SKIP() << "runs only as the child of IndexSaveFailure.ReadOnlyFolderKeepsTheOldFile";
    Tree t = big_tree(50);
    Header h = header_for(t);
    h.root = "/data";
    auto r = save(dir, t, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, wincode::ACCESS_DENIED);
}

}  // namespace
}  // namespace qmk::index
