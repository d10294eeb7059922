/*
 * Gives each node of a tree a zone byte (0 normal, 1 cache, 2 program, 3 version history) using
 * lower-cased names only. zone_of_name classifies one folder from its name, its parent's text and,
 * only for the marker rule at the end, a sibling list that it asks for lazily. zones first works
 * out the root's zone from the top node's path components and then from each step of the ancestor
 * chain down to the root. It then walks the subtree depth first: a child of a zoned folder
 * inherits that zone, and a folder under zone 0 is classified by its own name.
 */
#include "core/walk/zones.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/common/wtf8.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "core/tree/treebuild.hpp"

namespace qmk::zones {
namespace {

// True for a bare drive such as "c:" (two bytes) or "c:\" (three bytes), with the colon at index
// 1.
bool is_drive_root_text(std::string_view s) {
    return (s.size() == 2 && s[1] == ':') || (s.size() == 3 && s[1] == ':' && s[2] == '\\');
}

// Converting lossily to UTF-8 and then lower-casing makes every name test below case-insensitive.
std::string lower_name(const Tree& t, uint32_t id) {
    return text::to_lower(wtf8::to_utf8_lossy(t.name_bytes(id)));
}

// A folder's text as the parent of its children: a drive root stays whole,
// any other name gives the part after its last "\" (only the top node's name
// holds separators).
std::string parent_text(const std::string& lower) {
    if (is_drive_root_text(lower)) return lower;
    std::size_t cut = lower.rfind('\\');
    return cut == std::string::npos ? lower : lower.substr(cut + 1);
}

// Children have consecutive ids from first_child, so all child_count names are read in id order.
std::vector<std::string> child_names(const Tree& t, uint32_t id) {
    std::vector<std::string> out;
    const Node& n = t.node(id);
    if (n.first_child == tree::NONE) return out;
    out.reserve(n.child_count);
    for (uint32_t i = 0; i < n.child_count; ++i) out.push_back(lower_name(t, n.first_child + i));
    return out;
}

}  // namespace

uint8_t zone_of_name(std::string_view name, std::string_view parent,
                     const std::function<const std::vector<std::string>&()>& siblings) {
    // The checks run in priority order and the first match wins: "windows" under "c:" gives 2, and
    // ".git" gives 3 under any parent.
    if (name == ".git") return 3;
    if (is_drive_root_text(parent) &&
        (name == "program files (x86)" || name == "program files" || name == "windows"))
        return 2;
    if (parent == "programdata" && name == "package cache") return 2;
    if (tree::is_cache_dir_name(name)) return 1;
    for (std::string_view n :
         {".m2", ".nuget", ".cargo", ".rustup", "packagecache", "site-packages"})
        if (name == n) return 1;
    static constexpr std::pair<std::string_view, std::string_view> PAIRS[] = {
        {"uv", "cache"},   {"pip", "cache"},       {"unity", "cache"},
        {"local", "pnpm"}, {"local", "npm-cache"}, {"roaming", "npm-cache"}};
    for (const auto& [p, n] : PAIRS)
        if (parent == p && name == n) return 1;
    // The marker rule comes last and is the only one that asks for the siblings.
    return treebuild::has_markers_beside(name, siblings) ? 1 : 0;
}

std::vector<uint8_t> zones(const Tree& t, uint32_t root) {
    std::vector<uint8_t> out(t.nodes.size(), 0);
    if (root >= t.nodes.size()) return out;
    static const std::vector<std::string> no_siblings;
    auto none = [&]() -> const std::vector<std::string>& { return no_siblings; };

    // The root's own zone, from the top node's path and the chain below it.
    std::vector<uint32_t> chain;
    // The size bound stops the walk after at most nodes.size()+1 steps even if the parent links
    // never reach NONE.
    for (uint32_t id = root; id != tree::NONE && chain.size() <= t.nodes.size();
         id = t.node(id).parent)
        chain.push_back(id);
    // After the reverse, the chain runs from the top node (front) down to the root (back).
    std::reverse(chain.begin(), chain.end());
    uint8_t zone = 0;
    {
        // Paths are matched in their Windows form: "/" of a POSIX root reads as "\".
        const std::string top = pathstyle::windows_form(lower_name(t, chain.front()));
        std::vector<std::string> comps;
        for (std::size_t i = 0; i < top.size();) {
            std::size_t j = top.find('\\', i);
            if (j == std::string::npos) j = top.size();
            if (j > i) comps.push_back(top.substr(i, j - i));
            i = j + 1;
        }
        // Cuts the first component to its drive letter and colon so that it reads as a drive root
        // when it is the parent.
        if (top.size() > 1 && top[1] == ':' && !comps.empty()) comps.front() = top.substr(0, 2);
        std::string prev;
        // Each component is tested with the one before it as its parent; the first has an empty
        // parent and none has siblings.
        for (const auto& c : comps) {
            zone = zone_of_name(c, prev, none);
            if (zone) break;
            prev = c;
        }
    }
    // Runs only while nothing above has matched, using the real siblings at each step.
    for (std::size_t i = 1; zone == 0 && i < chain.size(); ++i) {
        const uint32_t parent = chain[i - 1], child = chain[i];
        std::optional<std::vector<std::string>> sib;
        auto get = [&]() -> const std::vector<std::string>& {
            if (!sib) sib = child_names(t, parent);
            return *sib;
        };
        std::string parent_lower = lower_name(t, parent);
        // Only the top node's name is a full path, so only the parent at i == 1 needs its Windows
        // form.
        if (i == 1) parent_lower = pathstyle::windows_form(parent_lower);
        zone = zone_of_name(lower_name(t, child), parent_text(parent_lower), get);
    }
    out[root] = zone;

    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const Node& n = t.node(id);
        // Removed nodes, files and reparse points pass nothing down, so their children keep 0.
        if (n.is_removed() || !n.is_dir() || n.has(tree::flag::REPARSE)) continue;
        if (n.first_child == tree::NONE) continue;
        const uint8_t v = out[id];
        std::string lower = lower_name(t, id);
        if (id == chain.front()) lower = pathstyle::windows_form(lower);
        const std::string ptext = parent_text(lower);
        // One lazily built sibling list serves every child of this folder.
        std::optional<std::vector<std::string>> sib;
        auto get = [&]() -> const std::vector<std::string>& {
            if (!sib) sib = child_names(t, id);
            return *sib;
        };
        for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) {
            const Node& cn = t.node(c);
            if (cn.is_removed()) continue;
            uint8_t z = v;
            // Files copy their parent's zone but are never classified by name, and a zoned
            // parent's zone overrides every child.
            if (v == 0 && cn.is_dir()) z = zone_of_name(lower_name(t, c), ptext, get);
            out[c] = z;
            if (cn.is_dir()) stack.push_back(c);
        }
    }
    return out;
}

}  // namespace qmk::zones
