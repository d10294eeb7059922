// mft-diff, read-bench and frag-fixture: the commands run on the hand-built
// volume image of the reader's tests, with a folder standing in for its mount
// point, and the pure pieces (record decoding, tallies, guards) on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/mftdiag/mftdiag.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/json_keys.hpp"
#include "support/mft_builder.hpp"
#include "support/run_cli.hpp"
#include "support/sample_drive.hpp"
#include "support/tempdir.hpp"

namespace qmk::mftdiag {
namespace {

using testing::expect_sorted;
using testing::keys_of;
using testing::ProcessOptions;
using testing::RecordBuilder;
using testing::run_cli;
using testing::slurp;
using testing::TempDir;

// The whole suite shares one temp folder, one set of options and the image bytes. They are created
// once in SetUpTestSuite and freed in TearDownTestSuite, options before the folder. Each test
// writes its results to its own out folder (res, res0), so the tests don't overwrite each other.
class MftDiffCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        opts_ = new ProcessOptions(testing::sample_drive_env(dir_->path()));
        // vol.img is laid down by sample_drive_env; its bytes are kept so record dumps can be
        // compared with the image.
        image_ = slurp(*dir_ / "vol.img");
        // The mount stand-in: Report.PDF changed size behind the table's back,
        // the long name as the table has it, one file the table never saw.
        dir_->write("mnt/Docs/Report.PDF", std::string(4000, 'r'));
        dir_->write("mnt/Docs/Long file name.txt", std::string(10, 'l'));
        dir_->write("mnt/Docs/walk-only.txt", std::string(7, 'w'));
    }
    static void TearDownTestSuite() {
        delete opts_;
        delete dir_;
    }
    // The bytes of record r in the image ($MFT: records 0-31 at cluster 16, 32-47 at 64).
    static std::string record_bytes(uint64_t r) {
        // Four records per 4096-byte cluster. For example, record 17 lies at SAMPLE_MFT1·4096 +
        // 17408 and record 33 at SAMPLE_MFT2·4096 + 1024.
        const uint64_t at = r < 32 ? testing::SAMPLE_MFT1 * 4096 + r * 1024
                                   : testing::SAMPLE_MFT2 * 4096 + (r - 32) * 1024;
        return image_.substr(at, 1024);
    }
    // Inline static members need no definition outside the class.
    static inline TempDir* dir_ = nullptr;
    static inline ProcessOptions* opts_ = nullptr;
    static inline std::string image_;
};

