// Reading the change journal of an NTFS volume.
//
// What Windows answers for FSCTL_QUERY_USN_JOURNAL and FSCTL_READ_USN_JOURNAL
// is read here from the volume itself: the file "$UsnJrnl" in the folder
// $Extend (record 11), found through $Extend's file-name index; its stream
// "$Max" (32 bytes: maximum size, allocation delta, journal id at 16, lowest
// valid USN at 24) and its sparse stream "$J", in which a record's USN is its
// byte offset and the stream's length is the next USN.
//
// A reply is built like the system's: the USN to continue from, then whole
// records. Records never cross a 4 KiB page of $J; the zeros after the last
// record of a page are padding, sparse holes are stepped over run by run, and
// a record length that cannot be right (below 60, or past its page) skips the
// rest of that page and is counted. Every step moves forward, so a damaged
// journal ends the read instead of looping.
//
// Error texts are the ones the commands show: "無法讀取 X: 的變更紀錄：..." when
// the journal cannot be queried (none on the volume, not NTFS) and
// "讀取變更紀錄失敗：..." when a read fails, each ending with the system's text
// and " (os error N)": the Windows text of the journal's own answers, the
// text of whatever failed when the volume cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ntfs/mft.hpp"
#include "core/ntfs/usn.hpp"
#include "platform/result.hpp"

namespace qmk::usn {

/// Bytes of one reply, as FSCTL_READ_USN_JOURNAL is asked for them.
inline constexpr size_t REPLY_BYTES = 65536;
/// Records never cross a page of this size.
inline constexpr uint64_t JOURNAL_PAGE = 4096;
/// Windows codes of the journal's own failures.
inline constexpr uint32_t JOURNAL_NOT_ACTIVE = 1179;
inline constexpr uint32_t JOURNAL_ENTRY_DELETED = 1181;
/// Largest $Extend index allocation read when looking for "$UsnJrnl".
inline constexpr uint64_t MAX_INDEX_BYTES = 16ull << 20;
/// Most extension records of $UsnJrnl followed through its attribute list.
inline constexpr size_t MAX_JOURNAL_EXTENSIONS = 4096;

/// (journal id, next USN).
using Position = std::pair<uint64_t, int64_t>;

/// The journal stream $J as bytes.
class JournalStream {
  public:
    virtual ~JournalStream() = default;
    /// Length of the stream: the USN the next record will get.
    virtual uint64_t size() const = 0;
    /// The end of the sparse hole holding `pos`, or `pos` when it holds data.
    virtual uint64_t skip_hole(uint64_t pos) const = 0;
    /// Fills `out` from `pos`; holes and bytes past the end read as zeros.
    virtual Status read(uint64_t pos, std::span<std::byte> out) = 0;
};

/// One reply from `start` into `out` (at least 8 bytes): the USN to go on
/// from at offset 0, then whole records. Returns the bytes written; 8 means
/// no record is left. `skipped` grows by the pages given up on a bad length.
Result<size_t> read_reply(JournalStream& j, int64_t start, std::span<std::byte> out,
                          uint64_t& skipped);

/// What $Max and $J say about a journal.
struct JournalInfo {
    uint64_t id = 0;
    int64_t lowest_valid = 0;
    uint64_t max_size = 0;
    int64_t next_usn = 0;
};

/// $J of an open volume.
class VolumeJournal final : public JournalStream {
  public:
    /// Finds and opens the journal of a volume; `code` of the error is
    /// JOURNAL_NOT_ACTIVE when it has none.
    static Result<VolumeJournal> open(mft::MftVolume volume);

    uint64_t size() const override { return size_; }
    uint64_t skip_hole(uint64_t pos) const override;
    Status read(uint64_t pos, std::span<std::byte> out) override;
    const JournalInfo& info() const { return info_; }

  private:
    mft::MftVolume vol_;
    std::vector<mft::Run> runs_;
    JournalInfo info_;
    uint64_t size_ = 0;
};

/// The journal position of a drive ("X:").
Result<Position> journal_position(std::string_view drive);

/// Every record from `start` on, in journal order. `malformed`, when given,
/// grows by the records skipped as damaged.
Result<std::vector<Change>> read_since(std::string_view drive, uint64_t journal_id, int64_t start,
                                       uint64_t* malformed = nullptr);

// The pieces, for tests and fuzzing.

/// The file reference under `name` among the entries of one index node (the
/// bytes starting at its index header); nothing when absent.
std::optional<uint64_t> find_index_entry(mft::Bytes node, std::u16string_view name);

/// The Windows text of a code the journal answers with, followed by " (os error N)".
std::string windows_error_text(uint32_t code);

}  // namespace qmk::usn
