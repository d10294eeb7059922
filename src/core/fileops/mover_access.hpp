// Whom the moved top folder lets in. At the old place a user reached the source only through
// every folder above it, each judged as the kernel judges it (its owner, its owning group, its
// ACL's named users and groups, others), and then had the rights the source itself gives; at
// the new place the folders above the target judge instead. A plain copy of the source's
// rights would let in whom a folder above the old place kept out (a folder of root's, group
// `team` and 0750, holding a 0775 folder: a copy under an open folder lets in everybody). So the
// moved top folder is given rights of its own: nobody reaches more than before, and whoever
// reached it keeps what they had where the rights can say so.
//
// Users are judged in classes: each user some folder on either way or the source names (an
// owner, an ACL's named user), and every other user, each as a member of any set of the groups
// those folders name; a user's other groups change nothing. Root passes everywhere, and the
// moved folder's owner may change its rights anyway: neither is judged. Where the target keeps
// ACLs, a named user or group entry keeps in whom the old place let through and the folder's
// bits alone would shut out (`team`, above); an ACL gives a user the rights of each group entry
// it matches, and cannot give members of two groups more than either, so such members may
// lose some rights. Whoever loses rights is said, with what shuts them out: a folder above the
// target, or the moved folder's rights.
//
// A request of several rights at once (write and enter, to add a name) is allowed by one group
// entry of an ACL holding both, not by two holding one each; rights are judged one by one here,
// which only the source's own ACL with two such entries could tell apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rights.hpp"

namespace qmk::mover {

/// A class of users: one user by number (`user`); else the members of all of `groups`, who
/// are no user named anywhere on the two ways; neither: every other user ("others").
struct Whom {
    std::optional<uint32_t> user;
    std::vector<uint32_t> groups;

    bool operator==(const Whom&) const = default;
};

/// Rights a class of users had with the source (`before`) and has with the moved folder
/// (`after`, at the new place and through the link at the old one alike), as the kernel
/// numbers them. `shut_at`: the folder above the target that does not let them in (its path,
/// empty where not known); nothing where the moved folder's own rights shut them out.
struct AccessLost {
    Whom whom;
    uint8_t before = 0;
    uint8_t after = 0;
    std::optional<std::string> shut_at;

    bool operator==(const AccessLost&) const = default;
};

/// The folders on the two ways and the top folder's rights: the source's, and a plain copy's
/// (`as_copied`).
struct AccessWays {
    std::vector<platform::FolderRights> above_source;
    platform::FolderRights source;
    std::vector<platform::FolderRights> above_target;
    platform::FolderRights copy;
};

/// The moved top folder's rights, and whom the move changed anything for.
struct TopFolderRights {
    platform::FolderRights rights;
    bool acls = true;  // the rights were judged with ACL entries allowed
    // False where the ways name more users or groups than are judged: the moved folder then
    // lets in nobody but its owner, and nobody is named.
    bool judged = true;
    // Whom the folders above the source kept out and the moved folder keeps out likewise where
    // a plain copy's rights would have let them in.
    std::vector<Whom> kept_out;
    // Whom an ACL entry of the moved folder, one the source has not, keeps in as before.
    std::vector<Whom> kept_by_acl;
    std::vector<AccessLost> lost;
};

/// The rights a plain copy of the top folder `source` has: those of `made`, its copy made with
/// no rights for the group and others (owner, group, ACL entries and other bits as the copy
/// took them), with the source's bits of the group (a mask where there is an ACL) and of
/// others; no group rights where the copy's group is not the source's, as a copy keeps none
/// for a group it was not meant for.
platform::FolderRights as_copied(const platform::FolderRights& source,
                                 const platform::FolderRights& made);

/// The rights for the moved top folder (`ways.copy` changed as little as they need), with
/// named users' and groups' entries where `acls` allows them.
TopFolderRights top_folder_rights(const AccessWays& ways, bool acls);

}  // namespace qmk::mover
