// Where the benchmarks that write fixtures work: drive B: (the hard disk of hdd-bench) only
// where the drive table says it is mounted, and the folders a benchmark makes on the way to
// its fixture folder, which it removes again at the end (what it found there stays).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qmk::cli {

/// The native path of `windows_path` (a path on drive B:, "B:\..."), when drive B: is
/// mounted where its entry of the drive table says. A mount point with nothing mounted on it
/// (or missing) is a folder of the disk above it: a run there would fill and measure that
/// disk, not B:, so it is an error that says so, as is a drive B: the table does not name.
Result<std::string> on_mounted_drive_b(std::string_view windows_path);

/// The folders on the way to a fixture folder that a benchmark is about to make.
class MadeFolders {
  public:
    /// Notes the folders on the way to `folder`, `folder` included, that are missing now
    /// (none for an empty path).
    explicit MadeFolders(const std::string& folder);

    /// Removes each noted folder that is there and empty, the deepest first, through the one
    /// removal primitive: one that holds anything stays, and so do the folders above it. The
    /// noted folders still there, the deepest first.
    std::vector<std::string> remove_empty() const;

  private:
    std::vector<std::string> missing_;  // the deepest first
};

}  // namespace qmk::cli
