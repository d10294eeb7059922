#include "core/cleanup/rules.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <tuple>

#include "core/cleanup/installs.hpp"
#include "core/common/glob.hpp"
#include "core/common/tomlread.hpp"
#include "core/tree/text.hpp"
#include "platform/pathtext.hpp"

namespace qmk::embedded {
extern const std::string_view CLEANUP_TOML;
}

namespace qmk::rules {

// ---------------------------------------------------------------------------
// Reading the rule text

namespace {

Rule read_rule(const tomlread::Item& item) {
    // Required keys are checked first, in field order, so the first missing
    // one is the one named.
    const toml::node& id = item.require("id");
    const toml::node& title = item.require("title");
    const toml::node& kind = item.require("kind");
    const toml::node& risk = item.require("risk");
    const toml::node& explain = item.require("explain");

    Rule r;
    r.id = item.text(id, "id");
    r.title = item.text(title, "title");
    const std::string kind_text = item.text(kind, "kind");
    if (kind_text == "dir") {
        r.kind = Kind::Dir;
    } else if (kind_text == "file") {
        r.kind = Kind::File;
    } else {
        throw tomlread::ReadError{"unknown variant `" + kind_text + "`" + item.where() +
                                  ", expected `dir` or `file`"};
    }
    r.names = item.list("names");
    r.exts = item.list("exts");
    r.globs = item.list("globs");
    r.paths = item.list("paths");
    r.siblings = item.list("siblings");
    r.siblings_any = item.list("siblings_any");
    r.children = item.list("children");
    r.under = item.list("under");
    r.min_age_days = static_cast<uint32_t>(
        item.whole_number("min_age_days", std::numeric_limits<uint32_t>::max()));
    r.min_size = item.whole_number("min_size", std::numeric_limits<uint64_t>::max());
    r.contents = item.flag("contents");
    r.no_delete = item.flag("no_delete");
    r.not_nested = item.flag("not_nested");
    r.allow_site_packages = item.flag("allow_site_packages");
    r.link = item.optional_text("link");
    r.evidence = item.optional_text("evidence");
    const std::string risk_text = item.text(risk, "risk");
    if (risk_text == "safe") {
        r.risk = Risk::Safe;
    } else if (risk_text == "review") {
        r.risk = Risk::Review;
    } else if (risk_text == "risky") {
        r.risk = Risk::Risky;
    } else {
        throw tomlread::ReadError{"unknown variant `" + risk_text + "`" + item.where() +
                                  ", expected one of `safe`, `review`, `risky`"};
    }
    r.explain = item.text(explain, "explain");
    return r;
}

void normalize_list(std::vector<std::string>& list) {
    for (std::string& entry : list) {
        entry = text::to_lower(entry);
        std::replace(entry.begin(), entry.end(), '/', '\\');
    }
}

}  // namespace

Result<std::vector<Rule>> parse_rules(std::string_view text) {
    return tomlread::read_tables<Rule>(text, "rule", "rule", [](const tomlread::Item& item) {
        Rule r = read_rule(item);
        normalize(r);
        return r;
    });
}

void normalize(Rule& rule) {
    normalize_list(rule.names);
    normalize_list(rule.exts);
    normalize_list(rule.globs);
    normalize_list(rule.paths);
    normalize_list(rule.siblings);
    normalize_list(rule.siblings_any);
    normalize_list(rule.children);
    normalize_list(rule.under);
}

const std::vector<Rule>& builtin() {
    // A function-local static gives the one-time, thread-safe initialisation.
    static const std::vector<Rule> rules =
        tomlread::builtin_or_abort(parse_rules(embedded::CLEANUP_TOML), "rules/cleanup.toml");
    return rules;
}

// ---------------------------------------------------------------------------
// Evaluation over a tree

namespace {

void strip_trailing_backslashes(std::string& s) {
    while (!s.empty() && s.back() == '\\') s.pop_back();
}

[[noreturn]] void invariant_break(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Lower-cases a stored name: ASCII directly, anything else through the full
// Unicode lower-casing (which also replaces ill-formed bytes with U+FFFD).
void lower_into(std::string_view raw, std::string& out) {
    out.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            out = text::to_lower(raw);
            return;
        }
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

std::string lower(std::string_view raw) {
    std::string out;
    lower_into(raw, out);
    return out;
}

// The lower-case full path in Windows form ('/' read as '\').
std::string lower_path(const tree::Tree& tree, uint32_t id) {
    std::string p = lower(tree.path(id));
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

template <typename Fn>
void for_live_children(const tree::Tree& tree, uint32_t id, Fn&& fn) {
    const tree::Node& n = tree.nodes[id];
    if (n.first_child == tree::NONE) return;
    const size_t end =
        std::min<size_t>(tree.nodes.size(), static_cast<size_t>(n.first_child) + n.child_count);
    for (size_t c = n.first_child; c < end; ++c) {
        if (!tree.nodes[c].is_removed()) fn(static_cast<uint32_t>(c));
    }
}

// Fills `names` with the lower-case names of the live children, reusing the
// strings already there.
void live_child_names_into(const tree::Tree& tree, uint32_t id, std::vector<std::string>& names) {
    size_t count = 0;
    for_live_children(tree, id, [&](uint32_t c) {
        if (count == names.size()) names.emplace_back();
        lower_into(tree.name_bytes(c), names[count++]);
    });
    names.resize(count);
}

std::vector<std::string> live_child_names(const tree::Tree& tree, uint32_t id) {
    std::vector<std::string> names;
    live_child_names_into(tree, id, names);
    return names;
}

// Last and second-to-last components of a stored name read as a path, with
// trailing separators removed first (for the root, whose name is a whole path).
// The second is the text between the last two separators, empty between two
// that stand together.
std::pair<std::string, std::string> last_two_components(std::string_view raw) {
    std::string s = lower(raw);
    std::replace(s.begin(), s.end(), '/', '\\');
    strip_trailing_backslashes(s);
    const std::string_view last = pathstyle::last_component(pathstyle::Style::Windows, s);
    if (last.size() == s.size()) return {s, std::string()};
    const std::string_view head(s.data(), s.size() - last.size() - 1);
    const size_t sep2 = head.rfind('\\');
    std::string second(sep2 == std::string_view::npos ? head : head.substr(sep2 + 1));
    return {std::string(last), std::move(second)};
}

bool siblings_hold(const Rule& r, const std::vector<std::string>& names) {
    for (const std::string& s : r.siblings) {
        if (!contains(names, s)) return false;
    }
    if (!r.siblings_any.empty()) {
        bool any = false;
        for (const std::string& s : r.siblings_any) {
            if (contains(names, s)) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    return true;
}

bool children_hold(const Rule& r, const std::vector<std::string>& child_names) {
    if (r.children.empty()) return true;
    for (const std::string& c : r.children) {
        if (contains(child_names, c)) return true;
    }
    return false;
}

bool old_enough(uint32_t min_age_days, uint64_t now, uint32_t mtime) {
    return min_age_days == 0 ||
           now >= static_cast<uint64_t>(mtime) + static_cast<uint64_t>(min_age_days) * 86400;
}

// Whether some pattern can match a node named `name`, before its path is built.
bool pattern_pretest(const std::vector<PathPattern>& patterns, std::string_view name) {
    for (const PathPattern& p : patterns) {
        const std::string_view last = p.last_name();
        if (last == "*" || last == name) return true;
    }
    return false;
}

bool any_matches(const std::vector<PathPattern>& patterns, std::string_view path) {
    for (const PathPattern& p : patterns) {
        if (p.matches(path)) return true;
    }
    return false;
}

// The one test of a folder rule against a folder, for `evaluate` and `match_node` alike. The
// folder is named by the rule (`named`) or lies on one of its `patterns`; it lies neither in
// an installed program nor in site-packages (unless the rule allows that) nor, for a rule
// that does not nest, below a folder of one of the rule's names (`below_named`); and the
// names beside it and inside it hold what the rule asks. `At` answers for the folder,
// building what it is asked for on first use: `may_match(patterns)` (whether one of them
// could match, before any path is built), `path()`, `siblings()` (null when the folder has
// no parent to ask) and `children()`.
template <typename At>
bool folder_rule_holds(const Rule& r, const std::vector<PathPattern>& patterns, bool named,
                       uint8_t flags, bool below_named, At& at) {
    if (!named && !(at.may_match(patterns) && any_matches(patterns, at.path()))) return false;
    if ((flags & installs::INSTALLED) != 0) return false;
    if ((flags & installs::SITE_PACKAGES) != 0 && !r.allow_site_packages) return false;
    if (r.not_nested && below_named) return false;
    if (!r.siblings.empty() || !r.siblings_any.empty()) {
        const std::vector<std::string>* names = at.siblings();
        if (names == nullptr || names->empty() || !siblings_hold(r, *names)) return false;
    }
    return r.children.empty() || children_hold(r, at.children());
}

struct StackEntry {
    uint32_t node;
    uint8_t flags;
    uint64_t under_mask;
    uint64_t nested_mask;
};

// Text -> bit set of rule positions (bit k = position k in dir_rules or file_rules).
// Rule lists are short, so a flat list does; most names are turned away by
// their length or first byte before any text is compared.
class MaskMap {
  public:
    void add(std::string_view key, size_t k) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.first == key; });
        if (it == entries_.end()) {
            entries_.emplace_back(std::string(key), 0);
            it = entries_.end() - 1;
            lengths_ |= uint64_t{1} << std::min<size_t>(key.size(), 63);
            if (!key.empty()) first_[static_cast<unsigned char>(key[0])] = true;
        }
        it->second |= uint64_t{1} << k;
    }
    uint64_t get(std::string_view key) const {
        if (((lengths_ >> std::min<size_t>(key.size(), 63)) & 1) == 0) return 0;
        if (!key.empty() && !first_[static_cast<unsigned char>(key[0])]) return 0;
        for (const auto& [text, mask] : entries_) {
            if (text == key) return mask;
        }
        return 0;
    }

  private:
    std::vector<std::pair<std::string, uint64_t>> entries_;
    uint64_t lengths_ = 0;  // bit min(length, 63) for every key
    std::array<bool, 256> first_{};
};

// A glob with its literal beginning, so most names are turned away by one compare.
struct Glob {
    std::string pattern;
    size_t prefix_len = 0;  // bytes of `pattern` before its first wildcard
    std::string_view prefix() const { return std::string_view(pattern).substr(0, prefix_len); }
};

// What one evaluation call derives from the rules before walking: compiled
// patterns and, per name, which rules can possibly be concerned with it. The
// masks only pick candidates; every condition is still tested in rule order.
struct Prepared {
    std::vector<size_t> dir_rules;
    std::vector<size_t> file_rules;
    std::vector<std::vector<PathPattern>> patterns;  // by rule index
    std::vector<std::vector<Glob>> globs;            // by file-rule position
    MaskMap dir_by_name;    // folder name -> dir rules listing it in `names`
    MaskMap dir_by_last;    // folder name -> dir rules with a pattern ending in it
    uint64_t dir_star = 0;  // dir rules with a pattern ending in "*"
    MaskMap file_by_ext;    // extension -> file rules listing it in `exts`
    uint64_t file_globbed = 0;
    MaskMap under_by_name;   // folder name -> file rules listing it in `under`
    MaskMap nested_by_name;  // folder name -> not_nested dir rules listing it in `names`
};

Prepared prepare(std::span<const Rule> rules) {
    Prepared p;
    p.patterns.resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        p.patterns[i] = compile_patterns(rules[i].paths);
        (rules[i].kind == Kind::Dir ? p.dir_rules : p.file_rules).push_back(i);
    }
    if (p.dir_rules.size() > 64 || p.file_rules.size() > 64) {
        invariant_break("assertion failed: dir_rules.len() <= 64 && file_rules.len() <= 64");
    }
    for (size_t k = 0; k < p.dir_rules.size(); ++k) {
        const Rule& r = rules[p.dir_rules[k]];
        for (const std::string& n : r.names) {
            p.dir_by_name.add(n, k);
            if (r.not_nested) p.nested_by_name.add(n, k);
        }
        for (const PathPattern& pat : p.patterns[p.dir_rules[k]]) {
            const std::string_view last = pat.last_name();
            if (last == "*") {
                p.dir_star |= uint64_t{1} << k;
            } else {
                p.dir_by_last.add(last, k);
            }
        }
    }
    p.globs.resize(p.file_rules.size());
    for (size_t k = 0; k < p.file_rules.size(); ++k) {
        const Rule& r = rules[p.file_rules[k]];
        for (const std::string& x : r.exts) p.file_by_ext.add(x, k);
        for (const std::string& u : r.under) p.under_by_name.add(u, k);
        if (!r.globs.empty()) p.file_globbed |= uint64_t{1} << k;
        for (const std::string& g : r.globs) {
            p.globs[k].push_back(Glob{g, std::min(g.size(), g.find_first_of("*?"))});
        }
    }
    return p;
}

bool any_glob_matches(const std::vector<Glob>& globs, std::string_view name) {
    for (const Glob& g : globs) {
        if (!name.starts_with(g.prefix())) continue;
        if (glob::match(g.pattern, name)) return true;
    }
    return false;
}

// The lower-case name of a folder as the install test sees it: the text after
// its last separator, trailing separators removed first. For every node but
// the root this is simply its lower-case name.
void folder_name_into(std::string_view raw, std::string& out) {
    lower_into(raw, out);
    if (out.find_first_of("\\/") == std::string::npos) return;
    out = last_two_components(out).first;
}

// One evaluation: a depth-first walk from the root that offers every folder to the folder
// rules and every file to the file rules, in rule order, and gathers the items of each rule.
// `Skip` turns nodes away (with their subtrees) before any rule sees them.
template <typename Skip>
class Evaluation {
  public:
    Evaluation(const tree::Tree& tree, std::span<const Rule> rules, uint64_t now, const Skip& skip)
        : tree_(tree),
          rules_(rules),
          prep_(prepare(rules)),
          now_(now),
          skip_(skip),
          found_(rules.size()) {}

