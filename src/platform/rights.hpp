// Who may do what with a folder, as the kernel judges it: the folder's owner and group, its
// permission bits and the named users and groups of its access ACL; the same for every folder
// on the kernel's way to one (whoever may not enter one of them reaches nothing below it); and
// rights given to a folder, an ACL included where its file system keeps one.
//
// Only the access ACL counts: a default ACL says what new entries get, not who may enter. The
// names of users and groups are read for messages only; rights are judged by number.
//
// Windows judges access by its own ACLs, inherited down the tree, with no such classes: every
// call here but the names is `Unsupported` there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace qmk::platform {

/// Rights as the kernel numbers them in each class.
inline constexpr uint8_t MAY_READ = 4;
inline constexpr uint8_t MAY_WRITE = 2;
inline constexpr uint8_t MAY_ENTER = 1;  // search: go through the folder to what it holds

/// A named user or group of an access ACL and its rights (before the mask).
struct NamedRights {
    bool group = false;  // a group, else a user
    uint32_t id = 0;
    uint8_t rights = 0;

    bool operator==(const NamedRights&) const = default;
};

struct FolderRights {
    uint32_t uid = 0;
    uint32_t gid = 0;
    // Permission bits, with the set-ID and sticky bits (07777). Where an ACL has a mask, the
    // group's bits are the mask, which caps every entry but the owner's and others'.
    uint32_t mode = 0;
    // The owning group's rights: its ACL entry, or the group's bits where there is no mask.
    uint8_t owning_group = 0;
    bool acl = false;  // an access ACL with a mask, which `named` and `owning_group` go by
    std::vector<NamedRights> named;
    std::string path;  // where the kernel found the folder, for messages; empty when not known

    bool operator==(const FolderRights&) const = default;
};

/// The rights of the folder `path` itself (a link is not followed).
Result<FolderRights> folder_rights(const std::string& path);

/// The rights of each folder on the kernel's way to `path`, nearest first: the real ones
/// (through the links the path takes, and across mounts), up to the process root, the last.
/// `path` itself is not among them.
Result<std::vector<FolderRights>> rights_above(const std::string& path);

/// Gives the folder `path` the permission bits of `r` and, where `r.acl`, an access ACL of its
/// entries (else none): its owner and group stay as they are. An `Unsupported` error, nothing
/// changed, where its file system keeps no ACLs and `r.acl`.
Status set_rights(const std::string& path, const FolderRights& r);

/// The name of the group `gid` (of the user `uid`), or the number where it has none.
std::string group_name(uint32_t gid);
std::string user_name(uint32_t uid);

}  // namespace qmk::platform
