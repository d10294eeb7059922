#include "platform/pathtext.hpp"

#include <algorithm>

namespace qmk::pathstyle {
namespace {

// Whether a Windows path begins with a drive ("C:"); a separator before the ":" is
// none ("\:" is the name ":" below a rooted path).
bool has_drive(Style s, std::string_view path) {
    return s == Style::Windows && path.size() >= 2 && path[1] == ':' && !is_separator(s, path[0]);
}

// The length of the root a parent never goes above: "/" of a POSIX path, "C:"
// or "C:\" of a Windows drive path, nothing otherwise.
size_t root_length(Style s, std::string_view path) {
    if (s == Style::Posix) return !path.empty() && path.front() == '/' ? 1 : 0;
    if (!has_drive(s, path)) return 0;
    return path.size() >= 3 && is_separator(s, path[2]) ? 3 : 2;
}

// One byte of the Windows comparison key: "/" read as "\", ASCII letters in lower case.
char windows_key_byte(char c) {
    if (c == '/') return '\\';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_byte(Style s, char a, char b) {
    return s == Style::Posix ? a == b : windows_key_byte(a) == windows_key_byte(b);
}

// Whether a ".." in `path` would climb above the folder the path starts from.
bool climbs_above_top(Style s, std::string_view path) {
    size_t depth = 0;
    for (std::string_view c : split(s, path)) {
        if (c == "..") {
            if (depth == 0) return true;
            --depth;
        } else if (c != ".") {
            ++depth;
        }
    }
    return false;
}

}  // namespace

void append(Style s, std::string& path, std::string_view name) {
    const char sep = separator(s);
    if (!path.empty() && path.back() != sep) path.push_back(sep);
    path.append(name);
}

std::string join(Style s, std::string_view base, std::string_view name) {
    std::string out(base);
    append(s, out, name);
    return out;
}

std::vector<std::string_view> split(Style s, std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(s, path[i])) {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string_view> folded(Style s, std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::string_view c : split(s, path)) {
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (c != ".") {
            parts.push_back(c);
        }
    }
    return parts;
}

std::string_view last_component(Style s, std::string_view path) {
    size_t end = path.size();
    while (end > 0 && is_separator(s, path[end - 1])) --end;
    if (end == 0) return path;
    size_t start = end;
    while (start > 0 && !is_separator(s, path[start - 1])) --start;
    // A drive root such as "C:\" has nothing after its separator: keep it whole.
    if (end == 2 && has_drive(s, path)) return path;
    return path.substr(start, end - start);
}

std::optional<std::string> parent(Style s, std::string_view path) {
    if (path.empty()) return std::nullopt;
    const size_t root = root_length(s, path);
    // Trailing separators are no component: "/a/" is "/a". A POSIX "//" is the root.
    size_t end = path.size();
    while (end > std::max<size_t>(root, 1) && is_separator(s, path[end - 1])) --end;
    if (end <= root || (end == 1 && is_separator(s, path[0]))) return std::nullopt;
    size_t cut = end;
    while (cut > root && !is_separator(s, path[cut - 1])) --cut;
    if (cut <= root) return std::string(path.substr(0, root));
    size_t keep = cut - 1;
    while (keep > root && is_separator(s, path[keep - 1])) --keep;
    return std::string(path.substr(0, keep));
}

std::optional<std::string> clean(Style s, std::string_view path) {
    if (s == Style::Posix) {
        if (path.empty() || path.front() != '/') return std::nullopt;
        std::string out;
        for (std::string_view c : folded(s, path)) {
            out += '/';
            out += c;
        }
        if (out.empty()) out = "/";
        return out;
    }
    std::string p(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    p = without_long_prefix(p);
    std::string prefix;
    std::string_view rest;
    if (p.rfind("\\\\", 0) == 0) {
        // The server and the share are the root: taken as written, and a ".." below
        // them stops at the share, as Windows itself reads the path.
        const std::vector<std::string_view> head = split(s, std::string_view(p).substr(2));
        prefix = "\\\\";
        if (head.empty()) return prefix;
        // A "." or ".." in their place names no server or share it could stop at.
        for (size_t i = 0; i < std::min<size_t>(2, head.size()); ++i)
            if (head[i] == "." || head[i] == "..") return std::nullopt;
        prefix += head[0];
        if (head.size() == 1) return prefix;
        prefix += '\\';
        prefix += head[1];
        const auto share_end = static_cast<size_t>(head[1].data() - p.data()) + head[1].size();
        rest = std::string_view(p).substr(share_end);
        // Windows stops a ".." at the share, where a reader of the text may see another
        // share or server: such a path has no clean form, so nothing acts on it.
        if (climbs_above_top(s, rest)) return std::nullopt;
    } else if (!drive_letter(p).empty()) {
        // "C:" alone is taken as the drive's root; "C:name" is relative to a
        // drive's current folder.
        if (p.size() > 2 && p[2] != '\\') return std::nullopt;
        prefix = p.substr(0, 2);
        rest = std::string_view(p).substr(2);
    } else {
        return std::nullopt;
    }
    std::vector<std::string_view> parts = folded(s, rest);
    std::string out = prefix;
    if (parts.empty() && prefix.size() == 2) return out + "\\";
    for (std::string_view c : parts) {
        out += '\\';
        out += c;
    }
    return out;
}

std::string_view drive_letter(std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return {};
    const char c = path[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? path.substr(0, 2)
                                                            : std::string_view{};
}

bool has_windows_root(std::string_view path) {
    return path.size() >= 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\'));
}

std::string without_long_prefix(std::string_view path) {
    if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + std::string(path.substr(8));
    if (path.rfind("\\\\?\\", 0) == 0) return std::string(path.substr(4));
    return std::string(path);
}

std::string key(Style s, std::string_view path) {
    std::string k(path);
    if (s == Style::Windows) std::transform(k.begin(), k.end(), k.begin(), windows_key_byte);
    return k;
}

bool strictly_within(std::string_view path, std::string_view place, Style s) {
    if (place.empty() || path.size() <= place.size()) return false;
    for (size_t i = 0; i < place.size(); ++i) {
        if (!same_byte(s, path[i], place[i])) return false;
    }
    // A place that ends in its separator (the roots "/" and "C:\") is followed by a name at once.
    return is_separator(s, place.back()) || is_separator(s, path[place.size()]);
}

bool within(std::string_view path, std::string_view place, Style s) {
    if (place.empty()) return false;
    if (path.size() == place.size()) {
        for (size_t i = 0; i < place.size(); ++i) {
            if (!same_byte(s, path[i], place[i])) return false;
        }
        return true;
    }
    return strictly_within(path, place, s);
}

std::string windows_form(std::string_view path) {
    std::string out(path);
    if (of_root(path) == Style::Posix) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

}  // namespace qmk::pathstyle