    std::vector<Group> run(uint32_t root) {
        std::vector<StackEntry> stack;
        stack.push_back({root, installs::path_flags(tree_.path(root)), 0, 0});
        while (!stack.empty()) {
            const StackEntry entry = stack.back();
            stack.pop_back();
            visit_folder(entry, stack);
        }
        return groups();
    }

  private:
    // What the children of the folder being visited share, some of it built on first use.
    struct Folder {
        const StackEntry& entry;
        uint32_t id;
        bool siblings_ready = false;
        bool path_ready = false;
    };

    void visit_folder(const StackEntry& entry, std::vector<StackEntry>& stack) {
        const uint32_t f_id = entry.node;
        const tree::Node& f = tree_.nodes[f_id];
        if (f.is_removed() || skip_(f_id)) return;
        if (f.parent == tree::NONE) {
            std::tie(f_name_, f_parent_name_) = last_two_components(tree_.name_bytes(f_id));
        } else {
            folder_name_into(tree_.name_bytes(f_id), f_name_);
            folder_name_into(tree_.name_bytes(f.parent), f_parent_name_);
        }
        Folder folder{entry, f_id};
        for_live_children(tree_, f_id, [&](uint32_t c_id) {
            if (skip_(c_id)) return;
            lower_into(tree_.name_bytes(c_id), child_name_);
            if (tree_.nodes[c_id].is_dir()) {
                visit_subfolder(folder, c_id, stack);
            } else {
                match_file(folder, c_id);
            }
        });
    }

