// The walk benchmarks run as a program on a small tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "support/regex_text.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::cli {
namespace {

using testing::run_cli;
using testing::TempDir;

TEST(Bench, ThreadListRepeatAndLines) {
    TempDir tmp;
    tmp.write("root/a/1.txt", "abc");
    tmp.write("root/a/2.txt", "abcd");
    tmp.write("root/b/3.txt", "");
    const std::string root = tmp / "root";
    const std::string header = "threads,run,elapsed_ms,files,folders,files_per_sec\n";

    // "word" is skipped and " 4" is read as 4. Each thread count runs --repeat times, in list
    // order and then run order.
    auto r = run_cli({"bench", root, "--threads", "2,word, 4", "--repeat", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The tree holds 3 files and the 2 folders a and b. The rate may print as inf, presumably when
    // the elapsed time rounds to zero.
    std::regex line("([0-9]+),([0-9]+),[0-9]+,3,2,([0-9]+|inf)\n");
    std::vector<std::string> got;
    size_t pos = r.out.find('\n') + 1;
    EXPECT_EQ(r.out.substr(0, pos), header);
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos) + 1;
        std::string l = r.out.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        got.push_back(m[1].str() + "/" + m[2].str());
        pos = end;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"2/1", "2/2", "4/1", "4/2"}));

    // A repeat of 0, or a thread list with no number in it, prints only the header.
    r = run_cli({"bench", root, "--repeat", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, header);
    r = run_cli({"bench", root, "--threads", "x,y", "--repeat", "5"});
    EXPECT_EQ(r.out, header);

    // an item 0 prints the automatic count, never 0
    r = run_cli({"bench", root, "--threads", "0", "--repeat", "1"});
    ASSERT_EQ(r.code, 0);
    EXPECT_FALSE(r.out.substr(header.size()).starts_with("0,")) << r.out;

    // A missing root, whether the thread count is given or not, exits with 2 and the bilingual
    // usage banner on stderr.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bench"}, {"bench", "--threads", "2"}, {"scan-threads"}}) {
        SCOPED_TRACE(args.size());
        auto u = run_cli(args);
        EXPECT_EQ(u.code, 2);
        EXPECT_TRUE(u.err.starts_with("鐵帆航海家 Ferrovane — 命令列 / command line\n"));
    }
}

// The output is a single compact JSON object with sorted keys. Times and rates print as whole
// numbers with ".0", and the root is echoed as a JSON string escaped into the pattern.
TEST(ScanThreads, OneSortedCompactJsonLine) {
    TempDir tmp;
    tmp.write("root/a/1.txt", "abc");
    tmp.write("root/2.txt", "abcd");
    auto r = run_cli({"scan-threads", tmp / "root", "--threads", "3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("\\{\"elapsed_ms\":[0-9]+\\.0,\"files\":2,\"folders\":1,"
                   "\"requests_per_sec\":[0-9]+\\.0,\"root\":" +
                   testing::regex_literal(json::write(json::Value(tmp.native("root")), false)) +
                   ",\"storage\":\"(ssd|hdd|unknown)\",\"threads\":3\\}\n")))
        << r.out;

    // a huge request is capped and the count that ran is reported
    r = run_cli({"scan-threads", tmp / "root", "--threads", "18446744073709551615"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = json::parse_strict(r.out);
    ASSERT_TRUE(j.has_value());
    EXPECT_GE((*j)["threads"].get<uint64_t>(), 1u);
    EXPECT_LE((*j)["threads"].get<uint64_t>(), 1024u);

    // A root that does not exist exits with 1 and the bilingual scan-failed prefix on stderr.
    r = run_cli({"scan-threads", tmp / "missing"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("掃描失敗 / scan failed: ")) << r.err;
}

}  // namespace
}  // namespace qmk::cli
