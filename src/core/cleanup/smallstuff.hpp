// Small leftovers and the damaged-file check.
//
// `small_stuff` lists the outermost empty folders and the zero-byte files that
// may go below one node, leaving out program, cache and history zones, links,
// excluded subtrees and the zero-byte markers tools need (lock files, keep
// markers, package markers). A folder without files that holds a link to a
// folder somewhere below it is not empty (the link would go with it); it is
// walked into instead. `check_candidates` uses the same walk to pick the
// files whose extension names a checkable kind, and `check_many` tests them on
// a pool of its own with cheap structural checks: the end record and
// directory start of ZIP-based files, the chunk/marker structure of pictures.
//
// Files are opened as regular files only, without blocking, so a FIFO or a
// device named like a picture is skipped instead of hanging the check. Every
// length and offset read from a file is checked before use with arithmetic
// that cannot wrap (ZIP64 fields are 64-bit, PNG chunk lengths 32-bit). A file
// that cannot be opened or read is never reported as damaged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tree/tree.hpp"

namespace qmk::smallstuff {

struct SmallStuff {
    std::vector<uint32_t> empty_dirs;  ///< outermost empty folders
    std::vector<uint32_t> zero_files;  ///< zero-byte files that may go
};

/// True: leave the node and everything below it out.
using ExcludeFn = std::function<bool(uint32_t)>;

/// Empty folders and zero-byte files below `root` (never `root` itself).
/// `zones` holds one byte per node id; ids beyond its end count as zone 0.
SmallStuff small_stuff(const Tree& tree, uint32_t root, std::span<const uint8_t> zones,
                       const ExcludeFn& excluded);

/// True when a zero-byte file of this lower-case name is a marker to keep.
bool is_kept_zero_name(std::string_view lower_name);

/// The checkable kinds of file.
struct Format {
    enum Value : uint8_t { Png = 0, Jpeg = 1, Gif = 2, Bmp = 3, Webp = 4, Zip = 5 };
    Value value = Png;

    constexpr Format() = default;
    constexpr Format(Value v) : value(v) {}             // NOLINT: used like an enumeration
    constexpr operator Value() const { return value; }  // NOLINT

    /// The kind of a lower-case extension (without the dot); nothing for any other text.
    static std::optional<Format> from_ext(std::string_view ext);
};

/// Damage reasons shown to the user.
inline constexpr std::string_view NOT_THIS_KIND = "內容不是這種檔案該有的樣子，打不開";
inline constexpr std::string_view INCOMPLETE = "檔案不完整（可能下載或複製到一半），打不開";
inline constexpr std::string_view DAMAGED = "內容損壞，圖片打不開";
inline constexpr std::string_view ZIP_DIRECTORY = "壓縮檔的目錄讀不到，可能打不開";

/// Bytes read from the end of a ZIP-based file: the end record and the longest comment.
inline constexpr uint64_t ZIP_TAIL = 65557;
/// Pictures above this size are not read.
inline constexpr uint64_t MAX_PICTURE = 67108864;

/// Files of the subtree whose extension names a checkable kind, in walk order.
std::vector<std::pair<uint32_t, Format>> check_candidates(const Tree& tree, uint32_t root,
                                                          std::span<const uint8_t> zones,
                                                          const ExcludeFn& excluded);

struct CheckProgress {
    std::atomic<uint64_t> done{0};        ///< files examined
    std::atomic<uint64_t> read_bytes{0};  ///< per file its length, capped by its kind
    std::atomic<bool> stop{false};        ///< files not yet started are skipped
};

struct CheckItem {
    uint32_t id = 0;
    std::string path;  ///< the path that opens the file (native bytes)
    Format format;
};

/// Checks every file of `work` on a pool of `threads` threads (0 counts as 1);
/// the damaged ones with their reasons, in work-list order.
std::vector<std::pair<uint32_t, std::string_view>> check_many(std::span<const CheckItem> work,
                                                              CheckProgress& progress,
                                                              size_t threads);

/// The test of one file: a reason when it is damaged; nothing when it passed
/// or could not be opened or read.
std::optional<std::string_view> check_file(const std::string& path, Format format);

/// The archive test on a whole file's bytes in memory.
std::optional<std::string_view> check_archive(std::string_view data);

/// The picture test on content already read.
std::optional<std::string_view> check_picture(std::string_view data);

}  // namespace qmk::smallstuff
