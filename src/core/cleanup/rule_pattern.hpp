// The path patterns of the cleanup rules: a rule's `paths` entry compiled once and matched
// against lower-case paths in their Windows form ('\' between names).
//
// An entry is a list of folder names matched against the end of a path, "*" standing for
// any one folder; an entry that starts with a variable between two '%' ("%temp%\x") is one
// whole path instead, the variable's value (the platform's temporary folder for "temp",
// else the environment) read in its Windows form. An entry whose variable is not set or not
// valid UTF-8 is dropped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmk::rules {

/// A compiled `paths` entry.
struct PathPattern {
    /// Folder names matched against the end of a path; "*" is any one folder.
    struct Segments {
        std::vector<std::string> pieces;
    };
    /// One whole lower-case path without a trailing '\'.
    struct Whole {
        std::string path;
    };
    std::variant<Segments, Whole> form;

    /// Compiles a normalised entry; nothing when the entry is dropped (no
    /// closing '%', a variable that is not set or not valid UTF-8). A leading
    /// "%temp%" is the platform's temporary folder.
    static std::optional<PathPattern> compile(std::string_view entry);
    /// The folder names of a lower-case entry, '\' between them, taken as they are (a '%'
    /// is a character like any other).
    static PathPattern segments(std::string_view entry);

    /// `path`: lower-case, '\' separators.
    bool matches(std::string_view path) const;

    /// The last name a matching path can end with; "*" for any.
    std::string_view last_name() const;
};

std::vector<PathPattern> compile_patterns(std::span<const std::string> entries);

}  // namespace qmk::rules
