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

std::optional<uint32_t> atomic_temporary_owner(std::string_view target_name,
                                               std::string_view name) {
    constexpr std::string_view MARK = ".tmp";
    if (name.size() <= target_name.size() + MARK.size() || !name.starts_with(target_name) ||
        name.substr(target_name.size(), MARK.size()) != MARK)
        return std::nullopt;
    std::string_view rest = name.substr(target_name.size() + MARK.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == rest.size())
        return std::nullopt;
    uint64_t pid = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return std::nullopt;
        if (i < dash) pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (pid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(pid);
}

}  // namespace qmk::platform
