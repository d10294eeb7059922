// usn-save and usn-apply on their failure paths: a volume without a journal,
// no saved index, an index without a journal position, and the path forms
// that must all reach one index. The replay itself runs against a real
// image in tests/slow/usn_image.sh.
#include <gtest/gtest.h>

#include <string>

#include "core/tree/index.hpp"
#include "support/mft_builder.hpp"
#include "support/run_cli.hpp"
#include "support/sample_drive.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::cli {
namespace {

using testing::ProcessOptions;
using testing::run_cli;
using testing::TempDir;

constexpr std::string_view NO_POSITION =
    "這份存檔不是用 MFT 掃描建立的，沒有變更紀錄的位置；請重新執行 usn-save / the saved result "
    "has no change-journal position: run usn-save again\n";

class UsnCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        opts_ = testing::sample_drive_env(dir_.path());
        dir_.write("mnt/Docs/Report.PDF", std::string(5000, 'r'));
    }
    TempDir dir_;
    ProcessOptions opts_;
};

TEST_F(UsnCommands, MissingPathIsUsage) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"usn-save"}, {"usn-apply"}, {"usn-apply", "--verify"}, {"usn-save", "--x"}}) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
        const auto r = run_cli(args, opts_);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(UsnCommands, SaveOnAVolumeWithoutAJournal) {
    const auto r = run_cli({"usn-save", "T:\\Docs"}, opts_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "無法讀取 T: 的變更紀錄：The volume change journal is not active. (os error 1179)\n");
    EXPECT_TRUE(r.out.empty());
    const auto unknown = run_cli({"usn-save", "Z:\\"}, opts_);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err.rfind("無法開啟磁碟 Z:", 0), 0u) << unknown.err;
}

TEST_F(UsnCommands, ApplyWithoutASavedIndex) {
    const auto r = run_cli({"usn-apply", "T:\\Docs"}, opts_);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(
        r.err,
        "找不到 T:\\Docs 的存檔，請先執行 usn-save / no saved result for T:\\Docs: run usn-save "
        "first\n");
}

TEST_F(UsnCommands, EveryFormOfThePathFindsTheSavedIndex) {
    // An index saved by a folder walk: it has no journal position.
    Tree t = testing::build_tree("T:\\Docs", {testing::file("Report.PDF", 5000)});
    index::Header h;
    h.root = "T:\\Docs";
    h.files = 1;
    h.bytes = 5000;
    h.nodes = t.nodes.size();
    ASSERT_TRUE(index::save(dir_ / "data/index", t, h));
    EXPECT_EQ(NO_POSITION.size(), 169u);  // the message and its line end
    for (const char* path : {"T:\\Docs", "T:/Docs", "t:\\docs\\", "T:\\Docs\\.\\"}) {
        SCOPED_TRACE(path);
        const auto r = run_cli({"usn-apply", path, "--verify"}, opts_);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, NO_POSITION);
    }
}

}  // namespace
}  // namespace qmk::cli
