// Path text in two styles, as pure text: nothing here asks the system anything.
//
// A path's style follows from its text: a path beginning with "/" is a POSIX
// path (separator "/", no drive letters, "\" an ordinary name byte that is
// never rewritten); any other path follows the Windows rules (separator "\",
// "/" accepted as one too, drive letters, "\\?\" and UNC forms).
//
// The platform and the core both decide path text here, so that a root, a
// parent, a last component or "at or under a place" means the same thing in
// every module. Windows paths compare by a key that ignores the case of ASCII
// letters only: the platform has no Unicode tables, so a caller that needs full
// case folding (the core's protected places) lower-cases its texts first.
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

/// The drive a text begins with: an ASCII letter and ":" ("C:" of "C:\x" and of "c:rel");
/// empty when it begins with none.
std::string_view drive_letter(std::string_view path);

/// Whether a text begins with a Windows root rather than a name: with a drive ("C:", any
/// byte before the ":") or with two backslashes (a share, or a "\\?\" path).
bool has_windows_root(std::string_view path);

/// A Windows path text without its "\\?\" prefix: "\\?\C:\x" is "C:\x" and
/// "\\?\UNC\server\share" is "\\server\share"; any other text as it is.
std::string without_long_prefix(std::string_view path);

/// The text a path is compared by in its style. A POSIX path compares as its bytes. A
/// Windows path compares with "/" read as "\" and the ASCII letters in lower case; every
/// other byte stays, so "C:\Users" and "c:/USERS" are one path while "Ä" and "ä" stay two.
/// A caller that must also ignore the case of letters beyond ASCII lower-cases both texts
/// first (the core does so with full Unicode lower-casing): the key leaves such a text
/// unchanged, so the answers are a comparison of those texts' bytes. The key is as long as
/// the text.
std::string key(Style s, std::string_view path);

/// Whether `path` is `place` or lies below it, compared by `key`: the two are equal, or
/// `path` continues `place` with a separator (at once when `place` ends with one, as "/" and
/// "C:\" do). Whole components only: "C:\WindowsOld" is not within "C:\Windows". Nothing is
/// folded: both texts are clean (`clean`) or normalised alike, without "." or ".." and
/// without a trailing separator but a root's. An empty place holds nothing.
bool within(std::string_view path, std::string_view place, Style s);

/// Whether `path` lies strictly below `place`: `within`, the place itself excepted.
bool strictly_within(std::string_view path, std::string_view place, Style s);

/// The Windows form of a path text, used where a rule matches paths in their
/// Windows form: a POSIX path (beginning with "/") has every "/" read as "\";
/// any other text is returned unchanged.
std::string windows_form(std::string_view path);

}  // namespace qmk::pathstyle
