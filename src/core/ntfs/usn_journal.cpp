/*
 * Rebuilds what the change-journal control calls would answer by reading NTFS structures directly.
 * find_journal_record looks up "$UsnJrnl" in $Extend's $I30 index. VolumeJournal::open then loads
 * its base record, gathers $Max and the $J pieces through journal_streams and collect_streams, and
 * keeps $J's merged run list, which skip_hole and read use to map stream offsets onto clusters.
 * read_reply walks $J page by page into a reply buffer, and read_since repeats it, feeding each
 * reply to parse_usn_records until no record is left or the continuation USN stops growing.
 * journal_position and read_since open the volume afresh on each call through open_drive and put
 * their own message prefixes on errors.
 */
#include "core/ntfs/usn_journal.hpp"

#include <algorithm>
#include <cstring>

#include "platform/error.hpp"

namespace qmk::usn {

namespace {

using mft::Bytes;
using mft::sat_add;
using mft::sat_mul;

// Attribute types and names are matched by exact equality, so names compare as UTF-16 code units
// and their case must match.
constexpr uint32_t AT_INDEX_ROOT = 0x90;
constexpr uint32_t AT_INDEX_ALLOCATION = 0xA0;
constexpr uint64_t EXTEND_RECORD = 11;
constexpr std::u16string_view I30 = u"$I30";
constexpr std::u16string_view USN_JRNL = u"$UsnJrnl";
constexpr std::u16string_view MAX_STREAM = u"$Max";
constexpr std::u16string_view J_STREAM = u"$J";

/// What the system answers for the journal: its own Windows code and that code's text.
Error journal_error(uint32_t code) {
    // Only JOURNAL_NOT_ACTIVE becomes NotFound. Every other code, including the I/O and parameter
    // codes used below, is reported as Io, and the code itself stays attached for callers that
    // test it.
    const ErrorKind kind = code == JOURNAL_NOT_ACTIVE ? ErrorKind::NotFound : ErrorKind::Io;
    return Error::of_kind(kind, windows_error_text(code)).with_code(code);
}

/// One attribute of a record, bounds already checked against the record.
struct Attr {
    Bytes bytes;
    uint32_t type = 0;
    bool resident = true;
    std::u16string name;

