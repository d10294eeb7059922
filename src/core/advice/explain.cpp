/*
 * Turns tree nodes into explanations and moves explanations to and from JSON. Entries parsed from
 * the embedded TOML are matched against a node by path pattern first, then by name, and then
 * rules::match_node is tried; this repeats up the parent chain until one node matches. Rule
 * entries copy their texts as written, while rule matches get fixed sentences chosen by level. An
 * explanation is read from JSON as either an object keyed by field name or an array in field
 * order, and a parse callback catches keys that appear twice, which the JSON library would
 * otherwise merge silently.
 */
#include "core/advice/explain.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "core/common/tomlread.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"

namespace qmk::embedded {
extern const std::string_view EXPLAIN_TOML;
}

namespace qmk::explain {

namespace {

// Each word's position is the Level's numeric value: level_text indexes by it and level_from_text
// casts the index back, so the order must follow the enumeration.
constexpr std::array<std::string_view, 3> LEVEL_TEXTS = {"safe", "review", "keep"};
constexpr std::array<std::string_view, 3> LEVEL_NAMES = {"Safe", "Review", "Keep"};

}  // namespace

std::string_view level_text(Level level) { return LEVEL_TEXTS[static_cast<size_t>(level)]; }

std::string_view level_name(Level level) { return LEVEL_NAMES[static_cast<size_t>(level)]; }

// The match is exact and case-sensitive, so "Safe" or " safe" give none.
std::optional<Level> level_from_text(std::string_view text) {
    for (size_t i = 0; i < LEVEL_TEXTS.size(); ++i) {
        if (text == LEVEL_TEXTS[i]) return static_cast<Level>(i);
    }
    return std::nullopt;
}

// The final return only covers values outside the three named risks.
Level level_from_risk(rules::Risk risk) {
    switch (risk) {
        case rules::Risk::Safe:
            return Level::Safe;
        case rules::Risk::Review:
            return Level::Review;
        case rules::Risk::Risky:
            return Level::Keep;
    }
    return Level::Review;
}

// ---------------------------------------------------------------------------
// The explanation text

namespace {

// An unknown risk throws with the item's position added, for example risk = "maybe" gives "unknown
// variant `maybe`, expected one of `safe`, `review`, `keep`" followed by item.where().
Entry read_entry(const tomlread::Item& item) {
    Entry e;
    e.id = item.text("id");
    e.title = item.text("title");
    e.names = item.list("names");
    e.paths = item.list("paths");
    e.purpose = item.text("purpose");
    e.delete_ = item.text("delete");
    e.after = item.text("after");
    const std::string risk = item.text("risk");
    const auto level = level_from_text(risk);
    if (!level) {
        throw tomlread::ReadError{"unknown variant `" + risk +
                                  "`, expected one of `safe`, `review`, `keep`" + item.where()};
    }
    e.risk = *level;
    return e;
}

}  // namespace

// explain_at matches entries only through their names and paths, so an entry with neither could
// never apply. It is rejected, and the message names the first such entry's id.
Result<std::vector<Entry>> parse(std::string_view toml_text) {
    auto entries = tomlread::read_tables<Entry>(toml_text, "entry", "entry", read_entry);
    if (!entries) return entries;
    for (const Entry& e : *entries) {
        if (e.names.empty() && e.paths.empty()) {
            return Error::invalid_data(e.id + ": needs names or paths");
        }
    }
    return entries;
}

const std::vector<Entry>& builtin() {
    // A function-local static gives the one-time, thread-safe initialisation.
    static const std::vector<Entry> entries =
        tomlread::builtin_or_abort(parse(embedded::EXPLAIN_TOML), "rules/explain.toml");
    return entries;
}

// ---------------------------------------------------------------------------
// Explaining a node

namespace {

// Texts are copied from the entry as written. evidence, matched and inside keep their defaults,
// and explain sets the last two.
Explanation from_entry(const Entry& e) {
    Explanation x;
    x.source = "rule";
    x.title = e.title;
    x.purpose = e.purpose;
    x.delete_ = e.delete_;
    x.after = e.after;
    x.risk = e.risk;
    return x;
}

constexpr std::string_view NO_DELETE_SENTENCE = "這裡只說明，請用該程式自己的設定或清理功能。";

// The empty string returned at the end is reached only for a value outside the three levels.
std::string_view delete_sentence(Level level) {
    switch (level) {
        case Level::Safe:
            return "可以刪。";
        case Level::Review:
            return "建議先看一下再決定。";
        case Level::Keep:
            return "不建議刪。";
    }
    return "";
}

std::string_view after_sentence(Level level) {
    switch (level) {
        case Level::Safe:
            return "需要時程式會自己重建或重新下載，只是第一次會比較慢。";
        case Level::Review:
            return "裡面可能有你需要的東西；刪之前先看過。";
        case Level::Keep:
            return "可能讓程式出錯或資料遺失。";
    }
    return "";
}

// Rule matches get fixed sentences by level. no_delete replaces only the delete sentence, and the
// after sentence still follows the level.
Explanation from_rule(const rules::Rule& r) {
    Explanation x;
    x.source = "rule";
    x.title = r.title;
    x.purpose = r.explain;
    x.risk = level_from_risk(r.risk);
    x.delete_ = std::string(r.no_delete ? NO_DELETE_SENTENCE : delete_sentence(x.risk));
    x.after = std::string(after_sentence(x.risk));
    x.evidence = r.evidence;
    return x;
}

// Every entry's paths are tried before any entry's names, so a path match in a later entry beats a
// name match in an earlier one. Both sides are lowercased, and the node path is put in Windows
// form first, which makes matching ignore case.
std::optional<Explanation> explain_at(const tree::Tree& tree, uint32_t id,
                                      std::span<const Entry> entries,
                                      std::span<const rules::Rule> rules) {
    const std::string path = text::to_lower(pathstyle::windows_form(tree.path(id)));
    for (const Entry& e : entries) {
        for (const std::string& p : e.paths) {
            if (rules::PathPattern::segments(text::to_lower(p)).matches(path)) {
                return from_entry(e);
            }
        }
    }
    const std::string name = text::to_lower(tree.name(id));
    for (const Entry& e : entries) {
        for (const std::string& n : e.names) {
            if (text::to_lower(n) == name) return from_entry(e);
        }
    }
    // match_node yields an index into rules, which picks the rule that is converted.
    if (const auto rule = rules::match_node(tree, id, rules)) return from_rule(rules[*rule]);
    return std::nullopt;
}

}  // namespace

// Walks from node towards the root, and the nearest node with an explanation wins. If node 7 has
// none but its parent 3 does, matched is the path of 3 and inside is true.
std::optional<Explanation> explain(const tree::Tree& tree, uint32_t node,
                                   std::span<const Entry> entries,
                                   std::span<const rules::Rule> rules) {
    for (uint32_t id = node;;) {
        if (auto x = explain_at(tree, id, entries, rules)) {
            x->matched = tree.path(id);
            x->inside = id != node;
            return x;
        }
        const uint32_t parent = tree.node(id).parent;
        // Reaching the root without a match gives none.
        if (parent == tree::NONE) return std::nullopt;
        id = parent;
    }
}

// ---------------------------------------------------------------------------
// JSON form

json::Value to_json(const Explanation& e) {
    // Keys are set in alphabetical order, and the level is written as its lowercase word.
    json::Value v = json::Value::object();
    v.set("after", e.after);
    v.set("delete", e.delete_);
    v.set("evidence", e.evidence);
    v.set("inside", e.inside);
    v.set("matched", e.matched);
    v.set("purpose", e.purpose);
    v.set("risk", level_text(e.risk));
    v.set("source", e.source);
    v.set("title", e.title);
    return v;
}

namespace {

// The order is Explanation's field order, which set_field's indices rely on: index 5 is risk and
// index 7 is inside.
constexpr std::array<std::string_view, 9> FIELDS = {
    "source", "title", "purpose", "delete", "after", "risk", "matched", "inside", "evidence"};

// Describes a value for error messages, for example 42 becomes "integer `42`" and "x" becomes
// `string "x"`.
std::string type_of(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean `" + std::string(v.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::string:
            return "string " + v.dump();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(const nlohmann::json& v, std::string_view expected) {
    return Error::invalid_data("invalid type: " + type_of(v) + ", expected " +
                               std::string(expected));
}

Result<std::string> text_field(const nlohmann::json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

// Accepts both "review" and {"review": null}; any other shape, or an unknown word, is an error.
Result<Level> risk_field(const nlohmann::json& v) {
    std::string word;
    if (v.is_string()) {
        word = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        // A unit variant written as a map with a null value.
        word = v.begin().key();
    } else {
        return invalid_type(v, "enum Level");
    }
    if (const auto level = level_from_text(word)) return *level;
    return Error::invalid_data("unknown variant `" + word +
                               "`, expected one of `safe`, `review`, `keep`");
}

// Fills field `index` (in declaration order) of `x` from `v`.
Status set_field(Explanation& x, size_t index, const nlohmann::json& v) {
    // Only indices 5 and 7 hold non-strings, and they return here. That is why their slots below
    // are null and never written through; index must be below 9.
    if (index == 5) {
        auto level = risk_field(v);
        if (!level) return std::move(level).error();
        x.risk = *level;
        return {};
    }
    if (index == 7) {
        if (!v.is_boolean()) return invalid_type(v, "a boolean");
        x.inside = v.get<bool>();
        return {};
    }
    auto s = text_field(v);
    if (!s) return std::move(s).error();
    std::string* const slots[] = {&x.source, &x.title,   &x.purpose, &x.delete_, &x.after,
                                  nullptr,   &x.matched, nullptr,    &x.evidence};
    *slots[index] = std::move(*s);
    return {};
}

}  // namespace

