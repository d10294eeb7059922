#include "core/cleanup/installs.hpp"

#include <string>
#include <vector>

#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"

namespace qmk::installs {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "publisher.tool-1.2.3": after the first '.', some '-'-separated piece other
// than the first begins with a digit.
bool is_versioned_extension(std::string_view name) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view rest = name.substr(dot + 1);
    bool first = true;
    while (true) {
        size_t dash = rest.find('-');
        std::string_view piece = rest.substr(0, dash);
        if (!first && !piece.empty() && is_ascii_digit(piece.front())) return true;
        first = false;
        if (dash == std::string_view::npos) return false;
        rest.remove_prefix(dash + 1);
    }
}

bool is_editor_dir(std::string_view parent) {
    return starts_with(parent, ".vscode") || parent == ".cursor" || parent == ".kiro" ||
           parent == ".windsurf" || parent == ".antigravity";
}

// Replace '/' with '\' so that either separator cuts a path the same way.
std::string backslashed(std::string_view path) {
    std::string s(path);
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    return s;
}

}  // namespace

uint8_t folder_flags(std::string_view grandparent, std::string_view parent, std::string_view name) {
    if (name.size() >= 13 && starts_with(name, "program files")) return INSTALLED;
    if (grandparent == "appdata") {
        if (parent == "local" && name == "programs") return INSTALLED;
        if (parent == "roaming" && name == "npm") return INSTALLED;
    }
    if (parent == "resources" && name == "app") return INSTALLED;
    if (name == "extensions" && is_editor_dir(parent)) return INSTALLED;
    if (parent == "extensions" && is_versioned_extension(name)) return INSTALLED;
    if (name == "nodejs") return INSTALLED;
    if (parent == ".cache" && name == "codex-runtimes") return INSTALLED;
    if (parent == "editor" && name == "data") return INSTALLED;
    if (parent == "nvm" && name.size() >= 2 && name[0] == 'v' && is_ascii_digit(name[1])) {
        return INSTALLED;
    }
    if (name == "site-packages") return SITE_PACKAGES;
    return 0;
}

uint8_t path_flags(std::string_view path) {
    // Both "/" and "\" separate here, whatever the path's style.
    const std::string lower = text::to_lower(path);
    const std::vector<std::string_view> parts = pathstyle::split(pathstyle::Style::Windows, lower);
    uint8_t flags = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view gp = i >= 2 ? parts[i - 2] : std::string_view{};
        std::string_view p = i >= 1 ? parts[i - 1] : std::string_view{};
        flags |= folder_flags(gp, p, parts[i]);
    }
    return flags;
}

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> node_modules_refusal(
    std::string_view path, const std::function<bool(std::string_view)>& exists) {
    // A POSIX path keeps its own separator, so that the questions put to
    // `exists` are paths the file system knows; any other path uses '\'.
    const char sep_char = pathstyle::separator(pathstyle::of_root(path));
    std::string copy = sep_char == '/' ? std::string(path) : backslashed(path);
    // Only the first node_modules on the path is judged.
    size_t start = 0;
    size_t nm_end = std::string::npos;
    size_t nm_start = 0;
    while (true) {
        size_t sep = copy.find(sep_char, start);
        size_t end = sep == std::string::npos ? copy.size() : sep;
        if (equals_ascii_nocase(std::string_view(copy).substr(start, end - start),
                                "node_modules")) {
            nm_start = start;
            nm_end = end;
            break;
        }
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    if (nm_end == std::string::npos) return std::nullopt;

    if (path_flags(std::string_view(copy).substr(0, nm_end)) != 0) return REFUSAL_INSTALLED;

    // The project folder: everything before node_modules, without the separator
    // that joins them (empty when node_modules is the first component).
    const std::string project = copy.substr(0, nm_start == 0 ? 0 : nm_start - 1);
    auto exists_in_project = [&](std::string_view name) {
        std::string candidate = project;
        candidate += sep_char;
        candidate += name;
        return exists(candidate);
    };
    if (!exists_in_project("package.json")) return REFUSAL_NOT_PROJECT;
    for (std::string_view lock : LOCK_FILES) {
        if (exists_in_project(lock)) return std::nullopt;
    }
    return REFUSAL_NOT_PROJECT;
}

}  // namespace qmk::installs
