/*
 * Turns raw chunks of Master File Table records into compact per-record facts plus a per-chunk
 * name arena, then joins the chunks into one table. `parse_chunk_into` undoes each record's fixups
 * and parses it with the caller's scratch `FileRecord`. For a base record, `choose_names` picks
 * its names: the first is stored in its `RecordInfo` and the rest become links. An extension
 * record instead becomes an `ExtInfo` plus links flagged `from_ext`. `merge_records` places the
 * chunks by `first_record` and moves their arenas so that `NameRef.chunk` indexes `m.arenas`, then
 * `merge_names` folds extension data into bases and re-chooses each file's names from base and
 * extension candidates.
 */
#include "core/ntfs/mft_table.hpp"

#include <algorithm>
#include <limits>

#include "core/common/wtf8.hpp"

namespace qmk::mft {

namespace {

// A base record keeps this parent only when it has no names, since `choose_names` then keeps
// nothing and its name stays empty.
constexpr uint32_t NO_PARENT = 0xFFFFFFFFu;

// Saturates rather than wraps: 0x100000000 becomes 0xFFFFFFFF, the same value as NO_PARENT.
uint32_t cap32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

/// Indices of the names to keep, the file's own name first. `parent_of(i)`,
/// `ns_of(i)` and `same(i, j)` describe candidate i.
template <typename Parent, typename Ns, typename Same>
void choose_names(size_t count, Parent parent_of, Ns ns_of, Same same, std::vector<size_t>& order,
                  std::vector<size_t>& kept) {
    // With a count of zero, `kept` stays empty.
    kept.clear();
    if (count == 1) {  // the common case: one name, nothing to choose
        kept.push_back(0);
        return;
    }
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    // The sort is stable, so names of equal rank keep their record order and the first Win32 name
    // becomes the file's own.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return namespace_rank(ns_of(a)) < namespace_rank(ns_of(b));
    });
    for (size_t i : order) {
        bool drop = false;
        for (size_t k : kept) {
            // A DOS name is dropped whenever an earlier kept name shares its parent; any name is
            // dropped when a kept name has the same parent and the same text. For example, DOS
            // `FOO~1.TXT` in 5, Win32 `foo.txt` in 5 and Win32 `foo.txt` in 9 keep the two Win32
            // names, and the DOS one goes. NS_WIN32_DOS is not NS_DOS, so it never falls under the
            // DOS rule.
            if (parent_of(k) == parent_of(i) && (ns_of(i) == NS_DOS || same(k, i))) {
                drop = true;
                break;
            }
        }
        if (!drop) kept.push_back(i);
    }
}

/// Appends a name to a chunk arena; the empty reference when the arena is full.
NameRef push_name(ChunkRecords& c, uint16_t chunk, std::span<const uint16_t> units) {
    const size_t off = c.names.size();
    // Stops 1024 bytes short of the uint32 limit so every offset stays representable; the length-0
    // reference then reads as the empty name.
    if (off > std::numeric_limits<uint32_t>::max() - 4 * 256) return NameRef{0, chunk, 0};
    wtf8::push_wide(c.names, units);
    const size_t len = c.names.size() - off;
    return NameRef{static_cast<uint32_t>(off), chunk, static_cast<uint16_t>(len)};
}

}  // namespace

