/*
 * Finds cleanup leftovers and tests files for structural damage. `small_stuff` and
 * `check_candidates` share one depth-first walk of the tree that skips removed, zoned, excluded
 * and link nodes together with everything below them. `check_many` runs `check_file` for each work
 * item on a oneTBB arena. `check_file` chooses the ZIP test, which reads through a handle, or the
 * picture test, which reads the whole file into memory. Each work item writes only its own result
 * slot, and progress goes through the atomics of `CheckProgress`. Results come back in work-list
 * order.
 */
#include "core/cleanup/smallstuff.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>

#include "core/common/crc32.hpp"
#include "core/tree/text.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"

namespace qmk::smallstuff {
namespace {

// The walk shared by the leftovers and the check candidates: removed nodes,
// nodes of a zone, excluded nodes and links are left out with their subtrees.
// `visit(id, node)` sees every other child; it returns true for a folder that
// is to be walked into.
template <typename Visit>
void leftover_walk(const Tree& tree, uint32_t root, std::span<const uint8_t> zones,
                   const ExcludeFn& excluded, Visit&& visit) {
    // A root outside the tree yields nothing, and `visit` is never called.
    if (root >= tree.len()) return;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const Node& dir = tree.node(id);
        if (dir.first_child == tree::NONE) continue;
        for (uint32_t i = 0; i < dir.child_count; ++i) {
            const uint32_t c = dir.first_child + i;
            if (c >= tree.len()) break;  // a range past the end: nothing more to see
            const Node& n = tree.node(c);
            if (n.is_removed()) continue;
            // Ids past the end of `zones` count as zone 0 and are kept; a skipped node is never
            // pushed, so its whole subtree drops out.
            if (c < zones.size() && zones[c] != 0) continue;
            if (excluded && excluded(c)) continue;
            if (n.has(tree::flag::REPARSE)) continue;
            // Only folders the visitor accepts go on the stack; folders pop in last-pushed order,
            // so siblings' subtrees are visited in reverse.
            if (visit(c, n)) stack.push_back(c);
        }
    }
}

// True when a live link (a junction or symbolic link) stands anywhere below
// `dir`. A folder without files can still hold links to folders, which count
// as folders: such a folder is not empty, and deleting it would take the links.
bool holds_link(const Tree& tree, uint32_t dir) {
    // Unlike `leftover_walk`, this ignores zones and exclusions, so a link inside an excluded
    // subtree still keeps its folder from counting as empty.
    std::vector<uint32_t> stack{dir};
    while (!stack.empty()) {
        const Node& n = tree.node(stack.back());
        stack.pop_back();
        if (n.first_child == tree::NONE) continue;
        for (uint32_t i = 0; i < n.child_count; ++i) {
            const uint32_t c = n.first_child + i;
            if (c >= tree.len()) break;
            const Node& child = tree.node(c);
            if (child.is_removed()) continue;
            // Any live reparse child answers at once, whether it links to a file or a folder.
            if (child.has(tree::flag::REPARSE)) return true;
            if (child.is_dir()) stack.push_back(c);
        }
    }
    return false;
}

// Matched as endings of the lower-case name, so "app.lock" and "data.db-wal" are both kept.
constexpr std::array<std::string_view, 5> KEPT_ENDINGS = {".lock", ".pid", "-wal", "-shm",
                                                          "-journal"};
// Matched against the whole name only: "x.gitkeep" is not kept by this list.
constexpr std::array<std::string_view, 10> KEPT_NAMES = {
    ".keep",      "py.typed",    ".gitkeep",     ".nojekyll",    ".gitignore",
    ".npmignore", "__init__.py", "__init__.pyi", ".placeholder", ".dockerignore"};

// Big-endian 32-bit value at `at`; the caller must make sure four bytes exist there. Bytes 00 00
// 00 0D give 13.
uint32_t be32(std::string_view d, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3]));
}

// Little-endian value of `bytes` bytes, built from the last byte down. Bytes 16 00 give 22.
uint64_t le(std::string_view d, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
    return v;
}

uint8_t byte(std::string_view d, size_t at) { return static_cast<uint8_t>(d[at]); }

