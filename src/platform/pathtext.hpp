// Path text in two styles, as pure text: nothing here asks the system anything.
//
// A path's style follows from its text: a path beginning with "/" is a POSIX
// path (separator "/", no drive letters, "\" an ordinary name byte that is
// never rewritten); any other path follows the Windows rules (separator "\",
// "/" accepted as one too, drive letters, "\\?\" and UNC forms).
//
// The platform and the core both decide path text here, so that a root, a
// parent or a last component means the same thing in every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::pathstyle {

enum class Style : uint8_t { Windows = 0, Posix = 1 };

/// The style a path text selects: POSIX when it begins with "/".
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

/// The components of a path text with empty ones and "." left out and each
/// ".." taking the component before it away (a ".." at the top is dropped).
std::vector<std::string_view> folded(Style s, std::string_view path);

/// The last component of a path (after the last separator; trailing
/// separators ignored). For a root ("/", "C:\", "C:") the whole text.
std::string_view last_component(Style s, std::string_view path);

/// `path` without its last component and the separators before it; nothing
/// when it has none: a root ("/", "C:\", "C:", a text of separators only) or
/// the empty text. A single relative name gives the empty path.
std::optional<std::string> parent(Style s, std::string_view path);
inline std::optional<std::string> parent(std::string_view path) {
    return parent(of_root(path), path);
}

/// `path` made absolute and clean by its text alone: POSIX paths fold "//",
/// "/./" and ".." (".." at the top stays at "/") and lose a trailing "/";
/// Windows paths read "/" as "\", lose a "\\?\" prefix ("\\?\UNC\" becomes
/// "\\") and fold the same way below their drive or share. Nothing for an
/// empty or relative path.
std::optional<std::string> clean(Style s, std::string_view path);

/// The Windows form of a path text, used where a rule matches paths in their
/// Windows form: a POSIX path (beginning with "/") has every "/" read as "\";
/// any other text is returned unchanged.
std::string windows_form(std::string_view path);

}  // namespace qmk::pathstyle
