// Raw FILE records behind the findings of mft-diff: each record is written
// byte for byte as read from the volume (update-sequence fixups not applied),
// and decoded on a copy into "index.json". A record that cannot be read has
// no file and no object; one that fails its fixups keeps its raw file and
// says why in its object. Nothing here stops the command.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/mftdiag/mftdiag.hpp"
#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/fs.hpp"

namespace qmk::mftdiag {
namespace {

// Digits are prepended from the lowest nibble; the do-while turns 0 into "0x0", and 128 becomes
// "80" then "0x80", with no leading zeros.
std::string hex_upper(uint32_t v) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string s;
    do {
        s.insert(s.begin(), DIGITS[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return "0x" + s;
}

std::string join(const std::string& dir, std::string_view name) {
    // The path style comes from the records folder's own root, so names are joined the way that
    // folder is written.
    return pathstyle::join(pathstyle::of_root(dir), dir, name);
}

void write_raw(const std::string& path, const std::vector<std::byte>& bytes) {
    // A failed write leaves the dump out; the decoded object still names it.
    (void)platform::write_file(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::Value opt_u64(const std::optional<uint64_t>& v) {
    return v ? json::Value(*v) : json::Value();
}

}  // namespace

// Bits run from 0 to 7, so flags 5 gives the name of bit 0, a comma, then the name of bit 2;
// FLAG_NAMES is indexed 0 to 7.
std::string record_flags_text(uint8_t flags) {
    std::string out;
    for (int bit = 0; bit < 8; ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (!out.empty()) out.push_back(',');
        out.append(mft::FLAG_NAMES[bit]);
    }
    return out;
}

json::Value attribute_list_json(const std::vector<mft::AttrListEntry>& entries) {
    json::Value list = json::Value::array();
    for (const auto& e : entries) {
        json::Value o = json::Value::object();
        o.set("named", e.named);
        o.set("record", e.record);
        o.set("start_vcn", e.start_vcn);
        // The attribute type goes out as upper-case hex text, not as a number.
        o.set("type", hex_upper(e.type));
        list.push(std::move(o));
    }
    return list;
}

json::Value record_json(uint64_t number, std::span<const std::byte> raw, uint64_t sector_size) {
    json::Value o = json::Value::object();
    o.set("record", number);
    // Fixups are applied to this copy only, so the raw bytes the caller writes out stay as read.
    std::vector<std::byte> copy(raw.begin(), raw.end());
    // On a fixup failure the object holds just the record number and the error text.
    if (const char* err = mft::check_fixups(copy, sector_size)) {
        o.set("error", err);
        return o;
    }
    mft::FileRecord fr;
    // A record that fails to parse gets the fixed NOT_FILE_RECORD text instead of any decoded
    // member.
    if (!mft::parse_attributes(copy, number, true, fr)) {
        o.set("error", mft::NOT_FILE_RECORD);
        return o;
    }
    o.set("base", fr.base & mft::REF_MASK);
    o.set("flags", record_flags_text(fr.flags));
    o.set("hard_links_header", fr.links);
    o.set("size", fr.size);
    o.set("alloc", fr.alloc);
    o.set("data_pieces", fr.data_attrs);
    o.set("fragments", fr.fragments);
    json::Value vcns = json::Value::array();
    for (const auto& p : fr.data_pieces) vcns.push(p.start_vcn);
    o.set("data_piece_vcns", std::move(vcns));
    // Only a resident attribute list is decoded entry by entry; an empty one gives an empty array,
    // and a nonresident one is reported just by its byte size.
    o.set("attribute_list_resident_entries",
          attribute_list_json(fr.attr_list_bytes.empty()
                                  ? std::vector<mft::AttrListEntry>{}
                                  : mft::parse_attribute_list(fr.attr_list_bytes)));
    o.set("attribute_list_nonresident_bytes", fr.attr_list_size);
    json::Value names = json::Value::array();
    for (const auto& n : fr.names) {
        const auto units = fr.name_of(n);
        json::Value e = json::Value::object();
        e.set("name", wtf8::utf16_to_utf8_lossy(std::u16string_view(
                          reinterpret_cast<const char16_t*>(units.data()), units.size())));
        e.set("ns", n.name_space);
        e.set("parent", n.parent & mft::REF_MASK);
        names.push(std::move(e));
    }
    o.set("names", std::move(names));
    return o;
}

json::Value table_json(const mft::MftRecords& table, uint64_t r) {
    const mft::RecordInfo none{};
    // A record number past the table reads as a default-constructed RecordInfo, so the object is
    // still written.
    const mft::RecordInfo& info = r < table.infos.size() ? table.infos[r] : none;
    // Counts the primary name when it has a length, plus each extra name kept for r: one primary
    // and two extras give 3.
    uint64_t links = info.name.len != 0 ? 1 : 0;
    for (const auto& l : table.extra_names)
        if (l.record == r) ++links;
    // A parent number beyond the table counts as not in use instead of being read.
    const bool parent_in_use =
        info.parent < table.infos.size() && (table.infos[info.parent].flags & mft::rflag::IN_USE);
    json::Value o = json::Value::object();
    o.set("flags", record_flags_text(info.flags));
    o.set("size", info.size);
    o.set("parent", info.parent);
    o.set("parent_in_use", parent_in_use);
    o.set("name", wtf8::to_utf8_lossy(table.name_bytes(info.name)));
    o.set("ns", info.name_space);
    o.set("links_kept", links);
    o.set("fragments", info.fragments);
    return o;
}

void dump_mft_own_records(mft::MftVolume& vol, const std::string& records_dir) {
    // Record 0 first, then each extension record the geometry lists for it; one that cannot be
    // read leaves no file.
    std::vector<uint64_t> numbers{0};
    const auto& ext = vol.geometry.rec0_extension_records;
    numbers.insert(numbers.end(), ext.begin(), ext.end());
    for (uint64_t n : numbers) {
        auto raw = mft::read_record(vol, n);
        if (raw) write_raw(join(records_dir, "mft-" + std::to_string(n) + ".bin"), *raw);
    }
}

void inspect_rows(const std::vector<DiffRow>& rows, uint64_t n, const mft::MftRecords& table,
                  mft::MftVolume& vol, const std::string& records_dir) {
    json::Value list = json::Value::array();
    uint64_t taken = 0;
    for (const DiffRow& row : rows) {
        // n counts only rows that carry a record number; rows without one are passed over without
        // using up the quota.
        if (taken >= n) break;
        if (!row.record) continue;
        ++taken;
        const uint64_t r = *row.record;
        std::vector<uint64_t> numbers{r};
        const auto& pairs = table.ext_pairs;
        // ext_pairs must be sorted by base record for lower_bound; this finds the first pair whose
        // base is r, and the loop takes each extension from there.
        auto it = std::lower_bound(
            pairs.begin(), pairs.end(), r,
            [](const std::pair<uint32_t, uint32_t>& p, uint64_t base) { return p.first < base; });
        for (; it != pairs.end() && it->first == r; ++it) numbers.push_back(it->second);

        json::Value records = json::Value::array();
        for (size_t k = 0; k < numbers.size(); ++k) {
            const uint64_t x = numbers[k];
            auto raw = mft::read_record(vol, x);
            // An unreadable record, base or extension, leaves no file and no object, and the rest
            // are still listed.
            if (!raw) continue;
            // Base record 42 is written as "42.bin", its extension 97 as "42-ext-97.bin".
            const std::string file = k == 0
                                         ? std::to_string(r) + ".bin"
                                         : std::to_string(r) + "-ext-" + std::to_string(x) + ".bin";
            write_raw(join(records_dir, file), *raw);
            json::Value o = record_json(x, *raw, vol.sector_size);
            o.set("file", file);
            records.push(std::move(o));
        }

        json::Value o = json::Value::object();
        o.set("path", row.path);
        o.set("kind", row.kind);
        // verdict reads the row as given, so stat_size must already be filled for a size verdict.
        o.set("verdict", verdict(row));
        o.set("walk_size", opt_u64(row.walk_size));
        o.set("mft_size", opt_u64(row.mft_size));
        o.set("stat_size", opt_u64(row.stat_size));
        o.set("stat_links", row.stat_links ? json::Value(*row.stat_links) : json::Value());
        o.set("table", table_json(table, r));
        o.set("records", std::move(records));
        list.push(std::move(o));
    }
    // The index is written once after all rows, and a failed write is ignored, like the raw dumps.
    json::sort_keys(list);
    (void)platform::write_file(join(records_dir, "index.json"), json::write(list, true));
}

}  // namespace qmk::mftdiag
