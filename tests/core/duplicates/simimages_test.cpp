#include "core/duplicates/simimages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "support/tree_builder.hpp"

namespace qmk::simimages {
namespace {

using picture::Picture;

// A grey picture from rows of values.
Picture grey(const std::vector<std::vector<uint8_t>>& rows) {
    const auto h = static_cast<uint32_t>(rows.size());
    const auto w = static_cast<uint32_t>(rows.front().size());
    Picture p = *Picture::blank(w, h, 1, 1);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(p.data() + size_t{y} * w, rows[y].data(), w);
    return p;
}

std::vector<std::vector<uint8_t>> flat(uint32_t n, uint8_t v) {
    return std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>(n, v));
}

// A picture of one colour, any shape and format.
Picture uniform(uint32_t w, uint32_t h, uint8_t channels, uint8_t depth,
                const std::vector<uint32_t>& colour) {
    Picture p = *Picture::blank(w, h, channels, depth);
    for (size_t i = 0; i < size_t{w} * h; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            if (depth == 1) {
                p.data()[i * channels + c] = static_cast<uint8_t>(colour[c]);
            } else {
                const auto v = static_cast<uint16_t>(colour[c]);
                std::memcpy(p.data() + 2 * (i * channels + c), &v, 2);
            }
        }
    return p;
}

TEST(SimImagesHash, Dhash9BitsByHand) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::pair<int, int>, uint8_t>> set;  // ((row, col), value)
        uint64_t h, v;
    };
    const Case cases[] = {
        {"uniform", {}, 0, 0},
        // (x 0, y 0) has a darker right neighbour: the first bit, the most significant.
        {"first bit", {{{0, 1}, 50}}, uint64_t{1} << 63, 0},
        // Row 8 is only ever a lower neighbour: (x 7, y 7) gives the last vertical bit.
        {"last vertical bit", {{{8, 7}, 40}}, 0, 1},
        // Column 8 is only ever a right neighbour: (x 7, y 0) gives bit 56.
        {"right column", {{{0, 8}, 10}}, uint64_t{1} << 56, 0},
        // One step darker at (x 4, y 2): the right neighbour test of (3, 2), bit 63 − 19, and
        // the lower neighbour test of (4, 1), bit 63 − 12. Its own neighbours are brighter.
        {"one step darker", {{{2, 4}, 99}}, uint64_t{1} << 44, uint64_t{1} << 51},
        // Brighter than the rest: only its own tests set bits, both at (x 4, y 2): bit 43.
        {"brighter", {{{2, 4}, 101}}, uint64_t{1} << 43, uint64_t{1} << 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = flat(9, 100);
        for (const auto& [at, value] : c.set) rows[at.first][at.second] = value;
        const HashPair got = dhash9(grey(rows));
        EXPECT_EQ(got.h, c.h);
        EXPECT_EQ(got.v, c.v);
    }
    // Equal neighbours never set a bit, a descending row sets all its horizontal bits.
    auto stairs = flat(9, 0);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) stairs[y][x] = static_cast<uint8_t>(200 - 10 * x);
    EXPECT_EQ(dhash9(grey(stairs)), (HashPair{~uint64_t{0}, 0}));
}

