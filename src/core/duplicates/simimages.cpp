// Candidates, the thumbnail, the hashes and the pair test. Grouping and sequences are in
// simimages_group.cpp, the cache and the hashing run in simimages_cache.cpp.
#include "core/duplicates/simimages.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"

namespace qmk::simimages {

using picture::Picture;

namespace {

// Where each output cell of one axis begins and ends in the source, and the mean fractional
// part of its two edges (the mixing weight of a cell that holds no source pixel).
struct Cells {
    // b and e index source pixels on the axis. b == e marks a cell that holds no source pixel.
    std::vector<uint32_t> b, e;
    std::vector<float> f;
};

// Cell k spans [k·s/n, (k+1)·s/n), and both edges are rounded up. For s = 20, n = 9, cell 1 spans
// 2.22–4.44, so b = 3, e = 5 and f ≈ 0.33. For s = 4, n = 9, cell 1 spans 0.44–0.89, so b = e = 1
// (empty) and f ≈ 0.67.
Cells cells(uint32_t s, uint32_t n) {
    Cells c;
    c.b.resize(n);
    c.e.resize(n);
    c.f.resize(n);
    const float r = static_cast<float>(s) / static_cast<float>(n);
    for (uint32_t k = 0; k < n; ++k) {
        const float lo = static_cast<float>(k) * r;
        const float hi = lo + r;
        const uint32_t b = std::min(static_cast<uint32_t>(std::ceil(lo)), s - 1);
        const uint32_t e = std::min(std::max(static_cast<uint32_t>(std::ceil(hi)), b), s);
        c.b[k] = b;
        c.e[k] = e;
        c.f[k] = ((lo - std::trunc(lo)) + (hi - std::trunc(hi))) / 2.0f;
    }
    return c;
}

// The mean of channel `c` over source columns [x0, x1) and rows [y0, y1) of the rectangle.
float mean_of(const Picture& p, const Rect& r, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
              uint32_t c) {
    double sum = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) sum += p.sample(r.x + x, r.y + y, c);
    return static_cast<float>(sum / (double(x1 - x0) * double(y1 - y0)));
}

// Rounds half up and clamps to [0, max]. A NaN gives 0 through the negated comparison.
uint32_t mixed(float v, uint32_t max) {
    const float q = std::floor(v + 0.5f);
    if (!(q > 0.0f)) return 0;
    return q >= static_cast<float>(max) ? max : static_cast<uint32_t>(q);
}

// The value of a cell that is empty along at least one axis: the two source lines at e − 1 and
// e of each empty axis (averaged over the cell's extent on the other axis), mixed by weight f.
uint32_t empty_cell(const Picture& p, const Rect& r, const Cells& cx, const Cells& cy, uint32_t kx,
                    uint32_t ky, uint32_t c, uint32_t max) {
    const bool empty_x = cx.b[kx] == cx.e[kx];
    const bool empty_y = cy.b[ky] == cy.e[ky];
    const uint32_t ex = cx.e[kx], ey = cy.e[ky];
    const float fx = cx.f[kx], fy = cy.f[ky];
    if (empty_x && !empty_y) {
        const float a = mean_of(p, r, ex - 1, ex, cy.b[ky], ey, c);
        const float b = mean_of(p, r, ex, ex + 1, cy.b[ky], ey, c);
        return mixed((1.0f - fx) * a + fx * b, max);
    }
    if (empty_y && !empty_x) {
        const float a = mean_of(p, r, cx.b[kx], ex, ey - 1, ey, c);
        const float b = mean_of(p, r, cx.b[kx], ex, ey, ey + 1, c);
        return mixed((1.0f - fy) * a + fy * b, max);
    }
    // Empty on both axes: a bilinear mix of the four pixels around (ex, ey).
    auto at = [&](uint32_t x, uint32_t y) {
        return static_cast<float>(p.sample(r.x + x, r.y + y, c));
    };
    const float top = (1.0f - fx) * at(ex - 1, ey - 1) + fx * at(ex, ey - 1);
    const float bottom = (1.0f - fx) * at(ex - 1, ey) + fx * at(ex, ey);
    return mixed((1.0f - fy) * top + fy * bottom, max);
}

// With one or two channels only the first is used, and 16-bit values scale by (v + 128) / 257, so
// 65535 gives 255. With more channels the first three take the Rec. 709 luma weights on the stored
// values.
uint8_t to_grey(const uint32_t* px, uint32_t channels, uint32_t depth) {
    if (channels <= 2) return static_cast<uint8_t>(depth == 1 ? px[0] : (px[0] + 128) / 257);
    const float scale = depth == 1 ? 255.0f : 65535.0f;
    const float l = 0.2126f * (static_cast<float>(px[0]) / scale) +
                    0.7152f * (static_cast<float>(px[1]) / scale) +
                    0.0722f * (static_cast<float>(px[2]) / scale);
    const float v = std::round(255.0f * l);
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

// Area averages of every cell, `C` channels of type `T`; one pass over the source rows.
template <typename T, uint32_t C>
void reduce(const Picture& p, const Rect& r, uint32_t n, const Cells& cx, const Cells& cy,
            std::vector<uint32_t>& out) {
    // Top of the channel range, used only for empty cells.
    const uint32_t max = sizeof(T) == 1 ? 255 : 65535;
    std::vector<uint64_t> sums(size_t{n} * C);
    for (uint32_t ky = 0; ky < n; ++ky) {
        const uint32_t by = cy.b[ky], ey = cy.e[ky];
        // Sums hold one row of cells: they are cleared for each ky, then every source row of that
        // band is added in.
        std::fill(sums.begin(), sums.end(), 0);
        for (uint32_t y = by; y < ey; ++y) {
            const T* row = reinterpret_cast<const T*>(p.data() + size_t{r.y + y} * p.row_bytes()) +
                           size_t{r.x} * C;
            for (uint32_t kx = 0; kx < n; ++kx) {
                uint64_t* s = &sums[size_t{kx} * C];
                for (uint32_t x = cx.b[kx]; x < cx.e[kx]; ++x)
                    for (uint32_t c = 0; c < C; ++c) s[c] += row[size_t{x} * C + c];
            }
        }
        for (uint32_t kx = 0; kx < n; ++kx) {
            uint32_t* o = &out[(size_t{ky} * n + kx) * C];
            // count is 0 when the cell is empty on either axis, which sends it to empty_cell.
            // Otherwise adding count / 2 rounds the mean half up.
            const uint64_t count = uint64_t{cx.e[kx] - cx.b[kx]} * (ey - by);
            for (uint32_t c = 0; c < C; ++c) {
                o[c] = count != 0
                           ? static_cast<uint32_t>((sums[size_t{kx} * C + c] + count / 2) / count)
                           : empty_cell(p, r, cx, cy, kx, ky, c, max);
            }
        }
    }
}

// Picks the instance with a fixed channel stride, so the innermost loop has a compile-time bound.
template <typename T>
void reduce_any(const Picture& p, const Rect& r, uint32_t n, const Cells& cx, const Cells& cy,
                std::vector<uint32_t>& out) {
    switch (p.channels()) {
        case 1:
            reduce<T, 1>(p, r, n, cx, cy, out);
            break;
        case 2:
            reduce<T, 2>(p, r, n, cx, cy, out);
            break;
        case 3:
            reduce<T, 3>(p, r, n, cx, cy, out);
            break;
        default:
            reduce<T, 4>(p, r, n, cx, cy, out);
            break;
    }
}

// The difference bits of an n×n grey thumbnail, in reading order (x fastest).
template <typename Emit>
void difference_bits(const std::vector<uint8_t>& g, uint32_t n, Emit&& emit) {
    // An n×n grid gives (n−1)² positions: 9×9 gives 64, one word each for h and v. h is set when
    // the right neighbour is darker, v when the one below is.
    for (uint32_t y = 0; y + 1 < n; ++y) {
        for (uint32_t x = 0; x + 1 < n; ++x) {
            const uint8_t here = g[size_t{y} * n + x];
            emit(x, y, g[size_t{y} * n + x + 1] < here, g[size_t{y + 1} * n + x] < here);
        }
    }
}

HashPair dhash9_of(const Picture& p, const Rect& r) {
    HashPair out;
    difference_bits(grey_thumbnail(p, 9, r), 9, [&](uint32_t x, uint32_t y, bool h, bool v) {
        // Cell (0,0) lands in bit 63 and cell (7,7) in bit 0.
        const uint32_t bit = 63 - (8 * y + x);
        if (h) out.h |= uint64_t{1} << bit;
        if (v) out.v |= uint64_t{1} << bit;
    });
    return out;
}

}  // namespace

// Differing bits over both words, from 0 to 128.
uint32_t distance(const HashPair& a, const HashPair& b) {
    return static_cast<uint32_t>(std::popcount(a.h ^ b.h) + std::popcount(a.v ^ b.v));
}

uint32_t distance(const FrameHash& a, const FrameHash& b) {
    uint32_t d = 0;
    for (size_t i = 0; i < a.words.size(); ++i)
        d += static_cast<uint32_t>(std::popcount(a.words[i] ^ b.words[i]));
    return d;
}

// A zero side counts as 1. For example, 400×100 (ratio 4) is long, and 300×100 (exactly 3) is not.
bool is_long(uint32_t width, uint32_t height) {
    const double longer = std::max(width, height);
    const double shorter = std::max<uint32_t>(std::min(width, height), 1);
    return longer / shorter > 3.0;
}

// Folders are entered whatever their flags; the link, size, zone and extension tests apply to
// files only.
std::vector<dupes::Candidate> candidates(const Tree& t, uint32_t root,
                                         const std::vector<uint8_t>& zones, uint64_t min,
                                         const std::vector<std::string>& exts,
                                         std::string_view native_root) {
    std::vector<dupes::Candidate> out;
    if (exts.empty() || root >= t.len()) return out;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const Node& n = t.node(id);
        if (n.is_removed()) continue;
        if (n.is_dir()) {
            if (n.first_child != tree::NONE)
                for (uint32_t i = 0; i < n.child_count; ++i) stack.push_back(n.first_child + i);
            continue;
        }
        if (n.has(tree::flag::REPARSE) || n.size < min) continue;
        // An id beyond the zone list passes.
        if (id < zones.size() && zones[id] != 0) continue;
        const std::string_view name = t.name_bytes(id);
        // The extension is whatever follows the last dot: "a." gives an empty one, ".bashrc" gives
        // "bashrc", and a name with no dot is skipped.
        const size_t dot = name.rfind('.');
        if (dot == std::string_view::npos) continue;
        // Only ASCII letters are lower-cased, after a lossy UTF-8 conversion, so `exts` must be
        // listed in lower case to match.
        const std::string ext = text::ascii_lower(wtf8::to_utf8_lossy(name.substr(dot + 1)));
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        dupes::Candidate c;
        c.path = t.path(id);
        c.size = n.size;
        c.id = id;
        c.mtime = n.mtime;
        c.native = pathstyle::native_path(t, id, native_root);
        for (uint32_t a : t.chain(id))
            if (!wtf8::is_valid_utf8(t.name_bytes(a))) c.exact = false;
        out.push_back(std::move(c));
    }
    return out;
}

