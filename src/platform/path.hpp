// Path texts: the folder of a path, in the path's own style. A path beginning with "/" is a
// POSIX path ("/" separates, "\" is a name byte); any other follows the Windows rules ("\" and
// "/" separate, a drive "C:" or "C:\" is a root). Pure text: nothing is asked of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmk::platform {

/// `path` without its last component and the separators before it; nothing when it has none
/// ("/", "C:\", "C:", the empty text). A single relative name gives the empty path.
std::optional<std::string> parent_path(std::string_view path);

/// The process id written into `name` when it names a temporary file of `write_file_atomic`
/// for a target named `target_name` ("<target_name>.tmp<pid>-<number>"); nothing otherwise.
std::optional<uint32_t> atomic_temporary_owner(std::string_view target_name, std::string_view name);

}  // namespace qmk::platform
