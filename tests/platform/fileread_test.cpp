/*
 * Tests ReadHandle and MappedFile, which open only regular files for reading, and
 * is_private_folder. ReadHandle::open returns a handle whose stamp() carries the size, device and
 * inode. read() fills a caller's buffer, and seek_before_end positions relative to the end of the
 * file. MappedFile::map exposes a whole file as bytes().
 */
#include "platform/fileread.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

// Performs one read of up to n bytes and returns just the bytes read. A failed read is recorded as
// a test failure and gives "".
std::string read_some(ReadHandle& h, size_t n) {
    std::vector<std::byte> buf(n);
    auto got = h.read(buf);
    EXPECT_TRUE(got.has_value());
    // value_or(0) turns a failed read into an empty string instead of touching a missing value.
    return std::string(reinterpret_cast<const char*>(buf.data()), got.value_or(0));
}

TEST(FileRead, ReadsFromStartAndBeforeTheEnd) {
    testing::TempDir dir;
    std::string p = dir.write("a.bin", "0123456789");
    auto h = ReadHandle::open(p);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    EXPECT_EQ(h->stamp().size, 10u);
    EXPECT_EQ(read_some(*h, 4), "0123");
    // Three before the end of a 10-byte file is offset 7, so the next read gives "789" and the one
    // after reaches the end with 0 bytes.
    ASSERT_TRUE(h->seek_before_end(3).has_value());
    EXPECT_EQ(read_some(*h, 100), "789");
    EXPECT_EQ(read_some(*h, 100), "");
    // Further back than the start is a failure, not a read from offset 0.
    EXPECT_FALSE(h->seek_before_end(11).has_value());
}

TEST(FileRead, RefusesAnythingButARegularFileWithoutBlocking) {
    testing::TempDir dir;
    std::string target = dir.write("t.bin", "x");
    std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(target, dir / "link");
    struct Case {
        std::string path;
        ErrorKind kind;
    } cases[] = {
        {fifo, ErrorKind::InvalidInput},  // would block forever when opened for reading
        {dir / "link", ErrorKind::InvalidInput}, {dir.path(), ErrorKind::InvalidInput},
        {"/dev/null", ErrorKind::InvalidInput},  {dir / "missing", ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto h = ReadHandle::open(c.path);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().kind, c.kind);
        // Every path open refuses is refused by map as well.
        EXPECT_FALSE(MappedFile::map(c.path).has_value());
    }
}

TEST(FileRead, HardLinksShareTheIdentity) {
    testing::TempDir dir;
    std::string a = dir.write("a", "same");
    std::string b = dir / "b";
    std::filesystem::create_hard_link(a, b);
    std::string c = dir.write("c", "same");
    auto ha = ReadHandle::open(a), hb = ReadHandle::open(b), hc = ReadHandle::open(c);
    ASSERT_TRUE(ha && hb && hc);
    // Identity is the (dev, ino) pair: two hard links to one file share it, but a separate file
    // with equal content does not.
    EXPECT_EQ(ha->stamp().dev, hb->stamp().dev);
    EXPECT_EQ(ha->stamp().ino, hb->stamp().ino);
    EXPECT_NE(ha->stamp().ino, hc->stamp().ino);
}

TEST(FileRead, MapsWholeFilesIncludingEmptyOnes) {
    testing::TempDir dir;
    auto m = MappedFile::map(dir.write("m", "mapped"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->bytes().data()), m->bytes().size()),
              "mapped");
    auto e = MappedFile::map(dir.write("e", ""));
    ASSERT_TRUE(e.has_value());
    // An empty file maps successfully to zero bytes.
    EXPECT_TRUE(e->bytes().empty());
}

TEST(FileRead, PrivateFolderIsOwnedUnsharedAndNoLink) {
    testing::TempDir dir;
    std::string own = dir.mkdir("own");
    ::chmod(own.c_str(), 0700);
    std::string shared = dir.mkdir("shared");
    ::chmod(shared.c_str(), 01777);
    std::filesystem::create_directory_symlink(own, dir / "link");
    // Only the real folder with mode 0700 counts. A world-writable sticky folder, a link to a
    // private folder, a missing path and a file all do not.
    EXPECT_TRUE(is_private_folder(own));
    EXPECT_FALSE(is_private_folder(shared));
    EXPECT_FALSE(is_private_folder(dir / "link"));
    EXPECT_FALSE(is_private_folder(dir / "missing"));
    EXPECT_FALSE(is_private_folder(dir.write("file", "x")));
    std::string foreign = dir.mkdir("foreign");
    ::chmod(foreign.c_str(), 0700);
    // chown to uid 65534 succeeds only with privilege; otherwise the foreign-owner check is
    // skipped.
    if (::chown(foreign.c_str(), 65534, 65534) == 0) {
        EXPECT_FALSE(is_private_folder(foreign));
    }
}

}  // namespace
}  // namespace qmk::platform
