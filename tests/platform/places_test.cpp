#include "platform/places.hpp"

#include <gtest/gtest.h>

namespace qmk::platform {
namespace {

TEST(Places, PlaceOfACleanPath) {
    GuardedPlaces lx;
    lx.posix = true;
    lx.mounts = {"/", "/mnt/usb", "/proc"};
    lx.trash = {"/home/u/.local/share/Trash"};
    lx.system = {"/usr", "/var", "/etc"};
    lx.system_temp = {"/var/tmp"};
    lx.system_shared = {"/var/lib", "/var/cache", "/var/log"};
    lx.programs = {"/opt", "/usr/local", "/var/lib/flatpak"};
    lx.own = {"/srv/tools/bin"};
    lx.users = {"/home", "/"};
    lx.homes = {"/home/u"};
    lx.shared = {"/var/lib", "/var/cache", "/var/log", "/srv"};

    GuardedPlaces win;
    win.posix = false;
    win.system = {"C:\\Windows"};
    win.system_temp = {"C:\\Windows\\Temp"};
    win.programs = {"C:\\Program Files"};
    win.users = {"C:\\Users"};
    win.homes = {"C:\\Users\\alice"};
    win.shared = {"C:\\ProgramData"};
    win.mounts = {""};  // an empty place protects nothing

    struct Case {
        const GuardedPlaces* places;
        const char* path;
        Place want;
    };
    const Case cases[] = {
        {&lx, "/", Place::Root},
        {&lx, "/data", Place::TopLevel},
        {&lx, "/mnt/usb", Place::MountPoint},
        {&lx, "/mnt/usb/photos", Place::None},
        {&lx, "/media/x/.Trash-1000", Place::Trash},
        {&lx, "/media/x/.Trash/1000/files/a", Place::Trash},
        {&lx, "/media/x/.Trash-10x", Place::None},
        {&lx, "/home/u/.local/share/Trash/files", Place::Trash},
        {&lx, "/usr/lib/x", Place::System},
        {&lx, "/usr/local/bin", Place::Programs},
        {&lx, "/var/tmp", Place::System},
        {&lx, "/var/tmp/build", Place::None},
        {&lx, "/var/lib/dpkg", Place::Shared},
        {&lx, "/var/lib/flatpak/app", Place::Programs},
        {&lx, "/var/spool", Place::System},
        {&lx, "/srv/www", Place::Shared},
        {&lx, "/srv/tools/bin/ferrovane-cli", Place::Own},
        {&lx, "/home/bob", Place::Users},
        {&lx, "/home/u/Downloads", Place::None},
        {&lx, "/usrx", Place::TopLevel},
        {&lx, "/usrx/y", Place::None},
        {&win, "C:\\", Place::Root},
        {&win, "\\\\server\\share", Place::Root},
        {&win, "\\\\server\\share\\dir", Place::None},
        {&win, "c:\\windows\\system32", Place::System},
        {&win, "C:\\Windows\\Temp", Place::System},
        {&win, "C:\\Windows\\Temp\\a.tmp", Place::None},
        {&win, "C:\\WindowsOld", Place::None},
        {&win, "C:\\PROGRAM FILES\\App", Place::Programs},
        {&win, "D:\\$Recycle.Bin\\S-1-5", Place::Trash},
        {&win, "E:\\System Volume Information", Place::Trash},
        {&win, "C:\\Users\\bob", Place::Users},
        {&win, "C:\\Users\\bob\\Downloads", Place::None},
        {&win, "C:\\ProgramData\\Vendor", Place::Shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(place_in(*c.places, c.path), c.want);
    }
}

TEST(Places, StrongestFormWins) {
    GuardedPlaces lx;
    lx.system = {"/usr"};
    lx.shared = {"/srv"};
    EXPECT_EQ(strongest_place(lx, {"/home/u/link/lib", "/usr/lib"}), Place::System);
    EXPECT_EQ(strongest_place(lx, {"/srv/a", "/home/u/a"}), Place::Shared);
    EXPECT_EQ(strongest_place(lx, {"/home/u/a"}), Place::None);
}

// A second path to a guarded place (a bind mount, a junction) is judged as
// the place itself continued by the names below it.
TEST(Places, IdentityFindsAPlaceBehindAnotherPath) {
    GuardedPlaces lx;
    lx.posix = true;
    lx.system = {"/usr", "/etc"};
    lx.system_temp = {"/var/tmp"};
    lx.programs = {"/opt"};
    lx.homes = {"/home/u"};
    lx.users = {"/home"};
    lx.trash = {"/home/u/.local/share/Trash"};
    lx.ids = {{1, 2, "/"}, {1, 50, "/opt"}, {1, 60, "/home/u"}, {1, 70, "/var/tmp"}};

    GuardedPlaces win;
    win.posix = false;
    win.system = {"C:\\Windows"};
    win.ids = {{9, 100, "C:\\Windows"}};

    using Chain = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const GuardedPlaces* places;
        const char* path;
        Chain chain;  // the target first, then each folder above it
        Place want;
    };
    const Case cases[] = {
        // "/" bound at /x/b: /x/b/etc/passwd is /etc/passwd.
        {&lx, "/x/b/etc/passwd", {{1, 9}, {1, 8}, {1, 2}, {1, 7}, {1, 2}}, Place::System},
        {&lx, "/x/b/usr/lib", {{1, 11}, {1, 10}, {1, 2}, {1, 7}, {1, 2}}, Place::System},
        {&lx, "/x/b/data", {{1, 12}, {1, 2}, {1, 7}, {1, 2}}, Place::TopLevel},
        {&lx, "/x/b", {{1, 2}, {1, 7}, {1, 2}}, Place::Root},
        // /opt bound at /m/o.
        {&lx, "/m/o/app", {{5, 3}, {1, 50}, {1, 6}, {1, 2}}, Place::Programs},
        // The home folder bound at /m/h: its Trash, and the home itself.
        {&lx,
         "/m/h/.local/share/Trash",
         {{1, 63}, {1, 62}, {1, 61}, {1, 60}, {1, 6}, {1, 2}},
         Place::Trash},
        {&lx, "/m/h", {{1, 60}, {1, 6}, {1, 2}}, Place::Users},  // "/home/u", in "/home"
        {&lx, "/m/h/Downloads", {{1, 64}, {1, 60}, {1, 6}, {1, 2}}, Place::None},
        // Inside the temporary folder, even through another path: nothing guarded.
        {&lx, "/m/t/build", {{1, 71}, {1, 70}, {1, 6}, {1, 2}}, Place::None},
        // An ordinary folder, and unknown identities, match nothing.
        {&lx, "/srv/a/b", {{3, 1}, {3, 2}, {3, 3}, {3, 4}}, Place::None},
        {&lx, "/srv/a", {{0, 0}, {0, 0}}, Place::None},
        // A chain longer than the path's names is not read past the top.
        {&lx, "/a", {{1, 20}, {1, 21}, {1, 2}}, Place::None},
        {&win, "D:\\mnt\\win\\System32", {{8, 1}, {9, 100}, {8, 3}, {8, 4}}, Place::System},
        {&win, "D:\\mnt\\other", {{8, 1}, {8, 3}, {8, 4}}, Place::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(place_by_identity(*c.places, c.chain, c.path), c.want);
    }
}

// A folder under a guarded place bound elsewhere is judged by its path within
// the file system of each mount met on the way up, as every mount of that
// file system that shows it sees it.
TEST(Places, MountsOnTheWayUpShowTheFolderWhereItLies) {
    GuardedPlaces lx;
    lx.posix = true;
    lx.system = {"/boot", "/usr"};
    lx.programs = {"/opt"};
    lx.ids = {{1, 2, "/"}};
    lx.mount_table = {
        {1, 100, "/", "/"},              // the root file system
        {2, 200, "/", "/opt"},           // a file system of its own on /opt
        {3, 200, "/app", "/x/b"},        // /opt/app bound at /x/b
        {4, 100, "/boot/grub", "/x/g"},  // /boot/grub (on the root) bound at /x/g
        {5, 100, "/", "/x/r"},           // "/" bound at /x/r
        {6, 300, "/", "/x/b/t"},         // another file system on top of the bind
        {7, 400, "/", "/media/usb"},     // an ordinary disk
    };
    const ChainLevel root{1, 2, 1, ""};
    const ChainLevel x{1, 5, 1, "x"};
    struct Case {
        const char* what;
        std::vector<ChainLevel> folder;  // the folder first, the top last
        ChainLevel entry;
        Place want;
    };
    const Case cases[] = {
        {"/x/b/sub/f",
         {{2, 11, 3, "sub"}, {2, 10, 3, "b"}, x, root},
         {2, 12, 3, "f"},
         Place::Programs},
        {"/x/b/f", {{2, 10, 3, "b"}, x, root}, {2, 13, 3, "f"}, Place::Programs},
        {"/x/g/fonts/a.pf2",
         {{1, 31, 4, "fonts"}, {1, 30, 4, "g"}, x, root},
         {1, 32, 4, "a.pf2"},
         Place::System},
        // Names below a mount on top of the bind still lie in /opt/app/t.
        {"/x/b/t/f", {{3, 1, 6, "t"}, {2, 10, 3, "b"}, x, root}, {3, 2, 6, "f"}, Place::Programs},
        // The entry is itself the top of the bind.
        {"/x/b", {x, root}, {2, 10, 3, "b"}, Place::Programs},
        // "/" bound at /x/r: its /opt is the folder under the file system on /opt.
        {"/x/r/opt/app",
         {{1, 40, 5, "opt"}, {1, 2, 5, "r"}, x, root},
         {1, 41, 5, "app"},
         Place::Programs},
        {"/x/r/data/f",
         {{1, 42, 5, "data"}, {1, 2, 5, "r"}, x, root},
         {1, 43, 5, "f"},
         Place::None},
        {"/media/usb/photos/a.jpg",
         {{4, 5, 7, "photos"}, {4, 2, 7, "usb"}, {1, 6, 1, "media"}, root},
         {4, 6, 7, "a.jpg"},
         Place::None},
        // Mount ids not known on this kernel: names and identities only.
        {"/x/b/sub/f",
         {{2, 11, 0, "sub"}, {2, 10, 0, "b"}, {1, 5, 0, "x"}, {1, 2, 0, ""}},
         {2, 12, 0, "f"},
         Place::None},
        // A mount newer than the table: where it lies cannot be told.
        {"/x/n/f", {{9, 1, 8, "n"}, x, root}, {9, 2, 8, "f"}, Place::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto paths = folder_paths(lx, c.folder);
        const Place got =
            paths ? entry_place(lx, *paths, c.folder.front().mount, c.entry) : Place::Unknown;
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace qmk::platform