    // A folder below the one visited: taken by the first folder rule that holds (and then not
    // entered), else entered later.
    void visit_subfolder(Folder& folder, uint32_t c_id, std::vector<StackEntry>& stack) {
        const std::string& n = child_name_;
        const uint8_t flags =
            installs::folder_flags(f_parent_name_, f_name_, n) | folder.entry.flags;
        if (auto taken = first_folder_rule(folder, c_id, flags)) {
            take_folder(*taken, c_id);
            return;
        }
        if ((tree_.nodes[c_id].flags & tree::flag::REPARSE) != 0) return;
        stack.push_back({c_id, flags, folder.entry.under_mask | prep_.under_by_name.get(n),
                         folder.entry.nested_mask | prep_.nested_by_name.get(n)});
    }

    // A folder below the one visited, as the folder rules ask about it.
    struct Subfolder {
        Evaluation& ev;
        Folder& folder;
        uint32_t id;
        bool path_ready = false;
        bool children_ready = false;

        // The candidate masks have already turned away the rules whose patterns cannot
        // end in its name.
        static bool may_match(const std::vector<PathPattern>& /*patterns*/) { return true; }
        const std::string& path() {
            if (!path_ready) {
                ev.c_path_ = lower_path(ev.tree_, id);
                path_ready = true;
            }
            return ev.c_path_;
        }
        const std::vector<std::string>* siblings() {
            if (!folder.siblings_ready) {
                live_child_names_into(ev.tree_, folder.id, ev.sibling_names_);
                folder.siblings_ready = true;
            }
            return &ev.sibling_names_;
        }
        const std::vector<std::string>& children() {
            if (!children_ready) {
                live_child_names_into(ev.tree_, id, ev.grandchild_names_);
                children_ready = true;
            }
            return ev.grandchild_names_;
        }
    };

