// Decoded pictures: PNG, JPEG, GIF (first frame) and BMP through stb_image, WebP through libwebp.
//
// The format comes from the first bytes of the data and never from a file name: a JPEG named
// ".png" decodes as JPEG, and a TIFF or a text named ".png" fails. stb_image is compiled here for
// its four formats alone (no TGA, PSD, HDR, PIC or PNM), so nothing else can slip through its
// own format guessing. Pixels are kept as stored: grey, grey with alpha, RGB or RGBA, 8 or 16 bits
// per channel (a palette picture becomes RGB or RGBA).
//
// The decoders get untrusted bytes. Before anything is decoded, the size the header claims
// (width × height × channels × bytes per channel) is checked against the caller's limit, exactly:
// a picture of that many bytes decodes, one byte more fails. stb's allocations go through an
// allocator that refuses any block past the same limit (plus a filter byte per row, the padding
// of JPEG blocks and room for the decoders' tables), so data that disagrees with its header
// cannot make it allocate beyond it either. Files are opened only when they are regular
// files (a FIFO or device named like a picture is never read, so it cannot block) and streamed
// through a small buffer: stb reads what it needs, and a WebP file, which libwebp wants whole, is
// read only when it is no larger than the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/fileread.hpp"
#include "platform/result.hpp"

namespace qmk::picture {

/// Largest decoded picture (bytes) for pictures found on disk.
inline constexpr uint64_t PICTURE_LIMIT = 1'073'741'824;
/// Largest decoded picture (bytes) for video frames.
inline constexpr uint64_t FRAME_LIMIT = 536'870'912;

enum class Format : uint8_t { Png, Jpeg, Gif, Bmp, WebP };

/// The format the first bytes name, if any.
std::optional<Format> sniff(std::span<const uint8_t> head);

/// A decoded picture: `height` rows of `width` pixels of `channels` interleaved samples, each of
/// `depth` bytes (16-bit samples in the machine's byte order).
class Picture {
  public:
    Picture() = default;
    /// A picture of the given shape with every sample zero; nothing when it cannot be allocated.
    static std::optional<Picture> blank(uint32_t width, uint32_t height, uint8_t channels,
                                        uint8_t depth);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    /// 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    uint8_t channels() const { return channels_; }
    /// Bytes per sample: 1 or 2.
    uint8_t depth() const { return depth_; }
    size_t row_bytes() const { return size_t{width_} * channels_ * depth_; }
    size_t byte_size() const { return row_bytes() * height_; }
    const uint8_t* data() const { return pixels_.get(); }
    uint8_t* data() { return pixels_.get(); }

    /// Sample `c` of pixel (x, y), widened.
    uint32_t sample(uint32_t x, uint32_t y, uint32_t c) const;

  private:
    friend struct Builder;
    using Free = void (*)(void*);
    std::unique_ptr<uint8_t, Free> pixels_{nullptr, nullptr};
    uint32_t width_ = 0, height_ = 0;
    uint8_t channels_ = 0, depth_ = 1;
};

/// Decodes the regular file `path` (native bytes), refusing pictures that need more than
/// `limit` bytes. `opened`, when given, receives the file's state as it was opened.
Result<Picture> decode_file(const std::string& path, uint64_t limit,
                            platform::FileStamp* opened = nullptr);

/// Decodes a picture held in memory. With `only`, data of any other format fails.
Result<Picture> decode_bytes(std::span<const uint8_t> bytes, uint64_t limit,
                             std::optional<Format> only = std::nullopt);

}  // namespace qmk::picture
