/*
 * Builds image files in memory as byte strings for tests. Pixel buffers, usually laid out by
 * pixels_of, go to the stb writers (PNG, JPEG, BMP, TGA) through the append callback, or to
 * libwebp. PNGs with 16-bit samples or a palette are put together by hand from CRC-framed chunks
 * and zlib-compressed scanlines. Other helpers write headers that claim more pixels than the data
 * holds, or return fixed byte sequences.
 */
#include "support/pictures.hpp"

#include <webp/encode.h>

#include <cstdlib>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qmk::testing {

namespace {

// Write callback for stb: ctx is the std::string the caller handed over, and each piece is
// appended in the order stb emits it.
void append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<size_t>(size));
}

// Most significant byte first, as PNG fields are stored: 0x01020304 pushes 01, 02, 03, 04.
void put_be32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // Bitwise CRC: 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so
        // the polynomial is XORed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// The length counts only the data, while the CRC covers type plus data; so IEND with empty data
// gets length 0 and the CRC of the four type letters.
void chunk(std::string& png, const std::string& type, const std::string& data) {
    put_be32(png, static_cast<uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    put_be32(png, crc32(body));
}

// The 13-byte header body: width and height big-endian, then depth and PNG color type (callers use
// 2 for RGB, 0 for grey, 3 for a palette).
std::string ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color) {
    std::string d;
    put_be32(d, w);
    put_be32(d, h);
    d.push_back(static_cast<char>(depth));
    d.push_back(static_cast<char>(color));
    d.append(3, '\0');  // deflate, adaptive filters, no interlace
    return d;
}

std::string zlib(const std::string& raw) {
    int len = 0;
    // stbi_zlib_compress takes a non-const pointer, so it gets a copy rather than the caller's
    // string; its buffer is freed once the bytes are copied out.
    std::string copy = raw;
    unsigned char* z = stbi_zlib_compress(reinterpret_cast<unsigned char*>(copy.data()),
                                          static_cast<int>(copy.size()), &len, 8);
    std::string out(reinterpret_cast<const char*>(z), static_cast<size_t>(len));
    std::free(z);
    return out;
}

// extra must already hold complete chunks (length, type, data, CRC); it is placed between IHDR and
// the single IDAT.
std::string png_of(const std::string& header, const std::string& extra, const std::string& raw) {
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    png += extra;
    chunk(png, "IDAT", zlib(raw));
    chunk(png, "IEND", "");
    return png;
}

}  // namespace

std::vector<uint8_t> pixels_of(uint32_t w, uint32_t h, uint32_t channels,
                               const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& at) {
    // Interleaved row by row: sample (x, y, c) sits at (y*w + x)*channels + c, so with w=2 and 3
    // channels, (1, 1, 2) is index 11. The size_t first factor keeps the product from wrapping in
    // 32 bits.
    std::vector<uint8_t> px(size_t{w} * h * channels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c)
                px[(size_t{y} * w + x) * channels + c] = at(x, y, c);
    return px;
}

std::string png8(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px) {
    std::string out;
    // The stride is w*channels, so rows in px carry no padding.
    stbi_write_png_to_func(append, &out, static_cast<int>(w), static_cast<int>(h),
                           static_cast<int>(channels), px.data(), static_cast<int>(w * channels));
    return out;
}

std::string jpeg(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px,
                 int quality) {
    std::string out;
    stbi_write_jpg_to_func(append, &out, static_cast<int>(w), static_cast<int>(h),
                           static_cast<int>(channels), px.data(), quality);
    return out;
}

std::string bmp(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px) {
    std::string out;
    stbi_write_bmp_to_func(append, &out, static_cast<int>(w), static_cast<int>(h),
                           static_cast<int>(channels), px.data());
    return out;
}

std::string tga(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px) {
    std::string out;
    stbi_write_tga_to_func(append, &out, static_cast<int>(w), static_cast<int>(h),
                           static_cast<int>(channels), px.data());
    return out;
}

std::string webp(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px,
                 bool lossless) {
    uint8_t* data = nullptr;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const int stride = static_cast<int>(w * channels);
    size_t n = 0;
    // Four channels are read as RGBA; any other count is encoded as three-channel RGB. Lossy
    // encoding uses quality 90.
    if (channels == 4)
        n = lossless ? WebPEncodeLosslessRGBA(px.data(), iw, ih, stride, &data)
                     : WebPEncodeRGBA(px.data(), iw, ih, stride, 90, &data);
    else
        n = lossless ? WebPEncodeLosslessRGB(px.data(), iw, ih, stride, &data)
                     : WebPEncodeRGB(px.data(), iw, ih, stride, 90, &data);
    std::string out(reinterpret_cast<const char*>(data), n);
    WebPFree(data);
    return out;
}

std::string png16(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint16_t>& px) {
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        // Each scanline starts with a filter-type byte, followed by every sample written high byte
        // first: a 1×1 grey image gives 3 raw bytes.
        raw.push_back('\0');  // no filter
        for (uint32_t i = 0; i < w * channels; ++i) {
            const uint16_t v = px[size_t{y} * w * channels + i];
            raw.push_back(static_cast<char>(v >> 8));
            raw.push_back(static_cast<char>(v & 0xFF));
        }
    }
    // Three channels become color type 2; any other count is written as grey (0).
    return png_of(ihdr(w, h, 16, channels == 3 ? 2 : 0), "", raw);
}

