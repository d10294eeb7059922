// Treemap: one folder of a tree as nested rectangles, and their byte encoding.
//
// `layout` lays out a folder's children with the squarified split inside an
// area, opens the larger subfolders inside their own tile (a title strip on
// top, a margin around) down to `max_depth`, and merges the children too
// small to draw into one aggregate tile per folder. Rects come in drawing
// order: an opened folder's frame before the rects of its subtree. Names are
// copied only for tiles large enough to carry a label, into one byte array
// addressed by offset and length.
//
// `encode` packs a layout into one little-endian buffer of exactly
// 8 + 48 × rects + names bytes; `match_bytes` sums, per node, the bytes of a
// set of matched nodes below it so tiles can show how much a search lights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tree/tree.hpp"

namespace qmk::treemap {

struct LayoutOpts {
    uint64_t max_rects = 25000;  ///< folders are opened only while fewer rects exist
    float header = 18.0f;        ///< title strip of an opened folder
    float pad = 3.0f;            ///< inner margin left, right and bottom
    float min_area = 220.0f;     ///< smaller children are merged
    uint8_t max_depth = 2;       ///< folders open only at depths below this
    uint8_t measure = 0;         ///< 0 size, 1 alloc, else file count
};

namespace kind {
inline constexpr uint8_t FILE = 0;
inline constexpr uint8_t FRAME = 1;
inline constexpr uint8_t AGG = 2;
inline constexpr uint8_t DIR = 3;
}  // namespace kind

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    double size = 0;
    uint32_t id = 0;
    uint32_t files = 0;
    uint32_t name_off = 0;
    uint16_t name_len = 0;
    uint8_t kind = 0;
    uint8_t depth = 0;
    uint8_t category = 0;
    uint8_t header = 0;
    uint8_t has_dirs = 0;
    uint8_t aux = 0;
    uint8_t lit = 255;
};

struct Layout {
    std::vector<Rect> rects;
    std::vector<uint8_t> names;
};

/// Bytes of one encoded rect.
inline constexpr size_t RECT_BYTES = 48;

struct Area {
    float x = 0, y = 0, w = 0, h = 0;
};

/// Layout of `node` in a `w` × `h` area; empty for an empty tree, an area
/// below 1 or a width or height that is not a finite number.
Layout layout(const Tree& tree, uint32_t node, float w, float h, const LayoutOpts& opts = {});

/// The recursive step: appends the rects of `node` laid out in `rect` at `depth`.
/// `highlight`, when given, holds one entry per node id. A node id outside
/// the tree, or a highlight shorter than the tree, adds nothing.
void layout_node(const Tree& tree, uint32_t node, Area rect, uint8_t depth, const LayoutOpts& opts,
                 std::optional<std::span<const uint64_t>> highlight, Layout& layout);

/// The tiles of the squarified split of `areas` (largest first) within `rect`.
std::vector<Area> squarify(std::span<const double> areas, double x, double y, double w, double h);

/// The compact little-endian form of a layout.
std::vector<uint8_t> encode(const Layout& layout);

/// Per node the bytes of the matched nodes in its subtree (a zero-byte match
/// counts 1); entry 0 is the total at the root. Ids outside the tree are ignored.
std::vector<uint64_t> match_bytes(const Tree& tree, std::span<const uint32_t> ids);

}  // namespace qmk::treemap