TEST(SimImagesHash, Dhash17BitsByHand) {
    struct Case {
        const char* what;
        int row, col;
        uint8_t value;
        std::vector<std::pair<int, int>> bits;  // (word, bit)
    };
    const Case cases[] = {
        // (x 0, y 0): k = 0, the least significant bit of word 0.
        {"first", 0, 1, 50, {{0, 0}}},
        // (x 8, y 5) has a darker right neighbour: k = 88, word 1 bit 24; (x 9, y 4) a darker
        // lower one: k = 73, vertical word 5 bit 9.
        {"middle", 5, 9, 60, {{1, 24}, {5, 9}}},
        // (x 15, y 15) has a darker lower neighbour: k = 255, vertical word 7 bit 63.
        {"last vertical", 16, 15, 70, {{7, 63}}},
        // Brighter at (x 3, y 2): k = 35 in both halves.
        {"brighter", 2, 3, 130, {{0, 35}, {4, 35}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = flat(17, 100);
        rows[c.row][c.col] = c.value;
        FrameHash want;
        for (auto [w, b] : c.bits) want.words[w] |= uint64_t{1} << b;
        EXPECT_EQ(dhash17(grey(rows)), want);
    }
}

TEST(SimImagesHash, UniformPicturesHashToZero) {
    const HashPair zero{};
    const Picture pictures[] = {
        uniform(37, 23, 3, 1, {200, 10, 60}),  uniform(5, 3, 4, 1, {1, 2, 3, 4}),
        uniform(640, 2, 1, 2, {40000}),        uniform(1, 1, 2, 1, {9, 255}),
        uniform(9, 1000, 3, 2, {1, 60000, 2}),
    };
    for (const Picture& p : pictures) {
        SCOPED_TRACE(std::to_string(p.width()) + "x" + std::to_string(p.height()));
        EXPECT_EQ(dhash9(p), zero);
        EXPECT_EQ(dhash17(p), FrameHash{});
        for (const HashPair& s : segment_hashes(p)) EXPECT_EQ(s, zero);
    }
}

TEST(SimImagesHash, ThumbnailAveragesThenGreys) {
    // 18 × 18 to 9 × 9: each cell is a 2 × 2 block; the mean rounds halves up.
    auto rows = flat(18, 0);
    auto block = [&](int cy, int cx, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        rows[2 * cy][2 * cx] = a;
        rows[2 * cy][2 * cx + 1] = b;
        rows[2 * cy + 1][2 * cx] = c;
        rows[2 * cy + 1][2 * cx + 1] = d;
    };
    block(0, 0, 1, 2, 2, 2);      // 7 / 4 = 1.75 → 2
    block(0, 1, 0, 0, 0, 1);      // 0.25 → 0
    block(0, 2, 1, 2, 1, 2);      // 1.5 → 2 (half up)
    block(0, 3, 10, 11, 10, 10);  // 10.25 → 10
    const auto t = grey_thumbnail(grey(rows), 9);
    EXPECT_EQ(t[0], 2);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2], 2);
    EXPECT_EQ(t[3], 10);

    // Colour to grey: 255 × (0.2126 R + 0.7152 G + 0.0722 B), halves away from zero.
    struct Case {
        std::vector<uint32_t> colour;
        uint8_t channels, depth, grey;
    };
    const Case cases[] = {
        {{255, 0, 0}, 3, 1, 54},         {{0, 255, 0}, 3, 1, 182},  {{0, 0, 255}, 3, 1, 18},
        {{255, 255, 255, 0}, 4, 1, 255}, {{65535, 0, 0}, 3, 2, 54}, {{100, 7}, 2, 1, 100},
        {{0x8080}, 1, 2, 128},           {{0xFFFF}, 1, 2, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.grey));
        const auto g = grey_thumbnail(uniform(3, 3, c.channels, c.depth, c.colour), 9);
        EXPECT_EQ(g.front(), c.grey);
        EXPECT_EQ(g.back(), c.grey);
    }
}

TEST(SimImagesHash, StripsOfATallPicture) {
    // Width 1, height 8: tall and long; strips are rows 0-1, 2-3, 4-5, 6-7. A strip that goes
    // from bright to dark has its vertical bits set in the rows the two source rows are mixed
    // over, one that goes from dark to bright has none.
    ASSERT_TRUE(is_long(1, 8));
    const Picture p = grey({{255}, {0}, {0}, {255}, {255}, {0}, {0}, {255}});
    const Strips s = segment_hashes(p);
    const uint64_t falling = 0xFFFFFFFF00000000ull;
    EXPECT_EQ(s[0], (HashPair{0, falling}));
    EXPECT_EQ(s[1], (HashPair{0, 0}));
    EXPECT_EQ(s[2], (HashPair{0, falling}));
    EXPECT_EQ(s[3], (HashPair{0, 0}));
    // The same turned on its side: vertical strips, horizontal bits.
    const Picture wide = grey({{255, 0, 0, 255, 255, 0, 0, 255}});
    const Strips w = segment_hashes(wide);
    const uint64_t columns = 0xF0F0F0F0F0F0F0F0ull;
    EXPECT_EQ(w[0], (HashPair{columns, 0}));
    EXPECT_EQ(w[1], (HashPair{0, 0}));
}

