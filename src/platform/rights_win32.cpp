// Windows judges access by its own ACLs, which a copy's folders inherit from where they are
// made: there are no rights of owner, group and others to judge or give here.
#include <string>

#include "platform/rights.hpp"

namespace qmk::platform {

namespace {
Error no_classes() { return Error::unsupported("Windows has no owner, group and other rights"); }
}  // namespace

Result<FolderRights> folder_rights(const std::string&) { return no_classes(); }

Result<std::vector<FolderRights>> rights_above(const std::string&) { return no_classes(); }

Status set_rights(const std::string&, const FolderRights&) { return no_classes(); }

std::string group_name(uint32_t gid) { return std::to_string(gid); }

std::string user_name(uint32_t uid) { return std::to_string(uid); }

}  // namespace qmk::platform
