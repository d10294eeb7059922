/*
 * Lays out a squarified treemap of one node's subtree and packs it into bytes. `layout_node` sizes
 * the children by a measure (bytes, allocation or file count) and folds those below `min_area`
 * into one aggregate item. It scales the items to fill the rectangle and tiles them with
 * `squarify`. `place_item` then emits a `Rect` for each tile, recursing into folders large enough
 * to open as frames. Names go into one shared byte pool that rects reference by offset and length.
 * `match_bytes` sums highlighted sizes up the tree for the `lit` shading, and `encode` writes the
 * rects and names little-endian.
 */
#include "core/reports/treemap.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "core/common/le.hpp"
#include "core/common/wtf8.hpp"

namespace qmk::treemap {
namespace {

// Measure 0 is size and 1 is allocation. Any other value counts files: a folder's file count, or 1
// for a file.
uint64_t measure_of(const Node& n, uint8_t measure) {
    if (measure == 0) return n.size;
    if (measure == 1) return n.alloc;
    return n.is_dir() ? n.files : 1;
}

uint8_t category_of(const Node& n) {
    const uint8_t c = n.category();
    return c >= 1 && c <= 9 ? c : 0;
}

// 255 when nothing is highlighted. Otherwise the share v/s is mapped to 1..255, rounding up so any
// highlighted share shows. Example: v 1 of s 1000 gives ceil(0.255), which is 1; 500 of 1000 gives
// 128. An s of 0 counts as 1.
uint8_t lit_of(std::optional<std::span<const uint64_t>> hl, uint64_t v, uint64_t s) {
    if (!hl) return 255;
    if (v == 0) return 0;
    const double x =
        std::ceil(static_cast<double>(v) / static_cast<double>(std::max<uint64_t>(s, 1)) * 255.0);
    if (x >= 255.0) return 255;
    if (x < 1.0) return 1;
    return static_cast<uint8_t>(x);
}

uint8_t header_byte(float header) {
    // NaN and non-positive heights give 0; fractions are truncated.
    if (!(header > 0.0f)) return 0;
    if (header >= 255.0f) return 255;
    return static_cast<uint8_t>(header);
}

// Either one child (`id`) or, when `agg` is set, the children too small for their own tile, with
// `id` then being the parent.
struct Item {
    bool agg = false;
    uint32_t id = 0;
    double area = 0;
    // aggregate only
    uint32_t count = 0;
    uint64_t size = 0;
    uint8_t category = 0;
    uint8_t has_dirs = 0;
    uint8_t lit = 255;
};

}  // namespace

// Lays out the areas in order inside the rectangle, one `Area` per input. A row keeps growing
// while its worst aspect ratio does not increase. The ratio formula treats a[i] as the row's
// largest and a[j] as its smallest, which holds for the descending areas `items_of` gives. The
// areas are expected to sum to w*h.
std::vector<Area> squarify(std::span<const double> a, double x, double y, double w, double h) {
    std::vector<Area> tiles;
    tiles.reserve(a.size());
    const size_t n = a.size();
    size_t i = 0;
    while (i < n) {
        double s = std::min(w, h);
        // The clamp keeps the ratios finite when a side has shrunk to zero.
        if (s < 1e-9) s = 1e-9;
        const double s2 = s * s;
        double sum = a[i];
        double worst = std::max(s2 / a[i], a[i] / s2);
        size_t j = i + 1;
        for (; j < n; ++j) {
            const double next = sum + a[j];
            const double ratio = std::max(s2 * a[i] / (next * next), next * next / (s2 * a[j]));
            // Written so that a NaN ratio also ends the row.
            if (!(ratio <= worst)) break;
            worst = ratio;
            sum = next;
        }
        // The row fills the shorter side (`across`) and takes a strip of thickness `t` off the
        // longer one, which then starts later and is shorter by `t`. The last row takes what is
        // left, and the row's last tile ends exactly at the far edge.
        const bool wide = w >= h;
        double& start = wide ? x : y;
        double& along = wide ? w : h;
        const double from = wide ? y : x;
        const double across = wide ? h : w;
        // Example: w 100, h 50 and areas 2500, 2500. The first row ends at a ratio of 4 against 1,
        // with t = 2500 / 50 = 50, giving tile (0,0,50,50). The second row is the last and takes
        // all 50 left, giving (50,0,50,50).
        double t = j == n ? along : sum / across;
        // A zero or NaN cross side gives zero-thickness tiles rather than dividing by it.
        if (!(across > 0)) t = 0;
        double at = from;
        const auto f = [](double v) { return static_cast<float>(v); };
        for (size_t q = i; q < j; ++q) {
            double len = t > 0 ? a[q] / t : 0;
            // The last tile takes whatever length remains, absorbing rounding.
            if (q + 1 == j) len = (from + across) - at;
            tiles.push_back(wide ? Area{f(start), f(at), f(t), f(len)}
                                 : Area{f(at), f(start), f(len), f(t)});
            at += len;
        }
        start += t;
        along -= t;
        i = j;
    }
    return tiles;
}

namespace {

using Highlight = std::optional<std::span<const uint64_t>>;

/// The children of `node`, largest first by the chosen measure, ties by id.
std::vector<uint32_t> children_by_measure(const Tree& tree, uint32_t node, uint8_t measure) {
    // Measure 0 keeps this size order; other measures are re-sorted, with the lower id first on a
    // tie.
    std::vector<uint32_t> kids = tree.sorted_children(node, SortKey::Size, true);
    if (measure != 0) {
        std::stable_sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
            const uint64_t ma = measure_of(tree.node(a), measure);
            const uint64_t mb = measure_of(tree.node(b), measure);
            return ma != mb ? ma > mb : a < b;
        });
    }
    return kids;
}