TEST(SimImagesSimilar, IsLongBoundary) {
    struct Case {
        uint32_t w, h;
        bool want;
    };
    const Case cases[] = {{300, 100, false}, {301, 100, true}, {100, 300, false}, {100, 301, true},
                          {3, 1, false},     {4, 1, true},     {0, 5, true},      {0, 3, false},
                          {0, 0, false},     {1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(is_long(c.w, c.h), c.want);
    }
}

Image picture_of(uint32_t w, uint32_t h, HashPair hash, std::optional<Strips> segs = {}) {
    Image im;
    im.width = w;
    im.height = h;
    im.hash = hash;
    im.segs = segs;
    return im;
}

Strips strips(uint64_t base, std::array<int, 4> flips = {0, 0, 0, 0}) {
    Strips s;
    for (size_t k = 0; k < 4; ++k) {
        s[k].h = base + k;
        s[k].v = flips[k] == 0 ? 0 : (uint64_t{1} << flips[k]) - 1;  // flips[k] low bits set
    }
    return s;
}

TEST(SimImagesSimilar, Boundaries) {
    const HashPair h0{0x1234, 0};
    const HashPair h4{0x1234, 0xF};   // 4 bits away
    const HashPair h5{0x1234, 0x1F};  // 5 bits away
    struct Case {
        const char* what;
        Image a, b;
        uint32_t threshold;
        bool want;
    };
    const Case cases[] = {
        {"whole hashes at the threshold", picture_of(400, 300, h0), picture_of(40, 30, h4), 4,
         true},
        {"one bit past it", picture_of(400, 300, h0), picture_of(40, 30, h5), 4, false},
        {"identical at threshold 0", picture_of(10, 10, h5), picture_of(10, 10, h5), 0, true},
        {"long pair: strips at the threshold, whole hashes far apart",
         picture_of(500, 100, h0, strips(7)),
         picture_of(500, 100, {~0ull, ~0ull}, strips(7, {4, 4, 4, 4})), 4, true},
        {"long pair: one strip past the threshold", picture_of(500, 100, h0, strips(7)),
         picture_of(500, 100, h0, strips(7, {0, 0, 5, 0})), 4, false},
        {"long pair: aspect ratios 4.4 and 4.0 (exactly 1.1)", picture_of(440, 100, h0, strips(1)),
         picture_of(400, 100, h0, strips(1)), 4, true},
        {"long pair: aspect ratios 4.41 and 4.0", picture_of(441, 100, h0, strips(1)),
         picture_of(400, 100, h0, strips(1)), 4, false},
        {"long and not long, close ratios, both with strips", picture_of(310, 100, h0, strips(3)),
         picture_of(300, 100, h5, strips(3)), 4, true},
        {"long and not long, the other without strips", picture_of(310, 100, h0, strips(3)),
         picture_of(300, 100, h0), 4, false},
        {"long without strips", picture_of(500, 100, h0), picture_of(500, 100, h0, strips(1)), 4,
         false},
        {"tall and wide of one ratio", picture_of(100, 500, h0, strips(2)),
         picture_of(500, 100, h0, strips(2)), 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(similar(c.a, c.b, c.threshold), c.want);
        EXPECT_EQ(similar(c.b, c.a, c.threshold), c.want);
    }
}

TEST(SimImagesCandidates, WalkExtensionsZonesSizes) {
    using testing::dir;
    using testing::file;
    Tree t = testing::build_tree(
        "C:\\Pics", {file("PHOTO.JPG", 200), file("photo.jpg.bak", 200), file("ends.", 200),
                     file(".png", 200), file("small.png", 99), file("noext", 200),
                     file("empty.gif", 0), dir("cache", {file("a.webp", 300)}),
                     dir("sub", {file("b.bmp", 300), file("c.Png", 300)})});
    const std::vector<std::string> exts = {"png", "jpg", "webp", "bmp", "gif"};
    auto names = [&](const std::vector<dupes::Candidate>& cs) {
        std::vector<std::string> out;
        for (const auto& c : cs) out.push_back(c.path);
        return out;
    };
    // Zones cover only the first nodes: the cache folder's file is zone 1; ids beyond the list
    // count as zone 0.
    const uint32_t cache_file = *t.find_path("C:\\Pics\\cache\\a.webp");
    std::vector<uint8_t> zones(cache_file + 1, 0);
    zones[cache_file] = 1;
    // Walk order: last child first, depth first.
    EXPECT_EQ(names(candidates(t, 0, zones, 100, exts)),
              (std::vector<std::string>{"C:\\Pics\\sub\\c.Png", "C:\\Pics\\sub\\b.bmp",
                                        "C:\\Pics\\.png", "C:\\Pics\\PHOTO.JPG"}));
    EXPECT_EQ(names(candidates(t, 0, {}, 0, {"gif"})),
              (std::vector<std::string>{"C:\\Pics\\empty.gif"}));
    EXPECT_EQ(names(candidates(t, 0, {}, 0, {""})), (std::vector<std::string>{"C:\\Pics\\ends."}));
    EXPECT_TRUE(candidates(t, 0, {}, 0, {}).empty());
    const auto one = candidates(t, 0, {}, 200, {"jpg"});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size, 200u);
    EXPECT_EQ(one[0].id, *t.find_path("C:\\Pics\\PHOTO.JPG"));
}

// Positions 0, 1, 2: 0 passes with 1 and with 2, 1 and 2 fail together.
bool triangle(uint32_t a, uint32_t b) { return a == 0 || b == 0; }

TEST(SimImagesCluster, LeaderTakesNeighboursNotTransitive) {
    EXPECT_EQ(cluster(3, triangle), (std::vector<std::vector<uint32_t>>{{0, 1, 2}}));
    // The middle one leads: it takes 0, and 2 (close to 0 only) stays out.
    auto middle_first = [](uint32_t a, uint32_t b) {
        return triangle(a == 0 ? 1 : a == 1 ? 0 : a, b == 0 ? 1 : b == 1 ? 0 : b);
    };
    EXPECT_EQ(cluster(3, middle_first), (std::vector<std::vector<uint32_t>>{{0, 1}}));
    EXPECT_TRUE(cluster(0, triangle).empty());
    EXPECT_TRUE(cluster(4, [](uint32_t, uint32_t) { return false; }).empty());
    // A picture close to two leaders joins the first.
    auto chain = [](uint32_t a, uint32_t b) { return b - a == 1; };
    EXPECT_EQ(cluster(5, chain), (std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3}}));
}

