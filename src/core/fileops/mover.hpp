// File operations: what other modules need of the mover.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmk::mover {

/// The root of the volume that holds `path`, with its trailing separator:
/// for a drive of the drive table its letter, lower-cased, with ":\" ("x:\");
/// for a POSIX path (an existing one) the mount folder followed by "/" ("/"
/// for the root file system; POSIX paths keep their case, as the file system
/// compares it). Nothing when it cannot be told.
std::optional<std::string> volume_root(std::string_view path);

}  // namespace qmk::mover