// `substr` clamps, so data shorter than `magic` simply compares unequal.
bool starts(std::string_view d, std::string_view magic) {
    return d.substr(0, magic.size()) == magic;
}

// Walks the chunks (length, type, data, CRC over type and data) from the signature on. A CRC
// mismatch is DAMAGED; running out of data before IEND is INCOMPLETE.
std::optional<std::string_view> check_png(std::string_view d) {
    const size_t n = d.size();
    if (n < 8 || d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return NOT_THIS_KIND;
    size_t pos = 8;
    bool first = true;
    // Loops while a chunk's length and type fit; `pos` never passes `n`, because it only moves to
    // an `end` that is at most `n`.
    while (n - pos >= 8) {
        const uint64_t len = be32(d, pos);
        const std::string_view type = d.substr(pos + 4, 4);
        if (first && type != "IHDR") return NOT_THIS_KIND;
        first = false;
        // Header, data and CRC; 64-bit, so a length near 4 GiB cannot wrap.
        const uint64_t end = static_cast<uint64_t>(pos) + 12 + len;
        // A chunk that runs past the data is treated as cut short, not damaged. At pos 8 with
        // length 13, `end` is 33.
        if (end > n) break;
        const uint32_t crc = checksum::crc32(d.substr(pos + 4, 4 + static_cast<size_t>(len)));
        if (crc != be32(d, pos + 8 + static_cast<size_t>(len))) return DAMAGED;
        if (type == "IEND") return std::nullopt;
        pos = static_cast<size_t>(end);
    }
    return INCOMPLETE;
}

// Walks marker segments from byte 2, the marker after SOI; a missing end marker is INCOMPLETE, and
// a non-0xFF byte where a marker belongs is DAMAGED.
std::optional<std::string_view> check_jpeg(std::string_view d) {
    const size_t n = d.size();
    if (n < 4 || !starts(d, "\xFF\xD8\xFF")) return NOT_THIS_KIND;
    size_t pos = 2;
    while (pos < n) {
        if (byte(d, pos) != 0xFF) return DAMAGED;
        while (pos < n && byte(d, pos) == 0xFF) ++pos;
        if (pos >= n) return INCOMPLETE;
        const uint8_t marker = byte(d, pos++);
        // TEM and the restart markers stand alone, with no length field.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (marker == 0xD9) return std::nullopt;
        if (n - pos < 2) return INCOMPLETE;
        // The length counts its own two bytes, so `pos += len` lands on the next marker. A length
        // of 16 skips 14 payload bytes.
        const size_t len = (static_cast<size_t>(byte(d, pos)) << 8) | byte(d, pos + 1);
        if (len < 2 || len > n - pos) return INCOMPLETE;
        pos += len;
        if (marker == 0xDA) {
            // Entropy-coded data: runs to the next marker that is not a stuffed
            // zero, a fill byte or a restart marker.
            size_t i = pos;
            // Stops at a 0xFF that begins a real marker; `pos = i` leaves that 0xFF for the outer
            // loop to read.
            for (;; ++i) {
                if (i >= n) return INCOMPLETE;
                if (byte(d, i) != 0xFF) continue;
                if (i + 1 >= n) return INCOMPLETE;
                const uint8_t next = byte(d, i + 1);
                if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
            }
            pos = i;
        }
    }
    // Reached when the last segment ends exactly at the end of the data, with no end marker.
    return INCOMPLETE;
}

std::optional<std::string_view> check_gif(std::string_view d) {
    // Only the trailer is tested: the last byte that is not zero must be 0x3B, so zero padding
    // after it is tolerated.
    if (d.size() <= 12 || !(starts(d, "GIF87a") || starts(d, "GIF89a"))) return NOT_THIS_KIND;
    size_t last = d.find_last_not_of('\0');
    if (last == std::string_view::npos || byte(d, last) != 0x3B) return INCOMPLETE;
    return std::nullopt;
}

std::optional<std::string_view> check_bmp(std::string_view d) {
    const uint64_t n = d.size();
    if (n < 26 || !starts(d, "BM")) return NOT_THIS_KIND;
    const uint64_t file_size = le(d, 2, 4);
    const uint64_t pixels = le(d, 10, 4);
    // A declared file size of 0 skips the size test; the pixel-data offset must lie inside the
    // data.
    if ((file_size != 0 && file_size > n) || pixels >= n) return INCOMPLETE;
    return std::nullopt;
}

// Content that begins like another known kind passes untested, so a file whose content differs
// from its extension is not called damaged.
bool recognised_untested(std::string_view d) {
    const size_t n = d.size();
    if (n >= 4 &&
        (starts(d, std::string_view("II*\0", 4)) || starts(d, std::string_view("MM\0*", 4)) ||
         starts(d, std::string_view("\0\0\1\0", 4)) || starts(d, "<svg") || starts(d, "8BPS")))
        return true;
    if (n >= 12 && d.substr(4, 4) == "ftyp") return true;
    if (n >= 5 && starts(d, "<?xml")) return true;
    if (n >= 2 && starts(d, "\xFF\x0A")) return true;
    return false;
}

// The archive test reads through `read_at` only, so it runs the same over an
// open file and over bytes in memory.
struct MemoryReader {
    std::string_view data;
    // An offset past INT64_MAX is an error, and one at or past the end reads 0 bytes. `check_zip`
    // handles both results the same way whether they come from here or from a file handle.
    Result<size_t> read_at(uint64_t offset, std::span<std::byte> buf) const {
        if (offset > static_cast<uint64_t>(INT64_MAX)) return Error::invalid_input("too far");
        if (offset >= data.size()) return size_t{0};
        const size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(offset));
        std::memcpy(buf.data(), data.data() + offset, n);
        return n;
    }
};

