// FILE records and record tables from arbitrary bytes.
//
// The input is read three ways: as one record (fixups, the attribute walk
// with and without run collection, the run and attribute-list decoders over
// the raw bytes), as a boot sector, and as a chunk of 1024-byte records that
// goes through the whole table path: parse, merge, the child index and the
// tree build from the root, which must end however the parent references
// point. Record 5's parent and record numbers are taken from the bytes, so
// cycles and links to records beyond the table come up often.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ntfs/mft.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qmk::mft;
    if (size > (1 << 16)) return 0;
    std::vector<std::byte> bytes(size);
    if (size) std::memcpy(bytes.data(), data, size);
    const Bytes raw(bytes);

    (void)decode_data_runs(raw);
    (void)parse_attribute_list(raw);
    (void)parse_boot_sector(raw);
    (void)record0_valid_length(raw);

    FileRecord rec;
    for (uint64_t sector : {512u, 4096u}) {
        std::vector<std::byte> copy = bytes;
        if (check_fixups(copy, sector) == nullptr) {
            (void)parse_attributes(copy, 7, true, rec);
            for (const auto& p : rec.data_pieces) (void)p.runs.size();
            (void)parse_attributes(copy, 7, false, rec);
        }
    }
    (void)parse_attributes(raw, 7, true, rec);

    // The whole table path over the input as records 0, 1, ... (and again as
    // records 16, 17, ... so that they can be indexed below the root).
    for (uint64_t first : {0u, 16u}) {
        std::vector<std::byte> chunk = bytes;
        std::vector<ChunkRecords> chunks;
        chunks.push_back(parse_chunk(chunk, first, 1024, 512, 0));
        MftRecords m = merge_records(std::move(chunks), first + size / 1024 + 8);
        ChildIndex idx = children_index(m);
        (void)find_subtree(m, idx, "C:\\a\\b");
        for (uint32_t root : {ROOT_RECORD, static_cast<uint32_t>(first)}) {
            auto t = build_tree_from_records(m, idx, root, "C:\\");
            if (t) t->finish();
        }
    }
    return 0;
}
