// Windows has no mount table of the Linux kind: drives and folders mounted as
// volumes are judged by the volume calls, so the table is empty and never changes.
#include "platform/fs.hpp"
#include "platform/mounttable.hpp"

namespace qmk::platform {

std::vector<MountView> read_mount_table() { return {}; }

std::vector<NamespaceMounts> other_namespace_mounts() { return {}; }

std::optional<uint64_t> disk_of(const std::string& path, bool follow) {
    auto info = stat_path(path, follow);
    if (!info) return std::nullopt;
    return info->dev;
}

std::optional<MountView> mount_of(const std::string&) { return std::nullopt; }

uint64_t mount_table_changes() { return 0; }

MountWatch::MountWatch() = default;

bool MountWatch::changed() { return false; }

}  // namespace qmk::platform