std::string png_palette(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb_entries,
                        const std::vector<uint8_t>& alpha, const std::vector<uint8_t>& indices) {
    std::string extra;
    chunk(extra, "PLTE", std::string(rgb_entries.begin(), rgb_entries.end()));
    // The palette is written exactly as given; a tRNS chunk follows only when alpha is non-empty.
    if (!alpha.empty()) chunk(extra, "tRNS", std::string(alpha.begin(), alpha.end()));
    std::string raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back('\0');
        // One 8-bit palette index per pixel, read row-major from indices.
        for (uint32_t x = 0; x < w; ++x) raw.push_back(static_cast<char>(indices[y * w + x]));
    }
    return png_of(ihdr(w, h, 8, 3), extra, raw);
}

std::string png_claiming(uint32_t w, uint32_t h) {
    // The IDAT always holds 49 zero bytes, one filter byte and 16 three-byte pixels, whatever w
    // and h claim, so for larger sizes the header promises more rows than the data has.
    return png_of(ihdr(w, h, 8, 2), "", std::string(1 + 3 * 16, '\0'));
}

std::string bmp_claiming(uint32_t w, uint32_t h) {
    // A 14-byte file header and a 40-byte info header make the 54 bytes before the pixels,
    // followed by 16 zero bytes whatever w and h say.
    std::string b = "BM";
    auto le32 = [&b](uint32_t v) {
        for (int s = 0; s < 32; s += 8) b.push_back(static_cast<char>(v >> s));
    };
    auto le16 = [&b](uint16_t v) {
        b.push_back(static_cast<char>(v & 0xFF));
        b.push_back(static_cast<char>(v >> 8));
    };
    le32(54 + 16);  // file size (a lie)
    le32(0);
    le32(54);  // pixel data offset
    le32(40);  // BITMAPINFOHEADER
    le32(w);
    le32(h);
    // One plane at 24 bits per pixel.
    le16(1);
    le16(24);
    le32(0);  // no compression
    le32(0);
    le32(2835);
    le32(2835);
    le32(0);
    le32(0);
    b.append(16, '\0');
    return b;
}

std::string two_frame_gif() {
    static const unsigned char bytes[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x03, 0x00, 0x02, 0x00, 0xf0, 0x00, 0x00,
        0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32,
        0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x03,
        0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x84, 0x5f, 0x00, 0x21, 0xf9, 0x04, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00,
        0x80, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x84, 0x5f, 0x00, 0x3b};
    // bytes is an array, so sizeof gives exactly the count of listed bytes, embedded zeros
    // included, which a plain char-pointer constructor would stop at.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string grey_jpeg() {
    // Written by a common JPEG encoder with one (grey) component: our test writer makes three.
    static const unsigned char bytes[] = {
        0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00,
        0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02,
        0x02, 0x03, 0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04,
        0x05, 0x0a, 0x07, 0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d,
        0x0e, 0x12, 0x10, 0x0d, 0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14,
        0x15, 0x15, 0x15, 0x0c, 0x0f, 0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff,
        0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00,
        0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x01, 0xff, 0xc4, 0x00, 0x17, 0x10, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x65, 0xa3, 0xff,
        0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x15, 0x84, 0x8c, 0xcf, 0xff, 0xd9,
    };
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string tiny_tiff() {
    // "II" selects little-endian order for every field written after it, which is why le16 and
    // le32 put the low byte first.
    std::string t = "II*";
    t.push_back('\0');
    auto le16 = [&t](uint16_t v) {
        t.push_back(static_cast<char>(v & 0xFF));
        t.push_back(static_cast<char>(v >> 8));
    };
    auto le32 = [&t](uint32_t v) {
        for (int s = 0; s < 32; s += 8) t.push_back(static_cast<char>(v >> s));
    };
    le32(8);  // first directory
    const uint16_t entries = 8;
    le16(entries);
    // Header 8 + count 2 + 8 entries × 12 + next-directory 4 = 110, so the pixel byte lands right
    // after the directory.
    const uint32_t pixel_at = 8 + 2 + entries * 12 + 4;
    // Each entry has a count of 1, so its value fits in the entry's own 4-byte field.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        le16(tag);
        le16(type);
        le32(1);
        le32(value);
    };
    entry(256, 3, 1);         // width
    entry(257, 3, 1);         // height
    entry(258, 3, 8);         // bits per sample
    entry(259, 3, 1);         // no compression
    entry(262, 3, 1);         // black is zero
    entry(273, 4, pixel_at);  // strip offset
    entry(278, 3, 1);         // rows per strip
    entry(279, 4, 1);         // strip bytes
    le32(0);                  // no next directory
    // The single pixel, one byte, matching the strip byte count of 1 given above.
    t.push_back(static_cast<char>(0x80));
    return t;
}

}  // namespace qmk::testing
