// Picture files made in memory for the decoder and hashing tests: PNG, JPEG and BMP through
// stb_image_write, 16-bit and palette PNGs and damaged headers chunk by chunk, WebP through
// libwebp's encoder, a two-frame GIF and a TIFF as fixed bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qmk::testing {

/// Samples of a w×h picture with `channels` interleaved channels, from `at(x, y, c)`.
std::vector<uint8_t> pixels_of(uint32_t w, uint32_t h, uint32_t channels,
                               const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& at);

std::string png8(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px);
std::string jpeg(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px,
                 int quality = 90);
std::string bmp(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px);
std::string tga(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px);
/// Lossy WebP (RGB or RGBA), or lossless with `lossless`.
std::string webp(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& px,
                 bool lossless = false);

/// A PNG of 16-bit samples (grey when `channels` is 1, RGB when 3).
std::string png16(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint16_t>& px);
/// A palette PNG: RGB entries, optional alpha per entry (tRNS), one index per pixel.
std::string png_palette(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb_entries,
                        const std::vector<uint8_t>& alpha, const std::vector<uint8_t>& indices);
/// A PNG whose header claims w×h RGB pixels and whose data holds a single row.
std::string png_claiming(uint32_t w, uint32_t h);
/// A BMP header claiming w×h 24-bit pixels, with no pixel data after it.
std::string bmp_claiming(uint32_t w, uint32_t h);

/// A 3×2 GIF of two frames: red, then green.
std::string two_frame_gif();
/// An 8×8 JPEG of one grey component, black to white from top to bottom.
std::string grey_jpeg();
/// A 1×1 grey baseline TIFF.
std::string tiny_tiff();

}  // namespace qmk::testing