// For correct references, `chunk` must equal this chunk's position once all chunks are sorted by
// `first_record`, because the merge stores the arenas in that order.
void parse_chunk_into(std::span<std::byte> bytes, uint64_t first_record, uint64_t rs,
                      uint64_t sector_size, uint16_t chunk, FileRecord& rec,
                      std::span<RecordInfo> infos, ChunkRecords& out) {
    out.first_record = first_record;
    if (rs == 0) return;
    // Only whole records are parsed, and never more than `infos` holds: 10240 bytes with `rs` 1024
    // give 10 records, and a trailing partial record is ignored.
    const size_t n = std::min(static_cast<size_t>(bytes.size() / rs), infos.size());
    // About 12 bytes a name at first: a chunk's arena stays small enough to come from the
    // heap rather than from a mapping of its own, whose return costs much on some virtual
    // machines; longer names grow it.
    out.names.reserve(n * 12);
    std::vector<size_t> order, kept;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = first_record + i;
        const uint32_t r32 = cap32(r);
        std::span<std::byte> raw = bytes.subspan(i * rs, rs);
        if (const char* err = check_fixups(raw, sector_size)) {
            // Counts a record as torn only when the error text begins with 't' and bit 0 of its
            // flags field is set; any failed record is skipped.
            if (err[0] == 't' && (le::get16(raw, rec_field::FLAGS) & 1)) ++out.torn;
            continue;
        }
        // Skipped records leave their `infos` entry as the caller zeroed it.
        if (!parse_attributes(raw, r, false, rec) || !(rec.flags & rflag::IN_USE)) continue;
        RecordInfo& info = infos[i];
        info.flags = rec.flags;
        info.fragments = static_cast<uint16_t>(std::min<uint32_t>(rec.fragments, 0xFFFF));
        if (!(rec.flags & rflag::EXTENSION)) {
            info.size = rec.size;
            info.alloc = rec.alloc;
            info.mtime = rec.mtime;
            info.attributes = rec.attributes;
            info.parent = NO_PARENT;
            const auto& names = rec.names;
            choose_names(
                names.size(), [&](size_t k) { return names[k].parent; },
                [&](size_t k) { return names[k].name_space; },
                [&](size_t a, size_t b) {
                    // Compares the UTF-16 units exactly, so names differing only in case are both
                    // kept.
                    auto x = rec.name_of(names[a]);
                    auto y = rec.name_of(names[b]);
                    return std::equal(x.begin(), x.end(), y.begin(), y.end());
                },
                order, kept);
            for (size_t j = 0; j < kept.size(); ++j) {
                const FileName& fn = names[kept[j]];
                NameRef ref = push_name(out, chunk, rec.name_of(fn));
                if (j == 0) {
                    info.name = ref;
                    info.parent = cap32(fn.parent);
                    info.name_space = fn.name_space;
                } else {
                    // The file's further names carry `from_ext` 0.
                    out.links.push_back({ref, r32, cap32(fn.parent), fn.name_space, 0});
                }
            }
        } else {
            // For an extension record, `parent` holds the base record number.
            info.parent = cap32(rec.base);
            ExtInfo x;
            x.base = cap32(rec.base);
            x.record = r32;
            // Size, flags and fragments are copied only when the extension carries data runs or
            // the first data piece; otherwise they stay zero and add nothing at merge.
            if ((rec.flags & (rflag::NON_RESIDENT | rflag::DATA_VCN0)) || rec.fragments != 0) {
                x.size = rec.size;
                x.alloc = rec.alloc;
                x.fragments = rec.fragments;
                x.flags = rec.flags;
            }
            out.exts.push_back(x);
            for (const FileName& fn : rec.names) {
                NameRef ref = push_name(out, chunk, rec.name_of(fn));
                // Links use the base as their record, so the merge groups them with the base's own
                // names.
                out.links.push_back({ref, x.base, cap32(fn.parent), fn.name_space, 1});
            }
        }
    }
}

ChunkRecords parse_chunk(std::span<std::byte> bytes, uint64_t first_record, uint64_t rs,
                         uint64_t sector_size, uint16_t chunk, FileRecord& rec) {
    ChunkRecords out;
    // `infos` is sized to every whole record, so `parse_chunk_into` leaves none out.
    if (rs != 0) out.infos.assign(static_cast<size_t>(bytes.size() / rs), RecordInfo{});
    parse_chunk_into(bytes, first_record, rs, sector_size, chunk, rec, out.infos, out);
    return out;
}

ChunkRecords parse_chunk(std::span<std::byte> bytes, uint64_t first_record, uint64_t rs,
                         uint64_t sector_size, uint16_t chunk) {
    FileRecord rec;
    return parse_chunk(bytes, first_record, rs, sector_size, chunk, rec);
}

MftRecords merge_records(std::vector<ChunkRecords> chunks, uint64_t record_count) {
    MftRecords m;
    // The stable sort by first record puts the arenas in record order, which `NameRef.chunk`
    // depends on.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const ChunkRecords& a, const ChunkRecords& b) {
                         return a.first_record < b.first_record;
                     });
    m.infos.assign(static_cast<size_t>(record_count), RecordInfo{});
    std::vector<NameLink> links;
    std::vector<ExtInfo> exts;
    m.arenas.reserve(chunks.size());
    for (auto& c : chunks) {
        if (c.first_record < record_count) {
            // Example: `record_count` 100 and a chunk at 96 holding 8 entries give room 4, so only
            // 4 are copied; a chunk starting past the end copies none but still adds its arena,
            // links and extensions.
            const uint64_t room = record_count - c.first_record;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(c.infos.size(), room));
            std::copy(c.infos.begin(), c.infos.begin() + static_cast<ptrdiff_t>(take),
                      m.infos.begin() + static_cast<ptrdiff_t>(c.first_record));
        }
        m.arenas.push_back(std::move(c.names));
        links.insert(links.end(), c.links.begin(), c.links.end());
        exts.insert(exts.end(), c.exts.begin(), c.exts.end());
        m.torn += c.torn;
        // Frees each chunk's memory as soon as it is merged.
        c = ChunkRecords{};
    }
    merge_names(m, std::move(links), exts);
    return m;
}