TEST_F(MftDiffCommand, ResultFolderSummaryAndRecords) {
    const std::string out = *dir_ / "res";
    auto r = run_cli({"mft-diff", "T:\\Docs", "--out", out, "--threads", "2"}, *opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string summary_text = slurp(out + "/summary.json");
    // Stdout is summary.json's text followed by a line naming diff.tsv in the platform's native
    // path form.
    EXPECT_EQ(r.out,
              summary_text + "\n差異清單 / differences: " + dir_->native("res/diff.tsv") + "\n");
    auto s = nlohmann::ordered_json::parse(summary_text);
    // ordered_json keeps the order the keys were written in, so this checks that the writer sorted
    // them.
    expect_sorted(s);
    EXPECT_EQ(s["folder"], "T:\\Docs");
    EXPECT_EQ(s["differences"], 2);
    // Table sizes 5000 + 10 minus walk sizes 4000 + 10 + 7 give 993.
    EXPECT_EQ(s["bytes_diff"], 5010 - 4017);
    // The byte sums are written as strings: −7 for the walk-only file and +1000 for the size row.
    EXPECT_EQ(s["by_kind"].dump(), R"({"only_walk":{"bytes_mft_minus_walk":"-7","count":1},)"
                                   R"("size":{"bytes_mft_minus_walk":"1000","count":1}})");
    // Both files are as the walk saw them: the table is the side that is wrong.
    EXPECT_EQ(s["by_verdict_first_detail"].dump(),
              R"({"mft_wrong":{"bytes_mft_minus_walk":"993","count":2}})");
    EXPECT_EQ(s["top_folders_mft_minus_walk"].dump(),
              R"([["Report.PDF","1000"],["walk-only.txt","-7"]])");
    EXPECT_EQ(s["mft"]["files"], 2);
    EXPECT_EQ(s["walk"]["files"], 3);
    EXPECT_TRUE(s["mft"]["ms"].is_number_float());
    // The thread count echoes --threads 2.
    EXPECT_EQ(s["mft"]["stats"]["records"], 17);
    EXPECT_EQ(s["mft"]["stats"]["threads"], 2);
    // Of 48 records, 17 are in use, and one record is torn.
    EXPECT_EQ(s["table"].dump(),
              R"({"extension_records":1,"orphan_extensions":1,"records_in_use":17,)"
              R"("records_total":48,"torn":1})");
    // Record 0's extension is record 17, which is why mft-17.bin is dumped.
    EXPECT_EQ(s["mft_info"]["rec0_extension_records"].dump(), "[17]");
    EXPECT_EQ(s["legacy_attribution"]["extra_hard_link_names_in_folder"], 0);

    // Only the size row was found in the file system with its record; the
    // walk-only file's stat gave it the mount's file number, not in the table.
    const std::string tsv = slurp(out + "/diff.tsv");
    // rfind at position 0 acts as a starts-with check. The file opens with a UTF-8 byte order
    // mark. The only_walk row is cut off after its stat_links field, so its record number is not
    // checked.
    ASSERT_EQ(
        tsv.rfind(
            "\xEF\xBB\xBFkind\tpath\tdir\twalk_size\tmft_size\tstat_size\tstat_links\trecord\n"
            "size\tT:\\Docs\\Report.PDF\tfalse\t4000\t5000\t4000\t1\t21\n"
            "only_walk\tT:\\Docs\\walk-only.txt\tfalse\t7\t\t7\t1\t",
            0),
        0u)
        << tsv;

    // The raw records: the $MFT's own, and the row's record byte for byte.
    EXPECT_EQ(slurp(out + "/records/mft-0.bin"), record_bytes(0));
    // mft-0 and mft-17 hold the $MFT's base and extension records; 21.bin is Report.PDF's record
    // from the size row.
    EXPECT_EQ(slurp(out + "/records/mft-17.bin"), record_bytes(17));
    EXPECT_EQ(slurp(out + "/records/21.bin"), record_bytes(21));
    auto index = nlohmann::ordered_json::parse(slurp(out + "/records/index.json"));
    expect_sorted(index);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0]["verdict"], "mft_wrong");
    EXPECT_EQ(
        index[0]["table"].dump(),
        R"({"flags":"in_use,non_resident,data_vcn0","fragments":1,"links_kept":2,"name":"Report.PDF","ns":1,)"
        R"("parent":20,"parent_in_use":true,"size":5000})");
    // Record 21 carries two names, Report.PDF under record 20 and copy.pdf under the root (5),
    // which agrees with its header link count of 2.
    EXPECT_EQ(index[0]["records"].dump(),
              R"([{"alloc":8192,"attribute_list_nonresident_bytes":0,)"
              R"("attribute_list_resident_entries":[],"base":0,"data_piece_vcns":[0],)"
              R"("data_pieces":1,"file":"21.bin","flags":"in_use,non_resident,data_vcn0",)"
              R"("fragments":1,"hard_links_header":2,"names":[{"name":"Report.PDF","ns":1,)"
              R"("parent":20},{"name":"copy.pdf","ns":1,"parent":5}],"record":21,"size":5000}])");
    EXPECT_EQ(index[1]["kind"], "only_walk");
    // The walk-only row has no record, so its table name is empty.
    EXPECT_EQ(index[1]["table"]["name"], "");
}

