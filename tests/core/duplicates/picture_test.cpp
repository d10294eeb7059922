#include "core/duplicates/picture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "core/duplicates/simimages.hpp"
#include "support/files.hpp"
#include "support/pictures.hpp"
#include "support/tempdir.hpp"

namespace qmk::picture {
namespace {

using testing::pixels_of;

std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct DecodeCase {
    std::string name;  // file name written
    std::string bytes;
    bool ok;
    uint32_t width = 0, height = 0;
    uint8_t channels = 0, depth = 1;
    // Expected samples of pixel (0, 0), when given.
    std::vector<uint32_t> first = {};
};

std::vector<DecodeCase> decode_cases() {
    auto rgb = pixels_of(4, 3, 3, [](uint32_t x, uint32_t y, uint32_t c) {
        return static_cast<uint8_t>(10 + 40 * x + 60 * y + c);
    });
    auto rgba = pixels_of(4, 3, 4, [](uint32_t x, uint32_t, uint32_t c) {
        return static_cast<uint8_t>(c == 3 ? 50 * x + 5 : 200);
    });
    auto grey = pixels_of(
        5, 2, 1, [](uint32_t x, uint32_t, uint32_t) { return static_cast<uint8_t>(7 * x + 3); });
    auto grey_alpha = pixels_of(2, 2, 2, [](uint32_t, uint32_t, uint32_t c) {
        return static_cast<uint8_t>(c == 0 ? 90 : 17);
    });
    auto flat = pixels_of(16, 16, 3, [](uint32_t, uint32_t, uint32_t c) {
        return static_cast<uint8_t>(c == 0 ? 200 : 40);
    });
    auto flat_alpha = pixels_of(16, 16, 4, [](uint32_t x, uint32_t, uint32_t c) {
        return static_cast<uint8_t>(c == 3 ? (x < 8 ? 255 : 0) : 120);
    });
    std::vector<uint16_t> wide_grey = {0xABCD, 0x0001, 0xFFFF, 0x1234};
    std::vector<uint16_t> wide_rgb = {0x0102, 0x0304, 0x0506, 0xF0F1, 0xF2F3, 0xF4F5};
    const std::vector<uint8_t> palette = {255, 0, 0, 0, 0, 255, 0, 128, 0};
    const std::vector<uint8_t> indices = {2, 0, 1, 1, 0, 2};

    const std::string photo = testing::jpeg(16, 16, 3, flat);
    std::string cut = testing::png8(4, 3, 3, rgb);
    cut.resize(cut.size() / 2);
    // An empty IDAT chunk (length 0, its CRC) before the one with the data: valid, and the
    // decoder copies zero bytes to the data it has not allocated yet.
    std::string empty_idat = testing::png8(4, 3, 3, rgb);
    empty_idat.insert(empty_idat.find("IDAT") - 4, std::string("\0\0\0\0IDAT\x35\xAF\x06\x1E", 12));

    return {
        {"rgb.png", testing::png8(4, 3, 3, rgb), true, 4, 3, 3, 1, {10, 11, 12}},
        {"empty_first_idat.png", empty_idat, true, 4, 3, 3, 1, {10, 11, 12}},
        {"rgba.png", testing::png8(4, 3, 4, rgba), true, 4, 3, 4, 1, {200, 200, 200, 5}},
        {"grey.png", testing::png8(5, 2, 1, grey), true, 5, 2, 1, 1, {3}},
        {"grey_alpha.png", testing::png8(2, 2, 2, grey_alpha), true, 2, 2, 2, 1, {90, 17}},
        {"wide_grey.png", testing::png16(2, 2, 1, wide_grey), true, 2, 2, 1, 2, {0xABCD}},
        {"wide_rgb.png",
         testing::png16(2, 1, 3, wide_rgb),
         true,
         2,
         1,
         3,
         2,
         {0x0102, 0x0304, 0x0506}},
        {"palette.png",
         testing::png_palette(3, 2, palette, {}, indices),
         true,
         3,
         2,
         3,
         1,
         {0, 128, 0}},
        {"palette_alpha.png",
         testing::png_palette(3, 2, palette, {255, 60, 255}, indices),
         true,
         3,
         2,
         4,
         1,
         {0, 128, 0, 255}},
        {"photo.jpg", photo, true, 16, 16, 3, 1},
        {"grey.jpg", testing::grey_jpeg(), true, 8, 8, 1, 1},
        {"jpeg_named.png", photo, true, 16, 16, 3, 1},
        {"picture.bmp", testing::bmp(4, 3, 3, rgb), true, 4, 3, 3, 1, {10, 11, 12}},
        {"picture_alpha.bmp", testing::bmp(4, 3, 4, rgba), true, 4, 3, 4, 1, {200, 200, 200, 5}},
        {"two_frames.gif", testing::two_frame_gif(), true, 3, 2, 4, 1, {255, 0, 0, 255}},
        {"lossy.webp", testing::webp(16, 16, 3, flat), true, 16, 16, 3, 1},
        {"alpha.webp", testing::webp(16, 16, 4, flat_alpha), true, 16, 16, 4, 1},
        {"lossless.webp", testing::webp(4, 3, 4, rgba, true), true, 4, 3, 4, 1, {200, 200, 200, 5}},
        {"tiff.png", testing::tiny_tiff(), false},
        {"picture.tga", testing::tga(4, 3, 3, rgb), false},
        {"text.png", "just some words, not a picture\n", false},
        {"empty.png", "", false},
        {"truncated.png", cut, false},
        {"claims_40000.png", testing::png_claiming(40000, 40000), false},
        {"claims_20000.bmp", testing::bmp_claiming(20000, 20000), false},
    };
}

// A JPEG whose Huffman table claims 16 x 255 codes: the decoder would write them past its
// 257-entry list; the file must be refused before it gets there, from memory and from a file.
TEST(PictureDecode, HuffmanTableWithTooManyCodesIsRefused) {
    std::vector<uint8_t> flat(16 * 16 * 3, 120);
    std::string bytes = testing::jpeg(16, 16, 3, flat);
    const size_t dht = bytes.find("\xFF\xC4");
    ASSERT_NE(dht, std::string::npos);
    ASSERT_LT(dht + 21, bytes.size());
    for (size_t i = dht + 5; i < dht + 21; ++i) bytes[i] = '\xFF';
    testing::TempDir dir;
    const auto from_memory = decode_bytes(span_of(bytes), PICTURE_LIMIT);
    const auto from_file = simimages::decode(dir.write("overfull.jpg", bytes));
    for (const auto* r : {&from_memory, &from_file}) {
        ASSERT_FALSE(r->has_value());
        EXPECT_NE(r->error().message.find("Huffman"), std::string::npos) << r->error().message;
    }
}

// Only real table segments count: FF C4 inside an EXIF block or a comment is data, while a
// table with too many codes is still found behind such segments, between the frame header and
// the scan, after the image data (where the decoder reads on), and in the files the fuzzer
// found.
TEST(PictureDecode, HuffmanTablesAreFoundByWalkingTheSegments) {
    std::vector<uint8_t> flat(16 * 16 * 3, 120);
    const std::string base = testing::jpeg(16, 16, 3, flat);
    ASSERT_EQ(base.substr(0, 2), "\xFF\xD8");
    ASSERT_EQ(base.substr(base.size() - 2), "\xFF\xD9");
    // A table segment of 16 x 255 codes, and a segment of another kind holding one.
    const std::string overfull = std::string("\xFF\xC4\x00\x13\x00", 5) + std::string(16, '\xFF');
    auto segment = [](char marker, const std::string& body) {
        const size_t len = body.size() + 2;
        return std::string("\xFF") + marker + static_cast<char>(len >> 8) +
               static_cast<char>(len & 0xFF) + body;
    };
    const std::string exif = segment('\xE1', std::string("Exif\0\0", 6) + overfull + "\xFF\xFF");
    const std::string comment = segment('\xFE', overfull + std::string(40, '\xFF'));
    auto after_soi = [&](const std::string& extra) {
        return base.substr(0, 2) + extra + base.substr(2);
    };
    auto before = [&](std::string_view marker, const std::string& extra) {
        std::string b = base;
        const size_t at = b.find(marker);
        EXPECT_NE(at, std::string::npos);
        return b.insert(at, extra);
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"FF C4 in EXIF and in a comment", after_soi(exif + comment), true},
        {"FF C4 in a comment between the tables", before("\xFF\xC4", comment), true},
        {"a table behind EXIF and a comment", after_soi(exif + comment + overfull), false},
        {"a table before the scan", before("\xFF\xDA", overfull), false},
        {"a table after the image data", base.substr(0, base.size() - 2) + overfull + "\xFF\xD9",
         false},
        {"a table after fill bytes", after_soi(std::string(5, '\xFF') + overfull), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = decode_bytes(span_of(c.bytes), PICTURE_LIMIT);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
        if (r) {
            EXPECT_EQ(r->width(), 16u);
            EXPECT_NEAR(static_cast<int>(r->sample(8, 8, 0)), 120, 2);
        } else {
            EXPECT_NE(r.error().message.find("Huffman"), std::string::npos) << r.error().message;
        }
    }
    for (const char* name : {"huffman-257-first-table", "huffman-257-past-segment-end"}) {
        SCOPED_TRACE(name);
        const std::string bytes =
            testing::slurp(std::string(QMK_SOURCE_DIR) + "/fuzz/corpus/picture_fuzz/" + name);
        ASSERT_FALSE(bytes.empty());
        const auto r = decode_bytes(span_of(bytes), PICTURE_LIMIT);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find("Huffman"), std::string::npos) << r.error().message;
    }
}

// A JPEG whose luma names a quantization table the file never defines (the one table segment
// defines tables 1 and 2): the decoder reads that table from its own fresh state, which must be
// zeros whatever the heap held before, so a flat grey picture comes out a flat 128 every time.
TEST(PictureDecode, AQuantizationTableNeverDefinedReadsAsZeros) {
    std::vector<uint8_t> flat(16 * 16 * 3, 120);
    std::string bytes = testing::jpeg(16, 16, 3, flat);
    const size_t dqt = bytes.find(std::string("\xFF\xDB\x00\x84\x00", 5));
    ASSERT_NE(dqt, std::string::npos);
    bytes[dqt + 4] = 2;  // table 0 becomes table 2
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Leave non-zero bytes where the decoder's state will be allocated.
        std::vector<void*> blocks;
        for (size_t n = 4096; n <= 65536; n += 4096) {
            blocks.push_back(std::malloc(n));
            std::memset(blocks.back(), 0x5A + round, n);
        }
        for (void* b : blocks) std::free(b);
        const auto p = decode_bytes(span_of(bytes), PICTURE_LIMIT);
        ASSERT_TRUE(p.has_value()) << p.error().message;
        ASSERT_EQ(p->channels(), 3);
        for (uint32_t y = 0; y < p->height(); ++y)
            for (uint32_t x = 0; x < p->width(); ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(p->sample(x, y, c), 128u) << x << "," << y << "," << c;
    }
}

TEST(PictureDecode, FormatBySignatureKeptAsStored) {
    testing::TempDir dir;
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty() && c.ok);
        const std::string path = dir.write(c.name, c.bytes);
        auto from_file = simimages::decode(path);
        auto from_memory = decode_bytes(span_of(c.bytes), PICTURE_LIMIT);
        ASSERT_EQ(from_file.has_value(), c.ok) << (from_file ? "" : from_file.error().message);
        ASSERT_EQ(from_memory.has_value(), c.ok);
        if (!c.ok) continue;
        for (const Picture* p : {&*from_file, &*from_memory}) {
            EXPECT_EQ(p->width(), c.width);
            EXPECT_EQ(p->height(), c.height);
            EXPECT_EQ(p->channels(), c.channels);
            EXPECT_EQ(p->depth(), c.depth);
            for (uint32_t ch = 0; ch < c.first.size(); ++ch)
                EXPECT_EQ(p->sample(0, 0, ch), c.first[ch]);
        }
        ASSERT_EQ(from_file->byte_size(), from_memory->byte_size());
        EXPECT_EQ(std::memcmp(from_file->data(), from_memory->data(), from_file->byte_size()), 0);
    }
}