// Reads exactly `n` bytes at `offset`; false on a failure or a short read.
template <typename Reader>
bool read_exact(Reader& f, uint64_t offset, char* buf, size_t n) {
    auto got = f.read_at(offset, std::as_writable_bytes(std::span<char>(buf, n)));
    return got && *got == n;
}

// Finds the end record in the last ZIP_TAIL bytes and follows the ZIP64 record when fields are
// saturated. It passes when a central directory header stands at the stated offset, or directly
// before the end record.
template <typename Reader>
std::optional<std::string_view> check_zip(Reader& f, uint64_t len) {
    // Fewer than 22 bytes cannot hold an end record.
    if (len < 22) return ZIP_DIRECTORY;
    const uint64_t tail_len = std::min(len, ZIP_TAIL);
    const uint64_t tail_start = len - tail_len;
    std::string tail(static_cast<size_t>(tail_len), '\0');
    // A failed read of the tail gives no verdict; it is not reported as damage.
    if (!read_exact(f, tail_start, tail.data(), tail.size())) return std::nullopt;
    const std::string_view t = tail;

    // The backward scan starts at the last place a 22-byte record fits, so the record nearest the
    // end wins. For a 100-byte file it starts at 78.
    size_t at = t.size() - 22;
    for (;; --at) {
        if (t.substr(at, 4) == std::string_view("PK\5\6", 4)) break;
        if (at == 0) return ZIP_DIRECTORY;
    }
    const uint64_t end_pos = tail_start + at;  // E: where the end record starts
    const uint64_t entries = le(t, at + 10, 2);
    uint64_t dir_size = le(t, at + 12, 4);
    uint64_t dir_off = le(t, at + 16, 4);

    // Saturated counts or offsets mean ZIP64. The 20-byte locator sits just before the end record,
    // and its bytes 8 to 15 (at `at - 12`) give the ZIP64 record's position.
    if (entries == 0xFFFF || dir_off == 0xFFFFFFFF) {
        if (at < 20 || t.substr(at - 20, 4) != std::string_view("PK\6\7", 4)) return ZIP_DIRECTORY;
        const uint64_t rec64 = le(t, at - 12, 8);
        std::array<char, 56> r{};
        auto got = f.read_at(rec64, std::as_writable_bytes(std::span<char>(r)));
        if (!got) {
            // An offset the file system cannot even position to.
            if (rec64 > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return ZIP_DIRECTORY;
        }
        const std::string_view rv(r.data(), r.size());
        if (*got < r.size() || rv.substr(0, 4) != std::string_view("PK\6\6", 4))
            return ZIP_DIRECTORY;
        // The ZIP64 record holds the 64-bit directory size at byte 40 and the offset at byte 48.
        dir_size = le(rv, 40, 8);
        dir_off = le(rv, 48, 8);
    }

    const auto central_header_at = [&](uint64_t pos) {
        // The four signature bytes must lie inside the file, and a failed read counts as no
        // header.
        if (pos > len || len - pos < 4) return false;
        char sig[4];
        return read_exact(f, pos, sig, 4) &&
               std::string_view(sig, 4) == std::string_view("PK\1\2", 4);
    };
    // An archive with no entries and an empty directory passes.
    if (entries == 0 && dir_size == 0) return std::nullopt;
    // dir_off + dir_size <= E, written so that 64-bit values cannot wrap
    if (dir_off <= end_pos && dir_size <= end_pos - dir_off && central_header_at(dir_off))
        return std::nullopt;
    // Fallback: a directory placed just before the end record passes even when its stated offset
    // is wrong.
    if (dir_size <= end_pos && central_header_at(end_pos - dir_size)) return std::nullopt;
    return ZIP_DIRECTORY;
}

// Caps each file's contribution to `read_bytes`.
uint64_t read_cap(Format format) { return format == Format::Zip ? ZIP_TAIL : MAX_PICTURE; }

}  // namespace

