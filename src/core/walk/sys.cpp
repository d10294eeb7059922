#include "core/walk/sys.hpp"

#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/pathtext.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::sys {

std::string storage_kind(std::string_view path) {
    if (pathstyle::of_root(path) == pathstyle::Style::Posix) return platform::storage_kind_at(path);
    // Drive rule: anything but "X:..." is unknown. A drive is asked through
    // the drive table: its mount point, else the disk that holds its source.
    if (path.size() < 2 || path[1] != ':') return "unknown";
    auto vol = platform::find_volume(path[0]);
    if (!vol) return "unknown";
    return platform::storage_kind_at(vol->mount.empty() ? vol->source : vol->mount);
}

Memory memory() {
    auto m = platform::process_memory();
    return {m.working_set, m.peak_working_set, m.private_bytes, m.peak_private_bytes};
}

std::optional<uint64_t> free_space(std::string_view path) {
    std::string p(path);
    // A drive path is looked up at the drive's mount point.
    if (path.size() >= 2 && path[1] == ':') {
        auto native = platform::native_path_for(path);
        if (!native) return std::nullopt;
        p = std::move(*native);
    }
    for (;;) {
        if (!p.empty() && platform::stat_path(p, /*follow_links=*/true)) break;
        auto up = platform::parent_path(p);
        if (!up) return std::nullopt;
        p = std::move(*up);
    }
    auto root = platform::volume_root(p);
    if (!root) return std::nullopt;
    return platform::available_bytes(*root);
}

}  // namespace qmk::sys
