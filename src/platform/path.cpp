/*
 * Reads back the process id that a temporary file name of the form "<target>.tmp<pid>-<number>"
 * carries, by its text alone.
 */
#include "platform/path.hpp"

namespace qmk::platform {

std::optional<uint32_t> atomic_temporary_owner(std::string_view target_name,
                                               std::string_view name) {
    constexpr std::string_view MARK = ".tmp";
    if (name.size() <= target_name.size() + MARK.size() || !name.starts_with(target_name) ||
        name.substr(target_name.size(), MARK.size()) != MARK)
        return std::nullopt;
    std::string_view rest = name.substr(target_name.size() + MARK.size());
    const std::size_t dash = rest.find('-');
    // The pid takes 1 to 10 digits, and a number must follow the dash: for target "a", "a.tmp12-3"
    // gives 12, while "a.tmp-3" and "a.tmp12-" give nothing.
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == rest.size())
        return std::nullopt;
    uint64_t pid = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return std::nullopt;
        // Digits after the dash are checked but not kept.
        if (i < dash) pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can pass 32 bits (9999999999), so the sum is kept in 64 bits and bounded here.
    if (pid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(pid);
}

}  // namespace qmk::platform
