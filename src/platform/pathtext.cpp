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
    if (p.rfind("\\\\?\\UNC\\", 0) == 0) {
        p = "\\\\" + p.substr(8);
    } else if (p.rfind("\\\\?\\", 0) == 0) {
        p = p.substr(4);
    }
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
    } else if (p.size() >= 2 && p[1] == ':' &&
               ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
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

std::string windows_form(std::string_view path) {
    std::string out(path);
    if (of_root(path) == Style::Posix) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

}  // namespace qmk::pathstyle
