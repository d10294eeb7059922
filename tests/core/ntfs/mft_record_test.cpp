/*
 * Tests the NTFS record layer: the update-sequence fixups, mapping-pair decoding, attribute-list
 * entries, the attribute walk that fills a FileRecord, and filetime conversion. Records come from
 * RecordBuilder, which writes the sequence number over each sector's last two bytes. Each parse
 * test therefore runs check_fixups before parse_attributes, because only the fixups restore those
 * bytes. Damaged, truncated and single-byte-corrupted records are used to check the failure texts
 * and that no parse reports data from outside the bytes it was given.
 */
#include "core/ntfs/mft_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/mft_builder.hpp"

namespace qmk::mft {
namespace {

using testing::bytes_of;
using testing::mapping_pairs;
using testing::put_le;
using testing::RecordBuilder;

// Copies the units that FileRecord::name_of gives for names[i] into a u16string, so that EXPECT_EQ
// can compare and print them.
std::u16string name_of(const FileRecord& r, size_t i) {
    auto u = r.name_of(r.names[i]);
    return std::u16string(u.begin(), u.end());
}

// For a 1024-byte record with 512-byte sectors the protected words sit at offsets 510 and 1022,
// and the builder stores 7 there.
TEST(MftFixups, ChecksAndRestoresEverySector) {
    auto rec = RecordBuilder(1024).std_info(1000, 0).finish();
    // The protected sector ends hold the sequence number until the fixups run.
    EXPECT_EQ(le::get16(rec, 510), 7);
    EXPECT_EQ(le::get16(rec, 1022), 7);
    auto unprotected = RecordBuilder(1024).std_info(1000, 0).finish(false);
    // After the check, each protected word holds the value saved in the array, matching a record
    // built without protection.
    EXPECT_EQ(check_fixups(rec, 512), nullptr);
    EXPECT_EQ(le::get16(rec, 510), le::get16(unprotected, 510));
    EXPECT_EQ(le::get16(rec, 1022), le::get16(unprotected, 1022));
}

// Each case changes one thing in a copy of a good record and expects a specific failure text, or
// nullptr when the record passes.
TEST(MftFixups, FailuresGiveTheirTexts) {
    struct Case {
        const char* what;
        std::vector<std::byte> rec;
        uint64_t sector;
        const char* want;
    };
    auto good = RecordBuilder(1024).finish();
    auto torn = good;
    // Flipping one bit in the last sector's word makes it differ from the sequence number.
    torn[1022] ^= std::byte{0x01};
    auto torn_first = good;
    torn_first[510] ^= std::byte{0x40};
    auto zero_count = good;
    // Offset 6 is the entry count; 0 leaves not even the sequence number.
    put_le(zero_count, 6, 0, 2);
    auto usa_past_end = good;
    // Offset 4 is the array's offset, and 1020 puts its entries past the record's end.
    put_le(usa_past_end, 4, 1020, 2);
    auto baad = good;
    std::memcpy(baad.data(), "BAAD", 4);
    // 47 bytes is too short for a record header; the truncation sweep below shows parsing needs at
    // least 48.
    auto short47 = std::vector<std::byte>(good.begin(), good.begin() + 47);
    auto many = good;  // 600 entries: stride 1 is below 2
    put_le(many, 6, 600, 2);
    put_le(many, 4, 0, 2);
    // 4096 bytes over 512-byte sectors gives 8 protected words plus the sequence number, so 9
    // entries.
    auto big = RecordBuilder(4096).finish();                  // 9 entries, stride 512
    auto big2 = RecordBuilder(4096, 1, 0, 1, 4096).finish();  // 2 entries, stride 4096
    auto single = good;                                       // one entry: passes, nothing replaced
    put_le(single, 6, 1, 2);
    const Case cases[] = {
        {"good", good, 512, nullptr},
        {"byte 1022 changed", torn, 512, TORN_RECORD},
        {"byte 510 changed", torn_first, 512, TORN_RECORD},
        {"entry count 0", zero_count, 512, BAD_USA},
        {"array past the end", usa_past_end, 512, BAD_USA},
        {"BAAD", baad, 512, NOT_FILE_RECORD},
        {"47 bytes", short47, 512, NOT_FILE_RECORD},
        {"stride below 2", many, 512, BAD_USA},
        {"4096 bytes, 9 entries", big, 512, nullptr},
        {"4096 bytes, 2 entries", big2, 512, nullptr},
        {"one entry", single, 512, nullptr},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        const char* got = check_fixups(c.rec, c.sector);
        // The streamed text is printed only on failure, when got is non-null.
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << got;
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
    }
}

// Each pair starts with a header byte whose low nibble gives the length's byte count and whose
// high nibble gives the offset's. The offset is a signed delta from the previous LCN. In "two
// runs", 0x11 reads length 0x30 and LCN 0x60; then 0x21 reads length 0x10 and delta 0x0100, giving
// 0x160. In "sparse", offset size 0 means no LCN, and the next delta 0x10 starts from 0, not from
// the sparse run.
TEST(MftRuns, DecodesMappingPairs) {
    struct Case {
        const char* what;
        std::vector<std::byte> pairs;
        std::vector<mft::Run> want;
    };
    const Case cases[] = {
        {"two runs",
         bytes_of({0x11, 0x30, 0x60, 0x21, 0x10, 0x00, 0x01, 0x00}),
         {{0x60, 0x30}, {0x160, 0x10}}},
        {"sparse", bytes_of({0x01, 0x05, 0x11, 0x02, 0x10}), {{std::nullopt, 5}, {0x10, 2}}},
        {"negative delta", bytes_of({0x11, 0x04, 0x40, 0x11, 0x04, 0xF0}), {{0x40, 4}, {0x30, 4}}},
        {"header 0x09 stops", bytes_of({0x11, 0x01, 0x02, 0x09, 0x01}), {{2, 1}}},
        {"header 0x90 stops", bytes_of({0x11, 0x01, 0x02, 0x90, 0x01}), {{2, 1}}},
        {"length size 0 stops", bytes_of({0x10, 0x01}), {}},
        {"cut short", bytes_of({0x11, 0x01, 0x02, 0x32, 0x01}), {{2, 1}}},
        {"ends without 0", bytes_of({0x11, 0x01, 0x02}), {{2, 1}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In "negative delta", 0xF0 is -16, so 0x40 becomes 0x30. A size nibble above 8, or a
        // length size of 0, ends decoding, and so does a pair cut short; every run decoded before
        // it is kept.
        EXPECT_EQ(decode_data_runs(c.pairs), c.want);
    }
    // Eight-byte deltas are taken as they are, with no sign extension to do.
    auto wide = bytes_of({0x81, 0x01, 1, 0, 0, 0, 0, 0, 0, 0x80});
    ASSERT_EQ(decode_data_runs(wide).size(), 1u);
    // Header 0x81 reads length 1 and the eight little-endian offset bytes 01 00 00 00 00 00 00 80
    // as one signed value.
    EXPECT_EQ(*decode_data_runs(wide)[0].lcn, static_cast<int64_t>(0x8000000000000001ull));
}

// attr_list_entry takes the type, the starting VCN, the record and an optional name; only the
// entry built with u"ads" reports named.
TEST(MftAttributeList, DecodesEntriesAndStopsAtABadOne) {
    std::vector<std::byte> list;
    for (auto e :
         {testing::attr_list_entry(0x10, 0, 70), testing::attr_list_entry(0x80, 0, 70),
          testing::attr_list_entry(0x80, 300, 71), testing::attr_list_entry(0x80, 0, 72, u"ads")})
        list.insert(list.end(), e.begin(), e.end());
    auto entries = parse_attribute_list(list);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].type, AT_DATA);
    EXPECT_EQ(entries[2].start_vcn, 300u);
    EXPECT_EQ(entries[2].record, 71u);
    EXPECT_FALSE(entries[2].named);
    EXPECT_TRUE(entries[3].named);

    // The first entry is 32 bytes, so the second starts at 32, and its length field is at offset 4
    // inside it. A length of 20 is too short, so the walk keeps only the entry before it.
    put_le(list, 32 + 4, 20, 2);  // second entry claims 20 bytes
    EXPECT_EQ(parse_attribute_list(list).size(), 1u);
    put_le(list, 4, 4000, 2);  // first entry runs past the end
    EXPECT_TRUE(parse_attribute_list(list).empty());
}

// The builder's second argument sets the record flags and the fourth the link count. The resident
// unnamed $DATA of 700 bytes gives size 700 and alloc 0, while the named "ads" stream counts
// neither toward data_attrs nor toward size. Both names are kept in record order, the DOS one
// first.
TEST(MftParse, ResidentDataNamesAndTimes) {
    auto rec = RecordBuilder(4096, 1, 0, 2)
                   .std_info(1700000000, 0x22)
                   .file_name(40, NS_DOS, u"LONGFI~1.TXT")
                   .file_name(40, NS_WIN32, u"Long file name.txt")
                   .data(700)
                   .resident(0x80, std::vector<std::byte>(9), u"ads")
                   .finish();
    ASSERT_EQ(check_fixups(rec, 512), nullptr);
    FileRecord r;
    ASSERT_TRUE(parse_attributes(rec, 77, false, r));
    EXPECT_EQ(r.record, 77u);
    EXPECT_EQ(r.size, 700u);
    EXPECT_EQ(r.alloc, 0u);
    EXPECT_EQ(r.flags, rflag::IN_USE | rflag::DATA_VCN0);
    EXPECT_EQ(r.data_attrs, 1u);
    EXPECT_EQ(r.mtime, 1700000000u);
    EXPECT_EQ(r.attributes, 0x22u);
    EXPECT_EQ(r.links, 2u);
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(name_of(r, 0), u"LONGFI~1.TXT");
    EXPECT_EQ(r.names[0].name_space, NS_DOS);
    EXPECT_EQ(name_of(r, 1), u"Long file name.txt");
    EXPECT_EQ(r.names[1].parent, 40u);
}

TEST(MftParse, EmptyNameFirstOrLater) {
    // A name of length 0 with no name read before it has nothing to copy into.
    auto rec = RecordBuilder()
                   .file_name(5, NS_WIN32, u"")
                   .file_name(5, NS_DOS, u"AB")
                   .file_name(5, NS_POSIX, u"")
                   .finish();
    ASSERT_EQ(check_fixups(rec, 512), nullptr);
    FileRecord r;
    ASSERT_TRUE(parse_attributes(rec, 1, false, r));
    ASSERT_EQ(r.names.size(), 3u);
    EXPECT_EQ(name_of(r, 0), u"");
    EXPECT_EQ(name_of(r, 1), u"AB");
    EXPECT_EQ(name_of(r, 2), u"");
}

// The compressed flag 0x0001 with a unit of 4 makes the compressed size, 65536, the reported alloc
// instead of 1 MiB. The three pairs of the VCN 0 piece and the one pair of the VCN 40 piece add up
// to 4 fragments, and both pieces count in data_attrs. Builder flags 3 add DIR to IN_USE.
TEST(MftParse, NonResidentCompressedSparseAndPieces) {
    RecordBuilder::NonResident a;
    a.alloc = 1 << 20;
    a.size = 200000;
    a.init = 200000;
    a.compressed = 65536;
    a.flags = 0x0001;
    a.unit = 4;
    a.long_header = true;
    a.pairs = mapping_pairs({{100, 16}, {-1, 16}, {300, 8}});
    RecordBuilder::NonResident later;
    later.start_vcn = 40;
    later.size = 12345;  // only the VCN 0 piece gives the sizes
    later.pairs = mapping_pairs({{900, 4}});
    auto rec = RecordBuilder(1024, 3).std_info(5, 0).non_resident(a).non_resident(later).finish();
    ASSERT_EQ(check_fixups(rec, 512), nullptr);
    FileRecord r;
    ASSERT_TRUE(parse_attributes(rec, 9, true, r));
    EXPECT_EQ(r.alloc, 65536u);
    EXPECT_EQ(r.size, 200000u);
    EXPECT_EQ(r.fragments, 4u);
    EXPECT_EQ(r.data_attrs, 2u);
    EXPECT_EQ(r.flags, rflag::IN_USE | rflag::DIR | rflag::NON_RESIDENT | rflag::COMPRESSED |
                           rflag::DATA_VCN0);
    ASSERT_EQ(r.data_pieces.size(), 2u);
    // The run with delta -1 is decoded as a sparse run with no LCN.
    EXPECT_EQ(r.data_pieces[0].runs,
              (std::vector<mft::Run>{{100, 16}, {std::nullopt, 16}, {300, 8}}));
    EXPECT_EQ(r.data_pieces[1].start_vcn, 40u);

    // Without run collection nothing is decoded, but the pairs are still counted.
    ASSERT_TRUE(parse_attributes(rec, 9, false, r));
    EXPECT_TRUE(r.data_pieces.empty());
    EXPECT_EQ(r.fragments, 4u);

    // Sparse without a compression unit keeps the allocated size.
    RecordBuilder::NonResident s;
    s.alloc = 8192;
    s.size = 1 << 30;
    // Sparse flag only, with no compression unit, so the 4096 compressed size is not used.
    s.flags = 0x8000;
    s.long_header = true;
    s.compressed = 4096;
    s.pairs = mapping_pairs({{-1, 100}, {50, 2}});
    auto sp = RecordBuilder().non_resident(s).finish();
    ASSERT_EQ(check_fixups(sp, 512), nullptr);
    ASSERT_TRUE(parse_attributes(sp, 10, false, r));
    EXPECT_EQ(r.alloc, 8192u);
    EXPECT_EQ(r.size, uint64_t{1} << 30);
    EXPECT_TRUE(r.flags & rflag::SPARSE);
}

TEST(MftParse, ExtensionRecordAndResidentAttributeList) {
    // The base reference's low 48 bits are record 0x30 and its top 16 bits are sequence 2.
    auto ext = RecordBuilder(1024, 1, 0x0002000000000030ull)
                   .file_name(5, NS_WIN32, u"in-ext.txt")
                   .finish();
    ASSERT_EQ(check_fixups(ext, 512), nullptr);
    FileRecord r;
    ASSERT_TRUE(parse_attributes(ext, 99, true, r));
    EXPECT_EQ(r.base, 0x30u);  // sequence bits dropped
    EXPECT_TRUE(r.flags & rflag::EXTENSION);
    // An extension record here has no $STANDARD_INFORMATION, so mtime and attributes stay 0.
    EXPECT_EQ(r.mtime, 0u);
    EXPECT_EQ(r.attributes, 0u);

    // $MFT's own extension records name record 0; its sequence number sets them apart.
    auto mft_ext = RecordBuilder(1024, 1, 0x0001000000000000ull).file_name(5, 3, u"$MFT").finish();
    ASSERT_EQ(check_fixups(mft_ext, 512), nullptr);
    ASSERT_TRUE(parse_attributes(mft_ext, 16, false, r));
    EXPECT_EQ(r.base, 0u);
    EXPECT_TRUE(r.flags & rflag::EXTENSION);

    std::vector<std::byte> list;
    for (auto e : {testing::attr_list_entry(0x10, 0, 60), testing::attr_list_entry(0x80, 0, 61)})
        list.insert(list.end(), e.begin(), e.end());
    // Type 0x20 is a resident attribute list. Its bytes are copied only when run collection is on,
    // and with no $DATA in this record DATA_VCN0 stays clear.
    auto base = RecordBuilder().std_info(1, 0).resident(0x20, list).finish();
    ASSERT_EQ(check_fixups(base, 512), nullptr);
    ASSERT_TRUE(parse_attributes(base, 60, true, r));
    EXPECT_TRUE(r.flags & rflag::ATTRIBUTE_LIST);
    EXPECT_EQ(r.attr_list_bytes, list);
    EXPECT_FALSE(r.flags & rflag::DATA_VCN0);
    ASSERT_TRUE(parse_attributes(base, 60, false, r));
    EXPECT_TRUE(r.attr_list_bytes.empty());
}

// Each bad header follows a valid $STANDARD_INFORMATION and is padded with zeros. The walk must
// stop at it, still report success with the earlier time and attributes, and count no data
// attribute even though two of the bad headers are typed 0x80.
TEST(MftParse, MalformedAttributesEndTheWalkKeepingEarlierFacts) {
    struct Case {
        const char* what;
        std::vector<std::byte> attr;
    };
    auto len_too_small = bytes_of({0x80, 0, 0, 0, 8, 0, 0, 0});
    auto past_end = bytes_of({0x80, 0, 0, 0, 0, 0x10, 0, 0});
    // A length of 0 would leave the walk at the same offset.
    auto len_zero = bytes_of({0x30, 0, 0, 0, 0, 0, 0, 0});
    const Case cases[] = {{"length below 16", len_too_small},
                          {"length past the used area", past_end},
                          {"length 0", len_zero}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder b;
        b.std_info(42, 4).raw(c.attr);
        for (int i = 0; i < 16; ++i) b.raw(bytes_of({0}));
        auto rec = b.finish();
        ASSERT_EQ(check_fixups(rec, 512), nullptr);
        FileRecord r;
        ASSERT_TRUE(parse_attributes(rec, 1, true, r));
        EXPECT_EQ(r.mtime, 42u);
        EXPECT_EQ(r.attributes, 4u);
        EXPECT_EQ(r.data_attrs, 0u);
    }

    // A name longer than its value, a too short $STANDARD_INFORMATION and a
    // resident value past its attribute are passed over.
    std::vector<std::byte> bad_name(70);
    // Byte 64 of a $FILE_NAME value is its length in units. 200 units need 66 + 400 bytes, far
    // more than 70.
    put_le(bad_name, 64, 200, 1);
    auto rec = RecordBuilder()
                   .resident(0x10, std::vector<std::byte>(20))
                   .resident(0x30, bad_name)
                   .file_name(5, NS_WIN32, u"ok")
                   .finish();
    ASSERT_EQ(check_fixups(rec, 512), nullptr);
    FileRecord r;
    ASSERT_TRUE(parse_attributes(rec, 1, true, r));
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(name_of(r, 0), u"ok");

    auto not_file = rec;
    std::memcpy(not_file.data(), "BAAD", 4);
    // A record without the FILE magic fails, and the names from the previous parse are gone, so r
    // is reset rather than added to.
    EXPECT_FALSE(parse_attributes(not_file, 1, true, r));
    EXPECT_TRUE(r.names.empty());
}

// Every prefix of a valid record, from 0 bytes to the full size, and every one-byte corruption
// must parse without reporting more than its bytes could hold.
TEST(MftParse, TruncationSweepNeverReadsOutside) {
    RecordBuilder::NonResident a;
    a.alloc = 4096;
    a.size = 4000;
    a.pairs = mapping_pairs({{7, 1}});
    std::vector<std::byte> list = testing::attr_list_entry(0x80, 0, 61);
    const auto full = RecordBuilder()
                          .std_info(9, 0)
                          .file_name(5, NS_WIN32, u"name.txt")
                          .resident(0x20, list)
                          .non_resident(a)
                          .finish();
    // What a parse of `bytes` may hold at most: nothing it reports can come from outside them.
    auto expect_bounded = [](const FileRecord& r, size_t bytes) {
        // The bounds assume at least 66 bytes per name, 2 bytes per name unit and 64 bytes per
        // data piece.
        EXPECT_LE(r.names.size(), bytes / 66);
        EXPECT_LE(r.name_units.size() * 2, bytes);
        EXPECT_LE(r.attr_list_bytes.size(), bytes);
        EXPECT_LE(r.data_pieces.size(), bytes / 64);
        for (const DataPiece& p : r.data_pieces) EXPECT_LE(p.runs.size() * 2, bytes);
    };
    FileRecord r;
    ASSERT_TRUE(parse_attributes(full, 3, true, r));
    ASSERT_EQ(r.names.size(), 1u);
    ASSERT_EQ(r.data_pieces.size(), 1u);
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<std::byte> cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
        // Too short for its own update-sequence array (or for a header) until whole.
        const char* err = check_fixups(cut, 512);
        if (n < full.size()) {
            EXPECT_NE(err, nullptr);
        }
        // Parsing succeeds from 48 bytes up even while the fixups check fails, so parse_attributes
        // does not depend on that check.
        EXPECT_EQ(parse_attributes(cut, 3, true, r), n >= 48);
        expect_bounded(r, n);
        EXPECT_LE(r.names.size(), 1u);
        EXPECT_LE(decode_data_runs(cut).size() * 2, n);
        // Each attribute-list entry needs at least 26 bytes, and each decoded run at least 2.
        EXPECT_LE(parse_attribute_list(cut).size() * 26, n);
    }
    // Every single-byte corruption of a valid record parses within its bytes too.
    for (size_t i = 0; i < full.size(); ++i) {
        SCOPED_TRACE(i);
        auto bad = full;
        // Only the corruptions that pass both the fixups check and the parse are checked against
        // the bounds.
        bad[i] = std::byte{0xFF};
        if (check_fixups(bad, 512) == nullptr && parse_attributes(bad, 3, true, r))
            expect_bounded(r, bad.size());
    }
}

TEST(MftTime, FiletimeToUnixClamps) {
    // A raw 0, which lies before 1970, clamps to 0, the same as the filetime of Unix second 0.
    EXPECT_EQ(filetime_to_unix(0), 0u);
    EXPECT_EQ(filetime_to_unix(testing::filetime(0)), 0u);
    EXPECT_EQ(filetime_to_unix(testing::filetime(1)), 1u);
    // Seconds beyond 32 bits clamp to 0xFFFFFFFF, and so does the largest filetime.
    EXPECT_EQ(filetime_to_unix(testing::filetime(0x1FFFFFFFFull)), 0xFFFFFFFFu);
    EXPECT_EQ(filetime_to_unix(~0ull), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qmk::mft