/// The one item of `node` that stands for the children `rest`, each too small for a tile
/// of its own, with the area `area`.
Item aggregate_item(const Tree& tree, uint32_t node, std::span<const uint32_t> rest, double area,
                    uint8_t measure, Highlight hl) {
    Item agg;
    agg.agg = true;
    agg.id = node;
    agg.area = area;
    // Categories above 9 count as 0.
    std::array<uint64_t, 10> per_cat{};
    uint64_t lit_sum = 0;
    for (const uint32_t kid : rest) {
        const Node& c = tree.node(kid);
        ++agg.count;
        agg.size += c.size;
        if (c.is_dir()) agg.has_dirs = 1;
        const uint8_t cat = c.category() <= 9 ? c.category() : 0;
        per_cat[cat] += measure_of(c, measure);
        if (hl) lit_sum += (*hl)[kid];
    }
    // The strict comparison keeps the lower category on a tie: 5 bytes in category 2 and 5 in
    // category 7 give 2.
    for (size_t c = 0; c < per_cat.size(); ++c)
        if (per_cat[c] > per_cat[agg.category]) agg.category = static_cast<uint8_t>(c);
    if (per_cat[agg.category] == 0) agg.category = 0;
    // Compares the summed highlight with the summed size of the folded children.
    agg.lit = lit_of(hl, lit_sum, agg.size);
    return agg;
}

/// What the tiles of `node` show, largest first: each child whose share of `area` reaches
/// the smallest area, then one aggregate for the rest, put in its place by area.
std::vector<Item> items_of(const Tree& tree, uint32_t node, uint64_t total, double area,
                           const LayoutOpts& opts, Highlight hl) {
    const std::vector<uint32_t> kids = children_by_measure(tree, node, opts.measure);
    // Converts measure units to area: a total of 1000 on a 20,000 area gives k 20, so a child
    // measuring 3 gets 60.
    const double k = area / static_cast<double>(total);
    std::vector<Item> items;
    uint64_t taken = 0;
    size_t next = 0;
    for (; next < kids.size(); ++next) {
        const uint64_t m = measure_of(tree.node(kids[next]), opts.measure);
        const double a = static_cast<double>(m) * k;
        // Children come in descending order, so once one falls below the smallest area all later
        // ones do too.
        if (a < static_cast<double>(opts.min_area)) break;
        items.push_back(Item{.id = kids[next], .area = a});
        taken += m;
    }
    // The aggregate is made only when something measurable is left over.
    if (next < kids.size() && total > taken) {
        const Item agg = aggregate_item(tree, node, std::span(kids).subspan(next),
                                        static_cast<double>(total - taken) * k, opts.measure, hl);
        // Inserted before the first smaller item, keeping the descending order `squarify` relies
        // on.
        auto pos = std::find_if(items.begin(), items.end(),
                                [&](const Item& it) { return it.area < agg.area; });
        items.insert(pos, agg);
    }
    return items;
}

