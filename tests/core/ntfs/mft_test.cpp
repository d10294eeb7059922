/*
 * Tests of reading a volume's MFT. They cover building the $MFT run list from data pieces,
 * splitting runs into chunks of whole records, aligned and benchmark reads, opening drives through
 * a drive table held in an environment variable, and checking the boot sector. Whole-volume
 * opening and scanning are tested on a synthetic sample image, including damaged copies of it. The
 * last tests build trees straight from merged records and check that parent cycles end. They also
 * check that building the child index and the tree in blocks of any size gives byte-identical
 * results.
 */
#include "core/ntfs/mft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/host.hpp"
#include "support/mft_builder.hpp"
#include "support/tempdir.hpp"

namespace qmk::mft {
namespace {

using testing::put_le;
using testing::RecordBuilder;
using testing::SyntheticVolume;

// Each piece is {starting VCN, runs}. The first piece at VCN 0 covers 100 clusters, so the next
// expected VCN is 100. The second VCN-0 piece overlaps and is dropped. The piece at VCN 150 leaves
// a 50-cluster gap, which is filled with a run that has no location. Each problem adds a warning.
TEST(MftRunList, FillsGapsAndDropsOverlaps) {
    std::vector<std::string> warnings;
    std::vector<DataPiece> pieces = {
        {150, {{900, 10}}}, {0, {{100, 60}, {300, 40}}}, {0, {{7, 1}}}};
    auto runs = mft_run_list(pieces, warnings);
    EXPECT_EQ(runs, (std::vector<mft::Run>{{100, 60}, {300, 40}, {std::nullopt, 50}, {900, 10}}));
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"$MFT run list: piece starts at VCN 0, expected 100",
                                        "$MFT run list: piece starts at VCN 150, expected 100"}));
}