TEST_F(MftDiffCommand, OptionsAndStops) {
    const std::string out = *dir_ / "res0";
    // --detail 0 and --records 0: no file-system checks, an empty index; the
    // $MFT's own records are still dumped.
    auto r = run_cli({"mft-diff", "T:\\", "--out", out, "--detail", "0", "--records", "0"}, *opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    auto s = nlohmann::json::parse(slurp(out + "/summary.json"));
    // Without file-system checks no row gets a verdict, so the verdict tally is empty.
    EXPECT_EQ(s["by_verdict_first_detail"].dump(), "{}");
    EXPECT_EQ(slurp(out + "/records/index.json"), "[]");
    EXPECT_FALSE(slurp(out + "/records/mft-0.bin").empty());
    for (const auto& pair : s["top_folders_mft_minus_walk"]) {
        SCOPED_TRACE(pair.dump());
        EXPECT_EQ(pair[0].get<std::string>().find('\\'), std::string::npos);
    }
    std::istringstream tsv(slurp(out + "/diff.tsv"));
    std::string line;
    // Skip the header row.
    std::getline(tsv, line);
    while (std::getline(tsv, line)) {
        SCOPED_TRACE(line);
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        // getline drops a trailing empty field, so padding to 8 makes f[5] (stat_size) and f[6]
        // (stat_links) safe to index.
        f.resize(8);
        EXPECT_EQ(f[5] + f[6], "");  // no stat values
    }

    const std::string usage =
        "用法 / usage: ferrovane-cli mft-diff <資料夾 folder> --out <目錄 dir> [--threads N] "
        "[--records 50]\n";
    // --out with no folder is a usage error, exit code 2.
    auto u = run_cli({"mft-diff", "--out", "x"}, *opts_);
    EXPECT_EQ(u.code, 2);
    EXPECT_EQ(u.err, usage);
    auto missing = run_cli({"mft-diff", "T:\\nowhere", "--out", out}, *opts_);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "在 MFT 裡找不到 T:\\nowhere\n");
    auto nodrive = run_cli({"mft-diff", "Q:\\x", "--out", out}, *opts_);
    EXPECT_EQ(nodrive.code, 1);
    EXPECT_EQ(nodrive.err, "無法開啟磁碟 Q:：找不到這顆磁碟（Windows 錯誤碼 15）\n");
    // A folder without a drive letter is quoted whole.
    std::vector<std::string> letterless = {"\\\\server\\share\\dir"};
    // The POSIX path is added only on hosts other than Windows.
    if (!testing::windows_host()) letterless.push_back("/srv/some/path");
    for (const std::string& folder : letterless) {
        auto none = run_cli({"mft-diff", folder, "--out", out}, *opts_);
        EXPECT_EQ(none.code, 1);
        EXPECT_EQ(none.err, "「" + folder + "」不是本機磁碟代號\n");
    }
}

