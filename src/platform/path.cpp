#include "platform/path.hpp"

namespace qmk::platform {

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

}  // namespace qmk::platform