// split_chunks(runs, cluster size 4096, record size 1024, valid data length, chunk bytes) returns
// {byte offset, length, first record} chunks and a record count. In the first case, 2000 clusters
// is 8,192,000 bytes, which is under 8 MiB, so the first run is one chunk of records 0 to 7999.
// The second run gets the remaining 16,000,000 - 8,192,000 = 7,808,000 bytes. The count is
// 16,000,000 / 1024 = 15625.
TEST(MftChunks, SplitsRunsIntoWholeRecordChunks) {
    struct Case {
        const char* what;
        std::vector<mft::Run> runs;
        uint64_t vdl, chunk_bytes;
        std::vector<Chunk> want;
        uint64_t records;
    };
    const uint64_t MiB = 1 << 20;
    const Case cases[] = {
        {"two runs, 8 MiB chunks",
         {{10, 2000}, {50000, 3000}},
         16000000,
         8 * MiB,
         {{40960, 8192000, 0}, {50000ull * 4096, 7808000, 8000}},
         15625},
        {"1 MiB chunks cut a run",
         {{10, 600}},
         600 * 4096,
         MiB,
         {{40960, MiB, 0}, {40960 + MiB, MiB, 1024}, {40960 + 2 * MiB, 600 * 4096 - 2 * MiB, 2048}},
         2400},
        {"sparse run advances the numbering",
         {{10, 1}, {std::nullopt, 2}, {20, 1}},
         4 * 4096,
         MiB,
         {{40960, 4096, 0}, {81920, 4096, 12}},
         16},
        {"valid length ends inside a run", {{10, 4}, {20, 4}}, 5000, MiB, {{40960, 4096, 0}}, 4},
        {"chunk smaller than a record still holds one",
         {{10, 1}},
         4096,
         10,
         {{40960, 1024, 0}, {41984, 1024, 1}, {43008, 1024, 2}, {44032, 1024, 3}},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [chunks, records] = split_chunks(c.runs, 4096, 1024, c.vdl, c.chunk_bytes);
        EXPECT_EQ(chunks, c.want);
        EXPECT_EQ(records, c.records);
    }
    // A hostile run length saturates instead of wrapping.
    auto [chunks, records] = split_chunks({{std::nullopt, ~0ull}, {5, 1}}, 4096, 1024, 8192, MiB);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(records, 8u);
}

// The period of 251 does not line up with 512 or 4096, so a read from the wrong offset would show
// up in the byte check.
TEST(MftRead, AlignedReadsReturnTheAskedBytes) {
    testing::TempDir dir;
    std::string content(16384, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    auto path = dir.write("img", content);
    auto h = platform::VolumeFile::open(path, 0, true);
    ASSERT_TRUE(h);
    for (uint64_t align : {512u, 4096u}) {
        SCOPED_TRACE(align);
        // Offset 1536 is a multiple of 512 but not of 4096, yet both alignments must return
        // exactly the 1024 asked bytes.
        auto b = read_at_aligned(*h, align, 1536, 1024);
        ASSERT_TRUE(b) << b.error().message;
        ASSERT_EQ(b->size(), 1024u);
        for (size_t i = 0; i < b->size(); ++i)
            ASSERT_EQ(std::to_integer<uint8_t>((*b)[i]), (1536 + i) % 251);
    }
    // The aligned span starting at 16000 runs past the end of the 16384-byte file, so the read
    // fails.
    auto past = read_at_aligned(*h, 512, 16000, 1024);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "unexpected end of file");
}

// read_bench counts only whole 4096-byte pages of each target. A 10000-byte file gives 8192 bytes,
// and a thread count or chunk size of 0 is still accepted. A missing file fails with a message
// that starts with its path, and a range past the end fails with end of file.
TEST(MftReadBench, ReadsWholePagesOfEveryTarget) {
    testing::TempDir dir;
    auto small = dir.write("small", std::string(10000, 's'));
    auto big = dir.write("big", std::string(3 << 20, 'b'));
    struct Case {
        std::vector<BenchTarget> targets;
        uint64_t threads, chunk_mb, bytes;
    };
    const Case cases[] = {
        {{{small, 0, 10000}}, 1, 1, 8192},
        {{{big, 0, 3u << 20}}, 4, 1, 3u << 20},
        {{{big, 4096, 1u << 20}, {small, 0, 10000}}, 0, 0, (1u << 20) + 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto r = read_bench(c.targets, c.threads, c.chunk_mb);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->first, c.bytes);
        EXPECT_GE(r->second, 0.0);
    }
    // The error text must begin with the path followed by ": ".
    auto missing = read_bench({{dir / "nope", 0, 4096}}, 2, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind(dir / "nope" + ": ", 0), 0u);
    // Pages from 8192 to 16384 go past the 10000-byte file.
    auto past = read_bench({{small, 8192, 8192}}, 1, 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "unexpected end of file");
}

// The drive table maps letters to a junk image, a missing file, a folder and a self-link. Text
// that is not a single drive letter with a colon is rejected before any open. Letters match in
// either case. Each failure reports its own Windows error code.
TEST(MftOpen, DriveTextsAndOpenFailures) {
    testing::TempDir dir;
    auto junk = dir.write("junk.img", std::string(8192, 'x'));
    const std::string loop = dir / "loop.img";  // a link to itself, where links can be made
    std::error_code linked;
    // The error code is ignored: where links cannot be made, the L entry simply points at nothing.
    std::filesystem::create_symlink(loop, loop, linked);
    testing::EnvGuard env(platform::VOLUMES_ENV, "Q=" + junk + ";M=" + dir / "missing.img" +
                                                     ";D=" + dir.path() + ";L=" + loop);
    struct Case {
        std::string drive;
        std::string want;
    };
    std::vector<Case> cases = {
        {"1:", "「1:」不是本機磁碟代號"},
        {"1:\\abc", "「1:」不是本機磁碟代號"},
        {"C", "「C」不是本機磁碟代號"},
        {"", "「」不是本機磁碟代號"},
        {"R:\\data", "無法開啟磁碟 R:：找不到這顆磁碟（Windows 錯誤碼 15）"},
        {"m:", "無法開啟磁碟 m:：找不到這顆磁碟（Windows 錯誤碼 2）"},
        {"q:\\x", "q: 不是 NTFS 磁碟，或讀不到它的資訊（Windows 錯誤碼 1）"},
    };
    // Only on non-Windows hosts does opening a folder or a link loop fail with a system errno.
    // These cases check that the errno text comes first and the mapped Windows code comes after
    // it.
    if (!testing::windows_host()) {
        // A folder as the volume: the system's text with its own number, then the Windows code.
        cases.push_back(
            {"d:", "無法開啟磁碟 d:：Invalid argument (os error 22)（Windows 錯誤碼 87）"});
        // An error Windows has no code for: no code after the text, rather than a 0.
        cases.push_back({"l:", "無法開啟磁碟 l:：Too many levels of symbolic links (os error 40)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        auto v = open_mft(c.drive);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, c.want);
    }
    // open_volume succeeds on the junk image: only reading it as NTFS fails.
    EXPECT_TRUE(open_volume("q:", true));
    EXPECT_TRUE(open_volume("Q:\\data", false));
}

// A boot sector from a 64-cluster synthetic volume with $MFT at LCN 4 gives 512-byte sectors,
// 4096-byte clusters and 1024-byte records. Each bad case overwrites one little-endian field with
// a value outside what the parser accepts. A 511-byte buffer is rejected too.
TEST(MftOpen, BootSectorFieldsAreChecked) {
    SyntheticVolume good(64);
    good.set_mft_lcn(4);
    std::vector<std::byte> boot(good.bytes().begin(), good.bytes().begin() + 512);
    auto v = parse_boot_sector(boot);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->bytes_per_sector, 512u);
    EXPECT_EQ(v->bytes_per_cluster, 4096u);
    EXPECT_EQ(v->bytes_per_record, 1024u);
    EXPECT_EQ(v->mft_start_lcn, 4);
    struct Case {
        const char* what;
        size_t off, width;
        uint64_t value;
    };
    const Case bad[] = {
        {"OEM id", 3, 1, 'X'},
        {"sector size 0", 0x0B, 2, 0},
        {"sector size 1000", 0x0B, 2, 1000},
        {"sector size 8192", 0x0B, 2, 8192},
        {"sectors per cluster 3", 0x0D, 1, 3},
        {"sectors per cluster 0", 0x0D, 1, 0},
        {"cluster over 2 MiB", 0x0D, 1, 0xF0},
        {"record size 2^20", 0x40, 1, 0xEC},
        {"record size 2^4", 0x40, 1, 0xFC},
        {"record of 3 clusters", 0x40, 1, 3},
        {"no sectors", 0x28, 8, 0},
        {"$MFT at cluster 0", 0x30, 8, 0},
        {"$MFT past the end", 0x30, 8, 64},
        {"no 55AA", 510, 2, 0},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good sector, so only the one changed field can cause the
        // rejection.
        auto b = boot;
        put_le(b, c.off, c.value, c.width);
        EXPECT_FALSE(parse_boot_sector(b));
    }
    EXPECT_FALSE(parse_boot_sector(std::span(boot).first(511)));
}

// A small volume: the $MFT in two extents, the second one known only through
// record 0's resident attribute list and extension record 17.
class MftVolumeTest : public ::testing::Test {
  protected:
    static constexpr uint64_t MFT1 = testing::SAMPLE_MFT1, MFT2 = testing::SAMPLE_MFT2;

    void SetUp() override {
        // Drive T is mapped to the sample image through the drive table.
        path_ = dir_.write("vol.img", testing::sample_volume().text());
        env_.set(platform::VOLUMES_ENV, "T=" + path_ + "@/nonexistent");
    }

    testing::TempDir dir_;
    std::string path_;
    testing::EnvGuard env_;
};

// Drive text after the colon is dropped and the letter is lowercased. Record 0's own run gives 8
// clusters (32768 bytes). Extension 17, named twice in record 0's attribute list but read once,
// adds a second run of 4 clusters. That makes 12 clusters, or 49152 bytes, which equals the valid
// data length.
TEST_F(MftVolumeTest, OpensTheTableThroughRecordZerosAttributeList) {
    auto v = open_mft("t:\\whatever");
    ASSERT_TRUE(v) << v.error().message;
    const Geometry& g = v->geometry;
    EXPECT_EQ(v->drive, "t:");
    EXPECT_EQ(g.record_size, 1024u);
    EXPECT_EQ(g.cluster_size, 4096u);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_EQ(g.valid_data_length, 48u * 1024);
    EXPECT_EQ(g.mft_start_lcn, MFT1);
    EXPECT_TRUE(g.rec0_attribute_list);
    EXPECT_EQ(g.rec0_runs, 1u);
    EXPECT_EQ(g.rec0_bytes, 8u * 4096);
    EXPECT_EQ(g.rec0_extension_records, std::vector<uint64_t>{17});  // named twice, read once
    EXPECT_EQ(g.total_runs, 2u);
    EXPECT_EQ(g.total_bytes, 12u * 4096);
    EXPECT_TRUE(g.warnings.empty());
    EXPECT_EQ(v->runs, (std::vector<mft::Run>{{MFT1, 8}, {MFT2, 4}}));
    // The serialized keys come out in a fixed order, and rec0_extension_records is an array.
    EXPECT_EQ(json::write(g.serialize(), false),
              "{\"record_size\":1024,\"cluster_size\":4096,\"sector_size\":512,"
              "\"valid_data_length\":49152,\"mft_start_lcn\":16,\"rec0_attribute_list\":true,"
              "\"rec0_runs\":1,\"rec0_bytes\":32768,\"rec0_extension_records\":[17],"
              "\"total_runs\":2,\"total_bytes\":49152,\"warnings\":[]}");

    // 49152 / 1024 = 48 records, numbered 0 to 47, so record 48 lies outside.
    auto r40 = read_record(*v, 40);
    ASSERT_TRUE(r40) << r40.error().message;
    EXPECT_EQ(r40->size(), 1024u);
    auto r48 = read_record(*v, 48);
    ASSERT_FALSE(r48);
    EXPECT_EQ(r48.error().message, "record 48 is outside $MFT");
}

TEST_F(MftVolumeTest, ReadsTheSameTableWithAnyThreadCount) {
    auto v = open_mft("T:");
    ASSERT_TRUE(v);
    // Thread counts of 0 and 100 must give the same table. The threads actually used are clamped
    // to between 1 and 2.
    for (uint64_t threads : {0u, 1u, 3u, 100u}) {
        SCOPED_TRACE(threads);
        std::atomic<uint64_t> calls{0};
        // The progress callback runs twice, and each call reports done no greater than total.
        auto m = read_all_records(*v, threads, 0, [&](uint64_t done, uint64_t total) {
            EXPECT_LE(done, total);
            ++calls;
        });
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(calls, 2u);
        EXPECT_EQ(m->infos.size(), 48u);
        EXPECT_EQ(m->threads, std::min<uint64_t>(std::max<uint64_t>(threads, 1), 2));
        EXPECT_EQ(m->chunk_mb, 0u);
        EXPECT_EQ(m->bytes_read, 48u * 1024);
        EXPECT_EQ(m->torn, 1u);
        EXPECT_EQ(m->orphans, 1u);
        EXPECT_EQ(std::string(m->name_bytes(m->infos[32].name)), "hidden.zzq");
        EXPECT_EQ(m->infos[35].flags, 0);
        // records reports 17, while infos covers all 48 record slots.
        EXPECT_EQ(m->records, 17u);
    }
}

// The scan runs with 2 threads and 8 MiB chunks. The root counts 5 files and 6 folders, and frns
// runs parallel to nodes, with FRN 5 for the root. A junction is a reparse folder that is not
// entered. A hidden system file gets the SYSTEM category, cache.bin inside game\Library gets TEMP,
// and Report.PDF gets DOCUMENT.
TEST_F(MftVolumeTest, BuildsTheTreeOfTheVolume) {
    auto s = scan_path_with("T:\\", 2, 8);
    ASSERT_TRUE(s) << s.error().message;
    const Tree& t = s->tree;
    EXPECT_EQ(t.name(0), "T:\\");
    const Node& root = t.node(0);
    EXPECT_EQ(root.files, 5u);
    EXPECT_EQ(root.dirs, 6u);
    EXPECT_EQ(root.size, 10021u);
    EXPECT_EQ(root.mtime, 400u);
    ASSERT_EQ(t.frns.size(), t.nodes.size());
    EXPECT_EQ(t.frns[0], 5u);
    std::vector<std::string> paths;
    for (uint32_t id = 0; id < t.len(); ++id) paths.push_back(t.path(id));
    // Node order is not part of the contract, so paths are compared after sorting.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "T:\\", "T:\\Docs", "T:\\Docs\\Long file name.txt", "T:\\Docs\\Report.PDF",
                         "T:\\copy.pdf", "T:\\game", "T:\\game\\Assets", "T:\\game\\Library",
                         "T:\\game\\Library\\cache.bin", "T:\\game\\ProjectSettings",
                         "T:\\hidden.zzq", "T:\\junc"}));
    auto junc = t.find_path("T:\\junc");
    ASSERT_TRUE(junc);
    EXPECT_TRUE(t.node(*junc).has(tree::flag::REPARSE));
    EXPECT_TRUE(t.node(*junc).is_dir());
    EXPECT_EQ(t.node(*junc).child_count, 0u);
    auto hidden = t.find_path("T:\\hidden.zzq");
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(t.node(*hidden).has(tree::flag::HIDDEN | tree::flag::SYSTEM));
    EXPECT_EQ(t.node(*hidden).category(), tree::category::SYSTEM);
    EXPECT_EQ(t.frns[*hidden], 32u);
    auto cache = t.find_path("T:\\game\\Library\\cache.bin");
    ASSERT_TRUE(cache);
    EXPECT_EQ(t.node(*cache).category(), tree::category::TEMP);
    auto pdf = t.find_path("T:\\Docs\\Report.PDF");
    ASSERT_TRUE(pdf);
    EXPECT_EQ(t.node(*pdf).alloc, 8192u);
    EXPECT_EQ(t.node(*pdf).category(), tree::category::DOCUMENT);
    EXPECT_EQ(s->stats.torn, 1u);
    EXPECT_EQ(s->stats.orphans, 1u);
    EXPECT_EQ(s->stats.threads, 2u);
    EXPECT_EQ(s->stats.chunk_mb, 8u);
    // Stats serialize in a fixed key order. records is an integer and read_ms a double.
    json::Value j = s->stats.serialize();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.as_object()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"records", "bytes_read", "read_ms", "parse_ms", "build_ms",
                                        "threads", "chunk_mb", "torn", "orphans"}));
    EXPECT_EQ(std::get<uint64_t>(j.as_object()[0].second.storage()), 17u);
    EXPECT_TRUE(std::holds_alternative<double>(j.as_object()[2].second.storage()));
}