TEST_F(MftDiffCommand, ReadBenchOverFilesAndTheMft) {
    const std::string file = dir_->write("bench/data.bin", std::string(20000, 'd'));
    // parse_list turns "1,2, 4" into {1, 2} and "1,x,2" into {1, 2}: four runs, then one JSON
    // line.
    auto r = run_cli({"read-bench", file, "--threads", "1,2, 4", "--chunk-mb", "1,x,2"}, *opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t p = 0; p < r.out.size();) {
        const size_t e = r.out.find('\n', p);
        lines.push_back(r.out.substr(p, e - p));
        p = e + 1;
    }
    // Chunk sizes outside, thread counts inside; " 4" is no number.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // Chunk size is the outer loop and thread count the inner one. Both numbers are padded to
    // width 2, which makes the 25-character prefix checked below.
    const char* order[][2] = {{" 1", " 1"}, {" 2", " 1"}, {" 1", " 2"}, {" 2", " 2"}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].substr(0, 25),
                  std::string("threads ") + order[i][0] + "  chunk " + order[i][1] + " MB  ");
        EXPECT_NE(lines[i].find(" MB/s"), std::string::npos);
    }
    auto runs = nlohmann::ordered_json::parse(lines[4]);
    ASSERT_EQ(runs.size(), 4u);
    for (const auto& o : runs) {
        EXPECT_EQ(keys_of(o),
                  (std::vector<std::string>{"bytes", "chunk_mb", "mb_per_s", "secs", "threads"}));
        // 20000 bytes hold four whole 4096-byte pages: 16384. The partial page is not read.
        EXPECT_EQ(o["bytes"], 16384);  // whole 4 KiB pages only
    }

    auto mft = run_cli({"read-bench", "t:", "--threads", "2", "--chunk-mb", "8"}, *opts_);
    ASSERT_EQ(mft.code, 0) << mft.err;
    // On a drive letter read-bench reads the $MFT: two extents and 48 KiB, which rounds down to 0
    // MB.
    EXPECT_EQ(mft.out.substr(0, mft.out.find('\n') + 1),
              "t:: $MFT in 2 extents, 0 MB, read from \\\\.\\T: +0\n");
    // The JSON is the last line, found from the newline before the final one.
    auto last = mft.out.substr(mft.out.rfind('\n', mft.out.size() - 2) + 1);
    EXPECT_EQ(nlohmann::json::parse(last)[0]["bytes"], 48 * 1024);

    const std::string gone = *dir_ / "bench/missing.bin";
    auto miss = run_cli({"read-bench", gone, "--threads", "1", "--chunk-mb", "1"}, *opts_);
    // The path once, then the system's error.
    EXPECT_EQ(miss.out.rfind("threads 1 chunk 1: " + gone + ": ", 0), 0u) << miss.out;
    EXPECT_EQ(miss.out.find(gone + ": " + gone), std::string::npos) << miss.out;
    EXPECT_EQ(miss.out.substr(miss.out.size() - 3), "[]\n");
    // A --threads list with no valid number still prints the empty list.
    EXPECT_EQ(run_cli({"read-bench", "--threads", "x"}, *opts_).out, "[]\n");
    // Given nothing at all, the usage and exit code 2, not rows of nothing read.
    auto none = run_cli({"read-bench"}, *opts_);
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.out, "");
    // The usage text begins with the program banner, written to stderr.
    EXPECT_TRUE(none.err.starts_with("鐵帆航海家 Ferrovane — 命令列 / command line\n")) << none.err;
}

// A file system that reads only through the page cache (tmpfs refuses
// unbuffered reads): every run fails saying why, and no speed is reported.
TEST_F(MftDiffCommand, ReadBenchRefusesThePageCache) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (testing::windows_host() || !fs::is_directory("/dev/shm", ec))
        GTEST_SKIP() << "needs the tmpfs /dev/shm";
    // A random folder name keeps runs that share /dev/shm apart.
    std::random_device random;
    const fs::path shm = fs::path("/dev/shm") /
                         ("qmk-read-bench-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(shm);
    // The guard removes the folder on every exit, including an ASSERT that returns early.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } remove{shm};
    const std::string file = (shm / "data.bin").string();
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'm');
    auto r = run_cli({"read-bench", file, "--threads", "1,2", "--chunk-mb", "1"}, *opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string why =
        ": 檔案系統不接受無緩衝讀取，量到的會是記憶體快取 / the file system "
        "refuses unbuffered reads: this would measure the page cache, not "
        "the disk\n";
    // Both runs fail with the reason. The command still exits 0, and its list of runs is [].
    EXPECT_EQ(r.out,
              "threads 1 chunk 1: " + file + why + "threads 2 chunk 1: " + file + why + "[]\n");
}

