// Path styles and the native-path builder.
//
// A tree's style follows from its root text: a root beginning with "/" is a
// POSIX path (separator "/", no drive letters, "\" an ordinary name byte that
// is never rewritten); any other root follows the Windows rules (separator
// "\", "/" accepted as one too, drive letters, "\\?\" and UNC forms).
//
// Text built here for display and matching (`Tree::path`) is lossy. Paths
// handed to the OS come from `native_path`, which turns each stored WTF-8 name
// back into the exact bytes it was read from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::tree {
struct Tree;
}

namespace qmk::pathstyle {

enum class Style : uint8_t { Windows = 0, Posix = 1 };

/// The style a root text selects: POSIX when it begins with "/".
inline Style of_root(std::string_view root) {
    return !root.empty() && root.front() == '/' ? Style::Posix : Style::Windows;
}

inline char separator(Style s) { return s == Style::Posix ? '/' : '\\'; }

/// Windows accepts both "\" and "/"; POSIX only "/".
inline bool is_separator(Style s, char c) { return c == '/' || (s == Style::Windows && c == '\\'); }

/// Appends `name` to `path` with one separator between them, none when `path`
/// is empty or already ends with the style's separator.
void append(Style s, std::string& path, std::string_view name);
std::string join(Style s, std::string_view base, std::string_view name);

/// The non-empty components of a path text, split at the style's separators.
std::vector<std::string_view> split(Style s, std::string_view path);

/// The Windows form of a path text, used where a rule matches paths in their
/// Windows form: a POSIX path (beginning with "/") has every "/" read as "\";
/// any other text is returned unchanged.
std::string windows_form(std::string_view path);

/// The last component of a path (after the last separator; trailing
/// separators ignored). For "/" or "C:\" the whole text.
std::string_view last_component(Style s, std::string_view path);

/// The bytes to hand to the OS for node `id`: every name (the root text
/// included) mapped back from WTF-8 to its original bytes, joined with "/"
/// for a POSIX tree and "\" for a Windows tree. When `native_root` is given
/// (the local path a Windows root such as "X:\dir" is mapped to) it replaces
/// the root text and the names are joined with "/".
std::string native_path(const tree::Tree& t, uint32_t id, std::string_view native_root = {});

}  // namespace qmk::pathstyle