TEST(PictureDecode, HeaderClaimsBeyondTheLimitFailBeforeDecoding) {
    // A header alone claims 20000 × 20000 × 3 bytes: refused by the size check, not by a failed
    // allocation or a read past the data.
    auto r = decode_bytes(span_of(testing::bmp_claiming(20000, 20000)), PICTURE_LIMIT);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("1200000000 bytes"), std::string::npos) << r.error().message;
    auto png = decode_bytes(span_of(testing::png_claiming(40000, 40000)), PICTURE_LIMIT);
    EXPECT_FALSE(png.has_value());
}

TEST(PictureDecode, LimitIsExact) {
    // 100 × 100 RGB needs 30,000 bytes: decoded at that limit, refused one byte below.
    auto px = pixels_of(
        100, 100, 3, [](uint32_t x, uint32_t y, uint32_t) { return static_cast<uint8_t>(x * y); });
    for (const auto& [name, bytes, need] :
         {std::tuple{"png", testing::png8(100, 100, 3, px), 30'000},
          std::tuple{"jpeg", testing::jpeg(100, 100, 3, px), 30'000},
          std::tuple{"bmp", testing::bmp(100, 100, 3, px), 30'000},
          std::tuple{"webp", testing::webp(100, 100, 3, px), 30'000}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(decode_bytes(span_of(bytes), need).has_value());
        EXPECT_FALSE(decode_bytes(span_of(bytes), need - 1).has_value());
    }
    testing::TempDir dir;
    const std::string path = dir.write("p.png", testing::png8(100, 100, 3, px));
    EXPECT_TRUE(decode_file(path, 30'000).has_value());
    EXPECT_FALSE(decode_file(path, 29'999).has_value());
}

TEST(PictureDecode, FixedFormatRefusesOthers) {
    auto px = pixels_of(4, 4, 3, [](uint32_t, uint32_t, uint32_t) { return uint8_t{9}; });
    EXPECT_FALSE(decode_bytes(span_of(testing::jpeg(4, 4, 3, px)), FRAME_LIMIT, Format::Png));
    EXPECT_TRUE(decode_bytes(span_of(testing::png8(4, 4, 3, px)), FRAME_LIMIT, Format::Png));
}

TEST(PictureDecode, StreamedFileEqualsMemory) {
    // Noise does not compress: these files span several read buffers.
    std::mt19937 rng(7);
    auto px = pixels_of(240, 200, 3,
                        [&](uint32_t, uint32_t, uint32_t) { return static_cast<uint8_t>(rng()); });
    testing::TempDir dir;
    for (const auto& [name, bytes] : {std::pair{"n.png", testing::png8(240, 200, 3, px)},
                                      std::pair{"n.jpg", testing::jpeg(240, 200, 3, px, 100)},
                                      std::pair{"n.bmp", testing::bmp(240, 200, 3, px)},
                                      std::pair{"n.webp", testing::webp(240, 200, 3, px, true)}}) {
        SCOPED_TRACE(name);
        ASSERT_GT(bytes.size(), 65'536u * 2);
        auto f = decode_file(dir.write(name, bytes), PICTURE_LIMIT);
        auto m = decode_bytes(span_of(bytes), PICTURE_LIMIT);
        ASSERT_TRUE(f && m);
        ASSERT_EQ(f->byte_size(), m->byte_size());
        EXPECT_EQ(std::memcmp(f->data(), m->data(), f->byte_size()), 0);
    }
}

// ---------------------------------------------------------------------------
// Animated WebP

void put24(std::string& out, uint32_t v) {
    for (int i = 0; i < 3; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct AnimFrame {
    uint32_t x, y, w, h;  // x and y even
    std::array<uint8_t, 4> rgba;
};

// An animated WebP of single-colour frames on a w x h canvas, each frame the lossless
// bitstream libwebp's encoder makes, wrapped in its animation chunk.
std::string animated_webp(uint32_t w, uint32_t h, const std::vector<AnimFrame>& frames) {
    std::string body = "WEBP";
    body += "VP8X";
    put32(body, 10);
    body += std::string("\x12\0\0\0", 4);  // animation and alpha
    put24(body, w - 1);
    put24(body, h - 1);
    body += "ANIM";
    put32(body, 6);
    body += std::string("\xFF\xFF\xFF\xFF\0\0", 6);  // white background, looping for ever
    for (const AnimFrame& f : frames) {
        const auto px =
            pixels_of(f.w, f.h, 4, [&](uint32_t, uint32_t, uint32_t c) { return f.rgba[c]; });
        const std::string still = testing::webp(f.w, f.h, 4, px, true);
        const std::string chunk = still.substr(12);  // the VP8L chunk after the RIFF header
        body += "ANMF";
        put32(body, static_cast<uint32_t>(16 + chunk.size()));
        put24(body, f.x / 2);
        put24(body, f.y / 2);
        put24(body, f.w - 1);
        put24(body, f.h - 1);
        put24(body, 100);  // milliseconds
        body += '\x02';    // drawn without blending, not disposed
        body += chunk;
    }
    std::string out = "RIFF";
    put32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

// An animated WebP gives its first frame, as an animated GIF does: drawn on the canvas, which
// stays transparent where the frame does not reach.
TEST(PictureDecode, AnimatedWebPGivesItsFirstFrame) {
    const std::string bytes =
        animated_webp(8, 6, {{0, 0, 4, 6, {250, 10, 20, 255}}, {0, 0, 8, 6, {0, 255, 0, 255}}});
    testing::TempDir dir;
    const auto from_memory = decode_bytes(span_of(bytes), PICTURE_LIMIT);
    const auto from_file = simimages::decode(dir.write("anim.webp", bytes));
    for (const auto* r : {&from_memory, &from_file}) {
        ASSERT_TRUE(r->has_value()) << r->error().message;
        const Picture& p = **r;
        ASSERT_EQ(p.width(), 8u);
        ASSERT_EQ(p.height(), 6u);
        ASSERT_EQ(p.channels(), 4u);
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(p.sample(1, 5, c), (std::array<uint32_t, 4>{250, 10, 20, 255})[c]);
            EXPECT_EQ(p.sample(6, 2, c), 0u);  // outside the first frame
        }
    }
    // A canvas over the limit is refused before the animation decoder makes it.
    const auto r = decode_bytes(span_of(bytes), 8 * 6 * 4 - 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("limit"), std::string::npos) << r.error().message;
}

// ---------------------------------------------------------------------------
// The shared budget

// Pictures decoded at once share one budget: each holds its bytes while it lives, a decode
// waits for room, and a picture larger than the whole budget is refused.
TEST(PictureBudget, PicturesHoldTheirBytesAndDecodesWaitForRoom) {
    testing::TempDir dir;
    auto noise = [](uint32_t w, uint32_t h) {
        return pixels_of(w, h, 3, [](uint32_t x, uint32_t y, uint32_t c) {
            return static_cast<uint8_t>((x * 7 + y * 13 + c * 5) % 251);
        });
    };
    // 600,000 bytes decoded; about 1.48 MB while decoding (the rows twice and the tables).
    const std::string a = dir.write("a.png", testing::png8(400, 500, 3, noise(400, 500)));
    const std::string b = dir.write("b.webp", testing::webp(400, 500, 3, noise(400, 500)));
    const std::string big = dir.write("big.png", testing::png8(1000, 600, 3, noise(1000, 600)));
    Budget budget(1'500'000);
    for (const std::string& path : {a, b}) {
        SCOPED_TRACE(path);
        auto first = decode_file(path, PICTURE_LIMIT, nullptr, &budget);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(budget.used(), 600'000u);
        std::optional<Picture> held = std::move(*first);
        std::atomic<bool> done{false};
        std::thread second([&] {
            auto p = decode_file(path, PICTURE_LIMIT, nullptr, &budget);
            EXPECT_TRUE(p.has_value());
            done = true;
        });
        // The second decode comes to wait for room beside the first picture, however slowly
        // it gets there, and holds nothing while it waits.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (budget.waiting() == 0 && !done.load() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(budget.waiting(), 1u);
        EXPECT_FALSE(done.load());
        EXPECT_EQ(budget.used(), 600'000u);
        held.reset();
        second.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(budget.used(), 0u);
    }
    EXPECT_LE(budget.peak(), 1'500'000u);
    EXPECT_GE(budget.peak(), 1'200'000u);
    // 1.8 MB: over the whole budget, though under the limit.
    const auto r = decode_file(big, PICTURE_LIMIT, nullptr, &budget);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("limit"), std::string::npos) << r.error().message;
    EXPECT_TRUE(decode_file(big, PICTURE_LIMIT).has_value());
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace qmk::picture
