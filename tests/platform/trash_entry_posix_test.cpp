// Taking one entry out of the Trash: the only removal the gate allows inside a
// Trash, so everything around it must stay refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/env.hpp"
#include "platform/remove.hpp"
#include "platform/trash.hpp"
#include "support/manifest.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds a Trash under XDG_DATA_HOME with entries in files and info, two links pointing at the
// victim folder, a folder named info nested under files, and two folders outside it that only look
// like a Trash.
struct TrashFixture {
    TempDir t;
    // t must be declared before victim, since members are initialised in declaration order and
    // victim is made inside t.
    std::string victim = t.mkdir("victim");
    std::string trash;
    TrashFixture() {
        auto xdg = get_env("XDG_DATA_HOME");
        trash = xdg.value_or("") + "/Trash";
        t.write("victim/keep.txt", "precious");
        auto made = trash_folder_for(trash);
        // trash_folder_for must give back the very folder asked for, or every case below would
        // point at the wrong place.
        EXPECT_TRUE(made && made->dir == trash) << (made ? made->dir : made.error().message);
        write(trash + "/files/a.txt", "a");
        write(trash + "/info/a.txt.trashinfo", "[Trash Info]\n");
        write(trash + "/files/dir/inner/b.txt", "b");
        fs::create_directory_symlink(victim, trash + "/files/dir/to-victim");
        fs::create_directory_symlink(victim, trash + "/files/link");
        write(trash + "/files/nest/info/x", "x");
        // Folders that only look like a Trash.
        t.write("plain/files/x", "x");
        t.write("mnt/.Trash-" + std::to_string(::geteuid()) + "/files/x", "x");
    }
    ~TrashFixture() {
        // The Trash is not made under t, so it is removed here, with errors swallowed through ec.
        std::error_code ec;
        fs::remove_all(trash, ec);
    }
    static void write(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
};

TEST(TrashEntry, RemovesOneEntryOfTheTrashItselfAndNothingElse) {
    TrashFixture f;
    // A snapshot of the victim taken before any removal; comparing it afterwards shows that no
    // removal followed a link into it.
    const testing::Manifest victim = testing::manifest_of(f.victim);
    struct Case {
        std::string dir, sub, name, gone;
    };
    const Case removed[] = {
        {f.trash, "files", "a.txt", f.trash + "/files/a.txt"},
        {f.trash, "info", "a.txt.trashinfo", f.trash + "/info/a.txt.trashinfo"},
        {f.trash, "files", "dir", f.trash + "/files/dir"},
        {f.trash, "files", "link", f.trash + "/files/link"},
    };
    for (const Case& c : removed) {
        SCOPED_TRACE(c.sub + "/" + c.name);
        const Status s = remove_trash_entry(c.dir, c.sub, c.name);
        EXPECT_TRUE(s) << s.error().message;
        // symlink_status looks at a link itself, so a removed link counts as gone even while its
        // target still exists.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone)));
    }
    EXPECT_EQ(testing::manifest_of(f.victim), victim);

    const std::string uid = std::to_string(::geteuid());
    // Refused: folders that only look like a Trash, a Trash-like folder nested inside files, a sub
    // or name holding a slash, . and .., empty parts and a relative dir; each must leave its entry
    // in place.
    const Case refused[] = {
        {f.t / "plain", "files", "x", f.t / "plain/files/x"},
        {f.t / "mnt/.Trash-" + uid, "files", "x", f.t / "mnt/.Trash-" + uid + "/files/x"},
        {f.trash + "/files/nest", "info", "x", f.trash + "/files/nest/info/x"},
        {f.trash + "/files", "nest", "info", f.trash + "/files/nest/info"},
        {f.trash, "files/nest", "info", f.trash + "/files/nest/info"},
        {f.trash, "files", "nest/info", f.trash + "/files/nest/info"},
        {f.trash, "files", "..", f.trash + "/files"},
        {f.trash, "files", ".", f.trash + "/files"},
        {f.trash, "files", "", f.trash + "/files"},
        {f.trash, "", "files", f.trash + "/files"},
        {"Trash", "files", "nest", f.trash + "/files/nest"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.dir + " | " + c.sub + " | " + c.name);
        EXPECT_FALSE(remove_trash_entry(c.dir, c.sub, c.name));
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.gone)));
    }
    // A missing entry fails as well.
    EXPECT_FALSE(remove_trash_entry(f.trash, "files", "missing"));
}

}  // namespace
}  // namespace qmk::platform
