// scan-mft and compare on a small hand-built volume image; compare walks a
// folder that stands in for the volume's mount point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/host.hpp"
#include "support/mft_builder.hpp"
#include "support/run_cli.hpp"
#include "support/sample_drive.hpp"
#include "support/tempdir.hpp"

namespace qmk::cli {
namespace {

using testing::ProcessOptions;
using testing::run_cli;
using testing::TempDir;

// Each test gets a fresh temp folder holding the sample drive, and three files under mnt/Docs, the
// folder compare walks; the tests below reach the image through the letter T:.
class MftCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        opts_ = testing::sample_drive_env(dir_.path());
        // 5000 bytes, the size the table gives Report.PDF, so compare's row for it shows 0.0000.
        dir_.write("mnt/Docs/Report.PDF", std::string(5000, 'r'));
        dir_.write("mnt/Docs/Long file name.txt", std::string(10, 'l'));
        // The table has no record of this file, so the walk counts one file (3 against 2) and 7
        // bytes (5017 against 5010) more than the table.
        dir_.write("mnt/Docs/walk-only.txt", std::string(7, 'w'));
    }
    TempDir dir_;
    ProcessOptions opts_;
};

TEST_F(MftCommands, ScanMftPrintsOneSortedJsonLine) {
    struct Case {
        std::vector<std::string> args;
        std::string root;
        uint64_t files, folders, size;
    };
    // The second case shows that a lowercase letter followed by a path is cut back to "t:\" as
    // typed, and that "--chunk-mb x" falls back to the 8 MB the first case gets by default. With
    // --subtree only Docs counts: 2 files and 5000 + 10 = 5010 bytes.
    const Case cases[] = {
        {{"scan-mft", "T:"}, "T:\\", 5, 6, 10021},
        {{"scan-mft", "t:\\data", "--threads", "3", "--chunk-mb", "x"}, "t:\\", 5, 6, 10021},
        {{"scan-mft", "T:", "--subtree", "T:\\docs"}, "T:\\docs", 2, 0, 5010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = run_cli(c.args, opts_);
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        // No space anywhere means the JSON is written compactly, on a single line.
        EXPECT_EQ(r.out.find(' '), std::string::npos);
        auto j = nlohmann::json::parse(r.out);
        std::vector<std::string> keys;
        // nlohmann::json keeps object keys in a sorted map, so this compares the exact set of
        // eighteen keys.
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{
                            "build_ms", "chunk_mb", "elapsed_ms", "files", "folders",
                            "mft_bytes_read", "mft_records", "mode", "orphan_extensions",
                            "parse_ms", "peak_working_set_mb", "read_mb_per_s", "read_ms", "root",
                            "size_bytes", "size_gib", "threads", "torn"}));
        EXPECT_EQ(j["root"], c.root);
        EXPECT_EQ(j["files"], c.files);
        EXPECT_EQ(j["folders"], c.folders);
        EXPECT_EQ(j["size_bytes"], c.size);
        EXPECT_EQ(j["mode"], "mft");
        // These table figures stay the same with --subtree: the whole table is read either way, 48
        // records of 1024 bytes.
        EXPECT_EQ(j["mft_records"], 17);
        EXPECT_EQ(j["mft_bytes_read"], 48 * 1024);
        EXPECT_EQ(j["torn"], 1);
        EXPECT_EQ(j["orphan_extensions"], 1);
        EXPECT_EQ(j["chunk_mb"], 8);
        EXPECT_TRUE(j["build_ms"].is_number_float());
        EXPECT_TRUE(j["size_gib"].is_number_float());
    }
    // The loop leaves threads unchecked; an explicit --threads 1 comes back unchanged.
    auto threads = nlohmann::json::parse(run_cli({"scan-mft", "T:", "--threads", "1"}, opts_).out);
    EXPECT_EQ(threads["threads"], 1);
}

TEST_F(MftCommands, ScanMftFailuresAndUsage) {
    auto r = run_cli({"scan-mft", "Q:"}, opts_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "scan-mft failed: 無法開啟磁碟 Q:：找不到這顆磁碟（Windows 錯誤碼 15）\n");
    EXPECT_TRUE(r.out.empty());
    // A missing drive argument or an unknown option is a usage error, exit code 2.
    for (auto args : {std::vector<std::string>{"scan-mft"},
                      {"scan-mft", "--threads", "2"},
                      {"compare"},
                      {"compare", "--x"}}) {
        SCOPED_TRACE(args.size());
        auto u = run_cli(args, opts_);
        EXPECT_EQ(u.code, 2);
    }
}

TEST_F(MftCommands, AnUnreadableVolumeNeedsAnAdministrator) {
    // The probe fails where setpriv is missing or may not switch ids, and the test is skipped.
    if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot drop privileges";
    // The image lies in a folder only its owner may enter.
    auto r = testing::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", QMK_CLI_PATH, "scan-mft", "T:"},
                                  opts_);
    EXPECT_EQ(r.code, 1);
    // Denied access is reported as Windows error 5, asking for an administrator.
    EXPECT_EQ(r.err, "scan-mft failed: 無法開啟磁碟 T:：需要系統管理員身分（Windows 錯誤碼 5）\n");
}

