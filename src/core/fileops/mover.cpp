#include "core/fileops/mover.hpp"

#include <cctype>

#include "platform/fs.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::mover {

std::optional<std::string> volume_root(std::string_view path) {
    // Windows drives exist on this machine only through the drive table.
    if (path.empty()) return std::nullopt;
    const bool drive = path.size() >= 2 && path[1] == ':';
    const bool unc = path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
    if (drive) {
        // A drive of the drive table is its own volume: "x:\".
        if (!platform::find_volume(path[0])) return std::nullopt;
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
        return std::string{letter, ':', '\\'};
    }
    if (unc) return std::nullopt;
    std::string abs(path);
    if (path.front() != '/') {
        auto a = platform::absolute_path(abs);
        if (!a) return std::nullopt;
        abs = std::move(*a);
    }
    auto mp = platform::mount_point_of(abs);
    if (!mp || mp->empty()) return std::nullopt;
    if (mp->back() != '/') *mp += '/';
    return mp;
}

}  // namespace qmk::mover
