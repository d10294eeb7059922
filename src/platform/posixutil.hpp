// Helpers shared by the POSIX backend files: path errors and the folder of a
// path. Used only inside src/platform by the *_posix.cpp files; holds no OS
// types.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace qmk::platform::posix {

/// The folder holding `path`: "." without a slash, "/" for a top-level name.
std::string parent_of(const std::string& path);

/// An `Error` for an errno value met at `path`. ENOENT tells a missing file
/// (code 2) from a missing folder on the way (code 3).
Error path_error(int err, const std::string& path);

/// The descriptor a header keeps as an OS-neutral handle value.
inline int as_fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace qmk::platform::posix