// The array form takes 8 or 9 elements in FIELDS order, so only the trailing evidence may be left
// out. The object form ignores keys not in FIELDS. In both forms the first bad field ends the
// read.
Result<Explanation> from_json(const nlohmann::json& value) {
    Explanation x;
    if (value.is_array()) {
        const size_t n = value.size();
        if (n < 8 || n > 9) {
            return Error::invalid_data("invalid length " + std::to_string(n) +
                                       ", expected struct Explanation with 9 elements");
        }
        for (size_t i = 0; i < n; ++i) {
            Status s = set_field(x, i, value[i]);
            if (!s) return std::move(s).error();
        }
        return x;
    }
    if (!value.is_object()) return invalid_type(value, "struct Explanation");
    for (size_t i = 0; i < FIELDS.size(); ++i) {
        const auto it = value.find(std::string(FIELDS[i]));
        if (it == value.end()) {
            // A missing evidence leaves the field at its default rather than failing.
            if (FIELDS[i] == "evidence") continue;
            return Error::invalid_data("missing field `" + std::string(FIELDS[i]) + "`");
        }
        Status s = set_field(x, i, *it);
        if (!s) return std::move(s).error();
    }
    return x;
}

Result<Result<Explanation>> read_json(std::string_view text, std::string_view member) {
    // nlohmann keeps the last of two equal keys; the parse callback sees every key of the
    // explanation's own object (the top level, or the value of `member` in it) and notes the
    // first one given twice. With `member` given twice the last one is the explanation.
    const int depth = member.empty() ? 0 : 1;  // of the explanation's object
    // top_key is the latest key at depth 1, inside marks that the parser is within the
    // explanation's object, and repeated keeps the first key seen twice there. All of these are
    // reset at each new start of that object.
    std::string top_key;
    bool inside = false;
    std::set<std::string> seen;
    std::string repeated;
    auto parsed = json::read<nlohmann::json>(text, [&](int d, nlohmann::json::parse_event_t event,
                                                       nlohmann::json& value) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::key && d == 1 && depth == 1) {
            top_key = value.get<std::string>();
        } else if (event == E::object_start && d == depth && (depth == 0 || top_key == member)) {
            inside = true;
            seen.clear();
            repeated.clear();
        } else if (event == E::key && d == depth + 1 && inside && repeated.empty()) {
            const std::string key = value.get<std::string>();
            if (!seen.insert(key).second) repeated = key;
        } else if (event == E::object_end && d == depth) {
            inside = false;
        }
        return true;
    });
    // The outer error is a JSON syntax error, while problems with the explanation's contents come
    // back as the inner Result.
    if (!parsed) return std::move(parsed).error();
    // When member is missing or the top level is not an object, x stays null, and from_json
    // reports "invalid type: null, expected struct Explanation".
    nlohmann::json x;  // null unless the explanation is there
    if (depth == 0) {
        x = std::move(*parsed);
    } else if (parsed->is_object()) {
        if (auto it = parsed->find(std::string(member)); it != parsed->end()) x = std::move(*it);
    }
    // A duplicate is reported only for the object form; the array form has no keys to repeat.
    if (!repeated.empty() && x.is_object()) {
        return Result<Explanation>(Error::invalid_data("duplicate field `" + repeated + "`"));
    }
    return from_json(x);
}

// Syntax errors and field errors come back together in one Result.
Result<Explanation> from_json_text(std::string_view text) {
    auto r = read_json(text);
    if (!r) return std::move(r).error();
    return std::move(*r);
}

}  // namespace qmk::explain
