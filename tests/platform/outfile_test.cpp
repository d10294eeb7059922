/*
 * Tests write_output_file, which creates or truncates a file and writes the given text to it. On
 * failure it returns an error with a numeric code. It removes a regular file only when this call
 * opened and emptied it; folders, FIFOs, immutable files, devices and symlinks stay in place.
 */
#include "platform/outfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The second, shorter text must replace the first entirely, so no tail of "first, longer content"
// may remain after it.
TEST(OutputFile, CreatesAndTruncates) {
    qmk::testing::TempDir dir;
    const std::string p = dir / "out.csv";
    ASSERT_TRUE(write_output_file(p, "first, longer content"));
    EXPECT_EQ(slurp(p), "first, longer content");
    ASSERT_TRUE(write_output_file(p, "second"));
    EXPECT_EQ(slurp(p), "second");
}

// Missing parent folders are not created: the error carries code 3, and not even the first missing
// folder "no" appears.
TEST(OutputFile, MissingFolderIsCode3AndCreatesNothing) {
    qmk::testing::TempDir dir;
    auto s = write_output_file(dir / "no/such/out.csv", "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, 3u);
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(OutputFile, DiskFullRemovesOnlyTheFileItOpened) {
    qmk::testing::TempDir dir;
    const std::string old = dir.write("old.csv", "old content");
    // OutfileOptions{true} makes the write fail with code 112, the same code /dev/full gives
    // below. This lets the removal path run on an ordinary file.
    OutfileOptions full{true};
    auto s = write_output_file(old, "new", full);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, 112u);
    EXPECT_FALSE(fs::exists(old));  // it was emptied by this call, so it goes

    // A file this call created is removed just the same, while the folder holding it stays.
    auto s2 = write_output_file(dir / "fresh.csv", "new", full);
    ASSERT_FALSE(s2);
    EXPECT_FALSE(fs::exists(dir / "fresh.csv"));
    EXPECT_TRUE(fs::exists(dir.path()));
}

TEST(OutputFile, ThingsItCannotOpenAreLeftAlone) {
    qmk::testing::TempDir dir;
    // A folder.
    const std::string folder = dir.mkdir("folder");
    dir.write("folder/inside", "keep");
    EXPECT_FALSE(write_output_file(folder, "x"));
    EXPECT_EQ(slurp(folder + "/inside"), "keep");
    // A FIFO without a reader fails at once instead of blocking, and stays.
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(write_output_file(fifo, "x"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    // An immutable file (root may write anything else): not opened, not removed.
    const std::string locked = dir.write("locked.csv", "precious");
    // std::system returns 0 only when chattr sets the flag; where the filesystem or privileges
    // refuse it, this part is skipped. The flag is cleared at the end so the temporary folder can
    // be deleted.
    if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) == 0) {
        auto s = write_output_file(locked, "x");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, 5u);
        EXPECT_EQ(slurp(locked), "precious");
        EXPECT_EQ(std::system(("chattr -i '" + locked + "'").c_str()), 0);
    }
}

TEST(OutputFile, DeviceThatFailsIsNeverRemoved) {
    if (!fs::exists("/dev/full")) GTEST_SKIP();
    auto s = write_output_file("/dev/full", "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, 112u);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// The open went through the link to the target and emptied it. After the failure the target
// remains, now empty, and the link itself is kept.
TEST(OutputFile, FailureThroughALinkKeepsTheLinkAndEmptiesTheTarget) {
    qmk::testing::TempDir dir;
    const std::string target = dir.write("target.csv", "old");
    const std::string link = dir / "link.csv";
    fs::create_symlink(target, link);
    auto s = write_output_file(link, "new", OutfileOptions{true});
    ASSERT_FALSE(s);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(slurp(target), "");
}

}  // namespace
}  // namespace qmk::platform
