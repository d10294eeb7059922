// Cleanup rules: the built-in rule list, evaluation over a tree and matching of
// one folder. The rules' path patterns are rule_pattern.hpp's.
//
// The rules are data: "rules/cleanup.toml" is compiled into the library and read
// once per process (`builtin`). After reading, every entry of the eight list
// fields is lower-cased (full Unicode) with '/' turned into '\', so that all
// matching is a plain byte comparison against names and paths lower-cased the
// same way.
//
// Paths are matched in their Windows form: a tree with a POSIX root is read with
// each '/' as '\', so "/home/me/AppData/Local/Temp" matches a rule exactly as
// "C:\Users\me\AppData\Local\Temp" would.
//
// `evaluate` walks a subtree once with an explicit stack; a folder that a rule
// takes is not entered, so nothing is counted twice. The per-rule `under` and
// `not_nested` state rides on two 64-bit masks per stack entry, which limits each
// kind of rule to 64 rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/risk.hpp"
#include "core/cleanup/rule_pattern.hpp"
#include "core/tree/tree.hpp"
#include "platform/result.hpp"

namespace qmk::rules {

enum class Kind : uint8_t { Dir, File };
struct Rule {
    std::string id;
    std::string title;
    Kind kind = Kind::Dir;
    std::vector<std::string> names;         ///< folder rules: qualifying folder names
    std::vector<std::string> exts;          ///< file rules: extensions without the dot
    std::vector<std::string> globs;         ///< file rules: whole-name patterns
    std::vector<std::string> paths;         ///< path patterns (see PathPattern)
    std::vector<std::string> siblings;      ///< folder rules: all must exist beside it
    std::vector<std::string> siblings_any;  ///< folder rules: one must exist beside it
    std::vector<std::string> children;      ///< folder rules: one must exist inside it
    std::vector<std::string> under;         ///< file rules: a folder above has this name
    uint32_t min_age_days = 0;
    uint64_t min_size = 0;
    bool contents = false;    ///< suggest the old-enough items inside, not the folder
    bool no_delete = false;   ///< information only
    bool not_nested = false;  ///< never inside a folder named like one of `names`
    bool allow_site_packages = false;
    std::string link;
    std::string evidence;
    Risk risk = Risk::Safe;
    std::string explain;
};

/// One suggestion group: the items one rule took.
struct Group {
    size_t rule = 0;              ///< index into the rules passed in
    std::vector<uint32_t> items;  ///< node ids, largest size first
    uint64_t total = 0;           ///< sum of the items' sizes
};

/// Reads a rule text. Fails with the reader's message on bad TOML, a missing
/// required key, a duplicate key, a value of the wrong type or range, or an
/// unknown kind or risk.
Result<std::vector<Rule>> parse_rules(std::string_view text);

/// Lower-cases the eight list fields and turns '/' into '\' in them.
void normalize(Rule& rule);

/// The built-in rules, read on first use; the same list for the whole process.
const std::vector<Rule>& builtin();

/// Suggestion groups for the subtree below `root`, largest total first.
std::vector<Group> evaluate(const tree::Tree& tree, uint32_t root, std::span<const Rule> rules,
                            uint64_t now);

/// As `evaluate`, leaving out every node for which `skip` answers true (and
/// everything reached only through it).
std::vector<Group> evaluate_with_skip(const tree::Tree& tree, uint32_t root,
                                      std::span<const Rule> rules, uint64_t now,
                                      const std::function<bool(uint32_t)>& skip);

/// The first folder rule that describes `node` on its own (from its path, its
/// name and the names around it), without walking the tree.
std::optional<size_t> match_node(const tree::Tree& tree, uint32_t node,
                                 std::span<const Rule> rules);

}  // namespace qmk::rules
