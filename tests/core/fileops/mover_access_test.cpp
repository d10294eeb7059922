// The moved top folder's rights, judged from the folders on the old way and the new one: the
// rights it gets, whom it keeps out as the old place did, whom an ACL entry keeps in, and who
// loses what. The real folders, and the kernel's own judgement of them, are tested in
// mover_copy_posix_test.cpp.
#include "core/fileops/mover_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmk::mover {
namespace {

using platform::FolderRights;
using platform::NamedRights;

constexpr uint8_t RX = 5;
constexpr uint8_t RWX = 7;

// A folder of `uid`:`gid` with the bits `mode`; with `named`, an ACL whose owning group has
// `owning` and whose mask is the group's bits.
FolderRights folder(uint32_t uid, uint32_t gid, uint32_t mode, std::vector<NamedRights> named = {},
                    uint8_t owning = 0, const char* path = "") {
    FolderRights f;
    f.uid = uid;
    f.gid = gid;
    f.mode = mode;
    f.acl = !named.empty();
    f.owning_group = f.acl ? owning : static_cast<uint8_t>((mode >> 3) & 7);
    f.named = std::move(named);
    f.path = path;
    return f;
}

NamedRights group_entry(uint32_t gid, uint8_t rights) { return {true, gid, rights}; }
NamedRights user_entry(uint32_t uid, uint8_t rights) { return {false, uid, rights}; }
Whom group(uint32_t gid) { return {std::nullopt, {gid}}; }
Whom groups(std::vector<uint32_t> gids) { return {std::nullopt, std::move(gids)}; }
Whom user(uint32_t uid) { return {uid, {}}; }
const Whom OTHERS{};

TEST(MoverAccess, NobodyReachesMoreAndWhoeverLosesIsNamed) {
    const FolderRights root_dir = folder(0, 0, 0755, {}, 0, "/");
    const FolderRights open_target = folder(0, 0, 0755, {}, 0, "/mnt/b");
    const FolderRights team = folder(0, 2002, 0750);
    const FolderRights report = folder(1000, 1000, 0775);
    struct Case {
        const char* what;
        std::vector<FolderRights> above_source;
        FolderRights source;
        std::vector<FolderRights> above_target;
        bool acls;
        FolderRights want;
        std::vector<Whom> kept_out;
        std::vector<Whom> kept_by_acl;
        std::vector<AccessLost> lost;
    };
    const Case cases[] = {
        // Members of 2002 keep reading through an entry of their own; members of 1000 alone,
        // whom `team` kept out, stay out; those of both keep what either gives alone.
        {"a group's folder above, ACLs at the target",
         {team, root_dir},
         report,
         {open_target, root_dir},
         true,
         folder(1000, 1000, 0750, {group_entry(2002, RX)}, 0),
         {group(1000), OTHERS},
         {group(2002)},
         {{groups({1000, 2002}), RWX, RX, std::nullopt}}},
        {"a group's folder above, no ACLs at the target",
         {team, root_dir},
         report,
         {open_target, root_dir},
         false,
         folder(1000, 1000, 0700),
         {group(1000), OTHERS},
         {},
         {{group(2002), RX, 0, std::nullopt}, {groups({1000, 2002}), RWX, 0, std::nullopt}}},
        {"a home only its group enters",
         {folder(0, 0, 0750), root_dir},
         folder(0, 0, 0755),
         {open_target, root_dir},
         true,
         folder(0, 0, 0750),
         {OTHERS},
         {},
         {}},
        {"a home all pass through",
         {folder(0, 0, 0711), root_dir},
         folder(0, 0, 0755),
         {open_target, root_dir},
         true,
         folder(0, 0, 0755),
         {},
         {},
         {}},
        // The named user of the home's ACL keeps in by one of its own on the moved folder.
        {"a named user the home lets through",
         {folder(1000, 1000, 0710, {user_entry(1005, 1)}, 1), root_dir},
         folder(1000, 1000, 0755),
         {open_target, root_dir},
         true,
         folder(1000, 1000, 0750, {user_entry(1005, RX)}, RX),
         {OTHERS},
         {user(1005)},
         {}},
        // A folder that shuts its own group out and lets others through: its group's members
        // stay out, and so the moved folder's own group (root's) can keep nothing for
        // members of both, nor for itself.
        {"a group shut out by a folder others pass",
         {folder(0, 2002, 0705), root_dir},
         folder(0, 0, 0755),
         {open_target, root_dir},
         true,
         folder(0, 0, 0705, {group_entry(2002, 0)}, 0),
         {group(2002)},
         {},
         {{group(0), RX, 0, std::nullopt}}},
        // Nothing to shut out where the new way already does; whoever it shuts out is named
        // with the folder that does.
        {"a target under a closed folder",
         {root_dir},
         folder(0, 0, 0755),
         {folder(0, 0, 0700, {}, 0, "/mnt/b"), root_dir},
         true,
         folder(0, 0, 0755),
         {},
         {},
         {{OTHERS, RX, 0, std::string("/mnt/b")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AccessWays ways{c.above_source, c.source, c.above_target, c.source};
        const TopFolderRights got = top_folder_rights(ways, c.acls);
        EXPECT_TRUE(got.judged);
        EXPECT_EQ(got.rights, c.want);
        EXPECT_EQ(got.kept_out, c.kept_out);
        EXPECT_EQ(got.kept_by_acl, c.kept_by_acl);
        EXPECT_EQ(got.lost, c.lost);
    }
}

// Past the users and groups it can judge class by class, the moved folder lets in nobody but
// its owner.
TEST(MoverAccess, TooManyGroupsOnTheWayLeaveOnlyTheOwner) {
    std::vector<FolderRights> above;
    for (uint32_t g = 0; g < 12; ++g) above.push_back(folder(0, 3000 + g, 0755));
    const FolderRights source = folder(1000, 1000, 0775);
    const TopFolderRights got = top_folder_rights({above, source, {}, source}, true);
    EXPECT_FALSE(got.judged);
    EXPECT_EQ(got.rights, folder(1000, 1000, 0700));
}

// A plain copy of the top folder: the source's rights on the owner and group the copy got;
// no group rights (no mask) where its group is another.
TEST(MoverAccess, APlainCopyHasTheSourcesRightsButForAnotherGroup) {
    const FolderRights source = folder(1000, 60, 02770, {user_entry(1005, RWX)}, RX);
    FolderRights made = source;
    made.mode = 02700;
    EXPECT_EQ(as_copied(source, made), source);
    // A copy of another group lost its set-group-ID bit too.
    made.gid = 1000;
    made.mode = 0700;
    FolderRights other_group = source;
    other_group.gid = 1000;
    other_group.mode = 0700;
    EXPECT_EQ(as_copied(source, made), other_group);
}

}  // namespace
}  // namespace qmk::mover
