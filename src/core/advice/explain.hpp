// Explanations: what a folder or file is, whether it may be deleted and what
// happens after, for a general user.
//
// An `Explanation` comes either from this program's own knowledge (the
// built-in list "rules/explain.toml", compiled in, or a cleanup rule) or from
// an outside AI tool (see ai.hpp). `explain` finds the local one for a node of
// a tree: the node itself or, failing that, its nearest ancestor that a
// built-in entry or a cleanup rule names, in which case the explanation says it
// is inherited (`inside`).
//
// Matching is done on the Windows form of paths: a tree with a POSIX root has
// each "/" read as "\", so its names and path ends match exactly as a Windows
// tree's do. Names and paths are compared after full Unicode lower-casing.
//
// The JSON form of an explanation is read the strict way the stored records
// were written (the nine keys, `evidence` optional, one of three risk words),
// and also from an array of the values in field order, as older records hold.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules.hpp"
#include "core/common/json.hpp"
#include "core/tree/tree.hpp"
#include "platform/result.hpp"

namespace qmk::explain {

/// The delete verdict, in this order.
enum class Level : uint8_t { Safe, Review, Keep };

/// "safe", "review", "keep": the form in the rule text, JSON and the answer schema.
std::string_view level_text(Level level);
/// "Safe", "Review", "Keep": the form developer output prints.
std::string_view level_name(Level level);
/// The level of one of the three text forms, exactly (lower case).
std::optional<Level> level_from_text(std::string_view text);
/// A cleanup rule's risk by position: Risky gives Keep.
Level level_from_risk(rules::Risk risk);

struct Explanation {
    std::string source;   ///< "rule", or the id of the AI provider that answered
    std::string title;    ///< short name of the thing
    std::string purpose;  ///< what it is for
    std::string delete_;  ///< whether it may be deleted, one line (JSON key "delete")
    std::string after;    ///< what happens after deleting it
    Level risk = Level::Review;
    std::string matched;   ///< full path of the node the explanation was found for
    bool inside = false;   ///< inherited from the ancestor `matched`
    std::string evidence;  ///< "how we know", empty when there is none

    bool operator==(const Explanation&) const = default;
};

/// One built-in explanation.
struct Entry {
    std::string id;
    std::string title;
    std::vector<std::string> names;  ///< node names, compared without regard to case
    std::vector<std::string> paths;  ///< path ends, "\" between folders, "*" any one folder
    std::string purpose;
    std::string delete_;
    std::string after;
    Level risk = Level::Review;
};

/// Reads an explanation text: the entries in the order of the text, or the
/// reader's message (`missing field `x``, "{id}: needs names or paths", ...).
Result<std::vector<Entry>> parse(std::string_view toml_text);

/// The built-in entries, read from the compiled-in text on first use.
const std::vector<Entry>& builtin();

/// The local explanation of `node`: from the nearest of the node and its
/// ancestors that a path entry, a name entry or a cleanup rule names (in that
/// order at each node); none when nothing names any of them.
std::optional<Explanation> explain(const tree::Tree& tree, uint32_t node,
                                   std::span<const Entry> entries,
                                   std::span<const rules::Rule> rules);

/// The JSON object of an explanation, its keys in byte order.
json::Value to_json(const Explanation& e);

/// An explanation from a parsed JSON value (an object or an array in field order).
Result<Explanation> from_json(const nlohmann::json& value);

/// An explanation held in JSON text: the whole document, or with `member` the value of that key
/// of the top-level object (null when the key is absent or the top level is not an object). The
/// outer result fails when the text is not JSON; the inner one as `from_json` does, and with
/// "duplicate field `{}`" when the explanation's own object gives a key twice.
Result<Result<Explanation>> read_json(std::string_view text, std::string_view member = {});

/// `read_json` of a whole document, both failures in one.
Result<Explanation> from_json_text(std::string_view text);

}  // namespace qmk::explain