bool is_kept_zero_name(std::string_view lower) {
    for (std::string_view e : KEPT_ENDINGS)
        if (lower.ends_with(e)) return true;
    for (std::string_view k : KEPT_NAMES)
        if (lower == k) return true;
    return false;
}

SmallStuff small_stuff(const Tree& tree, uint32_t root, std::span<const uint8_t> zones,
                       const ExcludeFn& excluded) {
    SmallStuff out;
    // A folder that qualifies as empty is recorded and not walked into, so only the outermost
    // empty folders appear; any other folder is walked into.
    leftover_walk(tree, root, zones, excluded, [&](uint32_t id, const Node& n) {
        if (n.is_dir()) {
            // A folder marked NOT_LISTED or holding a link below it is never reported empty.
            if (n.files == 0 && !n.has(tree::flag::NOT_LISTED) && !holds_link(tree, id)) {
                out.empty_dirs.push_back(id);
                return false;
            }
            return true;
        }
        // Only regular files are leftovers: a device, FIFO or socket (marked as a system
        // entry by the walk) is never offered.
        if (n.size == 0 && !n.has(tree::flag::SYSTEM) &&
            !is_kept_zero_name(text::to_lower(tree.name(id))))
            out.zero_files.push_back(id);
        return false;
    });
    return out;
}

// Exact lower-case matches only: "PNG" gives nothing, so callers lower the name first.
std::optional<Format> Format::from_ext(std::string_view ext) {
    if (ext == "png") return Format::Png;
    if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Format::Jpeg;
    if (ext == "gif") return Format::Gif;
    if (ext == "bmp") return Format::Bmp;
    if (ext == "webp") return Format::Webp;
    if (ext == "zip" || ext == "docx" || ext == "xlsx" || ext == "pptx") return Format::Zip;
    return std::nullopt;
}

std::vector<std::pair<uint32_t, Format>> check_candidates(const Tree& tree, uint32_t root,
                                                          std::span<const uint8_t> zones,
                                                          const ExcludeFn& excluded) {
    std::vector<std::pair<uint32_t, Format>> out;
    leftover_walk(tree, root, zones, excluded, [&](uint32_t id, const Node& n) {
        if (n.is_dir()) return true;
        if (n.size == 0) return false;
        const std::string lower = text::to_lower(tree.name(id));
        // The extension is taken after the last dot: "a.tar.zip" gives "zip", and a name with no
        // dot is skipped.
        const size_t dot = lower.rfind('.');
        if (dot == std::string::npos) return false;
        if (auto f = Format::from_ext(std::string_view(lower).substr(dot + 1)))
            out.emplace_back(id, *f);
        return false;
    });
    return out;
}

