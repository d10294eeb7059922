#include "core/duplicates/picture.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

// stb_image is built here, in this one translation unit, for the four formats it serves. Its
// allocations go through `stb_alloc`, which refuses any block past the bound of the decode that
// runs on this thread: the caller's limit plus the little room the decoders need beside the
// picture (see `working_room`). Blocks come zeroed: the JPEG decoder reads the quantization and
// Huffman tables a damaged file names but never defines from its freshly allocated state, so
// with plain malloc whatever the heap held before would reach the pixels (a file decoding
// differently from one run to the next, and old memory in its hashes). This translation unit
// is built with -fwrapv: the decoders' sums on damaged files overflow signed integers (a JPEG's
// running DC value times its quantizer), and wrapping gives garbage pixels for a garbage file.
// It keeps its null-pointer checks too: a PNG whose first IDAT chunk is empty has the decoder
// copy zero bytes to its still unallocated data.
namespace qmk::picture {
namespace {
thread_local uint64_t stb_limit = 0;

void* stb_alloc(size_t n) { return n > stb_limit ? nullptr : std::calloc(n, 1); }
void* stb_grow(void* p, size_t n) { return n > stb_limit ? nullptr : std::realloc(p, n); }
}  // namespace
}  // namespace qmk::picture

#define STBI_MALLOC(sz) qmk::picture::stb_alloc(sz)
#define STBI_REALLOC(p, newsz) qmk::picture::stb_grow(p, newsz)
#define STBI_FREE(p) std::free(p)
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace qmk::picture {

struct Builder {
    static void hold(Picture& p, Picture::Held held) { p.held_ = std::move(held); }
    static Picture wrap(void* pixels, Picture::Free free_fn, uint32_t w, uint32_t h, uint8_t c,
                        uint8_t d) {
        Picture p;
        p.pixels_ = std::unique_ptr<uint8_t, Picture::Free>(static_cast<uint8_t*>(pixels), free_fn);
        p.width_ = w;
        p.height_ = h;
        p.channels_ = c;
        p.depth_ = d;
        return p;
    }
};

namespace {

constexpr size_t BUFFER = 65'536;

void free_pixels(void* p) { std::free(p); }

// The bytes of a picture, from memory or streamed from an open file through a buffer, with the
// reads, skips and end test stb's callbacks ask for. A file is read up to the size it had when
// opened.
class Source {
  public:
    explicit Source(std::span<const uint8_t> mem) : mem_(mem), size_(mem.size()) {}
    Source(platform::ReadHandle& file, uint64_t size) : file_(&file), size_(size) {}

    uint64_t size() const { return size_; }
    bool failed() const { return failed_; }
    bool at_end() const { return pos_ >= size_ || short_; }
    void rewind() {
        pos_ = 0;
        short_ = false;
    }
    void skip(int64_t n) {
        if (n < 0) {
            const uint64_t back = static_cast<uint64_t>(-n);
            pos_ = back > pos_ ? 0 : pos_ - back;
        } else {
            pos_ = std::min<uint64_t>(size_, pos_ + static_cast<uint64_t>(n));
        }
    }

    // Copies up to `n` bytes into `out`; fewer at the end of the data or after a failed read.
    size_t read(uint8_t* out, size_t n) {
        if (failed_ || pos_ >= size_) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
        if (file_ == nullptr) {
            std::memcpy(out, mem_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        size_t got = 0;
        while (got < n) {
            if (pos_ >= buf_pos_ && pos_ < buf_pos_ + buf_len_) {
                const size_t off = static_cast<size_t>(pos_ - buf_pos_);
                const size_t take = std::min(n - got, buf_len_ - off);
                std::memcpy(out + got, buf_.data() + off, take);
                got += take;
                pos_ += take;
                continue;
            }
            const size_t want = n - got;
            if (want >= BUFFER) {
                // A large piece goes straight into the caller's memory.
                auto r = file_->read_at(pos_, {reinterpret_cast<std::byte*>(out + got), want});
                if (!r) {
                    failed_ = true;
                    break;
                }
                got += *r;
                pos_ += *r;
                if (*r < want) short_ = true;
                break;
            }
            buf_.resize(BUFFER);
            auto r = file_->read_at(pos_, {reinterpret_cast<std::byte*>(buf_.data()), BUFFER});
            if (!r) {
                failed_ = true;
                break;
            }
            buf_pos_ = pos_;
            buf_len_ = *r;
            if (buf_len_ == 0) {
                short_ = true;  // the file shrank since it was opened
                break;
            }
        }
        return got;
    }

  private:
    std::span<const uint8_t> mem_;
    platform::ReadHandle* file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    bool failed_ = false;
    bool short_ = false;
    std::vector<uint8_t> buf_;
    uint64_t buf_pos_ = 0;
    size_t buf_len_ = 0;
};

int cb_read(void* user, char* data, int size) {
    if (size <= 0) return 0;
    auto* s = static_cast<Source*>(user);
    return static_cast<int>(s->read(reinterpret_cast<uint8_t*>(data), static_cast<size_t>(size)));
}
void cb_skip(void* user, int n) { static_cast<Source*>(user)->skip(n); }
int cb_eof(void* user) { return static_cast<Source*>(user)->at_end() ? 1 : 0; }

constexpr stbi_io_callbacks CALLBACKS{cb_read, cb_skip, cb_eof};

std::string_view format_name(Format f) {
    switch (f) {
        case Format::Png:
            return "PNG";
        case Format::Jpeg:
            return "JPEG";
        case Format::Gif:
            return "GIF";
        case Format::Bmp:
            return "BMP";
        case Format::WebP:
            return "WebP";
    }
    return "?";
}

Error too_large(uint64_t need, uint64_t limit) {
    return Error::invalid_data("the picture needs " + std::to_string(need) +
                               " bytes, more than the limit of " + std::to_string(limit));
}

// Sets the stb allocator's limit for the decode on this thread.
class LimitGuard {
  public:
    explicit LimitGuard(uint64_t limit) : old_(stb_limit) { stb_limit = limit; }
    ~LimitGuard() { stb_limit = old_; }
    LimitGuard(const LimitGuard&) = delete;
    LimitGuard& operator=(const LimitGuard&) = delete;

  private:
    uint64_t old_;
};

// Room the decoders need beside the picture: a filter byte per row and pass (PNG), the padding
// of JPEG blocks (under 16 samples per row and per column), and their own tables.
uint64_t working_room(int w, int h) { return 16 * (uint64_t(w) + uint64_t(h)) + (256u << 10); }

// The bytes of a source read forward a block at a time. Past the end every byte reads as 0, as
// the decoder reads them.
class Forward {
  public:
    explicit Forward(Source& src) : src_(src), buf_(BLOCK) {}

    uint8_t next() { return pos_ < len_ || refill() ? buf_[pos_++] : 0; }
    uint32_t next16() {
        const uint32_t hi = next();
        return (hi << 8) | next();
    }
    void skip(uint64_t n) {
        const size_t here = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
        pos_ += here;
        if (n > here) src_.skip(static_cast<int64_t>(n - here));
    }
    // Moves past the next FF byte; false when the data ends first.
    bool past_next_ff() {
        for (;;) {
            if (pos_ == len_ && !refill()) return false;
            const auto* from = buf_.data() + pos_;
            const void* hit = std::memchr(from, 0xFF, len_ - pos_);
            if (hit != nullptr) {
                pos_ += static_cast<size_t>(static_cast<const uint8_t*>(hit) - from) + 1;
                return true;
            }
            pos_ = len_;
        }
    }
    // The next byte that is not an FF fill byte.
    uint8_t past_fill() {
        uint8_t b = next();
        while (b == 0xFF) b = next();
        return b;
    }

  private:
    static constexpr size_t BLOCK = 1u << 16;
    bool refill() {
        pos_ = 0;
        len_ = src_.read(buf_.data(), buf_.size());
        return len_ > 0;
    }
    Source& src_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
};

// stb_image trusts the code counts of a JPEG Huffman table: counts adding up to more than 256
// make it write past its 257-entry size list. The file's marker segments are walked as the
// decoder walks them, and every table of every table segment is checked; bytes inside other
// segments (EXIF, ICC profiles, XMP, comments) are skipped, whatever they hold.
//
// The walk reads the file exactly as the decoder does for as long as the decoder goes on:
// - a marker is an FF byte, any FF fill bytes, then the marker byte; before the frame header
//   the decoder looks for the next FF byte by byte, and so does the walk everywhere (where the
//   decoder gives up instead, anything the walk checks beyond is only a stricter check);
// - a table segment is read table after table while its count of bytes left stays positive, so
//   its last table may run past the segment's end, and the walk goes on where the decoder does;
// - the other segments the decoder knows (frame and scan headers, quantization tables, restart
//   interval, line count, APPn and comments) take the length they declare;
// - entropy-coded data after a scan header ends at an FF byte followed by a byte other than 0
//   (a stuffed FF) or a restart marker. The decoder may stop reading a scan earlier, when its
//   blocks are complete; it then looks for the next FF byte and takes the byte after it as the
//   marker, which is where the walk finds it too, or the decoder stops at an unknown marker.
// A marker the decoder does not know ends its decoding, and the walk.
bool huffman_counts_fit(Source& src) {
    Forward in(src);
    if (in.next() != 0xFF || in.past_fill() != 0xD8) return true;  // no JPEG: nothing to guard
    int pending = -1;  // a marker found at the end of entropy-coded data
    for (;;) {
        uint8_t m = 0;
        if (pending >= 0) {
            m = static_cast<uint8_t>(pending);
            pending = -1;
        } else {
            if (!in.past_next_ff()) return true;
            m = in.past_fill();
        }
        if (m == 0xC4) {
            int left = static_cast<int>(in.next16()) - 2;
            while (left > 0) {
                (void)in.next();  // table class and number
                uint32_t codes = 0;
                for (int i = 0; i < 16; ++i) codes += in.next();
                if (codes > 256) return false;
                in.skip(codes);
                left -= 17 + static_cast<int>(codes);
            }
        } else if (m == 0xDA) {
            const uint32_t len = in.next16();
            in.skip(len >= 2 ? len - 2 : 0);
            for (;;) {
                if (!in.past_next_ff()) return true;
                const uint8_t b = in.past_fill();
                if (b == 0 || (b >= 0xD0 && b <= 0xD7)) continue;
                pending = b;
                break;
            }
        } else if (m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xDB || m == 0xDC || m == 0xDD ||
                   (m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
            const uint32_t len = in.next16();
            if (len < 2) return true;  // the decoder refuses the segment
            in.skip(len - 2);
        } else {
            return true;  // the end of the picture, or a marker the decoder refuses
        }
    }
}

// Takes room from the budget (when there is one) for a decode that needs `bytes` while it runs;
// a decode needing more than the whole budget takes all of it and so runs alone.
Picture::Held take_room(Budget* budget, uint64_t bytes) {
    if (budget == nullptr) return {};
    bytes = std::min(bytes, budget->total());
    budget->take(bytes);
    return {budget, bytes};
}

Result<Picture> decode_stb(Source& src, uint64_t limit, Budget* budget) {
    stbi_io_callbacks cb = CALLBACKS;
    int w = 0, h = 0, c = 0;
    bool wide = false;
    {
        // Reading the header allocates the decoder's tables already.
        LimitGuard guard(limit + working_room(0, 0));
        const bool known = stbi_info_from_callbacks(&cb, &src, &w, &h, &c) != 0;
        if (src.failed()) return Error::io("read failed");
        if (!known || w <= 0 || h <= 0 || c <= 0 || c > 4)
            return Error::invalid_data(std::string("damaged picture: ") + stbi_failure_reason());
        src.rewind();
        wide = stbi_is_16_bit_from_callbacks(&cb, &src) != 0;
        src.rewind();
    }
    const uint8_t depth = wide ? 2 : 1;
    const uint64_t need = uint64_t(w) * uint64_t(h) * uint64_t(c) * depth;
    if (need > limit) return too_large(need, limit);

    // The decoders hold the picture twice at their peak: PNG its inflated rows beside the
    // pixels, JPEG its component planes.
    Picture::Held held = take_room(budget, 2 * need + working_room(w, h));
    int x = 0, y = 0, n = 0;
    void* px = nullptr;
    {
        LimitGuard guard(limit + working_room(w, h));
        px = wide ? static_cast<void*>(stbi_load_16_from_callbacks(&cb, &src, &x, &y, &n, 0))
                  : static_cast<void*>(stbi_load_from_callbacks(&cb, &src, &x, &y, &n, 0));
    }
    if (px == nullptr) {
        if (src.failed()) return Error::io("read failed");
        return Error::invalid_data(std::string("damaged picture: ") + stbi_failure_reason());
    }
    Picture p = Builder::wrap(px, free_pixels, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                              static_cast<uint8_t>(n), depth);
    if (x != w || y != h || n < 1 || n > 4) return Error::invalid_data("damaged picture");
    if (p.byte_size() > limit) return too_large(p.byte_size(), limit);
    held.keep(p.byte_size());
    Builder::hold(p, std::move(held));
    return p;
}

// The first frame of an animation, drawn on its canvas (transparent where the frame does not
// cover it), as RGBA.
Status first_frame(std::span<const uint8_t> data, Picture& p) {
    WebPAnimDecoderOptions opts;
    if (WebPAnimDecoderOptionsInit(&opts) == 0) return Error::other("libwebp version mismatch");
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    const WebPData whole{data.data(), data.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(
        WebPAnimDecoderNew(&whole, &opts), WebPAnimDecoderDelete);
    WebPAnimInfo info;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!dec || WebPAnimDecoderGetInfo(dec.get(), &info) == 0 || info.canvas_width != p.width() ||
        info.canvas_height != p.height() ||
        WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) == 0 || canvas == nullptr)
        return Error::invalid_data("damaged animated WebP picture");
    std::memcpy(p.data(), canvas, p.byte_size());
    return {};
}

// `held` covers the bytes of `data` when they were read for this decode (the budget's room is
// then widened to the whole decode, never taken twice at once).
Result<Picture> decode_webp(std::span<const uint8_t> data, uint64_t limit, Budget* budget,
                            Picture::Held held) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK || f.width <= 0 ||
        f.height <= 0)
        return Error::invalid_data("damaged WebP picture");
    const bool animated = f.has_animation != 0;
    const uint8_t channels = f.has_alpha || animated ? 4 : 3;
    const uint64_t need = uint64_t(f.width) * uint64_t(f.height) * channels;
    if (need > limit) return too_large(need, limit);
    // Beside the picture: the file's bytes, the decoder's own buffers (a lossless picture's
    // whole ARGB plane), and for an animation the two canvases of the animation decoder.
    const uint64_t pixels = uint64_t(f.width) * uint64_t(f.height) * 4;
    held = {};
    held = take_room(budget, data.size() + need + pixels + (animated ? 2 * pixels : 0));
    void* px = std::malloc(static_cast<size_t>(need));
    if (px == nullptr) return Error::other("out of memory");
    Picture p = Builder::wrap(px, free_pixels, static_cast<uint32_t>(f.width),
                              static_cast<uint32_t>(f.height), channels, 1);
    if (animated) {
        if (Status s = first_frame(data, p); !s) return std::move(s).error();
    } else {
        const int stride = f.width * channels;
        const uint8_t* ok =
            channels == 4
                ? WebPDecodeRGBAInto(data.data(), data.size(), p.data(), p.byte_size(), stride)
                : WebPDecodeRGBInto(data.data(), data.size(), p.data(), p.byte_size(), stride);
        if (ok == nullptr) return Error::invalid_data("damaged WebP picture");
    }
    held.keep(need);
    Builder::hold(p, std::move(held));
    return p;
}

Result<Picture> decode_source(Source& src, uint64_t limit, std::optional<Format> only,
                              std::span<const uint8_t> whole, Budget* budget) {
    if (budget != nullptr) limit = std::min(limit, budget->total());
    uint8_t head[16];
    const size_t n = src.read(head, sizeof head);
    if (src.failed()) return Error::io("read failed");
    src.rewind();
    const std::optional<Format> format = sniff({head, n});
    if (!format) return Error::unsupported("not a PNG, JPEG, GIF, BMP or WebP picture");
    if (only && *format != *only)
        return Error::invalid_data("not a " + std::string(format_name(*only)) + " picture");
    if (*format == Format::Jpeg) {
        const bool fit = huffman_counts_fit(src);
        if (src.failed()) return Error::io("read failed");
        if (!fit)
            return Error::invalid_data("damaged picture: a Huffman table with too many codes");
        src.rewind();
    }
    if (*format != Format::WebP) return decode_stb(src, limit, budget);

    // libwebp decodes from memory: a file is read whole, so only when it fits the limit.
    if (!whole.empty()) return decode_webp(whole, limit, budget, {});
    if (src.size() > limit) return too_large(src.size(), limit);
    Picture::Held held = take_room(budget, src.size());
    std::vector<uint8_t> bytes(static_cast<size_t>(src.size()));
    bytes.resize(src.read(bytes.data(), bytes.size()));
    if (src.failed()) return Error::io("read failed");
    return decode_webp(bytes, limit, budget, std::move(held));
}

}  // namespace

std::optional<Format> sniff(std::span<const uint8_t> head) {
    auto starts = [&](std::string_view sig, size_t at = 0) {
        return head.size() >= at + sig.size() &&
               std::memcmp(head.data() + at, sig.data(), sig.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    if (starts("BM")) return Format::Bmp;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::WebP;
    return std::nullopt;
}

std::optional<Picture> Picture::blank(uint32_t width, uint32_t height, uint8_t channels,
                                      uint8_t depth) {
    if (channels < 1 || channels > 4 || depth < 1 || depth > 2) return std::nullopt;
    const uint64_t bytes = uint64_t{width} * height * channels * depth;
    if (bytes > std::numeric_limits<size_t>::max() / 2) return std::nullopt;
    void* px = std::calloc(std::max<size_t>(static_cast<size_t>(bytes), 1), 1);
    if (px == nullptr) return std::nullopt;
    return Builder::wrap(px, free_pixels, width, height, channels, depth);
}

uint32_t Picture::sample(uint32_t x, uint32_t y, uint32_t c) const {
    const size_t i = (size_t{y} * width_ + x) * channels_ + c;
    if (depth_ == 1) return pixels_.get()[i];
    uint16_t v;
    std::memcpy(&v, pixels_.get() + 2 * i, 2);
    return v;
}

Result<Picture> decode_file(const std::string& path, uint64_t limit, platform::FileStamp* opened,
                            Budget* budget) {
    auto file = platform::ReadHandle::open(path);
    if (!file) return std::move(file).error();
    if (opened != nullptr) *opened = file->stamp();
    Source src(*file, file->stamp().size);
    return decode_source(src, limit, std::nullopt, {}, budget);
}

Result<Picture> decode_bytes(std::span<const uint8_t> bytes, uint64_t limit,
                             std::optional<Format> only) {
    Source src(bytes);
    return decode_source(src, limit, only, bytes, nullptr);
}

void Budget::take(uint64_t bytes) {
    bytes = std::min(bytes, total_);
    std::unique_lock<std::mutex> hold(lock_);
    ++waiting_;
    room_.wait(hold, [&] { return total_ - used_ >= bytes; });
    --waiting_;
    used_ += bytes;
    peak_ = std::max(peak_, used_);
}

void Budget::give(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        used_ -= std::min(bytes, used_);
    }
    room_.notify_all();
}

uint64_t Budget::used() const {
    std::lock_guard<std::mutex> hold(lock_);
    return used_;
}

uint64_t Budget::peak() const {
    std::lock_guard<std::mutex> hold(lock_);
    return peak_;
}

uint32_t Budget::waiting() const {
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_;
}

Budget& pictures_budget() {
    static Budget budget(PICTURE_LIMIT);
    return budget;
}

Picture::Held& Picture::Held::operator=(Held&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = o.budget_;
        bytes_ = o.bytes_;
        o.budget_ = nullptr;
    }
    return *this;
}

void Picture::Held::keep(uint64_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->give(bytes_ - bytes);
    bytes_ = bytes;
}

void Picture::Held::release() {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = nullptr;
}

}  // namespace qmk::picture
