#include "platform/mounttable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qmk::platform {
namespace {

// The device number as stat gives it for major:minor.
uint64_t dev(unsigned major, unsigned minor) {
    return (uint64_t{major & 0xfffff000u} << 32) | (uint64_t{major & 0xfffu} << 8) |
           (uint64_t{minor & 0xffffff00u} << 12) | uint64_t{minor & 0xffu};
}

TEST(MountTable, EachLineOfMountinfo) {
    struct Case {
        const char* line;
        std::optional<MountView> want;
    };
    const auto view = [](uint64_t id, uint64_t parent, uint64_t d, std::string root,
                         std::string point, std::string type, std::string upper = "",
                         std::vector<std::string> lowers = {}, bool deleted = false,
                         std::string work = "", std::vector<std::string> relative = {}) {
        MountView m;
        m.id = id;
        m.parent = parent;
        m.dev = d;
        m.root = std::move(root);
        m.point = std::move(point);
        m.type = std::move(type);
        m.upper = std::move(upper);
        m.lowers = std::move(lowers);
        m.root_deleted = deleted;
        m.work = std::move(work);
        // The relative layers: upper, work, then the lower ones ("" for none).
        if (!relative.empty()) {
            m.rel_upper = relative.at(0);
            m.rel_work = relative.at(1);
            m.rel_lowers.assign(relative.begin() + 2, relative.end());
        }
        return m;
    };
    const Case
        cases[] =
            {
                {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw",
                 view(22, 1, dev(8, 1), "/", "/", "ext4")},
                // Space, tab, newline and backslash come as octal escapes, in root and point alike.
                {"35 22 0:31 /a\\040b\\011c /mnt/with\\040space\\134x\\012y rw - tmpfs tmpfs rw",
                 view(35, 22, dev(0, 31), "/a b\tc", "/mnt/with space\\x\ny", "tmpfs")},
                // A literal "\040" in a name is written with its backslash escaped.
                {"36 22 0:32 / /m/lit\\134040 rw - tmpfs t rw",
                 view(36, 22, dev(0, 32), "/", "/m/lit\\040", "tmpfs")},
                // Several optional fields, none, and a line cut after the mount point.
                {"37 22 8:2 /srv /b rw shared:5 master:1 propagate_from:1 unbindable - xfs "
                 "/dev/sda2 rw",
                 view(37, 22, dev(8, 2), "/srv", "/b", "xfs")},
                {"38 22 8:2 /srv/x /c rw - xfs /dev/sda2 rw",
                 view(38, 22, dev(8, 2), "/srv/x", "/c", "xfs")},
                {"39 22 0:33 / /short", view(39, 22, dev(0, 33), "/", "/short", "")},
                // A bind whose source was removed: its root is no longer a path anywhere.
                {"40 22 8:1 /tmp/S/plain//deleted /opt/app rw - ext4 /dev/sda1 rw",
                 view(40, 22, dev(8, 1), "", "/opt/app", "ext4", "", {}, true)},
                // " (deleted)" is an ordinary end of a name, in a root and in a mount point.
                {"41 22 8:1 /keep\\040(deleted) /m/x\\040(deleted) rw - ext4 /dev/sda1 rw",
                 view(41, 22, dev(8, 1), "/keep (deleted)", "/m/x (deleted)", "ext4")},
                // The namespace files of nsfs have roots that are no path.
                {"42 22 0:4 net:[4026531840] /run/netns/a rw - nsfs nsfs rw",
                 view(42, 22, dev(0, 4), "", "/run/netns/a", "nsfs")},
                // An overlay's layers, their escapes undone: a ":" with a backslash before it is
                // part of a name, a ".." is the kernel's to follow, a relative path is kept apart
                // (as a container engine gives them, from its storage folder); other types keep
                // none.
                {"43 22 0:50 / /merged rw - overlay overlay "
                 "rw,lowerdir=/l1:/l\\134:2/../x:rel:/l\\0403,upperdir=/opt/app/up\\054per,"
                 "workdir=/opt/app/work",
                 view(43, 22, dev(0, 50), "/", "/merged", "overlay", "/opt/app/up,per",
                      {"/l1", "/l:2/../x", "/l 3"}, false, "/opt/app/work", {"", "", "rel"})},
                {"49 22 0:52 / /m3 rw - overlay overlay "
                 "rw,lowerdir+=/a,lowerdir+=/b\\054c,datadir+=/d,"
                 "upperdir=/u/../v",
                 view(49, 22, dev(0, 52), "/", "/m3", "overlay", "/u/../v", {"/a", "/b,c", "/d"})},
                {"50 22 0:53 / /m4 rw - overlay overlay rw,lowerdir=/a,upperdir=up,workdir=wk",
                 view(50, 22, dev(0, 53), "/", "/m4", "overlay", "", {"/a"}, false,
                      "", {"up", "wk"})},
                {"51 22 0:54 / /m5 rw - overlay overlay "
                 "rw,lowerdir=l/ABC:l/DEF,upperdir=0f3e/diff,workdir=0f3e/work,uuid=on",
                 view(51, 22, dev(0, 54), "/", "/m5", "overlay", "", {}, false,
                      "", {"0f3e/diff", "0f3e/work", "l/ABC", "l/DEF"})},
                // Of two values of one option the kernel takes the last, absolute or not.
                {"52 22 0:55 / /m6 rw - overlay overlay rw,lowerdir+=a,upperdir=/u,upperdir=v",
                 view(52, 22, dev(0, 55), "/", "/m6", "overlay", "", {}, false,
                      "", {"v", "", "a"})},
                {"44 22 0:51 / /m2 rw - tmpfs t rw,upperdir=/x",
                 view(44, 22, dev(0, 51), "/", "/m2", "tmpfs")},
                // btrfs's largest inline file, when shown (0 included); other types keep none.
                {
                    "53 22 0:56 /@home /home rw - btrfs /dev/sdb rw,max_inline=0,space_cache=v2",
                    [&] {
                        MountView m = view(53, 22, dev(0, 56), "/@home", "/home", "btrfs");
                        m.max_inline = 0;
                        return m;
                    }()},
                {"54 22 0:57 / /p rw - btrfs /dev/sdc rw,ssd,subvol=/",
                 view(54, 22, dev(0, 57), "/", "/p", "btrfs")},
                {"55 22 0:58 / /q rw - tmpfs t rw,max_inline=1000",
                 view(55, 22, dev(0, 58), "/", "/q", "tmpfs")},
                // The mount's own options: what runs from it. The file system's options come
                // after the type and say nothing of it.
                {"56 22 0:59 / /run/user rw,nosuid,nodev,noexec,relatime shared:9 - tmpfs t rw",
                 [&] {
                     MountView m = view(56, 22, dev(0, 59), "/", "/run/user", "tmpfs");
                     m.nosuid = m.noexec = true;
                     return m;
                 }()},
                {"57 22 8:3 / /media/usb ro,nosuid - vfat /dev/sdd1 rw,noexec,noexecute",
                 [&] {
                     MountView m = view(57, 22, dev(8, 3), "/", "/media/usb", "vfat");
                     m.nosuid = true;
                     return m;
                 }()},
                {"45 22 259:65600 /d/./e/ /big// rw - ext4 /dev/nvme rw",
                 view(45, 22, dev(259, 65600), "/d/e", "/big", "ext4")},
                // Not a line of the table.
                {"", std::nullopt},
                {"x 22 8:1 / /a rw - ext4 d rw", std::nullopt},
                {"46 22 81 / /a rw - ext4 d rw", std::nullopt},
                {"47 22 8:1 / relative rw - ext4 d rw", std::nullopt},
                {"48 22 8:1 /", std::nullopt},
            };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<MountView> got = parse_mount_line(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->id, c.want->id);
        EXPECT_EQ(got->parent, c.want->parent);
        EXPECT_EQ(got->dev, c.want->dev);
        EXPECT_EQ(got->root, c.want->root);
        EXPECT_EQ(got->point, c.want->point);
        EXPECT_EQ(got->type, c.want->type);
        EXPECT_EQ(got->upper, c.want->upper);
        EXPECT_EQ(got->work, c.want->work);
        EXPECT_EQ(got->lowers, c.want->lowers);
        EXPECT_EQ(got->rel_upper, c.want->rel_upper);
        EXPECT_EQ(got->rel_work, c.want->rel_work);
        EXPECT_EQ(got->rel_lowers, c.want->rel_lowers);
        EXPECT_EQ(got->root_deleted, c.want->root_deleted);
        EXPECT_EQ(got->max_inline, c.want->max_inline);
        EXPECT_EQ(got->noexec, c.want->noexec);
        EXPECT_EQ(got->nosuid, c.want->nosuid);
    }
}

TEST(MountTable, ATextKeepsItsLinesInOrderAndSkipsTheRest) {
    const auto table = parse_mount_table(
        "22 1 8:1 / / rw - ext4 a rw\nnot a line\n\n35 22 0:31 / /mnt rw - tmpfs t rw\n"
        "36 22 0:32 / /last rw - tmpfs t rw");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].point, "/");
    EXPECT_EQ(table[2].point, "/last");
    ASSERT_NE(find_mount(table, 35), nullptr);
    EXPECT_EQ(find_mount(table, 35)->point, "/mnt");
    EXPECT_EQ(find_mount(table, 99), nullptr);
}

}  // namespace
}  // namespace qmk::platform