void merge_names(MftRecords& m, std::vector<NameLink> links, const std::vector<ExtInfo>& exts) {
    const uint64_t record_count = m.infos.size();
    auto usable_base = [&](uint64_t b) {
        return b < record_count && (m.infos[b].flags & rflag::IN_USE) &&
               !(m.infos[b].flags & rflag::EXTENSION);
    };

    m.ext_pairs.reserve(exts.size());
    for (const ExtInfo& x : exts) {
        m.ext_pairs.emplace_back(x.base, x.record);
        if (!usable_base(x.base)) {
            ++m.orphans;
            continue;
        }
        RecordInfo& b = m.infos[x.base];
        // Only these three flags pass from an extension to its base.
        b.flags |= x.flags & (rflag::NON_RESIDENT | rflag::SPARSE | rflag::COMPRESSED);
        b.fragments =
            static_cast<uint16_t>(std::min<uint64_t>(uint64_t{b.fragments} + x.fragments, 0xFFFF));
        // The first extension (in chunk order) with the first data piece supplies the size, unless
        // the base already had it.
        if (!(b.flags & rflag::DATA_VCN0) && (x.flags & rflag::DATA_VCN0)) {
            b.flags |= rflag::DATA_VCN0;
            b.size = x.size;
            b.alloc = x.alloc;
        }
    }
    std::sort(m.ext_pairs.begin(), m.ext_pairs.end());
    // Groups each file's links while keeping chunk order within a group; records with a single
    // name have no links and are never revisited.
    std::stable_sort(links.begin(), links.end(),
                     [](const NameLink& a, const NameLink& b) { return a.record < b.record; });

    struct Cand {
        NameRef name;
        uint32_t parent;
        uint8_t ns;
        uint8_t from_ext;
    };
    std::vector<Cand> cands;
    std::vector<size_t> order, kept;
    std::vector<uint32_t> dos_parents_met;
    for (size_t i = 0; i < links.size();) {
        size_t j = i;
        while (j < links.size() && links[j].record == links[i].record) ++j;
        const uint32_t r = links[i].record;
        // Links of bases that are missing, unused or themselves extensions are dropped.
        if (!usable_base(r)) {
            i = j;
            continue;
        }
        RecordInfo& info = m.infos[r];
        cands.clear();
        // The base's own name comes first among candidates of equal rank, so it wins ties.
        if (info.name.len != 0) cands.push_back({info.name, info.parent, info.name_space, 0});
        // At most MAX_NAMES_PER_RECORD links are considered, plus the own name; the rest of the
        // group is ignored.
        const size_t end = std::min(j, i + MAX_NAMES_PER_RECORD);
        for (size_t k = i; k < end; ++k)
            cands.push_back(
                {links[k].name, links[k].parent, links[k].name_space, links[k].from_ext});

        // How much the extension records' names change the result (diagnostics only).
        dos_parents_met.clear();
        for (const Cand& c : cands) {
            // Only counts are kept here: each non-DOS extension name whose parent matches a base
            // candidate counts once as a replaced short name when that base candidate is the first
            // DOS name for the parent, else as hidden.
            if (c.from_ext != 1 || c.ns == NS_DOS) continue;
            const Cand* hit = nullptr;
            for (const Cand& b : cands) {
                if (b.from_ext == 0 && b.parent == c.parent) {
                    hit = &b;
                    break;
                }
            }
            if (!hit) continue;
            const bool first_dos_of_parent =
                hit->ns == NS_DOS && std::find(dos_parents_met.begin(), dos_parents_met.end(),
                                               c.parent) == dos_parents_met.end();
            if (first_dos_of_parent) {
                dos_parents_met.push_back(c.parent);
                ++m.short_names_replaced;
            } else {
                ++m.ext_names_hidden_by_base;
            }
        }

        choose_names(
            cands.size(), [&](size_t k) { return cands[k].parent; },
            [&](size_t k) { return cands[k].ns; },
            [&](size_t a, size_t b) {
                // Compares the stored WTF-8 bytes, so references outside the arenas compare as
                // empty.
                return m.name_bytes(cands[a].name) == m.name_bytes(cands[b].name);
            },
            order, kept);
        for (size_t q = 0; q < kept.size(); ++q) {
            const Cand& c = cands[kept[q]];
            if (q == 0) {
                info.name = c.name;
                info.parent = c.parent;
                info.name_space = c.ns;
            } else {
                // Every further name lands in `extra_names` with `from_ext` 0, whatever its
                // source.
                m.extra_names.push_back({c.name, r, c.parent, c.ns, 0});
            }
        }
        i = j;
    }
}

}  // namespace qmk::mft
