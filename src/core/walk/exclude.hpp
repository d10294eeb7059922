// Exclusion rules: folders a walk leaves out by name, by full path or by
// wildcard pattern over the path.
//
// Paths are compared in their Windows form, lower-cased with the full Unicode
// mapping: "/" reads as "\", so a POSIX folder /data/tmp is compared as
// \data\tmp and a rule written /data/tmp/ or \data\tmp matches it. A pattern
// has two wildcards only, "?" (one character) and "*" (any run, separators
// included); there is no escape.
//
// The user's saved rules live in "exclude.json" of the data folder; this
// module only reads that file. Any fault in it gives the empty rules.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qmk::exclude {

struct Rules {
    std::vector<std::string> names;
    std::vector<std::string> paths;
    std::vector<std::string> globs;
};

/// The rules of "exclude.json" in `data_dir()`; the empty rules when the file
/// is missing, unreadable or not exactly the expected JSON.
Rules load();

/// Parses the text of an "exclude.json"; nothing on any fault.
bool parse_rules(std::string_view text, Rules& out);

/// Trims White_Space, reads "/" as "\", lower-cases, and removes trailing "\"
/// while the text is longer than three bytes.
std::string normalize(std::string_view text);

class Matcher {
  public:
    /// Compiles the rules; entries that normalise to nothing are dropped.
    static Matcher create(const Rules& rules);
    Matcher() = default;

    /// True when the subfolder `name` at `path` is to be left out. `path` is
    /// the folder's full path: an NT path ("\??\C:\x"), a Windows path, or a
    /// POSIX path (bytes; read as UTF-8 with U+FFFD for ill-formed parts).
    bool is_excluded(std::string_view name, std::string_view path) const;
    /// The same for an NT path given as UTF-16 units.
    bool is_excluded(std::string_view name, std::u16string_view nt_path) const;

    /// At least one name, path or pattern.
    bool any() const { return !names_.empty() || !paths_.empty() || !globs_.empty(); }

  private:
    bool match_text(std::string_view name, std::string_view path_utf8) const;

    std::vector<std::u32string> globs_;
    std::unordered_set<std::string> names_;
    std::unordered_set<std::string> paths_;
};

/// Whole-text match of a pattern with "?" and "*" (no escape).
bool glob_match(std::u32string_view pattern, std::u32string_view text);

}  // namespace qmk::exclude
