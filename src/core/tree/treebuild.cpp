/*
 * Shared building rules: turning one listed entry into a node (flag bits, file sizes, `typ`),
 * choosing generated folders by name or by marker names among their siblings, and summing folder
 * totals with saturation. `classify` is `classify_untyped` followed by `file_typ` on the
 * extension's registered type, so both builder styles give the same nodes. `sum_totals` relies on
 * every child id being above its parent's and walks ids downward.
 */
#include "core/tree/treebuild.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/tree/filetypes.hpp"

namespace qmk::treebuild {
namespace {

constexpr std::array<std::string_view, 2> UNITY_MARKERS{"assets", "projectsettings"};
constexpr std::array<std::string_view, 1> CARGO_MARKERS{"cargo.toml"};
constexpr std::array<std::string_view, 1> GODOT_MARKERS{"project.godot"};

// Compares against max - b before adding, so the sum never wraps: for uint32_t, a = 4294967290 and
// b = 10 give 4294967295.
template <typename T>
T sat_add(T a, T b) {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

}  // namespace

Node classify_untyped(const Entry& e, bool generated) {
    Node n;
    uint16_t flags = 0;
    if (e.hidden) flags |= tree::flag::HIDDEN;
    if (e.system) flags |= tree::flag::SYSTEM;
    if (e.reparse) flags |= tree::flag::REPARSE;
    n.mtime = e.mtime;
    if (e.dir) {
        flags |= tree::flag::DIR;
        // Inside generated output a folder starts as TEMP with type id 0; any other folder starts
        // at 0.
        n.typ = generated ? tree::make_typ(tree::category::TEMP, 0) : 0;
    } else {
        // Only files carry sizes here, so a folder's totals start at zero as `sum_totals`
        // requires.
        n.size = e.size;
        n.alloc = e.alloc;
    }
    n.flags = flags;
    return n;
}

uint16_t file_typ(ExtType t, bool generated, bool system) {
    // Generated output overrides any extension category; SYSTEM replaces only category 0, so a
    // system file of a known type keeps its own category.
    uint8_t cat = t.category;
    if (generated)
        cat = tree::category::TEMP;
    else if (cat == 0 && system)
        cat = tree::category::SYSTEM;
    return tree::make_typ(cat, t.id);
}

Node classify(std::string_view name, const Entry& e, bool generated) {
    Node n = classify_untyped(e, generated);
    if (!e.dir) {
        ExtType t;
        // A name that gives no extension key leaves `t` as it was constructed.
        if (auto key = ExtKey::from_name(name)) t = scan::ext_type(*key);
        n.typ = file_typ(t, generated, e.system);
    }
    return n;
}

std::span<const std::string_view> generated_markers(std::string_view n) {
    // A Unity output folder counts only when both "assets" and "projectsettings" stand beside it.
    if (n == "obj" || n == "temp" || n == "logs" || n == "library") return UNITY_MARKERS;
    if (n == "target") return CARGO_MARKERS;
    if (n == ".godot") return GODOT_MARKERS;
    return {};
}

bool has_markers_beside(std::string_view lower_name, const SiblingNames& siblings) {
    const auto markers = generated_markers(lower_name);
    if (markers.empty()) return false;
    // The sibling list is built only here, after the name has turned out to have markers.
    const std::vector<std::string>& names = siblings();
    return std::all_of(markers.begin(), markers.end(), [&](std::string_view m) {
        return std::find(names.begin(), names.end(), m) != names.end();
    });
}

bool is_generated_folder(std::string_view lower_name, const SiblingNames& siblings) {
    return tree::is_cache_dir_name(lower_name) || has_markers_beside(lower_name, siblings);
}

void add_child_totals(Node& p, const Node& c) {
    p.size = sat_add(p.size, c.size);
    p.alloc = sat_add(p.alloc, c.alloc);
    if (c.is_dir()) {
        p.files = sat_add(p.files, c.files);
        // A subfolder brings its own folders plus itself: a child with dirs 2 adds 3. The inner
        // sat_add keeps c.dirs at its largest value from wrapping to 0.
        p.dirs = sat_add(p.dirs, sat_add(c.dirs, 1u));
    } else {
        p.files = sat_add(p.files, 1u);
    }
    p.mtime = std::max(p.mtime, c.mtime);
}

void sum_totals(Tree& t) {
    // Runs id from len() - 1 down to 1; the root has no parent and is skipped, and a one-node tree
    // does nothing. A folder's totals are complete before it is added to its own parent.
    for (uint32_t id = t.len(); id-- > 1;) {
        const Node c = t.nodes[id];
        add_child_totals(t.nodes[c.parent], c);
    }
}

}  // namespace qmk::treebuild
