// Treemap: geometry of whole layouts (inside the area, no overlaps, areas
// proportional), the thresholds for merging, naming and opening, highlight
// shares, match counts and the byte encoding.
#include "core/reports/treemap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/tree_builder.hpp"

namespace qmk::treemap {
namespace {

using testing::mini::dir;
using testing::mini::Entry;
using testing::mini::file;
using testing::mini::MiniTree;

// A deterministic tree of a few hundred nodes with sizes over six orders of magnitude.
std::vector<Entry> varied_tree() {
    // A fixed-seed xorshift generator, so the tree and its layouts are identical on every run.
    std::vector<Entry> e;
    uint64_t s = 0x9E3779B97F4A7C15ULL;
    const auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (int d = 0; d < 6; ++d) {
        for (int sub = 0; sub < 4; ++sub) {
            for (int f = 0; f < 12; ++f) {
                // The modulus is 2 raised to a power from 4 to 23, so sizes run from 1 byte up to
                // 2^23 bytes.
                const uint64_t size = 1 + next() % (uint64_t{1} << (4 + next() % 20));
                e.push_back(file("d" + std::to_string(d) + "/s" + std::to_string(sub) + "/f" +
                                     std::to_string(f) + ".bin",
                                 size, 0, static_cast<uint8_t>(next() % 10)));
            }
        }
        // Each top folder also gets one category-1 .mp4 of at most 5000000 bytes, next to its four
        // subfolders.
        e.push_back(file("top" + std::to_string(d) + ".mp4", 1 + next() % 5000000, 0, 1));
    }
    e.push_back(dir("empty"));
    return e;
}

// Edges of the area a frame leaves for its children.
struct Box {
    double x0, y0, x1, y1;
};

// A frame keeps pad on its left, right and bottom sides, and its header strip on top.
Box inner_of(const Rect& r, const LayoutOpts& o) {
    return {r.x + o.pad, r.y + o.header, r.x + r.w - o.pad, r.y + r.h - o.pad};
}

// Area shared by two rects. Disjoint rects, or rects that only touch at an edge, give 0.
double overlap(const Rect& a, const Rect& b) {
    const double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

TEST(TreemapLayout, RectsInsideTheirAreaWithoutOverlap) {
    MiniTree t("/data", varied_tree());
    const LayoutOpts opts;
    // Tries a wide, a tall, a tiny and a very flat area.
    for (auto [w, h] : {std::pair{1200.f, 520.f}, {300.f, 900.f}, {64.f, 64.f}, {2000.f, 37.f}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Layout l = layout(t.tree(), 0, w, h, opts);
        ASSERT_FALSE(l.rects.empty());
        if (w == 1200.f) {
            // the big area opens folders two levels deep and merges small files
            auto has = [&](auto pred) { return std::any_of(l.rects.begin(), l.rects.end(), pred); };
            EXPECT_TRUE(has([](const Rect& r) { return r.kind == kind::FRAME && r.depth == 1; }));
            EXPECT_TRUE(has([](const Rect& r) { return r.kind == kind::AGG && r.depth == 2; }));
        }
        // Each rect's container: the whole area at depth 0, else the frame it follows.
        std::vector<int> parent(l.rects.size(), -1);
        std::vector<int> frames;  // open frame per depth
        // Rects come out in preorder: a FRAME is followed by its children one depth deeper.
        // Resizing frames to r.depth drops the frames that have closed and leaves the enclosing
        // one at index depth − 1.
        for (size_t i = 0; i < l.rects.size(); ++i) {
            const Rect& r = l.rects[i];
            frames.resize(r.depth);
            parent[i] = r.depth == 0 ? -1 : frames[r.depth - 1];
            if (r.kind == kind::FRAME) frames.push_back(static_cast<int>(i));
            const Box box = parent[i] < 0 ? Box{0, 0, w, h} : inner_of(l.rects[parent[i]], opts);
            // The tolerance grows with the larger side, to absorb float rounding.
            const double eps = 1e-3 * std::max(w, h);
            EXPECT_GE(r.w, 0.5f);
            EXPECT_GE(r.h, 0.5f);
            EXPECT_GE(r.x, box.x0 - eps) << i;
            EXPECT_GE(r.y, box.y0 - eps) << i;
            EXPECT_LE(r.x + r.w, box.x1 + eps) << i;
            EXPECT_LE(r.y + r.h, box.y1 + eps) << i;
            // A named tile is at least 28 by 12, and its name, found by offset and length, lies
            // inside the shared names buffer.
            if (r.name_len > 0) {
                EXPECT_GE(r.w, 28.f);
                EXPECT_GE(r.h, 12.f);
                EXPECT_LE(r.name_off + r.name_len, l.names.size());
            }
        }
        // Only rects with the same container are compared, since a frame contains its own
        // children. The allowed overlap is a tiny share of the smaller rect's area.
        for (size_t i = 0; i < l.rects.size(); ++i)
            for (size_t j = i + 1; j < l.rects.size(); ++j) {
                if (parent[i] == parent[j]) {
                    const double area =
                        std::min(l.rects[i].w * l.rects[i].h, l.rects[j].w * l.rects[j].h);
                    EXPECT_LE(overlap(l.rects[i], l.rects[j]), 1e-4 * area + 1e-3) << i << " " << j;
                }
            }
    }
}

TEST(TreemapLayout, AreasProportionalToSizes) {
    MiniTree t("/data", varied_tree());
    LayoutOpts opts;
    opts.max_depth = 0;  // one level: every rect is a child of the root or its aggregate
    const float w = 1000, h = 600;
    const Layout l = layout(t.tree(), 0, w, h, opts);
    const double total = static_cast<double>(t.tree().node(0).size);
    double covered = 0;
    double named_sizes = 0;
    for (const Rect& r : l.rects) {
        covered += static_cast<double>(r.w) * r.h;
        if (r.kind == kind::AGG) continue;
        named_sizes += r.size;
        // Each named tile's area is its share of the root's bytes, times w × h.
        const double want = r.size / total * w * h;
        EXPECT_NEAR(r.w * r.h, want, want * 1e-3 + 1e-2) << r.id;
    }
    // The aggregate takes the rest of the root's size, so the tiles fill the area.
    EXPECT_NEAR(covered, static_cast<double>(w) * h, 1.0);
    for (const Rect& r : l.rects) {
        if (r.kind == kind::AGG) {
            // The single aggregate covers exactly the bytes that are not shown as named tiles.
            EXPECT_NEAR(r.w * r.h, (total - named_sizes) / total * w * h, 1.0);
        }
    }
}

TEST(TreemapLayout, EmptyMergedSingleAndOpened) {
    const LayoutOpts opts;
    {
        // A tree whose only folder is empty has no bytes, so it gives no tiles.
        MiniTree empty("/e", {dir("x")});
        EXPECT_TRUE(layout(empty.tree(), 0, 100, 100).rects.empty());
        MiniTree t("/t", {file("a", 5)});
        // A width of 0.9 is too narrow for any tile.
        EXPECT_TRUE(layout(t.tree(), 0, 0.9f, 100).rects.empty());
        // Sizes from a command line that are no finite numbers give no tiles.
        EXPECT_TRUE(layout(t.tree(), 0, INFINITY, 100).rects.empty());
        EXPECT_TRUE(layout(t.tree(), 0, 100, NAN).rects.empty());
        // Encoding an empty layout yields just the header: two 32-bit counts, both zero.
        EXPECT_EQ(encode(Layout{}), std::vector<uint8_t>(8, 0));
    }
    {
        // Largest child below min_area: one aggregate tile covering everything.
        std::vector<Entry> e;
        // 300 files of 10 bytes in a 100×100 area would each get 10000 · 10 / 3000 ≈ 33 square
        // units.
        for (int i = 0; i < 300; ++i)
            e.push_back(file("f" + std::to_string(i), 10, 0, i % 2 ? 2 : 1));
        MiniTree t("/t", e);
        const Layout l = layout(t.tree(), 0, 100, 100);
        ASSERT_EQ(l.rects.size(), 1u);
        const Rect& r = l.rects[0];
        EXPECT_EQ(r.kind, kind::AGG);
        // The aggregate stands for the node being laid out, here the root, id 0.
        EXPECT_EQ(r.id, 0u);
        EXPECT_EQ(r.files, 300u);
        EXPECT_EQ(r.size, 3000.0);
        EXPECT_EQ(r.category, 1);  // equal sums of categories 1 and 2: the smaller wins
        EXPECT_EQ(r.name_len, 0);
        EXPECT_FLOAT_EQ(r.w * r.h, 10000.f);
    }
    {
        MiniTree t("/t", {file("only.txt", 5)});
        Layout l = layout(t.tree(), 0, 20, 11);  // 220: taken
        ASSERT_EQ(l.rects.size(), 1u);
        EXPECT_EQ(l.rects[0].kind, kind::FILE);
        EXPECT_EQ(l.rects[0].name_len, 0);  // under 28 wide
        // 20×10.9 is 218 square units, below the size a tile needs, so the file merges into an
        // aggregate.
        l = layout(t.tree(), 0, 20, 10.9f);
        ASSERT_EQ(l.rects.size(), 1u);
        EXPECT_EQ(l.rects[0].kind, kind::AGG);
        // At 28×12 the tile reaches the minimum size for a name and carries "only.txt".
        l = layout(t.tree(), 0, 28, 12);
        EXPECT_EQ(std::string(l.names.begin(), l.names.end()), "only.txt");
    }
    {
        // The root's only child is the folder sub, which holds two files.
        MiniTree t("/t", {file("sub/a", 5), file("sub/b", 5)});
        struct Case {
            float w, h;
            uint8_t kind;
        };
        for (const Case& c :
             {Case{39.9f, 200, kind::DIR}, Case{40, 34, kind::FRAME}, Case{40, 33.9f, kind::DIR}}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
            Layout l;
            // layout_node lays out one node into an Area at a given depth, here with no highlight,
            // appending rects to l.
            layout_node(t.tree(), 0, Area{10, 20, c.w, c.h}, 0, opts, std::nullopt, l);
            ASSERT_FALSE(l.rects.empty());
            EXPECT_EQ(l.rects[0].kind, c.kind);
            if (c.kind == kind::FRAME) {
                EXPECT_EQ(l.rects[0].header, 18);
                float x0 = 1e9, y0 = 1e9, x1 = 0, y1 = 0;
                for (size_t i = 1; i < l.rects.size(); ++i) {
                    EXPECT_EQ(l.rects[i].depth, 1);
                    x0 = std::min(x0, l.rects[i].x);
                    y0 = std::min(y0, l.rects[i].y);
                    x1 = std::max(x1, l.rects[i].x + l.rects[i].w);
                    y1 = std::max(y1, l.rects[i].y + l.rects[i].h);
                }
                // The area starts at (10, 20), so children start at 13 and 38: a pad of 3 on the
                // left and the 18-unit header on top. The span loses 6 in width and 21 in height,
                // which leaves 3 more on the right and 3 at the bottom.
                EXPECT_FLOAT_EQ(x0, 13);
                EXPECT_FLOAT_EQ(y0, 38);
                EXPECT_NEAR(x1 - x0, c.w - 6, 1e-4);
                EXPECT_NEAR(y1 - y0, c.h - 21, 1e-4);
            }
            // Not opened at depth 2.
            Layout deep;
            layout_node(t.tree(), 0, Area{0, 0, c.w, c.h}, 2, opts, std::nullopt, deep);
            EXPECT_EQ(deep.rects[0].kind, kind::DIR);
        }
    }
}

TEST(TreemapLayout, HighlightShares) {
    MiniTree t("/t", {file("a", 1000), file("b", 1000), file("c", 1000), file("d", 1000),
                      file("e", 1000000)});
    // One highlighted byte count per node; zero means not highlighted.
    std::vector<uint64_t> hl(t.tree().len(), 0);
    hl[t.id("b")] = 100;   // a tenth: ceil(25.5) = 26
    hl[t.id("c")] = 5000;  // more than its size
    hl[t.id("d")] = 1;     // tiny: at least 1
    Layout l;
    // lit is 255 × highlighted bytes / size, rounded up and capped at 255. b gives 25.5, which
    // rounds up to 26, and d's 0.255 rounds up to 1.
    layout_node(t.tree(), 0, Area{0, 0, 1000, 1000}, 0, LayoutOpts{}, std::span<const uint64_t>(hl),
                l);
    std::map<std::string, int> lit;
    for (const Rect& r : l.rects) lit[t.rel(r.id)] = r.lit;
    EXPECT_EQ(lit["a"], 0);
    EXPECT_EQ(lit["b"], 26);
    EXPECT_EQ(lit["c"], 255);
    EXPECT_EQ(lit["d"], 1);
    // Without a highlight span, every tile is fully lit at 255.
    for (const Rect& r : layout(t.tree(), 0, 1000, 1000).rects) EXPECT_EQ(r.lit, 255);
}

TEST(TreemapMatch, BytesUpToTheRoot) {
    MiniTree t("/t", {file("a/b/zero", 0), file("a/big", 500), file("c", 7)});
    const std::vector<uint32_t> ids = {t.id("a/b/zero"), t.id("a/big"), t.id("a/big")};
    // match_bytes adds each listed id's size, counting an empty file as 1, to that node and to
    // every ancestor up to the root.
    const std::vector<uint64_t> m = match_bytes(t.tree(), ids);
    ASSERT_EQ(m.size(), t.tree().len());
    EXPECT_EQ(m[t.id("a/b/zero")], 1u);
    EXPECT_EQ(m[t.id("a/b")], 1u);
    EXPECT_EQ(m[t.id("a")], 1001u);  // listed twice, counted twice
    // The root receives the same 1 + 500 + 500.
    EXPECT_EQ(m[0], 1001u);
    EXPECT_EQ(m[t.id("c")], 0u);
}

TEST(TreemapSquarify, TwoEqualAreasInASquareAreTwoHalves) {
    // The areas already total w × h = 100, so each tile's area equals its value.
    const std::vector<double> a = {50, 50};
    // squarify takes the areas followed by the x, y, w and h of the target.
    const std::vector<Area> tiles = squarify(a, 0, 0, 10, 10);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_FLOAT_EQ(tiles[0].x, 0);
    EXPECT_FLOAT_EQ(tiles[0].y, 0);
    // Both tiles are full-width strips, stacked top to bottom.
    EXPECT_FLOAT_EQ(tiles[0].w, 10);
    EXPECT_FLOAT_EQ(tiles[0].h, 5);
    EXPECT_FLOAT_EQ(tiles[1].y, 5);
    EXPECT_FLOAT_EQ(tiles[1].h, 5);
}

TEST(TreemapSquarify, RowsRunAlongTheShorterSide) {
    // The classic 6, 6, 4, 3, 2, 2, 1 in a tall area and in the same area turned on its side,
    // placed off the origin: each layout is the other's mirror image.
    const std::vector<double> a = {6, 6, 4, 3, 2, 2, 1};
    // The values total 24 = 4 × 6, so each area equals its value. In the tall case, 6 and 6 lie
    // across the 4-unit width at height 3. Then 4 and 3 stack in a column 7/3 wide, with heights
    // 12/7 and 9/7. Finally 2, 2 and 1 fill a column 5/3 wide, at heights 1.2, 1.2 and 0.6.
    const struct {
        const char* what;
        float w, h;
        std::vector<Area> want;
    } cases[] = {
        {"tall",
         4,
         6,
         {{1, 2, 2, 3},
          {3, 2, 2, 3},
          {1, 5, 7 / 3.0f, 12 / 7.0f},
          {1, 47 / 7.0f, 7 / 3.0f, 9 / 7.0f},
          {10 / 3.0f, 5, 5 / 3.0f, 1.2f},
          {10 / 3.0f, 6.2f, 5 / 3.0f, 1.2f},
          {10 / 3.0f, 7.4f, 5 / 3.0f, 0.6f}}},
        {"wide",
         6,
         4,
         {{1, 2, 3, 2},
          {1, 4, 3, 2},
          {4, 2, 12 / 7.0f, 7 / 3.0f},
          {40 / 7.0f, 2, 9 / 7.0f, 7 / 3.0f},
          {4, 13 / 3.0f, 1.2f, 5 / 3.0f},
          {5.2f, 13 / 3.0f, 1.2f, 5 / 3.0f},
          {6.4f, 13 / 3.0f, 0.6f, 5 / 3.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every tile is shifted by the origin (1, 2).
        const std::vector<Area> tiles = squarify(a, 1, 2, c.w, c.h);
        ASSERT_EQ(tiles.size(), c.want.size());
        for (size_t i = 0; i < tiles.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_FLOAT_EQ(tiles[i].x, c.want[i].x);
            EXPECT_FLOAT_EQ(tiles[i].y, c.want[i].y);
            EXPECT_FLOAT_EQ(tiles[i].w, c.want[i].w);
            EXPECT_FLOAT_EQ(tiles[i].h, c.want[i].h);
        }
    }
}

TEST(TreemapEncode, LengthAndRecordLayout) {
    MiniTree t("/data", varied_tree());
    Layout l = layout(t.tree(), 0, 1200, 520);
    ASSERT_GT(l.rects.size(), 10u);
    const std::vector<uint8_t> b = encode(l);
    // The encoding is an 8-byte header, then one fixed RECT_BYTES record per rect, then the names
    // bytes.
    EXPECT_EQ(b.size(), 8 + l.rects.size() * RECT_BYTES + l.names.size());
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // The header holds the rect count first, then the length of the names buffer.
    EXPECT_EQ(u32(0), l.rects.size());
    EXPECT_EQ(u32(4), l.names.size());
    // Checks the first, a middle and the last record.
    for (size_t i : {size_t{0}, l.rects.size() / 2, l.rects.size() - 1}) {
        SCOPED_TRACE(i);
        const Rect& r = l.rects[i];
        const size_t at = 8 + i * RECT_BYTES;
        float x, h;
        double size;
        std::memcpy(&x, b.data() + at, 4);
        std::memcpy(&h, b.data() + at + 12, 4);
        std::memcpy(&size, b.data() + at + 32, 8);
        EXPECT_EQ(x, r.x);
        EXPECT_EQ(h, r.h);
        EXPECT_EQ(u32(at + 16), r.id);
        EXPECT_EQ(u32(at + 20), r.files);
        EXPECT_EQ(u32(at + 24), r.name_off);
        // name_len is stored in two bytes, low byte first.
        EXPECT_EQ(b[at + 28] | (b[at + 29] << 8), r.name_len);
        EXPECT_EQ(b[at + 30], r.kind);
        EXPECT_EQ(b[at + 31], r.depth);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(b[at + 40], r.category);
        EXPECT_EQ(b[at + 41], r.header);
        EXPECT_EQ(b[at + 44], r.lit);
        // Bytes 45 to 47 of each record must be zero.
        EXPECT_EQ(b[at + 45] | b[at + 46] | b[at + 47], 0);
    }
    // The names buffer is copied unchanged at the end.
    EXPECT_TRUE(std::equal(l.names.begin(), l.names.end(), b.end() - l.names.size()));
}

}  // namespace
}  // namespace qmk::treemap