/// The rectangle of one item of `node` in its tile `t`; a folder tile large enough opens
/// as a frame with its own children laid out inside. Inlined into the layout's loop over
/// the tiles, where it runs once for every rectangle.
[[gnu::always_inline]] inline void place_item(const Tree& tree, uint32_t node, const Item& it,
                                              const Area& t, uint8_t depth, const LayoutOpts& opts,
                                              Highlight hl, Layout& out) {
    Rect rect;
    rect.x = t.x;
    rect.y = t.y;
    rect.w = t.w;
    rect.h = t.h;
    rect.depth = depth;
    if (it.agg) {
        rect.size = static_cast<double>(it.size);
        rect.id = node;
        rect.files = it.count;
        rect.kind = kind::AGG;
        rect.category = it.category;
        rect.has_dirs = it.has_dirs;
        rect.lit = it.lit;
        out.rects.push_back(rect);
        return;
    }
    const Node& c = tree.node(it.id);
    rect.id = it.id;
    rect.size = static_cast<double>(c.size);
    rect.files = c.is_dir() ? c.files : 1;
    rect.category = category_of(c);
    // `aux` is filled only for nodes listed in `node_bytes`.
    if (auto b = tree.node_bytes.find(it.id); b != tree.node_bytes.end()) rect.aux = b->second;
    rect.lit = lit_of(hl, hl ? (*hl)[it.id] : 0, c.size);
    // Only tiles of at least 28 by 12 carry a name. It is capped at 65535 bytes to fit the 16-bit
    // `name_len`.
    if (t.w >= 28.0f && t.h >= 12.0f) {
        std::string name = wtf8::to_utf8_lossy(tree.name_bytes(it.id));
        if (name.size() > 65535) name.resize(65535);
        rect.name_off = static_cast<uint32_t>(out.names.size());
        rect.name_len = static_cast<uint16_t>(name.size());
        out.names.insert(out.names.end(), name.begin(), name.end());
    }
    // `max_rects` only stops further frames from opening; tiles that stay closed are still added.
    const bool open = c.is_dir() && t.w >= 40.0f && c.child_count != 0 &&
                      t.h >= 16.0f + opts.header && depth < opts.max_depth &&
                      out.rects.size() < opts.max_rects;
    if (open) {
        rect.kind = kind::FRAME;
        rect.header = header_byte(opts.header);
        out.rects.push_back(rect);
        // Padding on the left, right and bottom, and the header band on top.
        const Area inner{t.x + opts.pad, t.y + opts.header, t.w - 2 * opts.pad,
                         t.h - opts.header - opts.pad};
        // Depth stops at 255 instead of wrapping to 0.
        layout_node(tree, it.id, inner, depth == 255 ? depth : static_cast<uint8_t>(depth + 1),
                    opts, hl, out);
    } else {
        rect.kind = c.is_dir() ? kind::DIR : kind::FILE;
        out.rects.push_back(rect);
    }
}

}  // namespace

