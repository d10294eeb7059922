#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/places_internal.hpp"

namespace qmk::platform {
namespace {

// `places` with what a backend would have read of the machine.
void read_as(GuardedPlaces& places, std::vector<PlaceId> ids, std::vector<MountView> table = {},
             ChainLevel top = {}, std::vector<PlaceId> shown = {}) {
    auto m = std::make_shared<MachinePlaces>();
    m->ids = std::move(ids);
    m->mount_table = std::move(table);
    m->top = std::move(top);
    std::sort(shown.begin(), shown.end(), [](const PlaceId& a, const PlaceId& b) {
        return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
    });
    m->shown = std::move(shown);
    places.machine = std::move(m);
}

MountView mount(uint64_t id, uint64_t dev, std::string root, std::string point,
                std::string upper = "") {
    MountView m;
    m.id = id;
    m.dev = dev;
    m.root = std::move(root);
    m.point = std::move(point);
    m.upper = std::move(upper);
    return m;
}

TEST(Places, PlaceOfACleanPath) {
    GuardedPlaces lx;
    lx.posix = true;
    lx.mounts = {"/", "/mnt/usb", "/proc", "/media/x", "/dev/shm"};
    lx.trash = {"/home/u/.local/share/Trash"};
    lx.system = {"/usr", "/var", "/etc", "/dev"};
    lx.system_temp = {"/var/tmp", "/dev/shm"};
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
        {&lx, "/.Trash-0/files/a", Place::Trash},
        {&lx, "/mnt/usb/.Trash-1000", Place::Trash},
        // A Trash's name away from the top of a file system is an ordinary folder.
        {&lx, "/home/u/proj/.Trash-2024", Place::None},
        {&lx, "/mnt/usb/photos/.Trash/1000", Place::None},
        {&lx, "/dev/shm/x", Place::None},
        {&lx, "/dev/shm", Place::MountPoint},
        {&lx, "/dev/null", Place::System},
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
    read_as(lx, {{1, 2, "/"}, {1, 50, "/opt"}, {1, 60, "/home/u"}, {1, 70, "/var/tmp"}});

    GuardedPlaces win;
    win.posix = false;
    win.system = {"C:\\Windows"};
    read_as(win, {{9, 100, "C:\\Windows"}});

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
    read_as(lx, {{1, 2, "/"}},
            {
                mount(1, 100, "/", "/"),              // the root file system
                mount(2, 200, "/", "/opt"),           // a file system of its own on /opt
                mount(3, 200, "/app", "/x/b"),        // /opt/app bound at /x/b
                mount(4, 100, "/boot/grub", "/x/g"),  // /boot/grub (on the root) bound at /x/g
                mount(5, 100, "/", "/x/r"),           // "/" bound at /x/r
                mount(6, 300, "/", "/x/b/t"),         // another file system on top of the bind
                mount(7, 400, "/", "/media/usb"),     // an ordinary disk
            });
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

// Removing a folder removes what every mount of its file system whose root
// lies at or under it shows (the source of a bind mount): those mount points
// are judged too. A change through an overlay lands in its upper layer, and
// in a chroot the mount of the root, which the table leaves out, is known.
TEST(Places, WhatAFolderShowsElsewhereIsJudgedToo) {
    GuardedPlaces lx;
    lx.posix = true;
    lx.system = {"/boot", "/usr"};
    lx.programs = {"/opt"};
    lx.users = {"/home"};
    lx.homes = {"/home/u"};
    lx.mounts = {"/",         "/home/bob", "/opt/app", "/home",    "/mnt/img",
                 "/opt/app2", "/opt/app3", "/merged",  "/mnt/data"};
    read_as(lx, {{1, 2, "/"}},
            {
                mount(1, 100, "/", "/"),
                mount(2, 100, "/t/srv/bob", "/home/bob"),   // a folder bound at a home folder
                mount(3, 100, "/t/s/appsrc", "/opt/app"),   // ... under the program folders
                mount(4, 100, "/t/s/store/home", "/home"),  // ... at the users' folder
                mount(5, 500, "/", "/mnt/img"),             // a disk image,
                mount(6, 500, "/sub", "/opt/app2"),  // ... one of its folders bound under /opt
                mount(7, 100, "", "/opt/app3"),      // a bind whose source was removed since
                mount(8, 600, "/", "/merged", "/opt/app/upper"),  // an overlay writing into /opt
                mount(9, 100, "/t/srv2/data", "/mnt/data"),       // an ordinary bind
                mount(10, 100, "/t/w/src", "/t/w/dst"),           // a bind within one folder
            },
            {1, 2, 1, ""});
    const ChainLevel root{1, 2, 1, ""};
    const ChainLevel t{1, 9, 1, "t"};
    const ChainLevel srv{1, 10, 1, "srv"};
    const ChainLevel s_dir{1, 20, 1, "s"};
    const ChainLevel img{5, 2, 5, "img"};
    const ChainLevel mnt{1, 30, 1, "mnt"};
    const ChainLevel merged{8, 1, 8, "merged"};

    GuardedPlaces chroot;  // a chroot whose root is no mount point: only its /tmp is listed
    chroot.posix = true;
    chroot.programs = {"/opt"};
    chroot.mounts = {"/tmp"};
    // Its table gives the binds' roots in a file system whose path to the root it
    // leaves out; their identities (read from the mount points) tell the sources.
    read_as(
        chroot, {{1, 2, "/"}},
        {mount(10, 700, "/", "/tmp"), mount(11, 1, "/c/root/d/s", "/opt/app"),
         mount(12, 1, "/c/root/d/st/bob", "/home/bob"), mount(13, 800, "/", "/opt/app2")},
        {1, 2, 99, ""},
        {{1, 30, "/opt/app"}, {1, 40, "/home/bob"}, {1, 51, "/opt/app2"}, {1, 52, "/opt/app2"}});
    chroot.users = {"/home"};
    const ChainLevel chroot_root{1, 2, 99, ""};
    const ChainLevel chroot_d{1, 20, 99, "d"};
    const ChainLevel chroot_s{1, 30, 99, "s"};

    struct Case {
        const char* what;
        const GuardedPlaces* places;
        std::vector<ChainLevel> folder;  // the folder first, the top last
        ChainLevel entry;
        Place want;
    };
    const Case cases[] = {
        {"/t/srv/bob", &lx, {srv, t, root}, {1, 11, 1, "bob"}, Place::Users},
        {"/t/srv", &lx, {t, root}, srv, Place::Users},
        {"/t/srv/alice", &lx, {srv, t, root}, {1, 12, 1, "alice"}, Place::None},
        // What lies inside a home folder is the user's to delete, wherever it is shown.
        {"/t/srv/bob/f", &lx, {{1, 11, 1, "bob"}, srv, t, root}, {1, 13, 1, "f"}, Place::None},
        {"/t/s/appsrc", &lx, {s_dir, t, root}, {1, 21, 1, "appsrc"}, Place::Programs},
        {"/t/s/appsrc/f",
         &lx,
         {{1, 21, 1, "appsrc"}, s_dir, t, root},
         {1, 24, 1, "f"},
         Place::Programs},
        {"/t/s/store", &lx, {s_dir, t, root}, {1, 22, 1, "store"}, Place::TopLevel},  // "/home"
        {"/t/s", &lx, {t, root}, s_dir, Place::Programs},
        {"/t", &lx, {root}, t, Place::TopLevel},
        {"/t/s/other", &lx, {s_dir, t, root}, {1, 23, 1, "other"}, Place::None},
        {"/mnt/img/sub", &lx, {img, mnt, root}, {5, 3, 5, "sub"}, Place::Programs},
        {"/mnt/img", &lx, {mnt, root}, img, Place::MountPoint},
        {"/mnt/img/other", &lx, {img, mnt, root}, {5, 4, 5, "other"}, Place::None},
        // The removed source's root matches no folder: not even one named "deleted".
        {"/tmp/S/plain/deleted/sub/f",
         &lx,
         {{1, 44, 1, "sub"},
          {1, 43, 1, "deleted"},
          {1, 42, 1, "plain"},
          {1, 41, 1, "S"},
          {1, 40, 1, "tmp"},
          root},
         {1, 45, 1, "f"},
         Place::None},
        {"/merged/f", &lx, {merged, root}, {8, 2, 8, "f"}, Place::Programs},
        {"/merged/d/g", &lx, {{8, 3, 8, "d"}, merged, root}, {8, 4, 8, "g"}, Place::Programs},
        // Emptying an ordinary bind's source empties the mount point.
        {"/t/srv2/data", &lx, {{1, 50, 1, "srv2"}, t, root}, {1, 51, 1, "data"}, Place::MountPoint},
        {"/t/srv2/data/x",
         &lx,
         {{1, 51, 1, "data"}, {1, 50, 1, "srv2"}, t, root},
         {1, 52, 1, "x"},
         Place::None},
        // ... goes with it when the mount point lies inside the folder as well.
        {"/t/w", &lx, {t, root}, {1, 60, 1, "w"}, Place::None},
        {"/t/w/src", &lx, {{1, 60, 1, "w"}, t, root}, {1, 61, 1, "src"}, Place::MountPoint},
        {"chroot: /data/f",
         &chroot,
         {{1, 5, 99, "data"}, chroot_root},
         {1, 6, 99, "f"},
         Place::None},
        {"chroot: /tmp/f",
         &chroot,
         {{700, 1, 10, "tmp"}, chroot_root},
         {700, 2, 10, "f"},
         Place::None},
        {"chroot: /opt/app",
         &chroot,
         {{1, 7, 99, "opt"}, chroot_root},
         {1, 8, 99, "app"},
         Place::Programs},
        {"chroot: /d/s, bound at /opt/app",
         &chroot,
         {chroot_d, chroot_root},
         chroot_s,
         Place::Programs},
        {"chroot: /d/s/bin",
         &chroot,
         {chroot_s, chroot_d, chroot_root},
         {1, 31, 99, "bin"},
         Place::Programs},
        {"chroot: /d/st/bob, bound at /home/bob",
         &chroot,
         {{1, 21, 99, "st"}, chroot_d, chroot_root},
         {1, 40, 99, "bob"},
         Place::Users},
        {"chroot: /d/st/bob/notes",
         &chroot,
         {{1, 40, 99, "bob"}, {1, 21, 99, "st"}, chroot_d, chroot_root},
         {1, 41, 99, "notes"},
         Place::None},
        // The upper and lower folders of the overlay at /opt/app2, and what lies in them.
        {"chroot: /L/up",
         &chroot,
         {{1, 50, 99, "L"}, chroot_root},
         {1, 51, 99, "up"},
         Place::Programs},
        {"chroot: /L/low/f",
         &chroot,
         {{1, 52, 99, "low"}, {1, 50, 99, "L"}, chroot_root},
         {1, 53, 99, "f"},
         Place::Programs},
        {"chroot: /L/other",
         &chroot,
         {{1, 50, 99, "L"}, chroot_root},
         {1, 54, 99, "other"},
         Place::None},
        // A top that is not the process root (a mount let go of) stays unknown.
        {"detached: /d/f",
         &chroot,
         {{1, 5, 98, "d"}, {1, 3, 98, ""}},
         {1, 6, 98, "f"},
         Place::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto paths = folder_paths(*c.places, c.folder);
        const Place got = paths ? entry_place(*c.places, *paths, c.folder.front().mount, c.entry)
                                : Place::Unknown;
        EXPECT_EQ(got, c.want);
    }
}

// The folders below a source that an overlay's relative layers may have been given from: a
// folder whose path ends with a layer's whole names stands for the folder that many names above
// it, kept when it lies at or below the source; each once, in the order met. Which of them the
// layers really lead from is for the kernel's walk to say (the mover tests).
TEST(Places, WorkingFoldersOfRelativeLayersAreToldByTheirNames) {
    const auto overlay = [](std::string upper, std::string work, std::vector<std::string> lowers,
                            std::string type = "overlay") {
        MountView m = mount(7, 70, "/", "/merged");
        m.type = std::move(type);
        m.rel_upper = std::move(upper);
        m.rel_work = std::move(work);
        m.rel_lowers = std::move(lowers);
        return m;
    };
    const std::vector<WalkedFolder> storage = {
        {"/home/u/storage/l"},       {"/home/u/storage/l/ABC"},     {"/home/u/storage/c1"},
        {"/home/u/storage/c1/diff"}, {"/home/u/storage/c1/work"},   {"/home/u/storage/c2"},
        {"/home/u/storage/c2/diff"}, {"/home/u/storage/c2/c1/diff"}};
    struct Case {
        const char* what;
        std::string top;
        MountView m;
        std::vector<WalkedFolder> folders;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"an engine's layers, the folder told once",
         "/home/u",
         overlay("c1/diff", "c1/work", {"l/ABC"}),
         storage,
         {"/home/u/storage", "/home/u/storage/c2"}},
        {"written with ./, //, a trailing / and a .. inside",
         "/home/u",
         overlay("", "./c1//work/", {"x/../l/ABC"}),
         storage,
         {"/home/u/storage"}},
        {"led by ..", "/home/u", overlay("", "", {"../storage/l", "./../c1/diff"}), storage, {}},
        {"the source itself",
         "/home/u/storage/c1",
         overlay("diff", "", {}),
         storage,
         {"/home/u/storage/c1"}},
        {"above the source", "/home/u/storage/c1", overlay("storage/c1/diff", "", {}), storage, {}},
        {"a name only ending alike", "/home/u", overlay("", "", {"BC"}), storage, {}},
        {"names in another order", "/home/u", overlay("diff/c1", "", {}), storage, {}},
        {"not an overlay", "/home/u", overlay("c1/diff", "", {}, "tmpfs"), storage, {}},
        {"below the root", "/", overlay("", "", {"l"}), {{"/l"}}, {"/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(working_folders_below(c.top, c.folders, c.m), c.want);
    }
}

}  // namespace
}  // namespace qmk::platform
