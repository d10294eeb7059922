// Path texts the platform names: the folder of a path (the parent of platform/pathtext.hpp, in
// the path's own style) and the temporary files of an atomic write. Pure text: nothing is asked
// of the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pathtext.hpp"

namespace qmk::platform {

/// `path` without its last component and the separators before it, in the path's own style;
/// nothing when it has none ("/", "C:\", "C:", the empty text). A single relative name gives
/// the empty path.
inline std::optional<std::string> parent_path(std::string_view path) {
    return pathstyle::parent(path);
}

/// The process id written into `name` when it names a temporary file of `write_file_atomic`
/// for a target named `target_name` ("<target_name>.tmp<pid>-<number>"); nothing otherwise.
std::optional<uint32_t> atomic_temporary_owner(std::string_view target_name, std::string_view name);

}  // namespace qmk::platform