TEST(SimImagesCluster, ParallelScanKeepsOrder) {
    // Enough positions for the neighbour test of the first leaders to be split among threads.
    const uint32_t n = 8'000;
    auto test = [](uint32_t a, uint32_t b) { return (a * 7 + b * 13) % 97 == 0; };
    const auto groups = cluster(n, test);
    std::vector<char> used(n, 0);
    size_t next = 0;
    for (uint32_t i = 0; i < n && next < groups.size(); ++i) {
        if (used[i]) continue;
        std::vector<uint32_t> want;
        for (uint32_t j = i + 1; j < n; ++j)
            if (!used[j] && test(i, j)) want.push_back(j);
        if (want.empty()) continue;
        want.insert(want.begin(), i);
        ASSERT_EQ(groups[next++], want);
        for (uint32_t j : want) used[j] = 1;
        if (next == 3) break;  // the first groups hold most of the parallel work
    }
    EXPECT_EQ(next, 3u);
}

TEST(SimImagesGroup, LeadersAndOrder) {
    std::vector<Image> items(4);
    for (auto& im : items) im = picture_of(100, 100, {5, 5});
    items[0].size = 10;
    items[1].size = 30;  // same pixels, larger file: leads
    items[2] = picture_of(200, 100, {5, 5});
    items[2].size = 1;  // more pixels: leads over everything
    items[3] = picture_of(100, 100, {~0ull, 0});
    items[3].size = 500;  // alone
    EXPECT_EQ(group(items, 4, {}), (std::vector<std::vector<uint32_t>>{{2, 1, 0}}));
    // Equal pixels and sizes: the earlier item leads.
    items[1].size = 10;
    items[2].width = 100;
    items[2].size = 10;
    EXPECT_EQ(group(items, 4, {}), (std::vector<std::vector<uint32_t>>{{0, 1, 2}}));
    EXPECT_EQ(group(items, 4, {true, false, false}), (std::vector<std::vector<uint32_t>>{{1, 2}}));
    EXPECT_TRUE(group(items, 4, {true, true, true, true}).empty());
    EXPECT_TRUE(group({}, 4, {}).empty());
    // Groups by summed size.
    items[3].hash = {~0ull, 1};
    items.push_back(items[3]);
    EXPECT_EQ(group(items, 4, {}), (std::vector<std::vector<uint32_t>>{{3, 4}, {0, 1, 2}}));
}