    std::optional<size_t> first_folder_rule(Folder& folder, uint32_t c_id, uint8_t flags) {
        const std::string& n = child_name_;
        const uint64_t by_name = prep_.dir_by_name.get(n);
        uint64_t candidates = by_name | prep_.dir_by_last.get(n) | prep_.dir_star;
        Subfolder at{*this, folder, c_id};
        while (candidates != 0) {
            const size_t k = static_cast<size_t>(std::countr_zero(candidates));
            candidates &= candidates - 1;
            const size_t i = prep_.dir_rules[k];
            const bool named = ((by_name >> k) & 1) != 0;
            // Only rules that do not nest have bits in the mask.
            const bool below_named = ((folder.entry.nested_mask >> k) & 1) != 0;
            if (folder_rule_holds(rules_[i], prep_.patterns[i], named, flags, below_named, at))
                return i;
        }
        return std::nullopt;
    }

    // A taken folder is one item, or its contents are (those old and large enough).
    void take_folder(size_t rule, uint32_t c_id) {
        const Rule& r = rules_[rule];
        if (!r.contents) {
            add_item(rule, c_id);
            return;
        }
        for_live_children(tree_, c_id, [&](uint32_t g_id) {
            if (skip_(g_id)) return;
            const tree::Node& gn = tree_.nodes[g_id];
            if (gn.size < r.min_size) return;
            if (!old_enough(r.min_age_days, now_, gn.mtime)) return;
            add_item(rule, g_id);
        });
    }