// "DOCS" matches the Docs folder regardless of case. The tree root keeps the typed text without
// its trailing backslash, and its FRN is 20.
TEST_F(MftVolumeTest, ScansOneFolderFoundCaseInsensitively) {
    if (qmk::testing::windows_host())
        GTEST_SKIP()
            << "the cases use POSIX paths and drives that exist only through the drive table";
    auto s = scan_path("t:\\DOCS\\");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->tree.name(0), "t:\\DOCS");
    EXPECT_EQ(s->tree.node(0).files, 2u);
    EXPECT_EQ(s->tree.node(0).size, 5010u);
    EXPECT_EQ(s->tree.node(0).mtime, 300u);
    EXPECT_EQ(s->tree.frns[0], 20u);

    struct Case {
        const char* path;
        const char* want;
    };
    // A missing path and $Extend both report not found in the MFT. UNC and POSIX paths are
    // rejected as not local.
    const Case errors[] = {
        {"T:\\nope", "在 MFT 裡找不到 T:\\nope"},
        {"T:\\$Extend", "在 MFT 裡找不到 T:\\$Extend"},
        {"\\\\server\\share", "只支援本機磁碟"},
        {"/mnt/x", "只支援本機磁碟"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.path);
        auto e = scan_path(c.path);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, c.want);
    }
}