TEST(SimImagesGroup, WholeVariantIgnoresStrips) {
    std::vector<Image> items = {picture_of(500, 100, {1, 1}, strips(1)),
                                picture_of(100, 900, {1, 3}, strips(9, {9, 9, 9, 9}))};
    EXPECT_TRUE(group(items, 4, {}).empty());
    EXPECT_EQ(group_whole(items, 4, {}), (std::vector<std::vector<uint32_t>>{{1, 0}}));
}

// The groups a test of every pair gives, written out plainly.
std::vector<std::vector<uint32_t>> brute_groups(const std::vector<Image>& items, uint32_t t,
                                                bool whole) {
    std::vector<uint32_t> order(items.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const uint64_t pa = uint64_t{items[a].width} * items[a].height;
        const uint64_t pb = uint64_t{items[b].width} * items[b].height;
        return pa != pb ? pa > pb : items[a].size > items[b].size;
    });
    auto groups = cluster(order.size(), [&](uint32_t a, uint32_t b) {
        const Image& x = items[order[a]];
        const Image& y = items[order[b]];
        return whole ? distance(x.hash, y.hash) <= t : similar(x, y, t);
    });
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> sized;
    for (auto& g : groups) {
        uint64_t sum = 0;
        for (auto& p : g) sum += items[p = order[p]].size;
        sized.emplace_back(sum, g);
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::vector<uint32_t>> out;
    for (auto& s : sized) out.push_back(s.second);
    return out;
}

TEST(SimImagesGroup, IndexedSearchEqualsEveryPair) {
    std::mt19937_64 rng(42);
    auto near = [&](uint64_t w, int flips) {
        for (int i = 0; i < flips; ++i) w ^= uint64_t{1} << (rng() % 64);
        return w;
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Families of near copies: whole hashes and strips a few bits apart, a mix of long and
        // ordinary shapes (some close enough in ratio to be compared by strips), strips on some
        // ordinary pictures too (as the cache may give).
        std::vector<Image> items;
        for (int f = 0; f < 60; ++f) {
            const HashPair base{rng(), rng()};
            const Strips sbase = strips(rng());
            const int members = 1 + static_cast<int>(rng() % 6);
            for (int m = 0; m < members; ++m) {
                // Ordinary, ordinary near 3:1, long near 3:1, long.
                // Heights differ so that ordinary pictures also lead long ones.
                const uint32_t ratios[] = {100, 285, 301, 400};
                const uint32_t ratio = ratios[rng() % 4] + static_cast<uint32_t>(rng() % 16);
                const uint32_t height = 100 + 20 * static_cast<uint32_t>(rng() % 3);
                const uint32_t width = ratio * height / 100;
                const bool longish = is_long(width, height);
                Image im =
                    picture_of(width, height, {near(base.h, rng() % 4), near(base.v, rng() % 4)});
                if (longish || rng() % 4 == 0) {
                    Strips s = sbase;
                    for (auto& p : s) p = {near(p.h, rng() % 2), near(p.v, rng() % 2)};
                    im.segs = s;
                }
                im.size = rng() % 5;
                items.push_back(im);
            }
        }
        std::shuffle(items.begin(), items.end(), rng);
        // Enough near copies for real groups, some of them held together by strips.
        size_t grouped_long = 0;
        for (const auto& g : group(items, 4, {}))
            for (uint32_t i : g) grouped_long += is_long(items[i].width, items[i].height) ? 1 : 0;
        EXPECT_GT(group(items, 4, {}).size(), 15u);
        EXPECT_GT(grouped_long, 10u);
        for (uint32_t t : {0u, 2u, 4u, 7u, 40u}) {
            SCOPED_TRACE(t);
            EXPECT_EQ(group(items, t, {}), brute_groups(items, t, false));
            EXPECT_EQ(group_whole(items, t, {}), brute_groups(items, t, true));
        }
    }
}