TEST_F(MftCommands, CompareShowsBothTreesSideBySide) {
    // The path ends in a doubled backslash, yet it still resolves to Docs.
    auto r = run_cli({"compare", "T:\\Docs\\\\"}, opts_);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t p = 0; p < r.out.size();) {
        size_t e = r.out.find('\n', p);
        lines.push_back(r.out.substr(p, e - p));
        p = e + 1;
    }
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], std::string(28, ' ') + "              MFT             walk    diff %");
    // The diff column fits (MFT − walk) / walk × 100: (2 − 3) / 3 = −33.3333.
    EXPECT_EQ(lines[1], "files                                       2                3  -33.3333");
    // (5010 − 5017) / 5017 × 100 = −0.1395.
    EXPECT_EQ(lines[2], "bytes                                    5010             5017   -0.1395");
    // The timing varies from run to run, so only its label is checked.
    EXPECT_EQ(lines[3].substr(0, 10), "elapsed ms");
    EXPECT_EQ(lines[4], "Report.PDF                               5000             5000    0.0000");
    EXPECT_EQ(lines[5], "Long file name.txt                         10               10    0.0000");
    EXPECT_EQ(lines[6], "walk-only.txt                               0                7 -100.0000");

    auto bad = run_cli({"compare", "T:\\missing"}, opts_);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "mft: 在 MFT 裡找不到 T:\\missing\n");
}

// A volume whose table is 12 MiB of records: $MFT, the root and a file in each other record.
std::string wide_table_image() {
    // 3072 clusters of 4096 bytes make the 12 MiB table, and it starts at cluster 16.
    constexpr uint64_t MFT = 16, CLUSTERS = 3072;
    // The volume leaves 16 clusters in front of the table and 16 after it.
    testing::SyntheticVolume vol(MFT + CLUSTERS + 16);
    vol.set_mft_lcn(MFT);
    testing::RecordBuilder::NonResident data;
    data.last_vcn = CLUSTERS - 1;
    data.alloc = data.size = data.init = CLUSTERS * testing::SyntheticVolume::CLUSTER;
    // A single run of all 3072 clusters from LCN 16, so the table has one extent.
    data.pairs = testing::mapping_pairs({{MFT, CLUSTERS}});
    vol.put_record(MFT, 0,
                   testing::RecordBuilder(1024, 1)
                       .std_info(1, 6)
                       .file_name(5, 3, u"$MFT")
                       .non_resident(data)
                       .finish());
    vol.put_record(MFT, 5,
                   testing::RecordBuilder(1024, 3).std_info(50, 6).file_name(5, 3, u".").finish());
    // At four 1024-byte records per cluster the table holds 12288 records. Records 16 through
    // 12287 each get a file: 12272 files, plus $MFT and the root, make the 12274 records expected
    // below.
    for (uint64_t r = 16; r < CLUSTERS * 4; ++r) {
        std::u16string name = u"file-";
        // ASCII digits widen to char16_t unchanged.
        for (char c : std::to_string(r)) name += static_cast<char16_t>(c);
        vol.put_record(
            MFT, r,
            testing::RecordBuilder().std_info(60, 0).file_name(5, 1, name).data(3).finish());
    }
    return vol.text();
}

// Under a limit on the address space the table is read by as many readers as the limit leaves
// room for beside it, their heaps shared: read in 1 MiB chunks on 8 threads it is read whole,
// where each reader's heap of its own once took the room of the others' buffers (an abort at
// 192 MiB).
TEST_F(MftCommands, UnderAMemoryLimitTheTableIsReadByTheReadersItHasRoomFor) {
    if (testing::windows_host()) GTEST_SKIP() << "no address-space limit on Windows";
    std::ofstream(dir_ / "wide.img", std::ios::binary) << wide_table_image();
    ProcessOptions opts = opts_;
    // The CLI finds volume W: through this variable, mapped to the image file.
    opts.env["FERROVANE_VOLUMES"] = "W=" + (dir_ / "wide.img");
    // One run without a limit and one under ulimit -v 196608 KiB, which is 192 MiB.
    for (const char* mib : {"", "196608"}) {
        // Sanitizer builds reserve large shadow address ranges, so they run only the unlimited
        // case.
        if (*mib && testing::SANITIZED) continue;
        SCOPED_TRACE(std::string("ulimit -v ") + mib);
        const std::string limit = *mib ? std::string("ulimit -v ") + mib + " && " : "";
        // "sh" becomes $0 and the CLI with its arguments becomes "$@". exec replaces the shell, so
        // the limit applies to the CLI and its exit code comes back directly.
        const auto r =
            testing::run_process({"/bin/sh", "-c", limit + "exec \"$@\"", "sh", QMK_CLI_PATH,
                                  "scan-mft", "W:", "--threads", "8", "--chunk-mb", "1"},
                                 opts);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        // Under both limits the whole 12 MiB table is read.
        EXPECT_EQ(j["mft_bytes_read"], 12 << 20);
        EXPECT_EQ(j["mft_records"], 12274);
        EXPECT_EQ(j["files"], 12272);
        // Under the limit fewer than 8 readers may run, so the thread count is checked only
        // without it.
        if (!*mib) {
            EXPECT_EQ(j["threads"], 8);
        }
    }
}

}  // namespace
}  // namespace qmk::cli