// Chooses the test by content, not by extension: a ".jpg" holding PNG data is checked as PNG.
std::optional<std::string_view> check_picture(std::string_view d) {
    const size_t n = d.size();
    // A short prefix only routes the data to a checker, which returns NOT_THIS_KIND when the full
    // signature is absent.
    if (n >= 4 && starts(d, "\x89PNG")) return check_png(d);
    if (n >= 3 && starts(d, "\xFF\xD8\xFF")) return check_jpeg(d);
    if (n >= 4 && starts(d, "GIF8")) return check_gif(d);
    if (n >= 2 && starts(d, "BM")) return check_bmp(d);
    if (n >= 12 && starts(d, "RIFF") && d.substr(8, 4) == "WEBP") {
        if (n < 16) return NOT_THIS_KIND;
        // The RIFF size plus its 8-byte header must fit; a size field of 1000 needs at least 1008
        // bytes. `le` returns 64 bits, so the sum cannot wrap.
        return n < le(d, 4, 4) + 8 ? std::optional(INCOMPLETE) : std::nullopt;
    }
    if (recognised_untested(d)) return std::nullopt;
    // Empty data, or data of zero bytes only, counts as cut short.
    if (d.find_first_not_of('\0') == std::string_view::npos) return INCOMPLETE;
    return NOT_THIS_KIND;
}

std::optional<std::string_view> check_archive(std::string_view data) {
    MemoryReader r{data};
    return check_zip(r, data.size());
}

std::optional<std::string_view> check_file(const std::string& path, Format format) {
    auto f = platform::ReadHandle::open(path);
    if (!f) return std::nullopt;
    // The length comes from the open handle, not from a separate stat.
    const uint64_t len = f->stamp().size;
    if (format == Format::Zip) return check_zip(*f, len);
    // Pictures above MAX_PICTURE get no verdict; a short read keeps only the bytes actually read.
    if (len > MAX_PICTURE) return std::nullopt;
    std::string data(static_cast<size_t>(len), '\0');
    auto got = f->read_at(0, std::as_writable_bytes(std::span<char>(data)));
    if (!got) return std::nullopt;
    data.resize(*got);
    return check_picture(data);
}

std::vector<std::pair<uint32_t, std::string_view>> check_many(std::span<const CheckItem> work,
                                                              CheckProgress& progress,
                                                              size_t threads) {
    std::vector<std::optional<std::string_view>> reasons(work.size());
    const auto body = [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
            // Once stop is set, items not yet started skip all their work and are not counted in
            // `done` or `read_bytes`.
            if (progress.stop.load(std::memory_order_relaxed)) continue;
            const CheckItem& item = work[i];
            // Each index writes only its own slot of `reasons`, so no lock is needed. A bad_alloc
            // leaves the slot empty, so the file is not reported.
            try {
                reasons[i] = check_file(item.path, item.format);
            } catch (const std::bad_alloc&) {
                // a picture too large for the memory left is not judged
            }
            // Progress bytes come from a fresh stat capped by the kind's read limit; a failed stat
            // adds nothing.
            if (auto st = platform::stat_path(item.path)) {
                progress.read_bytes.fetch_add(std::min(st->size, read_cap(item.format)),
                                              std::memory_order_relaxed);
            }
            progress.done.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // A grain size of 1 lets each file become its own task.
    const tbb::blocked_range<size_t> all(0, work.size(), 1);
    std::optional<tbb::task_arena> arena;
    // No more threads than oneTBB may run (the processors, or a cap a limit set): an arena of
    // more would ask for workers it does not get, and oneTBB says so on standard error.
    const size_t most = std::clamp<size_t>(
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 1, 1024);
    try {
        // A `threads` value of 0 becomes 1, and anything above the allowed parallelism is cut to
        // it.
        arena.emplace(static_cast<int>(std::clamp<size_t>(threads, 1, most)));
        arena->initialize();
    } catch (const std::exception&) {
        arena.reset();  // no pool of our own: the shared one does the work
    }
    if (arena) {
        arena->execute([&] { tbb::parallel_for(all, body); });
    } else {
        tbb::parallel_for(all, body);
    }
    // Results are collected in index order, which keeps work-list order whatever order the threads
    // finished in.
    std::vector<std::pair<uint32_t, std::string_view>> out;
    for (size_t i = 0; i < work.size(); ++i)
        if (reasons[i]) out.emplace_back(work[i].id, *reasons[i]);
    return out;
}

}  // namespace qmk::smallstuff