// The drive table entry "path+offset" places the volume at that byte offset inside the file. The
// bytes before it are filled with 0xEE.
TEST_F(MftVolumeTest, VolumeAtAnOffsetInsideADiskImage) {
    // 1 MiB is where partitions start; 1536 cannot be read unbuffered and
    // falls back to buffered reads.
    for (uint64_t offset : {1048576u, 1536u}) {
        SCOPED_TRACE(offset);
        auto disk =
            dir_.write("disk.img", std::string(offset, '\xEE') + testing::sample_volume().text());
        testing::EnvGuard env(platform::VOLUMES_ENV, "D=" + disk + "+" + std::to_string(offset));
        auto s = scan_path_with("D:\\", 3, 1);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->tree.node(0).files, 5u);
        EXPECT_EQ(s->tree.node(0).size, 10021u);
    }
}

// A fixed xorshift sequence overwrites 1 to 4 bytes per round, cycling through the three areas.
// Every open must either fail with a non-empty message or report a valid length within the image.
// A scan that succeeds must keep frns parallel to nodes. More than 50 successful opens show that
// the damage does not always stop the table from opening.
TEST_F(MftVolumeTest, DamagedVolumesGiveErrorsOrWarningsNeverCrashes) {
    // Bytes of the boot sector, record 0 (its attribute list and runs) and the
    // extension record are overwritten at random; opening and reading the
    // table must end with a result or an error text every time.
    const auto original = testing::sample_volume().bytes();
    const size_t areas[][2] = {{0, 512}, {MFT1 * 4096, 1024}, {MFT1 * 4096 + 17 * 1024, 1024}};
    // A fixed seed makes every run of the test damage the same bytes.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int opened = 0;
    for (int round = 0; round < 300; ++round) {
        auto img = original;
        const auto& area = areas[round % 3];
        for (int k = 0; k < 1 + round % 4; ++k)
            img[area[0] + next() % area[1]] = std::byte(static_cast<uint8_t>(next()));
        // The image is rewritten in place, so the drive table from SetUp still points T at it.
        dir_.write("vol.img", std::string(reinterpret_cast<const char*>(img.data()), img.size()));
        auto v = open_mft("T:");
        if (!v) {
            EXPECT_FALSE(v.error().message.empty());
            continue;
        }
        ++opened;
        EXPECT_LE(v->valid_data_length, img.size());
        auto s = scan_path_with("T:\\", 2, 1);
        if (s) {
            EXPECT_EQ(s->tree.frns.size(), s->tree.nodes.size());
        }
    }
    EXPECT_GT(opened, 50);
}