Result<Picture> decode(const std::string& native) {
    return picture::decode_file(native, picture::PICTURE_LIMIT, nullptr,
                                &picture::pictures_budget());
}

std::vector<uint8_t> grey_thumbnail(const Picture& p, uint32_t n, std::optional<Rect> rect) {
    std::vector<uint8_t> grey(size_t{n} * n, 0);
    // Clips the rectangle: the origin is capped at the picture's edge and the size at what
    // remains, so a rectangle fully outside gives an all-zero thumbnail.
    Rect r = rect.value_or(Rect{0, 0, p.width(), p.height()});
    r.x = std::min(r.x, p.width());
    r.y = std::min(r.y, p.height());
    r.width = std::min(r.width, p.width() - r.x);
    r.height = std::min(r.height, p.height() - r.y);
    // A zero n, an empty rectangle or a picture with no pixel data gives zeros.
    if (n == 0 || r.width == 0 || r.height == 0 || p.data() == nullptr) return grey;

    const Cells cx = cells(r.width, n), cy = cells(r.height, n);
    // Holds channel values at their native depth (0–255 or 0–65535) until to_grey converts them.
    std::vector<uint32_t> reduced(size_t{n} * n * p.channels());
    if (p.depth() == 1)
        reduce_any<uint8_t>(p, r, n, cx, cy, reduced);
    else
        reduce_any<uint16_t>(p, r, n, cx, cy, reduced);
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = to_grey(&reduced[i * p.channels()], p.channels(), p.depth());
    return grey;
}

