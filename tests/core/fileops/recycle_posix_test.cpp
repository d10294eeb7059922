// Sending to the freedesktop Trash on Linux under attack and at its limits:
// the Trash's `files` folder exchanged for a link while items go in, an item
// whose path is longer than PATH_MAX, an item on a bind mount of the home
// Trash's file system, a Trash whose own folders refuse writes, and a name
// that leaves no room for its info file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/fileops/ops.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/trash.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/rerun_self.hpp"
#include "support/tempdir.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;

constexpr const char* TRASH_CHILD_ENV = "QMK_TRASH_CHILD";
constexpr std::string_view LEFT = "所以沒有放進資源回收筒，也沒有刪除，仍在原處。";

std::optional<std::string> trash_child_dir() { return testing::child_folder(TRASH_CHILD_ENV); }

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

    const std::string& dir() const { return dir_; }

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

// A rename never crosses a mount, even within one file system: an item on a
// bind mount of a folder of the home Trash's file system goes to the Trash at
// the top of that bind mount, not to the home Trash it shares a device with.
TEST(TrashMounts, ItemOnABindMountGoesToTheTrashAtTheTopOfItsMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    testing::TempDir t;
    testing::JailScope jail(t.path());
    t.mkdir("src");
    t.mkdir("bind");
    EXPECT_TRUE(testing::rerun_self({"/usr/bin/unshare", "-m", "--propagation", "private"},
                                    "TrashChild.OnABindMount", TRASH_CHILD_ENV, t.path()));
}

// The child half of ItemOnABindMountGoesToTheTrashAtTheTopOfItsMount.
TEST(TrashChild, OnABindMount) {
    const auto dir = trash_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of TrashMounts.ItemOnABindMount...";
    OwnTrash home(*dir);
    const std::string src = *dir + "/src", bind = *dir + "/bind";
    ASSERT_EQ(::mount(src.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    const std::string uid = std::to_string(::geteuid());
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string trash;  // where the item goes; empty: it stays
        const char* reason;
    };
    const Case cases[] = {
        {"its own .Trash-UID", [] {}, bind + "/.Trash-" + uid, nullptr},
        {"a sticky .Trash",
         [&] {
             fs::create_directory(bind + "/.Trash");
             ASSERT_EQ(::chmod((bind + "/.Trash").c_str(), 01777), 0);
         },
         bind + "/.Trash/" + uid, nullptr},
        {".Trash-UID taken by a file", [&] { std::ofstream(bind + "/.Trash-" + uid) << "x"; }, "",
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bind + "/.Trash");
        fs::remove_all(bind + "/.Trash-" + uid);
        c.prepare();
        const std::string item = bind + "/doc.txt";
        std::ofstream(item) << "on the bind mount";
        const RecycleResult r = recycle_paths({item}, false);
        if (c.trash.empty()) {
            ASSERT_EQ(r.failed.size(), 1u);
            EXPECT_NE(r.failed[0].second.find(bind + "/.Trash-" + uid + " " + c.reason),
                      std::string::npos)
                << r.failed[0].second;
            EXPECT_TRUE(fs::exists(item));
            continue;
        }
        for (const auto& [path, why] : r.failed) ADD_FAILURE() << path << ": " << why;
        EXPECT_EQ(testing::slurp(c.trash + "/files/doc.txt"), "on the bind mount");
        // Its former path is relative to the top of the mount.
        EXPECT_NE(testing::slurp(c.trash + "/info/doc.txt.trashinfo").find("\nPath=doc.txt\n"),
                  std::string::npos);
        auto found = platform::trash_folder_for(bind + "/another");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->dir, c.trash);
        EXPECT_EQ(recycle_bin_capacity(bind).items, 1u);
        fs::remove_all(c.trash + "/files/doc.txt");
        fs::remove(c.trash + "/info/doc.txt.trashinfo");
    }
    // The folder behind the bind mount is the home Trash's mount: its items go there.
    const std::string here = src + "/here.txt";
    std::ofstream(here) << "beside the home Trash";
    const RecycleResult r = recycle_paths({here}, false);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(testing::slurp(home.files() + "/here.txt"), "beside the home Trash");
}

// A Trash whose `info` or `files` folder refuses the write is named as the
// failure: the item itself could have gone, and nothing of it changed.
TEST(TrashLimits, ATrashFolderThatRefusesWritesIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    testing::TempDir t;
    testing::JailScope jail(t.path());
    fs::permissions(t.path(), fs::perms(0755));
    for (const char* d : {"xdg/Trash/files", "xdg/Trash/info", "items"}) t.mkdir(d);
    for (const char* d : {"xdg", "xdg/Trash", "xdg/Trash/files", "xdg/Trash/info", "items"})
        ASSERT_EQ(::chown((t / d).c_str(), 65534, 65534), 0);
    EXPECT_TRUE(testing::rerun_self(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
        "TrashChild.FolderThatRefusesWrites", TRASH_CHILD_ENV, t.path()));
}

// The child half of ATrashFolderThatRefusesWritesIsNamed, run as uid 65534.
TEST(TrashChild, FolderThatRefusesWrites) {
    const auto dir = trash_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of TrashLimits.ATrashFolderThatRefuses...";
    OwnTrash trash(*dir);
    const std::string denied = platform::os_error_text(platform::error_from_errno(EACCES));
    for (const std::string& folder : {trash.info(), trash.files()}) {
        SCOPED_TRACE(folder);
        const std::string item = *dir + "/items/doc.txt";
        std::ofstream(item) << "mine";
        ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
        const RecycleResult r = recycle_paths({item}, false);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(r.failed.size(), 1u);
        EXPECT_EQ(r.failed[0].second, "資源回收筒的資料夾「" + folder + "」不能寫入（" + denied +
                                          "）" + "，" + std::string(LEFT));
        EXPECT_EQ(testing::slurp(item), "mine");
        EXPECT_TRUE(fs::is_empty(trash.info()));
        EXPECT_TRUE(fs::is_empty(trash.files()));
    }
}

// The info file is the item's name with ".trashinfo" appended, in the same
// folder limits as any name (255 bytes): a name of 245 bytes fits, one of 246
// stays where it is with a sentence that says so, not that the path is long.
TEST(TrashLimits, ANameWithNoRoomForItsInfoFileStays) {
    testing::TempDir t;
    testing::JailScope jail(t.path());
    OwnTrash trash(t.path());
    const std::string fits = t.write(std::string(245, 'a'), "fits");
    const std::string stays = t.write(std::string(246, 'b'), "stays");
    const RecycleResult r = recycle_paths({fits, stays}, false);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].first, stays);
    const std::string& why = r.failed[0].second;
    EXPECT_NE(why.find(".trashinfo"), std::string::npos) << why;
    EXPECT_NE(why.find("名稱太長"), std::string::npos) << why;
    EXPECT_TRUE(why.ends_with(LEFT)) << why;
    EXPECT_EQ(testing::slurp(stays), "stays");
    EXPECT_EQ(testing::slurp(trash.files() + "/" + std::string(245, 'a')), "fits");
    EXPECT_TRUE(fs::exists(trash.info() + "/" + std::string(245, 'a') + ".trashinfo"));
    auto names = platform::list_dir_names(trash.info());
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u);
}

}  // namespace
}  // namespace qmk::ops
