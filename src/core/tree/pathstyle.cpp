#include "core/tree/pathstyle.hpp"

#include <algorithm>

#include "core/common/wtf8.hpp"
#include "core/tree/tree.hpp"

namespace qmk::pathstyle {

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

std::string windows_form(std::string_view path) {
    std::string out(path);
    if (of_root(path) == Style::Posix) std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string_view last_component(Style s, std::string_view path) {
    size_t end = path.size();
    while (end > 0 && is_separator(s, path[end - 1])) --end;
    if (end == 0) return path;
    size_t start = end;
    while (start > 0 && !is_separator(s, path[start - 1])) --start;
    // A drive root such as "C:\" has nothing after its separator: keep it whole.
    if (s == Style::Windows && end == 2 && path[1] == ':') return path;
    return path.substr(start, end - start);
}

std::string native_path(const tree::Tree& t, uint32_t id, std::string_view native_root) {
    const std::vector<uint32_t> ids = t.chain(id);
    const bool mapped = !native_root.empty();
    const Style s = mapped ? Style::Posix : t.style();
    const char sep = separator(s);
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i == 0) {
            if (mapped) {
                out.assign(native_root);
            } else {
                wtf8::push_to_native(out, t.name_bytes(ids[i]));
            }
            continue;
        }
        if (!out.empty() && out.back() != sep) out.push_back(sep);
        wtf8::push_to_native(out, t.name_bytes(ids[i]));
    }
    return out;
}

}  // namespace qmk::pathstyle
