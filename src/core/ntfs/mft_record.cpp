/*
 * Turns the bytes of one FILE record into facts for the table reader. `check_fixups` must run
 * first: it checks each sector's last two bytes against the update-sequence number and puts back
 * the saved bytes. Only then does `parse_attributes` walk the attributes through
 * `for_each_attribute` into a reused `FileRecord`. When collection is on, it hands mapping pairs
 * to `decode_data_runs`; `parse_attribute_list` decodes $ATTRIBUTE_LIST bytes for callers.
 */
#include "core/ntfs/mft_record.hpp"

namespace qmk::mft {

namespace {

// A buffer shorter than the magic never matches.
bool has_magic(Bytes b, std::string_view magic) {
    if (b.size() < magic.size()) return false;
    for (size_t i = 0; i < magic.size(); ++i)
        if (b[i] != static_cast<std::byte>(magic[i])) return false;
    return true;
}

/// Mapping pairs counted the way the fragment figure wants them: up to a 0
/// header, a pair that does not fit, or the end.
uint32_t count_pairs(Bytes pairs) {
    // The header's low nibble gives the length bytes and its high nibble the offset bytes, so 0x21
    // spans 1+1+2 = 4 bytes. Unlike `decode_data_runs`, it does not reject zero or over-8 nibbles,
    // so the two counts can differ.
    uint32_t n = 0;
    size_t p = 0;
    while (p < pairs.size()) {
        uint8_t h = le::get8(pairs, p);
        if (h == 0) break;
        size_t len = 1 + (h & 0x0F) + (h >> 4);
        // p < size here, so the subtraction cannot wrap.
        if (len > pairs.size() - p) break;
        ++n;
        p += len;
    }
    return n;
}

}  // namespace

// FILETIME counts 100 ns units from 1601, and EPOCH_DIFF is the seconds from 1601 to 1970. For
// example, 116444736010000000 gives s = 11644473601, which returns 1; any time at or before 1970
// gives 0.
uint32_t filetime_to_unix(uint64_t ft) {
    constexpr uint64_t EPOCH_DIFF = 11644473600ull;
    uint64_t s = ft / 10000000ull;
    if (s <= EPOCH_DIFF) return 0;
    s -= EPOCH_DIFF;
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// The array's entries split the record into c-1 equal strides. A 1024-byte record with c = 3 has
// stride 512 and checks bytes 510 and 1022. With c = 1 the loop does not run.
const char* check_fixups(std::span<std::byte> rec, uint64_t sector_size, std::string_view magic) {
    const size_t n = rec.size();
    if (n < rec_field::HEADER_SIZE || !has_magic(rec, magic)) return NOT_FILE_RECORD;
    const uint64_t u = le::get16(rec, rec_field::USA_OFFSET);
    const uint64_t c = le::get16(rec, rec_field::USA_COUNT);
    if (c == 0) return BAD_USA;
    const uint64_t stride = c >= 2 ? n / (c - 1) : sector_size;
    // These checks keep the array inside the record and keep every checked position inside it.
    // stride >= 2 keeps i*stride-2 from wrapping.
    if (n < u + 2 * c || stride < 2 || n < (c - 1) * stride) return BAD_USA;
    const uint16_t seq = le::get16(rec, u);
    for (uint64_t i = 1; i < c; ++i) {
        const size_t at = static_cast<size_t>(i * stride - 2);
        // On a mismatch, earlier sectors have already had their bytes put back.
        if (le::get16(rec, at) != seq) return TORN_RECORD;
        rec[at] = rec[u + 2 * i];
        rec[at + 1] = rec[u + 2 * i + 1];
    }
    return nullptr;
}

std::vector<Run> decode_data_runs(Bytes b) {
    std::vector<Run> runs;
    uint64_t lcn = 0;  // unsigned so that a hostile delta wraps instead of overflowing
    size_t p = 0;
    while (p < b.size()) {
        const uint8_t h = le::get8(b, p);
        if (h == 0) break;
        const size_t l = h & 0x0F;
        const size_t o = h >> 4;
        // A zero length nibble, or any field wider than 8 bytes, ends decoding.
        if (l == 0 || l > 8 || o > 8 || 1 + l + o > b.size() - p) break;
        const uint64_t len = le::get_n(b, p + 1, l);
        if (o == 0) {
            runs.push_back({std::nullopt, len});
        } else {
            uint64_t delta = le::get_n(b, p + 1 + l, o);
            // The offset is a signed delta from the previous run's LCN, so its top bit is
            // extended. For example, o = 1 with byte 0xF0 means -16.
            if (o < 8 && (delta >> (8 * o - 1)) & 1) delta |= ~0ull << (8 * o);
            lcn += delta;
            runs.push_back({static_cast<int64_t>(lcn), len});
        }
        p += 1 + l + o;
    }
    return runs;
}

std::vector<AttrListEntry> parse_attribute_list(Bytes b) {
    std::vector<AttrListEntry> out;
    size_t p = 0;
    // Each entry needs at least 26 bytes. Since k never exceeds what remains, p stays at or below
    // size and the subtraction cannot wrap.
    while (b.size() - p >= 26) {
        const size_t k = le::get16(b, p + 4);  // the entry's length
        if (k < 26 || k > b.size() - p) break;
        AttrListEntry e;
        e.type = le::get32(b, p);
        e.named = le::get8(b, p + 6) != 0;
        e.start_vcn = le::get64(b, p + 8);
        e.record = le::get64(b, p + 16) & REF_MASK;
        out.push_back(e);
        p += k;
    }
    return out;
}

// Every field is reset before the magic check, so a reused value keeps its capacity but no stale
// facts, even when false is returned.
bool parse_attributes(Bytes b, uint64_t record, bool collect, FileRecord& r) {
    r.names.clear();
    r.name_units.clear();
    r.data_pieces.clear();
    r.attr_list_bytes.clear();
    r.attr_list_runs.clear();
    r.record = r.base = r.size = r.alloc = r.attr_list_size = 0;
    r.mtime = r.attributes = r.fragments = 0;
    r.links = r.data_attrs = 0;
    r.flags = 0;

    if (b.size() < rec_field::HEADER_SIZE || !has_magic(b, "FILE")) return false;
    r.record = record;
    const uint64_t base_ref = le::get64(b, rec_field::BASE_REF);
    r.base = base_ref & REF_MASK;
    // The header's two low flag bits, in use and folder, map onto rflag::IN_USE and rflag::DIR.
    r.flags = static_cast<uint8_t>(le::get16(b, rec_field::FLAGS) & 0x3);
    // A base record has 0 in the whole reference. The extension records of
    // $MFT itself name record 0, so only the sequence bits tell them apart.
    if (base_ref != 0) r.flags |= rflag::EXTENSION;
    r.links = le::get16(b, rec_field::LINKS);

    using namespace attr_field;
    using namespace value_field;
    for_each_attribute(b, [&](uint32_t type, Bytes a) {
        const size_t len = a.size();
        const bool non_resident = le::get8(a, NON_RESIDENT) != 0;
        // A non-resident attribute too short for its 64-byte header is skipped whole.
        if (non_resident && len < NON_RESIDENT_HEADER) return;
        const bool named = le::get8(a, NAME_LENGTH) != 0;
        Bytes value;  // resident value; empty when it does not fit the attribute
        if (!non_resident && len >= RESIDENT_HEADER) {
            const size_t vlen = le::get32(a, VALUE_LENGTH);
            const size_t voff = le::get16(a, VALUE_OFFSET);
            if (voff <= len && vlen <= len - voff) value = a.subspan(voff, vlen);
        }
        switch (type) {
            case AT_STANDARD_INFORMATION:
                if (!non_resident && value.size() >= SI_MIN) {
                    r.mtime = filetime_to_unix(le::get64(value, SI_MTIME));
                    r.attributes = le::get32(value, SI_ATTRIBUTES);
                }
                break;
            case AT_ATTRIBUTE_LIST:
                r.flags |= rflag::ATTRIBUTE_LIST;
                if (collect) {
                    if (!non_resident) {
                        r.attr_list_bytes.assign(value.begin(), value.end());
                    } else {
                        // The list's size and runs are kept so the caller can read its clusters.
                        r.attr_list_size = le::get64(a, DATA_SIZE);
                        const size_t mp = le::get16(a, RUNS_OFFSET);
                        if (mp < len) r.attr_list_runs = decode_data_runs(a.subspan(mp));
                    }
                }
                break;
            case AT_FILE_NAME: {
                // The name length is one byte, so a name has at most 255 units, and all of them
                // must lie within the value.
                if (non_resident || value.size() < FN_NAME) break;
                const size_t units = le::get8(value, FN_NAME_LENGTH);
                if (value.size() < FN_NAME + 2 * units) break;
                FileName fn;
                fn.parent = le::get64(value, FN_PARENT) & REF_MASK;
                fn.start = static_cast<uint32_t>(r.name_units.size());
                fn.name_space = le::get8(value, FN_NAME_SPACE);
                fn.len = static_cast<uint8_t>(units);
                const size_t at = r.name_units.size();
                r.name_units.resize(at + units);
                // An empty name copies nothing (and may have no buffer to copy into).
                if (units != 0)
                    std::memcpy(r.name_units.data() + at, value.data() + FN_NAME, 2 * units);
                r.names.push_back(fn);
                break;
            }
            case AT_DATA: {
                if (named) break;
                // Counts unnamed $DATA attributes, saturating at 0xFFFF.
                if (r.data_attrs < 0xFFFF) ++r.data_attrs;
                if (!non_resident) {
                    // A resident value is the whole data, starting at VCN 0, and its length is the
                    // size.
                    r.flags |= rflag::DATA_VCN0;
                    r.size = value.size();
                    break;
                }
                r.flags |= rflag::NON_RESIDENT;
                const uint16_t aflags = le::get16(a, FLAGS);
                if (aflags & 0x8000) r.flags |= rflag::SPARSE;
                if (aflags & 0x00FF) r.flags |= rflag::COMPRESSED;
                const uint64_t start_vcn = le::get64(a, START_VCN);
                const size_t mp = le::get16(a, RUNS_OFFSET);
                // Only the piece starting at VCN 0 carries sizes; later pieces add only runs and
                // fragment counts.
                if (start_vcn == 0) {
                    r.flags |= rflag::DATA_VCN0;
                    r.alloc = le::get64(a, ALLOCATED_SIZE);
                    r.size = le::get64(a, DATA_SIZE);
                    // The compressed size field exists when the header reaches 72 bytes.
                    if (len >= COMPRESSED_SIZE + 8 && mp >= COMPRESSED_SIZE + 8 &&
                        le::get16(a, COMPRESSION_UNIT) != 0)
                        r.alloc = le::get64(a, COMPRESSED_SIZE);
                }
                // A runs offset at or past the attribute's end gives no pairs.
                const Bytes pairs = mp < len ? a.subspan(mp) : Bytes{};
                r.fragments += count_pairs(pairs);
                if (collect) r.data_pieces.push_back({start_vcn, decode_data_runs(pairs)});
                break;
            }
            default:
                break;
        }
    });
    return true;
}

}  // namespace qmk::mft
