/*
 * Tests the native directory lister on POSIX. list() walks one folder and hands each entry to a
 * DirSink, and facts() describes a single path without following its last link. The tests build
 * real files, links, FIFOs, over-long paths and, when run as root, locked folders and mount points
 * inside a TempDir. They then check the flags, sizes and error kinds reported.
 */
#include "platform/dirlist.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/fsfixture.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

using qmk::testing::TempDir;

// A sink that keeps every entry in a map keyed by an owned copy of its name, and the names in
// arrival order. A repeated name would overwrite its map entry but appear twice in order.
struct Collect final : DirSink {
    std::map<std::string, DirEntry> seen;
    std::vector<std::string> order;
    void entry(const DirEntry& e) override {
        DirEntry copy = e;
        order.emplace_back(e.name);
        // The stored copy has its name emptied, so tests reach an entry only through its map key.
        copy.name = {};
        seen[std::string(e.name)] = copy;
    }
};

TEST(DirList, DescribesEveryKindOfEntry) {
    TempDir d;
    d.write("file.txt", std::string(5000, 'x'));
    d.mkdir("sub");
    d.write(".hidden", "h");
    ASSERT_EQ(::symlink("file.txt", (d / "to-file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (d / "to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
    // A name with bytes that are not valid UTF-8 and an embedded newline must still be listed
    // under its exact bytes.
    const std::string odd = "bad\xff\xfe name\nline";
    d.write(odd, "12");

    Collect c;
    ASSERT_TRUE(native_dir_lister().list(d.path(), c));
    // There are eight entries: file.txt, sub, .hidden, the three links, the FIFO and the odd name.
    // "." and ".." are never passed to the sink.
    ASSERT_EQ(c.seen.size(), 8u);
    EXPECT_EQ(c.seen.count("."), 0u);
    EXPECT_EQ(c.seen.count(".."), 0u);

    const DirEntry& f = c.seen["file.txt"];
    EXPECT_FALSE(f.is_dir || f.reparse || f.system);
    EXPECT_EQ(f.size, 5000u);
    // alloc is the space taken on disk, which for 5000 bytes is at least one 4096-byte block in
    // this check.
    EXPECT_GE(f.alloc, 4096u);
    // mtime is in seconds since the epoch, and a file written just now is far past 1600000000.
    EXPECT_GT(f.mtime, 1600000000);

    const DirEntry& s = c.seen["sub"];
    EXPECT_TRUE(s.is_dir);
    EXPECT_FALSE(s.reparse);

    const DirEntry& lf = c.seen["to-file"];
    EXPECT_FALSE(lf.is_dir);
    EXPECT_TRUE(lf.reparse);
    EXPECT_EQ(lf.size, 8u);  // the link's own size: its target text

    const DirEntry& ld = c.seen["to-dir"];
    // For a link, is_dir describes its target while reparse marks the entry itself as a link.
    EXPECT_TRUE(ld.is_dir);
    EXPECT_TRUE(ld.reparse);

    const DirEntry& dl = c.seen["dangling"];
    EXPECT_FALSE(dl.is_dir);
    EXPECT_TRUE(dl.reparse);
    // A dangling link is still listed, sized by its 7-byte target text "nowhere".
    EXPECT_EQ(dl.size, 7u);

    EXPECT_TRUE(c.seen["fifo"].system);
    EXPECT_FALSE(c.seen["fifo"].is_dir);
    // The odd name comes back intact and points at its own 2-byte file.
    EXPECT_EQ(c.seen[odd].size, 2u);
}

TEST(DirList, EmptyFolderListsNothing) {
    TempDir d;
    Collect c;
    ASSERT_TRUE(native_dir_lister().list(d.path(), c));
    EXPECT_TRUE(c.seen.empty());
}

TEST(DirList, RefusesLinksFilesAndMissingFolders) {
    TempDir d;
    d.mkdir("real");
    d.write("plain", "x");
    ASSERT_EQ(::symlink("real", (d / "link").c_str()), 0);
    struct Case {
        const char* name;
        ErrorKind kind;
    } cases[] = {
        {"link", ErrorKind::Io}, {"plain", ErrorKind::Io}, {"missing", ErrorKind::NotFound}};
    // Each case fails: a link to a folder and a plain file give Io, and a missing path gives
    // NotFound. No case ever reaches the sink.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Collect c;
        auto r = native_dir_lister().list(d / k.name, c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, k.kind);
        EXPECT_TRUE(c.seen.empty());
    }
}

TEST(DirList, FactsOfARootDoNotFollowTheLastLink) {
    TempDir d;
    d.mkdir("real");
    ASSERT_EQ(::symlink("real", (d / "link").c_str()), 0);
    // facts() checks only the named path, so a link to a folder reports is_link and a missing path
    // yields an error.
    auto real = native_dir_lister().facts(d / "real");
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->is_dir);
    EXPECT_FALSE(real->is_link);
    auto link = native_dir_lister().facts(d / "link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->is_link);
    EXPECT_FALSE(native_dir_lister().facts(d / "missing"));
}

// A path longer than PATH_MAX is opened component by component. Were it cut
// to fit, the cut path would name a shallower folder of the same chain and
// list that folder's entries instead.
TEST(DirList, FolderBeyondPathMaxIsListedItself) {
    TempDir d;
    const std::string comp(200, 'd');
    // The path built here is asserted to be longer than PATH_MAX, so a single open() of it would
    // fail with ENAMETOOLONG.
    const std::string deep = qmk::testing::make_deep_dir(d.path(), PATH_MAX + 300, comp);
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    ASSERT_TRUE(qmk::testing::write_file_in(deep, "deepest-marker", "abc"));

    Collect c;
    ASSERT_TRUE(native_dir_lister().list(deep, c));
    // Only the marker file appears; a shallower folder of the chain would show a subfolder named
    // comp instead.
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen.begin()->first, "deepest-marker");
    EXPECT_EQ(c.seen.begin()->second.size, 3u);

    auto f = native_dir_lister().facts(deep);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->is_dir);

    // One level up, the only entry is the deepest folder itself, whose name is comp.
    std::string parent = deep.substr(0, deep.rfind('/'));
    Collect p;
    ASSERT_TRUE(native_dir_lister().list(parent, p));
    ASSERT_EQ(p.seen.size(), 1u);
    EXPECT_EQ(p.seen.begin()->first, comp);
}

TEST(DirList, UnreadableFolderFailsForAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir d;
    ::chmod(d.path().c_str(), 0755);
    d.write("locked/inside", "x");
    ::chmod((d / "locked").c_str(), 0700);
    const std::string locked = d / "locked";
    // The lambda's result tells which check failed: 1 means the listing succeeded, 2 a different
    // error code, 3 entries sent despite the failure, and 0 that all is as expected.
    int rc = qmk::testing::as_nobody([&] {
        Collect c;
        auto r = native_dir_lister().list(locked, c);
        if (r) return 1;
        // POSIX permission errors carry the Windows-style ACCESS_DENIED code.
        if (r.error().code != wincode::ACCESS_DENIED) return 2;
        return c.seen.empty() ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(DirList, MountPointIsAFolderNeverEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir d;
    d.mkdir("mnt");
    const std::string dir = d.path(), mnt = d / "mnt";
    // 90 means the tmpfs mount failed, and 1 to 3 mark which check of the listing failed.
    int rc = qmk::testing::in_mount_namespace([&] {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 90;
        Collect c;
        if (!native_dir_lister().list(dir, c)) return 1;
        const DirEntry& e = c.seen["mnt"];
        if (!e.is_dir) return 2;
        // A mount point is reported as a folder with reparse set, the same flag a link gets.
        if (!e.reparse) return 3;
        return 0;
    });
    // Both 98 and 90 mean no mount could be made here, so the test is skipped rather than failed.
    if (rc == 98 || rc == 90) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qmk::platform