    // Returns an empty span instead of reading past the attribute when the stored offset or length
    // points outside it. The test is written as len > size - off so that a huge length cannot wrap
    // the sum.
    Bytes value() const {
        const size_t len = le::get32(bytes, mft::attr_field::VALUE_LENGTH);
        const size_t off = le::get16(bytes, mft::attr_field::VALUE_OFFSET);
        if (off > bytes.size() || len > bytes.size() - off) return {};
        return bytes.subspan(off, len);
    }
    uint64_t start_vcn() const { return le::get64(bytes, mft::attr_field::START_VCN); }
    uint64_t data_size() const { return le::get64(bytes, mft::attr_field::DATA_SIZE); }
    // Runs are decoded from the runs offset to the end of the attribute, and an offset beyond the
    // attribute gives no runs.
    std::vector<mft::Run> runs() const {
        const size_t off = le::get16(bytes, mft::attr_field::RUNS_OFFSET);
        if (off > bytes.size()) return {};
        return mft::decode_data_runs(bytes.subspan(off));
    }
};

template <typename Visit>
void for_each_attr(Bytes rec, Visit&& visit) {
    mft::for_each_attribute(rec, [&](uint32_t type, Bytes bytes) {
        Attr a;
        a.bytes = bytes;
        a.type = type;
        // A zero non-resident byte means the value lives inside the record.
        a.resident = le::get8(bytes, mft::attr_field::NON_RESIDENT) == 0;
        const size_t name_len = le::get8(bytes, mft::attr_field::NAME_LENGTH);
        const size_t name_off = le::get16(bytes, mft::attr_field::NAME_OFFSET);
        // The name is read only when all 2 * name_len bytes lie inside the attribute. Otherwise it
        // stays empty and matches none of the stream or index names.
        if (name_off <= bytes.size() && 2 * name_len <= bytes.size() - name_off) {
            for (size_t i = 0; i < name_len; ++i)
                a.name.push_back(static_cast<char16_t>(le::get16(bytes, name_off + 2 * i)));
        }
        visit(a);
    });
}

/// A record of the table with its fixups undone; nothing when unreadable or not in use.
std::optional<std::vector<std::byte>> load_record(mft::MftVolume& v, uint64_t record) {
    // Each check drops the record without a message: a failed read, a fixup mismatch or a clear
    // lowest flag bit all give nullopt, so callers cannot tell these cases apart.
    auto r = mft::read_record(v, record);
    if (!r) return std::nullopt;
    if (mft::check_fixups(*r, v.sector_size) != nullptr) return std::nullopt;
    if ((le::get16(*r, mft::rec_field::FLAGS) & 1) == 0) return std::nullopt;
    return std::move(*r);
}

/// The bytes of a non-resident attribute's first `len` bytes (zeros for holes).
std::optional<std::vector<std::byte>> read_runs(mft::MftVolume& v,
                                                const std::vector<mft::Run>& runs, uint64_t len) {
    std::vector<std::byte> out;
    out.reserve(static_cast<size_t>(len));
    for (const mft::Run& r : runs) {
        if (out.size() >= len) break;
        // Each run gives at most its clusters times the cluster size, cut to what is still wanted.
        // For example, with 4096-byte clusters, len 10000 and one 3-cluster run, take is
        // min(12288, 10000) = 10000.
        const uint64_t take = std::min(sat_mul(r.clusters, v.cluster_size), len - out.size());
        // A missing or negative LCN marks a sparse run, which adds zeros instead of a disk read.
        if (!r.lcn || *r.lcn < 0) {
            out.resize(out.size() + take);
            continue;
        }
        auto part = mft::read_at_aligned(
            v.handle, v.sector_size, sat_mul(static_cast<uint64_t>(*r.lcn), v.cluster_size), take);
        if (!part) return std::nullopt;
        out.insert(out.end(), part->begin(), part->end());
    }
    // Because take never exceeds what is still wanted, this only pads: runs covering less than len
    // leave a zero tail, and every successful result is exactly len bytes.
    out.resize(static_cast<size_t>(len));
    return out;
}

/// The record of "$UsnJrnl" from $Extend's file-name index.
std::optional<uint64_t> find_journal_record(mft::MftVolume& v) {
    auto ext = load_record(v, EXTEND_RECORD);
    if (!ext) return std::nullopt;
    std::optional<uint64_t> found;
    std::vector<mft::Run> alloc_runs;
    uint64_t alloc_size = 0, block = 0;
    // Only attributes named $I30 are looked at. A resident index root is searched at once, but of
    // the allocation only the piece starting at VCN 0 is kept.
    for_each_attr(*ext, [&](const Attr& a) {
        if (a.name != I30) return;
        if (a.type == AT_INDEX_ROOT && a.resident) {
            const Bytes root = a.value();
            // The 32-bit value at 8 of the root's value is taken as the index block size, and the
            // root's entries start at 16.
            block = le::get32(root, 8);
            if (root.size() > 16 && !found) found = find_index_entry(root.subspan(16), USN_JRNL);
        } else if (a.type == AT_INDEX_ALLOCATION && !a.resident && a.start_vcn() == 0) {
            alloc_runs = a.runs();
            alloc_size = a.data_size();
        }
    });
    // Stops here when the root already held the name, or when there is no allocation to search.
    if (found || alloc_runs.empty()) return found;
    // Index blocks are read one after another rather than by descending the
    // tree: $Extend holds a handful of names.
    if (block < 512 || block > 65536 || (block & (block - 1)) != 0) return std::nullopt;
    // At most MAX_INDEX_BYTES of the allocation are read, so a claimed huge size cannot force a
    // huge buffer.
    auto bytes = read_runs(v, alloc_runs, std::min(alloc_size, MAX_INDEX_BYTES));
    if (!bytes) return std::nullopt;
    // Blocks are visited at multiples of the block size and a trailing partial block is never
    // read. A block failing its INDX fixup check is passed over rather than ending the search.
    for (size_t at = 0; at + block <= bytes->size() && !found; at += block) {
        std::span<std::byte> b(bytes->data() + at, static_cast<size_t>(block));
        if (mft::check_fixups(b, v.sector_size, "INDX") != nullptr) continue;
        // Each block's node is taken from 24 bytes in.
        found = find_index_entry(Bytes(b).subspan(24), USN_JRNL);
    }
    return found;
}

/// $Max bytes and the $J pieces of the journal's base record and its extension records.
struct Streams {
    std::vector<std::byte> max;
    std::vector<mft::DataPiece> j_pieces;
    uint64_t j_size = 0;
    // have_j is set only by the $J piece starting at VCN 0, which alone supplies j_size, and
    // have_max only by a resident $Max.
    bool have_max = false, have_j = false;
};

// Fills `s` from one record. An attribute list found here goes back to the caller to read, through
// attr_list when resident or as its runs and size when not. A later call may overwrite s.max and
// s.j_size.
void collect_streams(Bytes rec, Streams& s, std::vector<std::byte>& attr_list,
                     std::vector<mft::Run>& list_runs, uint64_t& list_size) {
    for_each_attr(rec, [&](const Attr& a) {
        if (a.type == mft::AT_ATTRIBUTE_LIST) {
            if (a.resident) {
                const Bytes val = a.value();
                attr_list.assign(val.begin(), val.end());
            } else {
                list_runs = a.runs();
                list_size = a.data_size();
            }
            return;
        }
        if (a.type != mft::AT_DATA) return;
        if (a.name == MAX_STREAM && a.resident) {
            const Bytes val = a.value();
            s.max.assign(val.begin(), val.end());
            s.have_max = true;
        } else if (a.name == J_STREAM && !a.resident) {
            if (a.start_vcn() == 0) {
                s.j_size = a.data_size();
                s.have_j = true;
            }
            // Every non-resident $J piece is kept with its start VCN, in the order found, and all
            // of them are handed to mft_run_list in open.
            s.j_pieces.push_back({a.start_vcn(), a.runs()});
        }
    });
}

}  // namespace

// Any code outside the five listed gets "Unknown error.".
std::string windows_error_text(uint32_t code) {
    std::string_view text = "Unknown error.";
    switch (code) {
        case wincode::INVALID_FUNCTION:
            text = "Incorrect function.";
            break;
        case wincode::INVALID_PARAMETER:
            text = "The parameter is incorrect.";
            break;
        case wincode::IO_DEVICE:
            text = "The request could not be performed because of an I/O device error.";
            break;
        case JOURNAL_NOT_ACTIVE:
            text = "The volume change journal is not active.";
            break;
        case JOURNAL_ENTRY_DELETED:
            text = "The journal entry has been deleted from the journal.";
            break;
        default:
            break;
    }
    return platform::with_os_number(text, code);
}

std::optional<uint64_t> find_index_entry(Bytes node, std::u16string_view name) {
    // The header's 32-bit value at 4 bounds the walk, clamped to the node's length, and the value
    // at 0 is where the first entry starts.
    const size_t end = std::min<size_t>(le::get32(node, 4), node.size());
    size_t p = le::get32(node, 0);
    while (p < end && end - p >= 16) {
        // Each entry holds its length at 8, its key length at 10 and its flags at 12, and its
        // first 8 bytes are the file reference returned on a match.
        const size_t len = le::get16(node, p + 8), key_len = le::get16(node, p + 10);
        const uint32_t flags = le::get32(node, p + 12);
        // The walk stops at an entry with flag bit 2 set, or at a length below 16 or past the end.
        // Since every accepted length is at least 16, p strictly grows and the loop always ends.
        if ((flags & 2) != 0 || len < 16 || len > end - p) break;
        // Keys shorter than 66 bytes, or longer than the entry's room after its 16-byte head, are
        // stepped over without being read.
        if (key_len >= 66 && key_len <= len - 16) {
            const Bytes key = node.subspan(p + 16, key_len);
            const size_t n = le::get8(key, 64);
            // The byte at 64 of the key must equal the name's length in UTF-16 units, and the
            // characters from 66 must fit in the key. They are compared unit by unit, so
            // "$usnjrnl" would not match.
            if (n == name.size() && 66 + 2 * n <= key_len) {
                bool same = true;
                for (size_t i = 0; i < n && same; ++i)
                    same = le::get16(key, 66 + 2 * i) == static_cast<uint16_t>(name[i]);
                if (same) return le::get64(node, p);
            }
        }
        p += len;
    }
    return std::nullopt;
}

Result<size_t> read_reply(JournalStream& j, int64_t start, std::span<std::byte> out,
                          uint64_t& skipped) {
    // The first 8 bytes are reserved for the continuation USN, so a smaller buffer cannot hold
    // even an empty reply.
    if (out.size() < 8) return Error::invalid_input("reply buffer too small");
    const uint64_t size = j.size();
    // A negative start reads from offset 0; for example, start = -5 begins at pos 0.
    uint64_t pos = start < 0 ? 0 : static_cast<uint64_t>(start);
    size_t n = 8;
    std::vector<std::byte> window;
    uint64_t win_start = 0;
    while (pos < size) {
        // Sparse holes are jumped over whole. For example, a 64 KiB hole run at the start of the
        // stream moves pos 100 straight to 65536.
        const uint64_t past_hole = j.skip_hole(pos);
        if (past_hole > pos) {
            pos = past_hole;
            continue;
        }
        // page_end is the end of pos's 4 KiB page, or the end of the stream if sooner. For
        // example, pos 5000 gives 5000 - 904 + 4096 = 8192.
        const uint64_t page_end = std::min(pos - pos % JOURNAL_PAGE + JOURNAL_PAGE, size);
        if (page_end - pos < MIN_RECORD_BYTES) {
            pos = page_end;  // no record fits: padding
            continue;
        }
        // The window is refilled from the start of pos's page, up to REPLY_BYTES bytes, whenever
        // that page is not wholly inside it. Because page_end never passes size, a fresh window
        // always holds the whole page, so reads from `here` stay inside it.
        if (window.empty() || pos < win_start || page_end > win_start + window.size()) {
            win_start = pos - pos % JOURNAL_PAGE;
            window.resize(static_cast<size_t>(std::min<uint64_t>(REPLY_BYTES, size - win_start)));
            if (auto st = j.read(win_start, window); !st) return st.error();
        }
        const Bytes here = Bytes(window).subspan(static_cast<size_t>(pos - win_start));
        // page_end - pos is at least MIN_RECORD_BYTES here, so the 32-bit length can be read.
        const uint64_t len = le::get32(here, 0);
        if (len == 0) {
            pos = page_end;  // zeros after a page's last record
            continue;
        }
        // An impossible length gives up on the rest of the page and counts it in skipped, and no
        // byte of it is copied.
        if (len < MIN_RECORD_BYTES || len > page_end - pos) {
            ++skipped;
            pos = page_end;
            continue;
        }
        // A record that does not fit ends this reply with pos left at its start, so the next reply
        // begins with it.
        if (len > out.size() - n) break;
        std::memcpy(out.data() + n, here.data(), static_cast<size_t>(len));
        n += static_cast<size_t>(len);
        pos += len;
    }
    // The continuation is never behind the requested start. It is written in host byte order, the
    // same way read_since reads it back.
    const uint64_t next = std::max<uint64_t>(pos, start < 0 ? 0 : static_cast<uint64_t>(start));
    std::memcpy(out.data(), &next, 8);
    return n;
}

namespace {

/// The $Max and $J streams of the journal whose base record is `base`: from the base record
/// and, through its attribute list, from the extension records that name it as their base.
Result<Streams> journal_streams(mft::MftVolume& v, uint64_t base, Bytes base_record) {
    // Streams come first from the base record alone, then from the extension records its attribute
    // list names, if it has one.
    Streams s;
    std::vector<std::byte> list;
    std::vector<mft::Run> list_runs;
    uint64_t list_size = 0;
    collect_streams(base_record, s, list, list_runs, list_size);
    if (!list_runs.empty()) {
        // A non-resident list is read up to MAX_ATTR_LIST_BYTES, and a failed read is reported as
        // an I/O device error.
        auto read = read_runs(v, list_runs, std::min(list_size, mft::MAX_ATTR_LIST_BYTES));
        if (!read) return journal_error(wincode::IO_DEVICE);
        list = std::move(*read);
    }
    // With no list, everything came from the base record.
    if (list.empty()) return s;
    // seen starts with the base, so list entries pointing back at it are skipped, and an extension
    // record is loaded once even when the list names it several times.
    std::vector<uint64_t> seen{base};
    // Attribute lists found in extension records are collected into these and then dropped.
    std::vector<std::byte> ignored_list;
    std::vector<mft::Run> ignored_runs;
    uint64_t ignored_size = 0;
    for (const mft::AttrListEntry& e : mft::parse_attribute_list(list)) {
        const uint64_t r = e.record & RECORD_MASK;
        // Only named AT_DATA entries lead to a record, since both $Max and $J are named data
        // streams.
        if (e.type != mft::AT_DATA || !e.named) continue;
        if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
        // Beyond MAX_JOURNAL_EXTENSIONS records the rest of the list is ignored, which bounds the
        // disk reads a damaged list can cause.
        if (seen.size() > MAX_JOURNAL_EXTENSIONS) break;
        seen.push_back(r);
        auto ext = load_record(v, r);
        // Only records that name the journal as their base may add to it.
        if (ext && (le::get64(*ext, mft::rec_field::BASE_REF) & RECORD_MASK) == base)
            collect_streams(*ext, s, ignored_list, ignored_runs, ignored_size);
    }
    return s;
}

}  // namespace

Result<VolumeJournal> VolumeJournal::open(mft::MftVolume v) {
    // Failing to find or load the record is reported as JOURNAL_NOT_ACTIVE. So is a record with a
    // nonzero base reference, which is an extension record rather than a base record.
    const auto rec = find_journal_record(v);
    if (!rec) return journal_error(JOURNAL_NOT_ACTIVE);
    const uint64_t base = *rec & RECORD_MASK;
    auto bytes = load_record(v, base);
    if (!bytes || le::get64(*bytes, mft::rec_field::BASE_REF) != 0)
        return journal_error(JOURNAL_NOT_ACTIVE);
    auto streams = journal_streams(v, base, *bytes);
    if (!streams) return streams.error();
    Streams& s = *streams;
    // $Max must hold at least 32 bytes because fields are read at 0, 16 and 24. Without a $J piece
    // at VCN 0 there is no size either.
    if (!s.have_max || s.max.size() < 32 || !s.have_j) return journal_error(JOURNAL_NOT_ACTIVE);

    VolumeJournal j;
    std::vector<std::string> warnings;
    // Warnings from joining the $J pieces are not passed on.
    j.runs_ = mft::mft_run_list(std::move(s.j_pieces), warnings);
    // covered sums the bytes the runs span, with saturating arithmetic. For example, a $J claiming
    // 1 GiB over runs covering 512 MiB gets size_ 512 MiB.
    uint64_t covered = 0;
    for (const mft::Run& r : j.runs_)
        covered = sat_add(covered, sat_mul(r.clusters, v.cluster_size));
    // USNs are signed; a stream claiming more than its runs hold ends where they end.
    j.size_ = std::min({s.j_size, covered, static_cast<uint64_t>(INT64_MAX)});
    j.info_.max_size = le::get64(s.max, 0);
    j.info_.id = le::get64(s.max, 16);
    j.info_.lowest_valid = static_cast<int64_t>(le::get64(s.max, 24));
    // The next USN is the capped stream length, so it is never negative.
    j.info_.next_usn = static_cast<int64_t>(j.size_);
    j.vol_ = std::move(v);
    return j;
}

uint64_t VolumeJournal::skip_hole(uint64_t pos) const {
    // Walks the runs adding up their byte lengths to find the one holding pos, and returns pos
    // unchanged when pos lies past every run. For example, with 4096-byte clusters and runs
    // [16-cluster hole, 4-cluster data], pos 100 gives 65536 and pos 70000 gives 70000.
    uint64_t at = 0;
    for (const mft::Run& r : runs_) {
        const uint64_t len = sat_mul(r.clusters, vol_.cluster_size);
        if (pos < sat_add(at, len)) return r.lcn && *r.lcn >= 0 ? pos : sat_add(at, len);
        at = sat_add(at, len);
    }
    return pos;
}

Status VolumeJournal::read(uint64_t pos, std::span<std::byte> out) {
    // Zero-filling first is what makes holes and bytes past the runs read as zeros, since those
    // ranges are skipped below without being written.
    std::fill(out.begin(), out.end(), std::byte{0});
    uint64_t at = 0;
    size_t done = 0;
    for (const mft::Run& r : runs_) {
        if (done == out.size()) break;
        const uint64_t len = sat_mul(r.clusters, vol_.cluster_size);
        const uint64_t end = sat_add(at, len);
        const uint64_t want = pos + done;
        // Runs are visited in stream order. Once a run supplies bytes, want moves to its end,
        // which is where the next run begins, so a read spanning runs carries on without a second
        // search.
        if (want < end && want >= at) {
            const uint64_t take = std::min<uint64_t>(end - want, out.size() - done);
            if (r.lcn && *r.lcn >= 0) {
                // The disk offset is the run's first byte plus how far want lies into the run.
                const uint64_t disk =
                    sat_add(sat_mul(static_cast<uint64_t>(*r.lcn), vol_.cluster_size), want - at);
                auto part = mft::read_at_aligned(vol_.handle, vol_.sector_size, disk, take);
                if (!part) return part.error();
                std::memcpy(out.data() + done, part->data(), static_cast<size_t>(take));
            }
            done += static_cast<size_t>(take);
        }
        at = end;
    }
    // A pos past every run still succeeds, leaving `out` all zeros.
    return {};
}

namespace {

/// Opens a drive's journal; an error's message is the text the caller shows
/// with its own prefix, except for a volume that cannot be opened.
Result<VolumeJournal> open_drive(std::string_view drive, bool& open_failed) {
    // open_failed tells callers to pass the error on without their prefix.
    open_failed = false;
    // The handle only shows that the volume can be opened, and it is released when the if
    // statement ends.
    if (auto h = mft::open_volume(drive, false); !h) {
        open_failed = true;
        return h.error();
    }
    auto v = mft::open_mft(drive);
    if (!v) return journal_error(wincode::INVALID_FUNCTION);  // what a non-NTFS volume answers
    return VolumeJournal::open(std::move(*v));
}

}  // namespace

Result<Position> journal_position(std::string_view drive) {
    bool open_failed = false;
    auto j = open_drive(drive, open_failed);
    if (!j) {
        Error e = std::move(j).error();
        // Only journal errors get the prefix. A failure to open the volume keeps its own message.
        if (!open_failed)
            e.message = "無法讀取 " + std::string(drive) + " 的變更紀錄：" + e.message;
        return e;
    }
    return Position{j->info().id, j->info().next_usn};
}

Result<std::vector<Change>> read_since(std::string_view drive, uint64_t journal_id, int64_t start,
                                       uint64_t* malformed) {
    bool open_failed = false;
    auto j = open_drive(drive, open_failed);
    auto failed = [](Error e) {
        e.message = "讀取變更紀錄失敗：" + e.message;
        return e;
    };
    if (!j) {
        if (open_failed) return std::move(j).error();
        return failed(std::move(j).error());
    }
    // A different journal id is answered as an invalid parameter and a start older than
    // lowest_valid as a deleted entry, each with the read-failure prefix.
    if (journal_id != j->info().id) return failed(journal_error(wincode::INVALID_PARAMETER));
    if (start < j->info().lowest_valid) return failed(journal_error(JOURNAL_ENTRY_DELETED));

    // One REPLY_BYTES buffer is reused for every reply.
    std::vector<std::byte> buf(REPLY_BYTES);
    std::vector<Change> out;
    uint64_t skipped = 0;
    int64_t s = start;
    for (;;) {
        auto n = read_reply(*j, s, buf, skipped);
        if (!n) {
            // A failed read of the volume: the system's own text, not a journal answer.
            Error e = std::move(n).error();
            e.message = platform::os_error_text(e);
            return failed(std::move(e));
        }
        // A reply of 8 bytes carries only the continuation, which means no record is left.
        if (*n < 9) break;
        int64_t next = 0;
        std::memcpy(&next, buf.data(), 8);
        if (next <= s) break;  // a reply that did not move on would repeat forever
        s = next;
        // The 8-byte continuation is cut off before parsing. Records in out and the skipped count
        // both build up across replies.
        parse_usn_records(Bytes(buf).subspan(8, *n - 8), out, &skipped);
    }
    // Skipped pages reach *malformed only on success, and only when a pointer was given.
    if (malformed) *malformed += skipped;
    return out;
}

}  // namespace qmk::usn