// A record 0 whose $DATA cannot be found or covers nothing: the table yields no records, and
// reading it is an error rather than an empty volume.
TEST_F(MftVolumeTest, RecordZeroWithoutUsableDataIsAnError) {
    RecordBuilder::NonResident no_runs;
    // Sizes of 48 KiB make the attribute claim data while its run list is empty.
    no_runs.alloc = no_runs.size = no_runs.init = 48 * 1024;
    no_runs.pairs = testing::bytes_of({0});
    RecordBuilder::NonResident sparse;
    sparse.last_vcn = 7;
    sparse.alloc = sparse.size = sparse.init = 48 * 1024;
    sparse.pairs = testing::bytes_of({0x01, 0x08, 0x00});  // eight clusters, no location
    struct Case {
        const char* what;
        std::vector<std::byte> rec;
    } cases[] = {
        {"an attribute of length 0 before the data",
         RecordBuilder(1024, 1)
             .std_info(1, 6)
             .raw(testing::bytes_of({0x30, 0, 0, 0, 0, 0, 0, 0}))
             .non_resident(sparse)
             .finish()},
        {"data without runs", RecordBuilder(1024, 1).std_info(1, 6).non_resident(no_runs).finish()},
        {"sparse data", RecordBuilder(1024, 1).std_info(1, 6).non_resident(sparse).finish()},
        {"no data attribute", RecordBuilder(1024, 1).std_info(1, 6).finish()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticVolume vol = testing::sample_volume();
        vol.put_record(MFT1, 0, c.rec);
        dir_.write("vol.img", vol.text());
        auto s = scan_path_with("T:\\", 2, 1);
        // If a scan wrongly succeeds, the message shows how many files it found.
        ASSERT_FALSE(s) << s->tree.node(0).files << " files";
        EXPECT_EQ(s.error().kind, ErrorKind::InvalidData) << s.error().message;
    }
}

// Record 20 is named in the root and also below its own child 21. The tree lists "loop" as an
// entry but does not descend into it again, so it ends with four nodes. Records 22 and 23 name
// each other as parents and are unreachable from the root. Starting at 22 gives C:\c, d, and c
// again, without descending.
TEST(MftTree, ParentCycleEnds) {
    // Folder 20 is named in the root and, on a damaged volume, also below its own child 21.
    std::vector<std::vector<std::byte>> recs(24, RecordBuilder(1024, 0).finish());
    recs[20] = RecordBuilder(1024, 3).file_name(5, 1, u"a").file_name(21, 1, u"loop").finish();
    recs[21] = RecordBuilder(1024, 3).file_name(20, 1, u"b").finish();
    recs[22] = RecordBuilder(1024, 3).file_name(23, 1, u"c").finish();  // a cycle off the root
    recs[23] = RecordBuilder(1024, 3).file_name(22, 1, u"d").finish();
    std::vector<std::byte> bytes;
    for (const auto& r : recs) bytes.insert(bytes.end(), r.begin(), r.end());
    std::vector<ChunkRecords> chunks;
    chunks.push_back(parse_chunk(bytes, 0, 1024, 512, 0));
    auto m = merge_records(std::move(chunks), recs.size());
    auto idx = children_index(m);
    auto t = build_tree_from_records(m, idx, ROOT_RECORD, "C:\\");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->len(), 4u);  // C:\, a, a\b, a\b\loop (not entered again)
    EXPECT_EQ(t->node(0).dirs, 3u);
    EXPECT_TRUE(t->find_path("C:\\a\\b\\loop"));
    // Starting inside the off-root cycle ends too.
    auto t2 = build_tree_from_records(m, idx, 22, "C:\\c");
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->len(), 3u);
}