TEST(MftRecords, DecodedObjects) {
    EXPECT_EQ(record_flags_text(0x03), "in_use,dir");
    // 0xFF yields eight names, one for each of the low eight bits.
    EXPECT_EQ(record_flags_text(0xFF),
              "in_use,dir,attribute_list,non_resident,sparse,compressed,data_vcn0,extension");
    EXPECT_EQ(record_flags_text(0), "");

    // A resident attribute list of two 32-byte entries, and one too short to read.
    std::vector<std::byte> list;
    // The entries decode as type 0x10 at VCN 0 in record 7, and type 0xA0 at VCN 3 in record 9,
    // named $I30.
    for (auto e :
         {testing::attr_list_entry(0x10, 0, 7), testing::attr_list_entry(0xA0, 3, 9, u"$I30")})
        list.insert(list.end(), e.begin(), e.end());
    auto rec = RecordBuilder(1024, 1, 0, 1).resident(0x20, list).file_name(5, 1, u"f").finish();
    auto j = json::write(record_json(7, rec, 512), false);
    EXPECT_NE(j.find(R"("attribute_list_resident_entries":[{"named":false,"record":7,)"
                     R"("start_vcn":0,"type":"0x10"},{"named":true,"record":9,)"
                     R"("start_vcn":3,"type":"0xA0"}])"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find(R"("flags":"in_use,attribute_list")"), std::string::npos) << j;
    // 25 bytes are less than one 32-byte entry, so the list decodes to no entries rather than an
    // error.
    auto small = RecordBuilder().resident(0x20, std::vector<std::byte>(25)).finish();
    EXPECT_NE(json::write(record_json(8, small, 512), false)
                  .find(R"("attribute_list_resident_entries":[])"),
              std::string::npos);

    auto torn = RecordBuilder().file_name(5, 1, u"t").finish();
    // The last two bytes of each 512-byte sector are checked against the update sequence number.
    // Flipping a bit at byte 1022 breaks the second sector's check, so the record reads as torn.
    torn[1022] ^= std::byte{1};
    EXPECT_EQ(json::write(record_json(33, torn, 512), false),
              R"j({"record":33,"error":"torn record (fixup mismatch)"})j");
    // 1024 bytes without the FILE signature are reported as not a record, not decoded.
    std::vector<std::byte> junk(1024, std::byte{'x'});
    EXPECT_EQ(json::write(record_json(3, junk, 512), false),
              R"({"record":3,"error":"not a FILE record"})");
}

TEST(MftTallies, KindsSumsAndTopFolders) {
    auto row = [](const char* path, std::optional<uint64_t> walk, std::optional<uint64_t> mft) {
        DiffRow r;
        r.kind = "size";
        r.path = path;
        r.walk_size = walk;
        r.mft_size = mft;
        return r;
    };
    // MFT minus walk, with a missing side counted as 0: x.bin +4096, y.bin −4096, b +10, c\d\e
    // −30, and C:\Data itself 0.
    const std::vector<DiffRow> rows = {
        row("C:\\Data\\a\\x.bin", 0, 4096),
        row("C:\\Data\\a\\y.bin", 4096, 0),
        row("C:\\Data\\b", std::nullopt, 10),
        row("C:\\Data\\c\\d\\e", 30, std::nullopt),
        row("C:\\Data", 1, 1),
    };
    // Rows group by their first component below the folder: c −30 and b +10. Folder a, whose two
    // rows cancel, is absent.
    EXPECT_EQ(json::write(top_folders(rows, "C:\\Data"), false), R"([["c","-30"],["b","10"]])");
    EXPECT_EQ(json::write(top_folders(rows, "C:\\"), false), R"([["Data","-20"]])");
    std::vector<std::pair<std::string, const DiffRow*>> keyed;
    // Three paths are over 12 characters, with a sum of −30; the two short ones, b and C:\Data,
    // sum to 10.
    for (const auto& r : rows) keyed.emplace_back(r.path.size() > 12 ? "long" : "short", &r);
    EXPECT_EQ(json::write(tally_json(keyed), false),
              R"({"long":{"bytes_mft_minus_walk":"-30","count":3},)"
              R"("short":{"bytes_mft_minus_walk":"10","count":2}})");
}

TEST(MftBenchArgs, ListsAndFixtureGuard) {
    EXPECT_EQ(parse_list("1,4,8"), (std::vector<uint64_t>{1, 4, 8}));
    // A token with a space in it is dropped, not trimmed.
    EXPECT_EQ(parse_list("2, 4"), (std::vector<uint64_t>{2}));
    // A leading + is accepted. Empty, negative and non-numeric tokens are dropped, and so is 2^64,
    // one past the largest uint64.
    EXPECT_EQ(parse_list("+3,,-1,x,18446744073709551616,7"), (std::vector<uint64_t>{3, 7}));
    EXPECT_TRUE(parse_list("x").empty());

    struct Case {
        const char* path;
        bool allowed;
    };
    // Only files inside a folder named rs-quaymark-fixtures, or inside artifacts/fixtures, pass.
    // The folder itself, lookalike names, and fixtures under any other parent fail. On POSIX names
    // a backslash is part of the name, not a separator.
    const Case cases[] = {
        {"/tmp/rs-quaymark-fixtures/f.bin", true},
        {"/w/Artifacts/Fixtures/f.bin", true},
        {"C:\\Users\\a\\AppData\\Local\\Temp\\RS-Quaymark-Fixtures\\x\\f.bin", true},
        {"C:/repo/artifacts/fixtures/f.bin", true},
        {"/tmp/rs-quaymark-fixtures", false},            // the folder itself
        {"/tmp/rs-quaymark-fixtures-old/f.bin", false},  // a longer name
        {"/tmp/my-rs-quaymark-fixtures/f.bin", false},
        {"/w/artifacts/fixtures", false},
        {"/w/artifacts/x/fixtures/f.bin", false},
        {"/tmp/f.bin", false},
        {"/tmp/a\\rs-quaymark-fixtures\\f.bin", false},  // a POSIX name holding backslashes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fixture_file_allowed(c.path), c.allowed);
    }

    // shuffled_blocks gives a permutation of 0..n−1 that is the same on every call and is not the
    // identity.
    const auto order = shuffled_blocks(256);
    std::vector<uint64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t i = 0; i < 256; ++i) ASSERT_EQ(sorted[i], i);
    EXPECT_EQ(order, shuffled_blocks(256));
    EXPECT_NE(order, sorted);
    EXPECT_EQ(shuffled_blocks(1), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(shuffled_blocks(0).empty());
}

TEST(FragFixture, WritesEveryBlockOnceAndOnlyInFixtureFolders) {
    TempDir dir;
    const ProcessOptions opts = testing::isolated_env(dir.path());
    const std::string target = dir.mkdir("rs-quaymark-fixtures") + "/frag.bin";
    auto r = run_cli({"frag-fixture", target, "--mb", "1"}, opts);
    ASSERT_EQ(r.code, 0) << r.err;
    // 1 MiB in 4 KB blocks makes 256 blocks.
    EXPECT_EQ(r.out.rfind("256 blocks of 4 KB rewritten in random order in ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - target.size() - 4), "s: " + target + "\n");
    const std::string bytes = slurp(target);
    ASSERT_EQ(bytes.size(), 1u << 20);
    const auto order = shuffled_blocks(256);
    // The block written j-th lands at order[j] and is filled with j % 251. So blocks 251 and 0
    // share a fill and are told apart only by position.
    for (uint64_t j : {0u, 1u, 250u, 251u, 255u}) {
        SCOPED_TRACE(j);
        EXPECT_EQ(bytes.substr(order[j] * 4096, 4096),
                  std::string(4096, static_cast<char>(j % 251)));
    }
    // --mb 0 leaves the target truncated to zero bytes.
    auto zero = run_cli({"frag-fixture", target, "--mb", "0"}, opts);
    EXPECT_EQ(zero.out.rfind("0 blocks of 4 KB", 0), 0u);
    EXPECT_EQ(slurp(target).size(), 0u);

    const std::string refusal =
        "refusing: fixtures only (artifacts\\fixtures or %TEMP%\\rs-quaymark-fixtures)\n";
    const std::string victim = dir.write("victim.txt", "keep");
    // A file outside the fixture folder, a path that climbs back out with "..", and a lookalike
    // folder are all refused with exit code 2, and the victim file keeps its content.
    for (const std::string& p : {dir / "victim.txt", dir / "rs-quaymark-fixtures/../victim.txt",
                                 dir / "rs-quaymark-fixtures-x/f.bin"}) {
        SCOPED_TRACE(p);
        auto no = run_cli({"frag-fixture", p, "--mb", "1"}, opts);
        EXPECT_EQ(no.code, 2);
        EXPECT_EQ(no.err, refusal);
    }
    EXPECT_EQ(slurp(victim), "keep");
    // A missing target file is a usage error.
    EXPECT_EQ(run_cli({"frag-fixture", "--mb", "1"}, opts).code, 2);
}

}  // namespace
}  // namespace qmk::mftdiag
