// The removal of the old copy spread over the pool: every file under a lease of its own, and
// still two names of one file, whose removals two threads could make at once, both go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fileops/mover.hpp"
#include "support/jail.hpp"
#include "support/on_removal.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A name's lease taken on one thread is an opener to the lease of the file's other name on
// another: while the first name's removal stands still under its lease, the other's must wait
// its turn, not stay as held. Names of files with one name go alongside.
TEST(OldCopyRemoval, NamesOfOneFileInFoldersOfTheirOwnAllGo) {
    TempDir t;
    testing::JailScope jail(t.path());
    const std::string old = t.mkdir("old");
    t.write("old/a/one", "one file, three names");
    t.mkdir("old/b/c");
    fs::create_hard_link(t / "old/a/one", t / "old/b/two");
    fs::create_hard_link(t / "old/a/one", t / "old/b/c/three");
    for (const char* rel : {"a/x", "b/y", "b/c/z", "top"}) t.write(std::string("old/") + rel, rel);
    auto list = walk(old);
    ASSERT_TRUE(list) << list.error().message;

    std::atomic<bool> first{false};
    testing::OnRemoval cue([&](std::string_view, std::string_view path) {
        const bool linked =
            path.ends_with("/one") || path.ends_with("/two") || path.ends_with("/three");
        // Long enough for the pool to reach the other names meanwhile.
        if (linked && !first.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const OldCopyRemoval r =
        native_file_ops().remove_old_copy(old, *list, old, [] { return false; });
    EXPECT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(r.held, "");
    EXPECT_EQ(r.changed, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
}

}  // namespace
}  // namespace qmk::mover
