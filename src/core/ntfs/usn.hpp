// The NTFS change journal: its records as `Change` values, and their replay
// onto a tree that was read from the Master File Table and saved.
//
// `parse_usn_records` decodes the USN_RECORD_V2 values of one journal reply;
// other versions are passed over. A reply that stops making sense (a record
// length below 60 or past the end) ends quietly, keeping what came before; a
// version 2 record whose name lies outside the record is skipped and counted
// as malformed, never trusted.
//
// `apply` replays records in journal order through the tree edits, finding
// nodes through a map from record numbers (the low 48 bits of a file
// reference) to node ids. Only folders that received an insert are indexed
// again, and the tree edits keep the size order by moving the changed entries,
// so a long journal never re-sorts the whole tree. Unlike a plain insert, a
// folder moved to another folder of the tree takes its whole subtree along,
// so its totals keep matching what lies below it.
//
// Reading the journal of a volume is in usn_journal.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/json.hpp"
#include "core/tree/tree.hpp"

namespace qmk::usn {

/// Reason bits (USN_REASON_...) that the replay looks at.
namespace reason {
inline constexpr uint32_t DATA_OVERWRITE = 0x00000001;
inline constexpr uint32_t DATA_EXTEND = 0x00000002;
inline constexpr uint32_t DATA_TRUNCATION = 0x00000004;
inline constexpr uint32_t FILE_CREATE = 0x00000100;
inline constexpr uint32_t FILE_DELETE = 0x00000200;
inline constexpr uint32_t RENAME_OLD_NAME = 0x00001000;
inline constexpr uint32_t RENAME_NEW_NAME = 0x00002000;
inline constexpr uint32_t CLOSE = 0x80000000;
/// Any of these is a data change.
inline constexpr uint32_t DATA_CHANGE = DATA_OVERWRITE | DATA_EXTEND | DATA_TRUNCATION;
/// A record is replayed only when its reason has one of these.
inline constexpr uint32_t CONSIDERED = FILE_DELETE | RENAME_NEW_NAME | CLOSE;
}  // namespace reason

/// Attribute bit of a folder.
inline constexpr uint32_t ATTR_DIRECTORY = 0x10;
/// Fixed part of a USN_RECORD_V2; shorter records end a reply's parse.
inline constexpr size_t MIN_RECORD_BYTES = 60;
/// Record numbers are the low 48 bits of a file reference.
inline constexpr uint64_t RECORD_MASK = 0xFFFFFFFFFFFFull;

/// One journal record as kept.
struct Change {
    std::string name;  // UTF-8, unpaired surrogates as U+FFFD
    uint64_t file = 0;
    uint64_t parent = 0;
    int64_t usn = 0;
    int64_t timestamp = 0;  // 100 ns units since 1601-01-01
    uint32_t reason = 0;
    uint32_t attributes = 0;

    bool operator==(const Change&) const = default;
};

/// The changes held by the record bytes of one reply. `malformed`, when
/// given, grows by the version 2 records skipped because their name lies
/// outside the record.
std::vector<Change> parse_usn_records(std::span<const std::byte> bytes,
                                      uint64_t* malformed = nullptr);
/// The same, appending to `out`.
void parse_usn_records(std::span<const std::byte> bytes, std::vector<Change>& out,
                       uint64_t* malformed);

/// What one replay did.
struct ApplyStats {
    uint64_t records = 0;
    uint64_t created = 0;
    uint64_t deleted = 0;
    uint64_t renamed = 0;
    uint64_t resized = 0;
    uint64_t ignored = 0;

    bool operator==(const ApplyStats&) const = default;
    /// The six members above, in this order.
    json::Value serialize() const;
};

/// What the replay asks about a new or changed file.
struct FileMeta {
    uint64_t size = 0;
    uint64_t alloc = 0;
    uint32_t mtime = 0;  // Unix seconds
};

/// Given a full path text, the file's facts, or nothing when it cannot be examined.
using MetaLookup = std::function<std::optional<FileMeta>(const std::string& path)>;

/// Record number -> node id. Record numbers of a volume are dense (below
/// the table's record count), so those up to a bound set by the tree's size
/// live in a flat array; any other number (a damaged journal may name any
/// 48-bit value) goes to a hash map.
class FrnMap {
  public:
    /// Room for record numbers up to a bound derived from `nodes`.
    explicit FrnMap(size_t nodes = 0);
    void set(uint64_t record, uint32_t id);
    std::optional<uint32_t> find(uint64_t record) const;
    void erase(uint64_t record);

  private:
    std::vector<uint32_t> dense_;  // tree::NONE where absent
    std::unordered_map<uint64_t, uint32_t> sparse_;
    uint64_t limit_ = 0;
};

/// Replays `changes` onto `tree` in order. A tree without one file
/// reference per node is left alone and every record counts as ignored.
ApplyStats apply(Tree& tree, const std::vector<Change>& changes, const MetaLookup& meta);

/// Enters every live child of `folder` that has a file reference into `map`
/// under its record number, replacing older entries. Removed children (and
/// the slots an insert left behind) stay out: their record number may already
/// belong to a newer file.
void frn_index(const Tree& tree, FrnMap& map, uint32_t folder);

}  // namespace qmk::usn
