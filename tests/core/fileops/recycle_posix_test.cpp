// Sending to the freedesktop Trash on Linux under attack and at its limits:
// the Trash's `files` folder exchanged for a link while items go in, and an
// item whose path is longer than PATH_MAX.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fileops/ops.hpp"
#include "platform/trash.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/tempdir.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;

// A home Trash of the test's own ($XDG_DATA_HOME/Trash) with its folders made.
class OwnTrash {
  public:
    explicit OwnTrash(const std::string& dir) : dir_(dir + "/xdg/Trash") {
        fs::create_directories(dir + "/xdg");
        env_.set("XDG_DATA_HOME", dir + "/xdg");
        auto made = platform::trash_folder_for(dir_);
        EXPECT_TRUE(made && made->dir == dir_) << (made ? made->dir : made.error().message);
    }
    std::string files() const { return dir_ + "/files"; }
    std::string info() const { return dir_ + "/info"; }

  private:
    std::string dir_;
    testing::EnvGuard env_;
};

// While 300 items go to the Trash one call after the other, a thread keeps
// exchanging the Trash's `files` folder with a link to another folder
// (renameat2 RENAME_EXCHANGE). An item either stays where it was or lands in
// the real `files` folder with its info file; none lands in the other folder.
TEST(TrashUnderAttack, FilesFolderExchangedForALinkKeepsEveryItemInTheTrash) {
    constexpr int ITEMS = 300;
    testing::TempDir t;
    testing::JailScope jail(t.path());
    OwnTrash trash(t.path());
    t.write("elsewhere/keep.txt", "not the Trash");
    const testing::Manifest elsewhere = testing::manifest_of(t / "elsewhere");
    const std::string alt = t / "alt";
    fs::create_directory_symlink(t / "elsewhere", alt);
    std::vector<std::string> items;
    for (int i = 0; i < ITEMS; ++i) items.push_back(t.write("items/i" + std::to_string(i), "x"));

    const std::string files = trash.files();
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load())
            (void)::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
    });
    for (const std::string& item : items) (void)recycle_paths({item}, false);
    stop.store(true);
    swapper.join();
    if (fs::is_symlink(files)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE), 0);
    }

    EXPECT_EQ(testing::manifest_of(t / "elsewhere"), elsewhere);
    int trashed = 0;
    for (int i = 0; i < ITEMS; ++i) {
        const std::string name = "i" + std::to_string(i);
        SCOPED_TRACE(name);
        const bool in_trash = fs::exists(files + "/" + name);
        EXPECT_NE(in_trash, fs::exists(t / "items/" + name));
        EXPECT_EQ(in_trash, fs::exists(trash.info() + "/" + name + ".trashinfo"));
        trashed += in_trash;
    }
    EXPECT_GT(trashed, 0);  // the race let some through, so the check above saw the renames
}

// A file and a folder at the bottom of 2,500 levels (5 KB of path) go to the
// Trash like any other item: reached from their opened folder, never by path.
TEST(TrashLimits, ItemsPastPathMaxGoToTheTrash) {
    constexpr int DEPTH = 2500;
    testing::TempDir t;
    testing::JailScope jail(t.path());
    OwnTrash trash(t.path());
    const std::string root = t / "deep";
    ASSERT_TRUE(testing::make_chain(root, DEPTH, false));
    std::string bottom = root;
    for (int i = 0; i < DEPTH; ++i) bottom += "/d";
    ASSERT_GT(bottom.size(), 5000u);
    {
        // Made from the bottom folder's descriptor: its path is too long to open.
        int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < DEPTH; ++i) {
            const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0);
        const int file = ::openat(fd, "far.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, "far", 3), 3);
        ::close(file);
        ASSERT_EQ(::mkdirat(fd, "far-folder", 0755), 0);
        ::close(fd);
    }
    const RecycleResult r = recycle_paths({bottom + "/far.txt", bottom + "/far-folder"}, false);
    EXPECT_EQ(r.code, 0);
    for (const auto& [path, why] : r.failed) ADD_FAILURE() << why;
    EXPECT_EQ(testing::slurp(trash.files() + "/far.txt"), "far");
    EXPECT_TRUE(fs::is_directory(trash.files() + "/far-folder"));
    const std::string info = testing::slurp(trash.info() + "/far.txt.trashinfo");
    EXPECT_NE(info.find("Path=" + bottom + "/far.txt\n"), std::string::npos);
    testing::cut_chain(root);
}

}  // namespace
}  // namespace qmk::ops
