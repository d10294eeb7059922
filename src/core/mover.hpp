// File operations: what other modules need of the mover.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmk::mover {

/// The mount point of the volume that holds `path` (an existing path), with
/// its trailing separator: "c:\" for a Windows drive root (lower-cased), the
/// mount folder followed by "/" for a POSIX path ("/" for the root file
/// system; POSIX paths keep their case, as the file system compares it).
/// Nothing when it cannot be told.
std::optional<std::string> volume_root(std::string_view path);

}  // namespace qmk::mover
