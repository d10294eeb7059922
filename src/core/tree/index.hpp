// Saved index files: a whole tree in one file, so a later run can start from
// a saved scan instead of walking the disk again.
//
// Layout (little-endian): "QMKI", u32 version 1, u32 node record size 48,
// u32 header length H, H bytes of compact header JSON, u32 body length L and
// one LZ4 block (no frame) that decodes to exactly L bytes. The body is a run
// of sections, each a u64 length and that many bytes: node records, name
// arena, size order, file-type extension texts joined with "\n", NTFS file
// references, excluded folder ids. Files with only the first five sections
// load with no excluded folders. The desktop application reads and writes
// the same files.
//
// A file on disk is untrusted. Lengths are checked against the file and
// against LZ4's largest expansion before anything is allocated, and a loaded
// tree passes `Tree::check` (ids, ranges, parents below children, size order, names)
// before it is handed out, so later walks can neither read out of bounds nor
// loop. Saving refuses a tree that would not pass the same check (a size order
// that edits left stale is written fresh), and writes through a flushed
// temporary file renamed over the old one, so a failed save leaves the old
// file as it was.
//
// One file per root: the name is the FNV-1a hash of the root's key. For a
// Windows-style root the key is the lower-cased text without trailing "\",
// so "C:\", "C:" and "c:\\" share a file. A POSIX root ("/...") keeps its
// case (its file system tells "/data/A" from "/data/a") and drops trailing
// "/". Loading compares the stored root's key with the requested one, so a
// file never stands in for another root.
//
// Limits: liblz4 compresses and decodes blocks of at most LZ4_MAX_INPUT_SIZE
// (2,113,929,216) bytes, so that is the largest body saved or loaded here,
// below the format's own 4 GiB; the header must stay below 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/tree/tree.hpp"
#include "platform/fileread.hpp"
#include "platform/result.hpp"

namespace qmk::index {

inline constexpr char MAGIC[4] = {'Q', 'M', 'K', 'I'};
inline constexpr uint32_t VERSION = 1;
inline constexpr uint32_t NODE_RECORD_SIZE = 48;
/// Size of the read and write buffers of the Part's streaming interface.
inline constexpr size_t BUFFER_SIZE = 8192;
/// Largest body this build can compress or decode (liblz4's block limit).
inline constexpr uint64_t MAX_BODY = 0x7E000000;
/// Largest header: its length field is 32-bit.
inline constexpr uint64_t MAX_HEADER = 0xFFFFFFFFull;
/// Extension of index files.
inline constexpr std::string_view EXTENSION = ".qmki";

/// Message of files that are not index files of this version (or whose header is bad).
inline constexpr std::string_view NOT_AN_INDEX = "不是鐵帆航海家的存檔或版本不符";
/// Message of index files whose body is damaged; detailed errors begin with it.
inline constexpr std::string_view DAMAGED = "索引檔已損壞";

/// The record at the front of every index file.
struct Header {
    std::string root;
    uint64_t scanned_at = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t bytes = 0;
    uint64_t nodes = 0;
    std::optional<std::pair<uint64_t, int64_t>> usn;  // journal id, next update number
    uint64_t file_bytes = 0;
    std::optional<uint64_t> reclaimable;
    bool honest = false;
    std::optional<std::pair<uint64_t, uint64_t>> prev;

    bool operator==(const Header&) const = default;
};

struct Saved {
    std::string path;
    uint64_t size = 0;
};

struct Loaded {
    Header header;
    tree::Tree tree;
};

/// The index folder: "index" in the data folder. Not created here.
std::string index_dir();

/// The file of `root` in `folder`: 16 lower-case hex digits of the root key's hash + ".qmki".
std::string index_file_path(std::string_view folder, std::string_view root);

/// Saves `tree` under `header.root` in `folder` (created when missing).
Result<Saved> save(const std::string& folder, const tree::Tree& tree, const Header& header);

/// Loads the index of `root` from `folder`. NotFound when there is none for that root.
Result<Loaded> load(const std::string& folder, std::string_view root);

/// A source of bytes for `read_index_header`.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    /// Up to `n` bytes; 0 at the end.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    /// Bytes left when known, so lengths can be checked before allocating.
    virtual std::optional<uint64_t> bytes_left() const { return std::nullopt; }
};

/// Reads the 16-byte prefix and the header JSON; leaves `in` just after the header.
Result<Header> read_index_header(ByteReader& in);

/// Reads the header of an open file through an 8 KiB buffer and closes the file.
Result<Header> load_index_header(platform::ReadHandle file);

/// The ids of section 6: every whole group of four bytes; trailing bytes ignored.
std::unordered_set<uint32_t> read_id_set(std::string_view bytes);

// The format without files, for tests and fuzzing.

/// The header as the compact JSON the file holds.
std::string header_json(const Header& header);
/// Reads header JSON: an object, or an array of the values in key order.
Result<Header> parse_header_json(std::string_view text);
/// The whole file for `tree` and `header`.
Result<std::string> encode(const tree::Tree& tree, const Header& header);
/// A whole file read back; every check of `load` except the root comparison.
Result<Loaded> decode(std::string_view file);

}  // namespace qmk::index