    // A file: an item of the first file rule that holds.
    void match_file(Folder& folder, uint32_t c_id) {
        const tree::Node& c = tree_.nodes[c_id];
        const std::string& n = child_name_;
        const StackEntry& entry = folder.entry;
        // Its extension is the text after the last '.', if any.
        const size_t dot = n.rfind('.');
        const std::string_view ext =
            dot == std::string::npos ? std::string_view() : std::string_view(n).substr(dot + 1);
        const uint64_t by_ext = prep_.file_by_ext.get(ext);
        uint64_t candidates = by_ext | prep_.file_globbed;
        while (candidates != 0) {
            const size_t k = static_cast<size_t>(std::countr_zero(candidates));
            candidates &= candidates - 1;
            const size_t i = prep_.file_rules[k];
            const Rule& r = rules_[i];
            if (((by_ext >> k) & 1) == 0 && !any_glob_matches(prep_.globs[k], n)) continue;
            if ((entry.flags & installs::INSTALLED) != 0) continue;
            if (c.size < r.min_size) continue;
            if ((entry.flags & installs::SITE_PACKAGES) != 0 && !r.allow_site_packages) continue;
            if (!r.under.empty() && ((entry.under_mask >> k) & 1) == 0) continue;
            if (!prep_.patterns[i].empty()) {
                if (!folder.path_ready) {
                    f_path_ = lower_path(tree_, folder.id);
                    folder.path_ready = true;
                }
                if (!any_matches(prep_.patterns[i], f_path_)) continue;
            }
            if (!old_enough(r.min_age_days, now_, c.mtime)) continue;
            add_item(i, c_id);
            return;
        }
    }

    // Items are gathered with their sizes, so the final sort reads no nodes.
    void add_item(size_t rule, uint32_t id) { found_[rule].emplace_back(tree_.nodes[id].size, id); }

