/*
 * Tests the whole-file helpers, which report failures as an error kind plus a Windows-style code:
 * read_file with a size limit, write_file, write_file_via and write_file_atomic. It also tests
 * create_dirs, stat_path and absolute_path. FIFOs are checked in both directions to be refused at
 * once rather than blocking the caller.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

TEST(Fs, ReadWriteRoundTripAndBounds) {
    testing::TempDir t;
    std::string p = t / "a.bin";
    ASSERT_TRUE(write_file(p, std::string("hello\0world", 11)));
    auto r = read_file(p, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("hello\0world", 11));
    // The file is 11 bytes and the limit is 5, so the read is refused as InvalidData rather than
    // cut short.
    auto big = read_file(p, 5);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::InvalidData);
    auto missing = read_file(t / "nope", 100);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(missing.error().code, 2u);
    // A missing parent folder gives 3 (path not found), while a missing file in an existing folder
    // gave 2.
    EXPECT_EQ(read_file(t / "no/such/x", 100).error().code, 3u);
}

TEST(Fs, ReadRefusesFifoWithoutBlocking) {
    testing::TempDir t;
    std::string p = t / "pic.png";
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    auto r = read_file(p, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
}

// A FIFO standing where a data file goes (say the digest cache), with or without a
// reader, is refused at once and receives nothing; so is one at the temporary name.
TEST(Fs, WritesRefuseFifoWithoutBlocking) {
    struct Case {
        const char* what;
        bool reader;
        bool via;
    } cases[] = {{"no reader", false, false},
                 {"a reader", true, false},
                 {"temporary file, no reader", false, true},
                 {"temporary file, a reader", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir t;
        const std::string fifo = t / "hash-cache.bin";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // The non-blocking open lets the test itself hold a reader without waiting for a writer.
        // rd stays -1 in the no-reader cases.
        int rd = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // The write runs on its own thread, so a write that blocks shows up as a timeout instead
        // of hanging the test.
        auto done = std::async(std::launch::async, [&] {
            return c.via ? write_file_via(t / "list.json", fifo, "data") : write_file(fifo, "data");
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the write blocked on the FIFO";
            // Opening a reader releases a writer stuck opening the FIFO, so done.get() returns.
            if (rd < 0) rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // let it go on
        }
        const Status s = done.get();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput);
        if (rd >= 0) {
            char buf[8];
            // A read returning 0 or -1 shows that no bytes reached the FIFO.
            EXPECT_LE(::read(rd, buf, sizeof buf), 0) << "bytes went into the FIFO";
            ::close(rd);
        }
        // Whether the write targeted the FIFO directly or used it as the temporary name, list.json
        // never comes into being.
        EXPECT_FALSE(stat_path(t / "list.json"));
    }
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    testing::TempDir t;
    std::string p = t / "index.qmki";
    ASSERT_TRUE(write_file_atomic(p, "old"));
    ASSERT_TRUE(write_file_atomic(p, "new content"));
    EXPECT_EQ(*read_file(p, 100), "new content");
    auto names = list_dir_names(t.path());
    ASSERT_TRUE(names);
    // Only index.qmki is left in the folder after two replacements.
    EXPECT_EQ(names->size(), 1u);
}

TEST(Fs, AtomicWriteFailureKeepsOldFile) {
    testing::TempDir t;
    std::string dir = t.mkdir("ro");
    std::string p = dir + "/f";
    ASSERT_TRUE(write_file_atomic(p, "old"));
    // A target that is a folder cannot be replaced by a file: the rename fails.
    std::string d = t.mkdir("ro/sub");
    EXPECT_FALSE(write_file_atomic(d, "x"));
    EXPECT_TRUE(is_dir(d));
    EXPECT_EQ(*read_file(p, 100), "old");
    auto names = list_dir_names(dir);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 2u);  // "f" and "sub": no temporary file left behind
}

TEST(Fs, CreateDirsAndStat) {
    testing::TempDir t;
    std::string d = t / "a/b/c";
    ASSERT_TRUE(create_dirs(d));
    // Creating a chain that already exists succeeds again.
    ASSERT_TRUE(create_dirs(d));
    EXPECT_TRUE(is_dir(d));
    t.write("a/f", "12345");
    auto fi = stat_path(t / "a/f");
    ASSERT_TRUE(fi);
    EXPECT_TRUE(fi->is_regular);
    EXPECT_EQ(fi->size, 5u);
    EXPECT_EQ(fi->nlink, 1u);
    ASSERT_EQ(::symlink("f", (t / "a/l").c_str()), 0);
    EXPECT_TRUE(stat_path(t / "a/l")->is_symlink);
    // Passing true follows the link, so the entry reads as the regular file it names.
    EXPECT_TRUE(stat_path(t / "a/l", true)->is_regular);
    // A file where a folder should be is named as not a folder, not as something that exists.
    for (const std::string& want : {t / "a/f", t / "a/f/x", t / "a/f/x/y"}) {
        SCOPED_TRACE(want);
        Status s = create_dirs(want);
        ASSERT_FALSE(s);
        // At every depth the code is DIRECTORY, and the message starts with the blocking file
        // "a/f: " rather than the requested path.
        EXPECT_EQ(s.error().code, wincode::DIRECTORY);
        EXPECT_EQ(s.error().message.rfind(t / "a/f" + ": ", 0), 0u) << s.error().message;
    }
}

TEST(Fs, AbsolutePathFoldsDots) {
    // Dots and doubled slashes fold without the path existing: "/a/./b/../c//d/" gives "/a/c/d",
    // and ".." at the root stays "/".
    EXPECT_EQ(*absolute_path("/a/./b/../c//d/"), "/a/c/d");
    EXPECT_EQ(*absolute_path("/.."), "/");
    auto rel = absolute_path("x/y");
    ASSERT_TRUE(rel);
    // A relative path is joined onto the current folder.
    EXPECT_EQ(*rel, current_dir() + "/x/y");
}

}  // namespace
}  // namespace qmk::platform