HashPair dhash9(const Picture& p) { return dhash9_of(p, Rect{0, 0, p.width(), p.height()}); }

Strips segment_hashes(const Picture& p) {
    Strips out;
    // A square picture counts as tall. Strip k runs from k·len/4 to (k+1)·len/4; len 1000 gives
    // starts 0, 250, 500, 750. A span is at least 1 and is kept inside the side, so len 2 gives
    // starts 0, 0, 1, 1, each 1 long.
    const bool tall = p.height() >= p.width();
    const uint32_t len = tall ? p.height() : p.width();
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t start = static_cast<uint32_t>(uint64_t{k} * len / 4);
        const uint32_t end = static_cast<uint32_t>(uint64_t{k + 1} * len / 4);
        uint32_t span = std::max(end - start, 1u);
        if (len > 0) {
            start = std::min(start, len - 1);
            span = std::min(span, len - start);
        }
        out[k] = tall ? dhash9_of(p, Rect{0, start, p.width(), span})
                      : dhash9_of(p, Rect{start, 0, span, p.height()});
    }
    return out;
}

FrameHash dhash17(const Picture& p) {
    FrameHash out;
    difference_bits(grey_thumbnail(p, 17, std::nullopt), 17,
                    [&](uint32_t x, uint32_t y, bool h, bool v) {
                        // k = 16y + x. h bits go into words 0–3 and v bits into words 4–7, at bit
                        // k % 64 of word k / 64, least significant first.
                        const uint32_t k = 16 * y + x;
                        if (h) out.words[k / 64] |= uint64_t{1} << (k % 64);
                        if (v) out.words[4 + k / 64] |= uint64_t{1} << (k % 64);
                    });
    return out;
}

// If neither picture is long, they compare by whole-picture hash. If either is long, their aspect
// ratios must lie within 10% of each other (4.0 against 4.3 passes, 4.0 against 4.5 fails), and
// each of the four strip hashes must be within threshold.
bool similar(const Image& a, const Image& b, uint32_t threshold) {
    if (!is_long(a.width, a.height) && !is_long(b.width, b.height))
        return distance(a.hash, b.hash) <= threshold;
    const double ra = double(std::max(a.width, 1u)) / double(std::max(a.height, 1u));
    const double rb = double(std::max(b.width, 1u)) / double(std::max(b.height, 1u));
    if (!(std::max(ra, rb) / std::min(ra, rb) <= 1.1)) return false;
    // A long comparison where a picture has no strip hashes never matches.
    if (!a.segs || !b.segs) return false;
    for (size_t k = 0; k < 4; ++k)
        if (distance((*a.segs)[k], (*b.segs)[k]) > threshold) return false;
    return true;
}

}  // namespace qmk::simimages