    // One group per rule with items, largest items first; groups by total, largest first.
    std::vector<Group> groups() {
        std::vector<Group> out;
        for (size_t i = 0; i < rules_.size(); ++i) {
            auto& items = found_[i];
            if (items.empty()) continue;
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            Group g;
            g.rule = i;
            g.items.reserve(items.size());
            for (const auto& [size, id] : items) {
                g.items.push_back(id);
                g.total += size;
            }
            out.push_back(std::move(g));
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Group& a, const Group& b) { return a.total > b.total; });
        return out;
    }

    const tree::Tree& tree_;
    std::span<const Rule> rules_;
    const Prepared prep_;
    const uint64_t now_;
    const Skip& skip_;
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> found_;
    // Buffers reused across the walk.
    std::string f_name_, f_parent_name_, child_name_, c_path_, f_path_;
    std::vector<std::string> sibling_names_, grandchild_names_;
};

template <typename Skip>
std::vector<Group> evaluate_impl(const tree::Tree& tree, uint32_t root, std::span<const Rule> rules,
                                 uint64_t now, const Skip& skip) {
    if (root >= tree.nodes.size()) invariant_break("rules::evaluate: root id outside the tree");
    return Evaluation<Skip>(tree, rules, now, skip).run(root);
}

}  // namespace

std::vector<Group> evaluate(const tree::Tree& tree, uint32_t root, std::span<const Rule> rules,
                            uint64_t now) {
    return evaluate_impl(tree, root, rules, now, [](uint32_t) { return false; });
}

std::vector<Group> evaluate_with_skip(const tree::Tree& tree, uint32_t root,
                                      std::span<const Rule> rules, uint64_t now,
                                      const std::function<bool(uint32_t)>& skip) {
    return evaluate_impl(tree, root, rules, now, skip);
}

// ---------------------------------------------------------------------------
// Matching one node

namespace {

// A folder on its own, as `match_node` asks the folder rules about it.
class LoneFolder {
  public:
    LoneFolder(const tree::Tree& tree, uint32_t id, std::string path)
        : tree_(tree),
          id_(id),
          path_(std::move(path)),
          // Its own last component: the same as its name except at the tree's root, whose
          // stored name is a whole path.
          last_(last_two_components(path_).first) {}

    bool may_match(const std::vector<PathPattern>& patterns) const {
        return pattern_pretest(patterns, last_);
    }
    const std::string& path() const { return path_; }
    const std::vector<std::string>* siblings() {
        const uint32_t parent = tree_.nodes[id_].parent;
        if (parent == tree::NONE) return nullptr;
        if (!siblings_) siblings_ = live_child_names(tree_, parent);
        return &*siblings_;
    }
    const std::vector<std::string>& children() {
        if (!children_) children_ = live_child_names(tree_, id_);
        return *children_;
    }

  private:
    const tree::Tree& tree_;
    uint32_t id_;
    std::string path_;
    std::string last_;
    std::optional<std::vector<std::string>> siblings_;
    std::optional<std::vector<std::string>> children_;
};

// The components of a lower-case path, '\' between them.
std::vector<std::string_view> components_of(std::string_view p) {
    std::vector<std::string_view> components;
    size_t start = 0;
    while (true) {
        const size_t sep = p.find('\\', start);
        components.push_back(p.substr(start, sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    return components;
}

// Whether one of the components above the last is one of `names`.
bool below_one_of(const std::vector<std::string_view>& components,
                  const std::vector<std::string>& names) {
    for (size_t a = 0; a + 1 < components.size(); ++a) {
        if (contains(names, components[a])) return true;
    }
    return false;
}

}  // namespace

std::optional<size_t> match_node(const tree::Tree& tree, uint32_t node,
                                 std::span<const Rule> rules) {
    if (node >= tree.nodes.size()) invariant_break("rules::match_node: node id outside the tree");
    const tree::Node& nd = tree.nodes[node];
    if (!nd.is_dir()) return std::nullopt;

    const std::string n = lower(tree.name_bytes(node));
    LoneFolder at(tree, node, lower_path(tree, node));
    const uint8_t flags = installs::path_flags(at.path());
    const std::vector<std::string_view> components = components_of(at.path());
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule& r = rules[i];
        if (r.kind != Kind::Dir) continue;
        if (folder_rule_holds(r, compile_patterns(r.paths), contains(r.names, n), flags,
                              below_one_of(components, r.names), at))
            return i;
    }
    return std::nullopt;
}

}  // namespace qmk::rules
