// Decoded pictures: PNG, JPEG, GIF (first frame) and BMP through stb_image, WebP (the first
// frame of an animation) through libwebp.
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
//
// Pictures decoded on many threads at once share one budget of bytes (`pictures_budget`), so
// that the limit holds for all of them together and not for each: a decode takes the room its
// picture and the decoder's own buffers need before it starts (waiting while others hold it),
// keeps only the picture's bytes once decoded, and gives them back when the picture goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

/// Bytes of decoded pictures that the threads sharing it may hold at once: a decode waits until
/// its picture and the decoder's working memory fit beside the others, and a picture that needs
/// more than the whole budget on its own is refused.
class Budget {
  public:
    explicit Budget(uint64_t total) : total_(total) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    uint64_t total() const { return total_; }
    /// Waits until `bytes` (at most the total) are free and takes them.
    void take(uint64_t bytes);
    /// Gives `bytes` taken before back.
    void give(uint64_t bytes);
    /// The bytes held now, and the most held at once since the budget was made.
    uint64_t used() const;
    uint64_t peak() const;
    /// How many takers wait for room now.
    uint32_t waiting() const;

  private:
    const uint64_t total_;
    mutable std::mutex lock_;
    std::condition_variable room_;
    uint64_t used_ = 0;
    uint64_t peak_ = 0;
    uint32_t waiting_ = 0;
};

/// The budget of `PICTURE_LIMIT` bytes that every picture decoded from disk shares.
Budget& pictures_budget();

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

    /// Bytes taken from a budget while this picture lives, given back when it goes.
    class Held {
      public:
        Held() = default;
        Held(Budget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Held(Held&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
        Held& operator=(Held&& o) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }
        /// Gives back all but `bytes`.
        void keep(uint64_t bytes);

      private:
        void release();
        Budget* budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

  private:
    friend struct Builder;
    using Free = void (*)(void*);
    Held held_;  // declared first: given back after the pixels are freed
    std::unique_ptr<uint8_t, Free> pixels_{nullptr, nullptr};
    uint32_t width_ = 0, height_ = 0;
    uint8_t channels_ = 0, depth_ = 1;
};

/// Decodes the regular file `path` (native bytes), refusing pictures that need more than
/// `limit` bytes. `opened`, when given, receives the file's state as it was opened. With a
/// `budget`, the decode waits for room in it and the picture holds its bytes while it lives; a
/// picture larger than the budget's total is refused too.
Result<Picture> decode_file(const std::string& path, uint64_t limit,
                            platform::FileStamp* opened = nullptr, Budget* budget = nullptr);

/// Decodes a picture held in memory. With `only`, data of any other format fails.
Result<Picture> decode_bytes(std::span<const uint8_t> bytes, uint64_t limit,
                             std::optional<Format> only = std::nullopt);

}  // namespace qmk::picture