TEST(SimImagesSequences, PatternTable) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"IMG_0001.JPG", "img_#.jpg"},  {"2023-01-05_12.30.jpg", "#.jpg"},
        {"a1b22.png", "a#b#.png"},      {"12-34.png", "#.png"},
        {"1--2.png", "#--#.png"},       {"x-1", "x-#"},
        {"scan_1_.png", "scan_#_.png"}, {"_7", "_#"},
        {"ÄRA 05.jpg", "ära #.jpg"},    {"1:2:3", "#"},
        {"photo.png", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sequence_pattern(name), want);
    }
}

Image at(std::string path, uint64_t size = 1) {
    Image im;
    im.path = std::move(path);
    im.size = size;
    return im;
}

TEST(SimImagesSequences, FolderAndPatternKeys) {
    std::vector<Image> items;
    for (int i = 5; i >= 1; --i)
        items.push_back(at("C:\\Cam\\IMG_000" + std::to_string(i) + ".JPG", 10));
    for (int i = 1; i <= 4; ++i)
        items.push_back(at("C:\\Four\\img_000" + std::to_string(i) + ".jpg"));
    // Five names split over two folders, and a folder spelled in two cases.
    for (int i = 1; i <= 5; ++i)
        items.push_back(at((i % 2 ? "C:\\A\\p" : "C:\\B\\p") + std::to_string(i) + ".png"));
    for (int i = 1; i <= 5; ++i)
        items.push_back(
            at((i % 2 ? "C:\\Scans\\s" : "C:\\SCANS\\s") + std::to_string(i) + ".png", 100));
    items.push_back(at("C:\\Cam\\cover.jpg"));

    auto [seqs, used] = sequences(items);
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[0].folder, "C:\\SCANS");  // the first member by path, as written
    EXPECT_EQ(seqs[0].pattern, "s#.png");
    EXPECT_EQ(seqs[0].total, 500u);
    EXPECT_EQ(seqs[1].folder, "C:\\Cam");
    EXPECT_EQ(seqs[1].pattern, "img_#.jpg");
    EXPECT_EQ(seqs[1].members, (std::vector<uint32_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(seqs[1].total, 50u);
    size_t marked = 0;
    for (bool u : used) marked += u ? 1 : 0;
    EXPECT_EQ(marked, 10u);
    EXPECT_FALSE(used.back());

    // With the used mask as skip mask no member of a sequence is grouped.
    for (auto& im : items) im.width = im.height = 10;
    for (const auto& g : group(items, 128, used))
        for (uint32_t i : g) EXPECT_FALSE(used[i]);
    EXPECT_EQ(group(items, 128, {}).front().size(), items.size());
}

TEST(SimImagesSequences, PosixPathsSplitAtSlash) {
    // On a POSIX tree "\" is an ordinary name byte: these five files lie in /x and their names
    // begin with "y\".
    std::vector<Image> items;
    for (int i = 1; i <= 5; ++i) items.push_back(at("/x/y\\img_" + std::to_string(i) + ".jpg"));
    auto [seqs, used] = sequences(items);
    ASSERT_EQ(seqs.size(), 1u);
    EXPECT_EQ(seqs[0].folder, "/x");
    EXPECT_EQ(seqs[0].pattern, "y\\img_#.jpg");
}

}  // namespace
}  // namespace qmk::simimages
