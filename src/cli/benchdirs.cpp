/*
 * Checks that drive B: is really mounted before a benchmark writes to it, and records which
 * folders on the way to a fixture folder were missing, so that only those, and only while empty,
 * are removed afterwards. A MadeFolders must be built before those folders are created, since it
 * notes what is missing at that moment.
 */
#include "cli/benchdirs.hpp"

#include <optional>

#include "platform/fs.hpp"
#include "platform/pathtext.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::cli {

Result<std::string> on_mounted_drive_b(std::string_view windows_path) {
    const auto entry = platform::find_volume('B');
    auto native = platform::native_path_for(windows_path);
    if (!entry || !native)
        return Error::not_found("drive B: is not mounted (no mount point in the drive table)");
    // The folder the mount point leads to is the top of the mount that holds it only when a
    // file system is mounted there.
    const auto here = platform::resolved_path(entry->mount);
    // A mount point is the top of a mount only when it resolves to the mount point that holds it:
    // for an empty folder /mnt/b on the root file system the resolved path is /mnt/b but the mount
    // point is "/".
    const auto point = platform::mount_point_of(entry->mount);
    if (here && point && *here == *point) return *native;
    std::string why = "no such folder";
    if (point) why = "a folder of the file system mounted at " + *point;
    return Error::not_found("drive B: is not mounted at " + entry->mount + " (" + why + ")");
}

MadeFolders::MadeFolders(const std::string& folder) {
    std::optional<std::string> at;
    if (!folder.empty()) at = folder;
    // Walks up while the path is missing: for "/tmp/a/b" with only /tmp present it notes
    // "/tmp/a/b", then "/tmp/a". A root, whose parent is itself, ends the walk.
    while (at && !at->empty() && !platform::stat_path(*at, false)) {
        missing_.push_back(*at);
        auto up = pathstyle::parent(*at);
        if (up && *up == *at) break;
        at = std::move(up);
    }
}

std::vector<std::string> MadeFolders::remove_empty() const {
    std::vector<std::string> left;
    for (const std::string& folder : missing_) {
        auto facts = platform::stat_path(folder, false);
        if (!facts) continue;  // removed already with what was in it
        // Removal is tried only while no deeper folder has stayed, and never on a symlink.
        if (left.empty() && facts->is_dir && !facts->is_symlink) {
            auto names = platform::list_dir_names(folder);
            if (names && names->empty() && platform::remove_entry(folder)) continue;
        }
        left.push_back(folder);
    }
    return left;
}

}  // namespace qmk::cli