void layout_node(const Tree& tree, uint32_t node, Area r, uint8_t depth, const LayoutOpts& opts,
                 std::optional<std::span<const uint64_t>> hl, Layout& out) {
    // Nothing is laid out for an unknown node or a highlight array shorter than the tree.
    if (node >= tree.len()) return;
    if (hl && hl->size() < tree.len()) return;
    const uint64_t total = measure_of(tree.node(node), opts.measure);
    // Written so that NaN fails too; an infinite area has no tiles to give.
    if (total == 0 || !(r.w >= 1.0f) || !(r.h >= 1.0f) || !std::isfinite(r.w) ||
        !std::isfinite(r.h))
        return;

    const double area = static_cast<double>(r.w) * static_cast<double>(r.h);
    const std::vector<Item> items = items_of(tree, node, total, area, opts, hl);
    double sum = 0;
    for (const Item& it : items) sum += it.area;
    // Items with no total area leave nothing to tile.
    if (!(sum > 0)) return;
    std::vector<double> areas;
    areas.reserve(items.size());
    // The item areas need not add up to the full rectangle, for example when an unmeasured rest
    // gets no aggregate, so they are scaled to fill it exactly.
    for (const Item& it : items) areas.push_back(it.area * (area / sum));
    const std::vector<Area> tiles = squarify(areas, r.x, r.y, r.w, r.h);

    for (size_t i = 0; i < items.size(); ++i) {
        const Area& t = tiles[i];
        // Tiles thinner than half a unit are skipped, along with their subtrees.
        if (t.w < 0.5f || t.h < 0.5f) continue;
        place_item(tree, node, items[i], t, depth, opts, hl, out);
    }
}

Layout layout(const Tree& tree, uint32_t node, float w, float h, const LayoutOpts& opts) {
    Layout out;
    if (tree.empty() || !(w >= 1.0f) || !(h >= 1.0f) || !std::isfinite(w) || !std::isfinite(h))
        return out;
    layout_node(tree, node, Area{0, 0, w, h}, 0, opts, std::nullopt, out);
    return out;
}

// A count of rects and a count of name bytes, then RECT_BYTES per rect, then the names. Each
// rect's fields take 45 bytes and the rest is zero padding.
std::vector<uint8_t> encode(const Layout& layout) {
    std::string out;
    out.reserve(8 + RECT_BYTES * layout.rects.size() + layout.names.size());
    le::put32(out, static_cast<uint32_t>(layout.rects.size()));
    le::put32(out, static_cast<uint32_t>(layout.names.size()));
    const auto put8 = [&out](uint8_t v) { out.push_back(static_cast<char>(v)); };
    for (const Rect& r : layout.rects) {
        // Floats and doubles go in as their IEEE 754 bits.
        le::put32(out, std::bit_cast<uint32_t>(r.x));
        le::put32(out, std::bit_cast<uint32_t>(r.y));
        le::put32(out, std::bit_cast<uint32_t>(r.w));
        le::put32(out, std::bit_cast<uint32_t>(r.h));
        le::put32(out, r.id);
        le::put32(out, r.files);
        le::put32(out, r.name_off);
        le::put16(out, r.name_len);
        put8(r.kind);
        put8(r.depth);
        le::put64(out, std::bit_cast<uint64_t>(r.size));
        put8(r.category);
        put8(r.header);
        put8(r.has_dirs);
        put8(r.aux);
        put8(r.lit);
        out.append(RECT_BYTES - 45, '\0');
    }
    out.append(layout.names.begin(), layout.names.end());
    return std::vector<uint8_t>(out.begin(), out.end());
}

// Adds each listed id's size (at least 1, so empty files still count) to the node and every
// ancestor. An id listed twice adds twice; out-of-range ids are skipped.
std::vector<uint64_t> match_bytes(const Tree& tree, std::span<const uint32_t> ids) {
    std::vector<uint64_t> out(tree.len(), 0);
    for (uint32_t id : ids) {
        if (id >= tree.len()) continue;
        const uint64_t v = tree.node(id).size == 0 ? 1 : tree.node(id).size;
        // Bounded by the node count, so a broken parent chain cannot loop.
        uint32_t cur = id;
        for (uint32_t steps = 0; cur != tree::NONE && cur < tree.len() && steps <= tree.len();
             ++steps) {
            out[cur] += v;
            cur = tree.node(cur).parent;
        }
    }
    return out;
}

}  // namespace qmk::treemap
