/*
 * Tests that turn raw MFT record bytes into per-chunk record tables and merge those chunks into
 * one table. The helpers build 1024-byte records with RecordBuilder, lay them back to back, parse
 * them as a single chunk starting at record 0 and merge the result. The tests cover torn records,
 * which name a record keeps as its own when it has several, names and data sizes that come from
 * extension records, orphan extensions, fragment counts that saturate, chunks given out of order,
 * bad name references, and the limit on how many names one record may have.
 */
#include "core/ntfs/mft_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/mft_builder.hpp"

namespace qmk::mft {
namespace {

using testing::put_le;
using testing::RecordBuilder;

// Lays records end to end, so with 1024-byte records, record k starts at byte k*1024 of the
// result.
std::vector<std::byte> join(const std::vector<std::vector<std::byte>>& recs) {
    std::vector<std::byte> out;
    for (const auto& r : recs) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// A 1024-byte record built with 0 as its second argument, which the torn test uses for a record
// not in use. It serves as filler so that the tested records land at the record numbers the test
// wants.
std::vector<std::byte> empty_record() { return RecordBuilder(1024, 0).finish(); }

/// A table from records numbered from 0, read as one chunk.
MftRecords table_of(const std::vector<std::vector<std::byte>>& recs) {
    auto bytes = join(recs);
    std::vector<ChunkRecords> chunks;
    // Arguments: first record number 0, 1024-byte records, 512-byte sectors, chunk index 0.
    chunks.push_back(parse_chunk(bytes, 0, 1024, 512, 0));
    // The record count passed here sets the size of the merged table, so it matches the number of
    // records given.
    return merge_records(std::move(chunks), recs.size());
}

// Looks up the name chosen as record r's own in the merged table's name storage.
std::string own_name(const MftRecords& m, uint32_t r) {
    return std::string(m.name_bytes(m.infos[r].name));
}

// The torn counter rises only for an in-use record. In both cases the damaged record's info is
// cleared (flags 0, empty name) while its neighbours still parse. The name of record 2 carries the
// chunk index 3, and the chunk keeps its first record number, 100.
TEST(MftChunk, TornRecordsAreCountedOnlyWhenInUse) {
    for (bool in_use : {true, false}) {
        SCOPED_TRACE(in_use);
        auto torn = RecordBuilder(1024, in_use ? 1 : 0).file_name(5, NS_WIN32, u"t").finish();
        // Flipping a bit near the end of the record's second 512-byte sector makes the record
        // torn.
        torn[1022] ^= std::byte{1};
        auto bytes = join({RecordBuilder().file_name(5, NS_WIN32, u"a").finish(), torn,
                           RecordBuilder().file_name(5, NS_WIN32, u"c").finish()});
        // This chunk starts at record 100 and has chunk index 3.
        auto c = parse_chunk(bytes, 100, 1024, 512, 3);
        EXPECT_EQ(c.torn, in_use ? 1u : 0u);
        ASSERT_EQ(c.infos.size(), 3u);
        EXPECT_EQ(c.infos[1].flags, 0);
        EXPECT_EQ(c.infos[1].name.len, 0);
        EXPECT_EQ(c.infos[2].name.chunk, 3);
        EXPECT_EQ(c.first_record, 100u);
    }
}

// Each case gives record 1 several file-name attributes. A Win32 name wins over a DOS name. A
// POSIX name that differs from the Win32 name, or a name in another folder, is kept as an extra
// name. An exact duplicate in the same folder is kept only once. A DOS name that is alone in its
// folder survives as an extra name.
TEST(MftChunk, ChoosesNamesByNamespaceAndFolder) {
    struct Case {
        const char* what;
        std::vector<std::tuple<uint64_t, uint8_t, std::u16string>> names;
        std::string own;
        std::vector<std::pair<uint32_t, std::string>> extra;  // (parent, name)
    };
    const Case cases[] = {
        {"long name over 8.3 name",
         {{40, NS_DOS, u"LONGFI~1.TXT"}, {40, NS_WIN32, u"Long file name.txt"}},
         "Long file name.txt",
         {}},
        {"POSIX a and Win32 A both kept",
         {{40, NS_POSIX, u"a"}, {40, NS_WIN32, u"A"}},
         "A",
         {{40, "a"}}},
        {"hard link in another folder kept",
         {{40, NS_WIN32_DOS, u"x.txt"}, {41, NS_WIN32_DOS, u"x.txt"}},
         "x.txt",
         {{41, "x.txt"}}},
        {"same name twice in one folder kept once",
         {{40, NS_POSIX, u"dup"}, {40, NS_POSIX, u"dup"}},
         "dup",
         {}},
        {"DOS name alone in a folder survives",
         {{40, NS_WIN32, u"Long name"}, {41, NS_DOS, u"LONGNA~1"}},
         "Long name",
         {{41, "LONGNA~1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder b;
        for (const auto& [parent, ns, name] : c.names) b.file_name(parent, ns, name);
        // Record 1 follows an empty record 0, so record numbers match indices.
        auto m = table_of({empty_record(), b.finish()});
        EXPECT_EQ(own_name(m, 1), c.own);
        std::vector<std::pair<uint32_t, std::string>> extra;
        // Every extra name is tagged with the record it belongs to and the folder it appears in.
        for (const auto& l : m.extra_names) {
            EXPECT_EQ(l.record, 1u);
            extra.emplace_back(l.parent, std::string(m.name_bytes(l.name)));
        }
        EXPECT_EQ(extra, c.extra);
    }
}

// The merge takes the Win32 name from extension record 21, together with its namespace and parent,
// and puts it in place of base record 20's DOS name. It counts one replacement and records the
// pair (20, 21). It finds no orphans.
TEST(MftMerge, ExtensionNamesReplaceTheShortName) {
    // Record 20 holds only the DOS name; its Win32 name lives in extension record 21.
    std::vector<std::vector<std::byte>> recs(22, empty_record());
    recs[20] =
        RecordBuilder().std_info(7, 0).file_name(5, NS_DOS, u"LONGFI~1.TXT").data(3).finish();
    // In use, with base record 20.
    recs[21] = RecordBuilder(1024, 1, 20).file_name(5, NS_WIN32, u"Long file name.txt").finish();
    auto m = table_of(recs);
    EXPECT_EQ(own_name(m, 20), "Long file name.txt");
    EXPECT_EQ(m.infos[20].name_space, NS_WIN32);
    EXPECT_EQ(m.infos[20].parent, 5u);
    EXPECT_EQ(m.short_names_replaced, 1u);
    EXPECT_EQ(m.ext_names_hidden_by_base, 0u);
    EXPECT_TRUE(m.extra_names.empty());
    EXPECT_EQ(m.ext_pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{20, 21}}));
    // For an extension record, the parent field holds its base record number.
    EXPECT_EQ(m.infos[21].parent, 20u);
    EXPECT_EQ(m.orphans, 0u);
}

// The resident attribute list in record 30 places standard info and the file name in record 30
// itself and $DATA (0x80) in record 31. The base therefore takes its size and allocation from
// record 31's non-resident header. Three mapping pairs give three fragments, and the attribute
// flag 0x8000 shows up as SPARSE.
TEST(MftMerge, DataStartingInAnExtensionRecordGivesTheSizes) {
    std::vector<std::vector<std::byte>> recs(32, empty_record());
    std::vector<std::byte> list;
    for (auto e : {testing::attr_list_entry(0x10, 0, 30), testing::attr_list_entry(0x30, 0, 30),
                   testing::attr_list_entry(0x80, 0, 31)})
        list.insert(list.end(), e.begin(), e.end());
    recs[30] = RecordBuilder()
                   .std_info(9, 0)
                   .resident(0x20, list)
                   .file_name(5, NS_WIN32, u"big.bin")
                   .finish();
    RecordBuilder::NonResident d;
    d.alloc = 1 << 20;
    d.size = 1000000;
    d.flags = 0x8000;
    d.pairs = testing::mapping_pairs({{500, 100}, {-1, 50}, {900, 106}});
    recs[31] = RecordBuilder(1024, 1, 30).non_resident(d).finish();
    auto m = table_of(recs);
    const RecordInfo& b = m.infos[30];
    EXPECT_EQ(b.size, 1000000u);
    EXPECT_EQ(b.alloc, uint64_t{1} << 20);
    EXPECT_EQ(b.fragments, 3u);
    EXPECT_EQ(
        b.flags & (rflag::DATA_VCN0 | rflag::NON_RESIDENT | rflag::SPARSE | rflag::ATTRIBUTE_LIST),
        rflag::DATA_VCN0 | rflag::NON_RESIDENT | rflag::SPARSE | rflag::ATTRIBUTE_LIST);
    EXPECT_EQ(own_name(m, 30), "big.bin");
}

// The three extensions each fail in a different way: base 9999 lies outside the 40-record table,
// base 35 is not in use, and base 34 is itself an extension. Each one counts as an orphan and
// still appears in ext_pairs. None of them adds a size, flags or name to any record.
TEST(MftMerge, OrphanExtensionsAreCountedAndChangeNothing) {
    std::vector<std::vector<std::byte>> recs(40, empty_record());
    RecordBuilder::NonResident d;
    d.size = 77;
    d.alloc = 4096;
    d.pairs = testing::mapping_pairs({{10, 1}});
    recs[33] = RecordBuilder(1024, 1, 9999).non_resident(d).file_name(5, 1, u"x").finish();
    recs[34] = RecordBuilder(1024, 1, 35).non_resident(d).finish();  // base not in use
    recs[36] = RecordBuilder(1024, 1, 34).non_resident(d).finish();  // base is an extension
    recs[37] = RecordBuilder().file_name(5, 1, u"plain").finish();
    auto m = table_of(recs);
    EXPECT_EQ(m.orphans, 3u);
    EXPECT_EQ(m.infos[35].flags, 0);
    EXPECT_EQ(m.infos[35].size, 0u);
    EXPECT_EQ(m.infos[37].size, 0u);
    EXPECT_TRUE(m.extra_names.empty());
    EXPECT_EQ(m.ext_pairs.size(), 3u);
}

// A hand-made extension entry with a non-resident flag adds fragments to record 1, which already
// has 0xFFF0. The total stops at 0xFFFF instead of wrapping past the 16-bit range.
TEST(MftMerge, FragmentsSaturate) {
    ChunkRecords c;
    c.infos.resize(3);
    c.infos[1].flags = rflag::IN_USE | rflag::DATA_VCN0;
    c.infos[1].fragments = 0xFFF0;
    c.exts.push_back({0, 0, 1, 2, 0x20, rflag::IN_USE | rflag::EXTENSION | rflag::NON_RESIDENT});
    std::vector<ChunkRecords> v;
    v.push_back(std::move(c));
    auto m = merge_records(std::move(v), 3);
    EXPECT_EQ(m.infos[1].fragments, 0xFFFF);
}

// Chunk 1 is given before chunk 0, and the merge still puts records at their numbers. With a table
// size of 3, the fourth record ("three") is dropped.
TEST(MftMerge, ChunksInAnyOrderAndBadReferences) {
    auto a = join({RecordBuilder().file_name(5, 1, u"zero").finish(),
                   RecordBuilder().file_name(5, 1, u"one").finish()});
    auto b = join({RecordBuilder().file_name(5, 1, u"two").finish(),
                   RecordBuilder().file_name(5, 1, u"three").finish()});
    std::vector<ChunkRecords> chunks;
    chunks.push_back(parse_chunk(b, 2, 1024, 512, 1));
    chunks.push_back(parse_chunk(a, 0, 1024, 512, 0));
    auto m = merge_records(std::move(chunks), 3);  // the last record is beyond the table
    ASSERT_EQ(m.infos.size(), 3u);
    EXPECT_EQ(own_name(m, 0), "zero");
    EXPECT_EQ(own_name(m, 2), "two");
    // NameRef is {offset, chunk, length}. A missing chunk (9), an offset past the arena (1000) and
    // a length past the arena (60000) each give an empty name.
    EXPECT_EQ(m.name_bytes(NameRef{0, 9, 3}), "");
    EXPECT_EQ(m.name_bytes(NameRef{1000, 0, 3}), "");
    EXPECT_EQ(m.name_bytes(NameRef{0, 0, 60000}), "");
}

// Links are added straight to a chunk. The merge keeps at most MAX_NAMES_PER_RECORD names for
// record 1: the first one, "n0", becomes its own name and the rest become extra names.
TEST(MftMerge, NamesOfOneFileAreBounded) {
    // A damaged table where 100,000 extension names claim record 1.
    ChunkRecords c;
    c.infos.resize(2);
    c.infos[1].flags = rflag::IN_USE;
    // Parents cycle through folders 5, 6 and 7, so the names do not all fall in one folder.
    for (uint32_t k = 0; k < 100000; ++k) {
        const std::string name = "n" + std::to_string(k);
        c.links.push_back(
            {NameRef{static_cast<uint32_t>(c.names.size()), 0, static_cast<uint16_t>(name.size())},
             1, 5 + k % 3, NS_POSIX, 1});
        c.names += name;
    }
    std::vector<ChunkRecords> v;
    v.push_back(std::move(c));
    auto m = merge_records(std::move(v), 2);
    EXPECT_EQ(m.extra_names.size(), MAX_NAMES_PER_RECORD - 1);
    EXPECT_EQ(std::string(m.name_bytes(m.infos[1].name)), "n0");
}

// The base holds three POSIX names in folder 5. Extensions 51 and 52 hold nine names each in
// folder 5, and extension 53 holds nine in folder 6. Of the 30 names, link-A is the own name and
// the other 29 stay as extras, all attributed to record 50 with from_ext 0. The 18 extension names
// in folder 5 are also counted as hidden by the base.
TEST(MftMerge, ManyHardLinksAcrossExtensionRecords) {
    // A file with 30 names: 3 in the base record, the rest spread over 3 extensions.
    std::vector<std::vector<std::byte>> recs(60, empty_record());
    RecordBuilder base;
    base.std_info(1, 0).data(11);
    for (int i = 0; i < 3; ++i)
        base.file_name(5, NS_POSIX, u"link-" + std::u16string(1, char16_t(u'A' + i)));
    recs[50] = base.finish();
    for (int e = 0; e < 3; ++e) {
        RecordBuilder x(1024, 1, 50);
        for (int i = 0; i < 9; ++i)
            x.file_name(e == 2 ? 6 : 5, NS_POSIX,
                        u"link-" + std::u16string(1, char16_t(u'a' + e * 9 + i)));
        recs[51 + e] = x.finish();
    }
    auto m = table_of(recs);
    EXPECT_EQ(own_name(m, 50), "link-A");
    EXPECT_EQ(m.extra_names.size(), 29u);
    for (const auto& l : m.extra_names) {
        EXPECT_EQ(l.record, 50u);
        EXPECT_EQ(l.from_ext, 0);
    }
    EXPECT_EQ(m.ext_names_hidden_by_base, 18u);  // POSIX names beside a base name in folder 5
    EXPECT_EQ(m.infos[50].size, 11u);
}

}  // namespace
}  // namespace qmk::mft
