#include "core/walk/sys.hpp"

#include "core/fileops/mover.hpp"
#include "platform/fs.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::sys {

std::string storage_kind(std::string_view path) {
    if (!path.empty() && path.front() == '/') return platform::storage_kind_at(path);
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

std::optional<std::string> parent_path(std::string_view path) {
    const bool posix = !path.empty() && path.front() == '/';
    auto is_sep = [posix](char c) { return c == '/' || (!posix && c == '\\'); };
    // A root ("/", "C:\", "C:") has no parent.
    if (posix) {
        std::size_t end = path.size();
        while (end > 1 && path[end - 1] == '/') --end;
        if (end <= 1) return std::nullopt;
        std::size_t cut = path.rfind('/', end - 1);
        while (cut > 0 && path[cut - 1] == '/') --cut;
        return std::string(path.substr(0, cut == 0 ? 1 : cut));
    }
    if (path.empty()) return std::nullopt;
    const bool drive = path.size() >= 2 && path[1] == ':';
    const std::size_t root_len = drive ? (path.size() >= 3 && is_sep(path[2]) ? 3 : 2) : 0;
    std::size_t end = path.size();
    while (end > root_len && is_sep(path[end - 1])) --end;
    if (end <= root_len) return std::nullopt;
    std::size_t cut = end;
    while (cut > root_len && !is_sep(path[cut - 1])) --cut;
    if (cut <= root_len) return std::string(path.substr(0, root_len));
    std::size_t keep = cut - 1;
    while (keep > root_len && is_sep(path[keep - 1])) --keep;
    return std::string(path.substr(0, keep));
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
        auto up = parent_path(p);
        if (!up) return std::nullopt;
        p = std::move(*up);
    }
    auto root = mover::volume_root(p);
    if (!root) return std::nullopt;
    return platform::available_bytes(*root);
}

}  // namespace qmk::sys