/// A table made directly, one arena: folders several levels deep, files of many types (some
/// never seen before by this process), hard links, reparse points, generated output by name
/// and by markers beside it, a parent cycle, system records and records out of use.
MftRecords mixed_table() {
    // All names live in arena 0, and each record's index equals its position in infos.
    MftRecords m;
    m.arenas.emplace_back();
    // Appends the text to arena 0 and returns {offset, arena 0, length} pointing at it.
    auto name = [&](std::string_view s) {
        NameRef r{static_cast<uint32_t>(m.arenas[0].size()), 0, static_cast<uint16_t>(s.size())};
        m.arenas[0] += s;
        return r;
    };
    auto add = [&](uint32_t parent, std::string_view n, uint8_t flags, uint32_t attributes = 0,
                   uint64_t size = 0) {
        RecordInfo i;
        i.flags = flags;
        i.attributes = attributes;
        i.size = size;
        // Rounds up to whole 4096-byte clusters: 10 becomes 4096, and 0 stays 0.
        i.alloc = (size + 4095) / 4096 * 4096;
        // Times vary by record number in a fixed way, so repeated builds stay identical.
        i.mtime = static_cast<uint32_t>(1'600'000'000 + m.infos.size() * 7 % 1000);
        i.parent = parent;
        i.name = name(n);
        i.name_space = NS_WIN32;
        m.infos.push_back(i);
        return static_cast<uint32_t>(m.infos.size() - 1);
    };
    constexpr uint8_t FILE_REC = rflag::IN_USE;
    constexpr uint8_t DIR_REC = rflag::IN_USE | rflag::DIR;
    // Records 0 to 15 stand for the system records. Root and $Extend are then made folders, so
    // $UsnJrnl becomes record 16.
    for (uint32_t r = 0; r < 16; ++r) add(ROOT_RECORD, "$sys" + std::to_string(r), FILE_REC);
    m.infos[ROOT_RECORD].flags = DIR_REC;
    m.infos[EXTEND_RECORD].flags = DIR_REC;
    add(EXTEND_RECORD, "$UsnJrnl", FILE_REC);  // below $Extend: never indexed

    // Extensions this process has not met: their ids must follow the nodes' order.
    static int round = 0;
    const std::string fresh = "q" + std::to_string(++round) + "z";
    const std::vector<std::string> exts = {".txt",
                                           ".JPG",
                                           ".dat",
                                           "",
                                           ".tar.gz",
                                           ".cs",
                                           "." + fresh + "a",
                                           "." + fresh + "b",
                                           ".very-long-extension-text",
                                           "." + fresh + "c",
                                           ".Cargo",
                                           ".mp4"};
    // A fixed seed keeps the folder shape, parents and sizes the same on every call.
    std::mt19937 rng(7);
    std::vector<uint32_t> folders{ROOT_RECORD};
    for (int d = 0; d < 60; ++d) {
        const uint32_t parent = folders[rng() % folders.size()];
        // Folders 5, 22, 39 and 56 are reparse points. Folders 3, 14, 25 and so on are hidden,
        // unless they are already reparse points.
        const uint32_t attrs = d % 17 == 5 ? FILE_ATTR_REPARSE : d % 11 == 3 ? FILE_ATTR_HIDDEN : 0;
        folders.push_back(add(parent, "dir" + std::to_string(d), DIR_REC, attrs));
    }
    const uint32_t unity = add(ROOT_RECORD, "game", DIR_REC);
    for (const char* n : {"Assets", "ProjectSettings", "Library"})
        folders.push_back(add(unity, n, DIR_REC));
    const uint32_t half = add(ROOT_RECORD, "half", DIR_REC);
    folders.push_back(add(half, "Assets", DIR_REC));
    folders.push_back(add(half, "library", DIR_REC));  // no ProjectSettings beside it
    const uint32_t crate = add(folders[3], "crate", DIR_REC);
    add(crate, "Cargo.toml", FILE_REC, 0, 10);
    folders.push_back(add(crate, "target", DIR_REC));
    folders.push_back(add(folders[9], "node_modules", DIR_REC));
    for (int f = 0; f < 5000; ++f) {
        const uint32_t parent = folders[rng() % folders.size()];
        const std::string& e = exts[rng() % exts.size()];
        const uint32_t attrs = f % 13 == 0 ? FILE_ATTR_SYSTEM : 0;
        // Every 97th file is out of use (flags 0), every 13th is a system file, and sizes stay
        // below 100000.
        add(parent, "f" + std::to_string(f) + e, f % 97 == 0 ? 0 : FILE_REC, attrs, rng() % 100000);
    }
    // A parent cycle off the root, and one folder named below its own child.
    const uint32_t c1 = add(0, "c", DIR_REC), c2 = add(c1, "d", DIR_REC);
    m.infos[c1].parent = c2;
    const uint32_t loop = add(ROOT_RECORD, "loop", DIR_REC), inner = add(loop, "in", DIR_REC);
    // The extra name "again" lists loop again inside its own child "in".
    m.extra_names.push_back({name("again"), loop, inner, NS_WIN32, 0});
    // Hard links, in record order as the merge leaves them; one to a record beyond the table.
    for (uint32_t r = 200; r < m.infos.size(); r += 37)
        m.extra_names.push_back({name("link" + std::to_string(r) + ".txt"), r,
                                 folders[r % folders.size()], NS_WIN32, 0});
    // An in-use extension entry at the end of the table. Its parent field holds 300, so it must
    // not become a file of folder 300.
    m.infos.push_back({});
    m.infos.back().flags = rflag::IN_USE | rflag::EXTENSION;
    m.infos.back().parent = 300;
    std::stable_sort(m.extra_names.begin(), m.extra_names.end(),
                     [](const NameLink& a, const NameLink& b) { return a.record < b.record; });
    return m;
}

// Serializes nodes, the name arena, FRNs and type extensions into one string, so two trees compare
// byte for byte.
std::string tree_bytes(const Tree& t) {
    std::string out(reinterpret_cast<const char*>(t.nodes.data()), t.nodes.size() * sizeof(Node));
    out += t.name_arena;
    out.append(reinterpret_cast<const char*>(t.frns.data()), t.frns.size() * sizeof(uint64_t));
    for (const auto& e : t.type_exts) out += e + "\n";
    return out;
}

// Child indexes built in blocks of 1, 2, 5, 64 or 1,000,000 records must give the same offsets,
// children and name texts. Trees built from roots 5, 25 and 4000 must give the same bytes. A final
// whole-table build must equal the first 3-record-block build, which is the one that met the new
// extensions.
TEST(MftTree, BlocksOfAnySizeGiveTheSameIndexAndTree) {
    const MftRecords m = mixed_table();
    const ChildIndex one = children_index_in_blocks(m, 1'000'000);
    // The first build registers the new extensions, on small blocks shared out to workers.
    auto first = build_tree_in_blocks(m, one, ROOT_RECORD, "C:\\", 3);
    ASSERT_TRUE(first);
    ASSERT_GT(first->len(), 3000u);
    for (uint64_t block : {1, 2, 5, 64, 1'000'000}) {
        SCOPED_TRACE(block);
        const ChildIndex idx = children_index_in_blocks(m, block);
        EXPECT_EQ(idx.offsets, one.offsets);
        EXPECT_EQ(idx.children, one.children);
        ASSERT_EQ(idx.names.size(), one.names.size());
        for (size_t k = 0; k < idx.names.size(); ++k)
            ASSERT_EQ(m.name_bytes(idx.names[k]), m.name_bytes(one.names[k])) << k;
        for (uint32_t root : {ROOT_RECORD, 25u, 4000u}) {
            auto t = build_tree_in_blocks(m, idx, root, "C:\\x", block);
            auto want = build_tree_in_blocks(m, one, root, "C:\\x", 1'000'000);
            ASSERT_TRUE(t && want);
            EXPECT_TRUE(tree_bytes(*t) == tree_bytes(*want)) << "root " << root;
        }
    }
    auto t = build_tree_in_blocks(m, one, ROOT_RECORD, "C:\\", 1'000'000);
    ASSERT_TRUE(t);
    EXPECT_TRUE(tree_bytes(*t) == tree_bytes(*first));

    // Extensions met for the first time get ids in the order their first files stand.
    std::vector<uint16_t> first_ids;
    std::set<std::string> seen;
    for (uint32_t id = 1; id < t->len(); ++id) {
        const Node& n = t->node(id);
        if (n.is_dir() || n.type_id() == 0) continue;
        const std::string& ext = t->type_exts.at(n.type_id());
        // This picks the three fresh extensions, which start with "q" and end in a, b or c. Each
        // is recorded at its first file in node order, and their ids must rise in that order.
        if (ext.find(std::string("q")) == 0 && ext.back() != 'z' && seen.insert(ext).second)
            first_ids.push_back(n.type_id());
    }
    ASSERT_EQ(first_ids.size(), 3u);
    EXPECT_TRUE(std::is_sorted(first_ids.begin(), first_ids.end()));
    // Generated output: the Library beside Assets and ProjectSettings, target beside
    // Cargo.toml, node_modules; not the library without ProjectSettings.
    auto typ_of = [&](std::string_view path) {
        auto id = t->find_path(path);
        // 0xFFFF marks a path that was not found, so it cannot be confused with typ 0.
        return id ? t->node(*id).typ : uint16_t{0xFFFF};
    };
    // Library is generated output only because Assets and ProjectSettings stand beside it.
    // half\library has no ProjectSettings and keeps typ 0.
    EXPECT_EQ(typ_of("C:\\game\\Library"), tree::make_typ(tree::category::TEMP, 0));
    EXPECT_EQ(typ_of("C:\\half\\library"), 0);
}

}  // namespace
}  // namespace qmk::mft
