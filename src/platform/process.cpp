// The search of PATH for outside programs, shared by every backend: pure text, the file
// checks are the caller's.
#include "platform/process.hpp"

namespace qmk::platform {

// Each separator ends a part and a final part is always added, so "a::b:" gives "a", ".", "b",
// "."; with windows set, quotes toggle and are dropped, so "\"c;d\";e" gives "c;d" and "e".
std::vector<std::string> split_path_list(std::string_view value, bool windows) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    auto finish = [&] {
        out.push_back(cur.empty() ? std::string(".") : cur);
        cur.clear();
    };
    for (const char c : value) {
        if (windows && c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == (windows ? ';' : ':')) {
            finish();
        } else {
            cur += c;
        }
    }
    finish();
    return out;
}

std::optional<std::string> search_path(std::string_view name, std::string_view path_value,
                                       bool windows,
                                       const std::function<bool(const std::string&)>& is_program) {
    const std::vector<std::string_view> exts =
        windows ? std::vector<std::string_view>{".exe", ".cmd", ".bat"}
                : std::vector<std::string_view>{""};
    for (const std::string& folder : split_path_list(path_value, windows)) {
        std::string base = folder;
        // back() always has a character to read, since empty parts became "."; a separator is
        // added only when missing: "/usr/bin" and "cc" give "/usr/bin/cc".
        const char last = base.back();
        if (last != '/' && !(windows && last == '\\')) base += windows ? '\\' : '/';
        base += name;
        // Extensions are tried in listed order and the first path is_program accepts wins; on
        // POSIX the only extension is empty.
        for (const std::string_view ext : exts) {
            std::string candidate = base + std::string(ext);
            if (is_program(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace qmk::platform
