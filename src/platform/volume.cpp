// The drive-table parser, shared by every backend.
#include "platform/volume.hpp"

#include <cstdint>

#include "platform/pathtext.hpp"

namespace qmk::platform {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

uint64_t parse_u64(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// An absolute path in either style: "/..." or a Windows "X:\..." (or "X:/...")
// or "\\server\share".
bool is_absolute_mount(std::string_view m) {
    if (!m.empty() && m[0] == '/') return true;
    if (m.size() >= 3 && m[1] == ':' && (m[2] == '\\' || m[2] == '/') &&
        ((m[0] >= 'A' && m[0] <= 'Z') || (m[0] >= 'a' && m[0] <= 'z')))
        return true;
    return m.size() >= 3 && m[0] == '\\' && m[1] == '\\';
}

std::optional<VolumeEntry> parse_entry(std::string_view e) {
    if (e.size() < 3 || e[1] != '=') return std::nullopt;
    char l = e[0];
    if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
    if (l < 'A' || l > 'Z') return std::nullopt;
    VolumeEntry v;
    v.letter = l;
    std::string_view rest = e.substr(2);
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos && is_absolute_mount(rest.substr(at + 1))) {
        v.mount = std::string(rest.substr(at + 1));
        if (pathstyle::of_root(v.mount) == pathstyle::Style::Posix) {
            while (v.mount.size() > 1 && v.mount.back() == '/') v.mount.pop_back();
        } else {
            // a drive root keeps its separator ("C:\")
            while (v.mount.size() > 3 && (v.mount.back() == '\\' || v.mount.back() == '/'))
                v.mount.pop_back();
        }
        rest = rest.substr(0, at);
    }
    size_t plus = rest.rfind('+');
    if (plus != std::string_view::npos && all_digits(rest.substr(plus + 1))) {
        v.offset = parse_u64(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    if (rest.empty()) return std::nullopt;
    v.source = std::string(rest);
    return v;
}

}  // namespace

std::vector<VolumeEntry> parse_volume_table(std::string_view text) {
    std::vector<VolumeEntry> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view e = text.substr(pos, end - pos);
        while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
        if (auto v = parse_entry(e)) {
            bool seen = false;
            for (const auto& o : out) seen = seen || o.letter == v->letter;
            if (!seen) out.push_back(std::move(*v));
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace qmk::platform
