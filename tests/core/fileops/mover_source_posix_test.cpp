// What the source holds or does that the move cannot carry over or stop, and what the user is
// told of it: files with other names (hard links), inside the source and outside it, a file
// another program holds a lease on, and a file renamed by somebody else while the move runs. The
// target folder stands for another disk by the device its facts give.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/fileops/mover.hpp"
#include "support/files.hpp"
#include "support/mover_note.hpp"
#include "support/other_disk.hpp"
#include "support/resident.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class MoverSource : public testing::OtherDiskMove {
  protected:
    Said<MoveResult> move(const std::function<Hook(uint64_t)>& hook) {
        Progress p;
        return move_out(src_, tgt_, p, hook, nullptr, ops_);
    }
};

// A file with a name outside the source keeps that name on the old file: the move splits
// them, and the note names the file (three at most, by the walk's order: top folder first).
// Names that all lie inside stay names of one file, which needs no word.
TEST_F(MoverSource, FilesWithNamesOutsideTheSourceAreNamed) {
    for (const char* rel : {"l1", "a/l2", "a/b/l3", "a/b/c/l4"}) {
        dir_.write(std::string("src/") + rel, rel);
        fs::create_hard_link(src_ + "/" + rel,
                             dir_ / ("outside-" + fs::path(rel).filename().string()));
    }
    dir_.write("src/twin", "one file, two names");
    fs::create_hard_link(src_ + "/twin", src_ + "/a/b/c/twin-too");
    dir_.write("src/plain", "one name");
    auto r = move([](uint64_t) { return Hook::Go; });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(testing::without_unchecked(r->note),
              "有 4 個檔案在原資料夾外還有其他名稱（硬連結），那些名稱仍是原來的檔案，"
              "和搬過去的不再是同一個：「" +
                  src_ + "/l1」、「" + src_ + "/a/l2」、「" + src_ + "/a/b/l3」等。");
    EXPECT_TRUE(r->kept.empty());
    EXPECT_EQ(slurp(dir_ / "outside-l4"), "a/b/c/l4");
    EXPECT_EQ(slurp(tgt_ + "/a/b/c/l4"), "a/b/c/l4");
    EXPECT_EQ(slurp(tgt_ + "/a/b/c/twin-too"), "one file, two names");
    EXPECT_TRUE(fs::equivalent(tgt_ + "/twin", tgt_ + "/a/b/c/twin-too"));
}

// A file on which another program holds a lease cannot be opened until that program lets go:
// the program holds it, and the move says so with the file, before the switch.
TEST_F(MoverSource, FileUnderAnotherProgramsLeaseIsNamedAsHeld) {
    dir_.write("src/a.txt", "a");
    dir_.write("src/sub/leased.db", "held");
    testing::Resident holder(testing::Resident::How::LeasesFile, src_ + "/sub/leased.db");
    ASSERT_TRUE(holder.ready());
    auto r = move([](uint64_t) { return Hook::Go; });
    ASSERT_FALSE(r) << r->note;
    EXPECT_EQ(r.error().message, "這些檔案正在被其他程式使用：" + src_ +
                                     "/sub/leased.db。請先關閉那些程式；原資料夾沒有任何變動。");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(src_)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ + ".qmk-partial")));
}

// A file renamed inside the source by another program while the move runs, before its copy
// or between its copy and its check: the move stops before the switch and says which file
// changed, and the source stays as the other program left it.
TEST_F(MoverSource, FileRenamedDuringTheMoveIsNamed) {
    dir_.write("src/one.txt", "1");
    dir_.write("src/two.txt", "22");
    dir_.write("src/sub/three.txt", "333");
    auto list = walk(src_);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->files.size(), 3u);
    struct Case {
        const char* what;
        uint64_t at;     // the hook's call that renames
        size_t renamed;  // the file of the walk renamed (from 0)
    };
    const Case cases[] = {
        {"before its copy", 1, 2},
        {"after its copy, before its check", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = list->files[c.renamed].path;
        const std::string rel = from.substr(src_.size() + 1);
        auto r = move([&](uint64_t n) {
            if (n == c.at) fs::rename(from, from + ".renamed");
            return Hook::Go;
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "原資料夾在複製期間有變動（" + rel +
                                         "），為了不遺失資料已停止；原資料夾保持原樣。");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(src_)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ + ".qmk-partial")));
        fs::rename(from + ".renamed", from);
    }
}

// A further name of a file (a hard link) that somebody puts another file in place of while the
// copy runs: the copy makes it a name of the first name's copy without looking at the source,
// and the check finds that the source name is no longer that file. Whether the other file
// comes before or after that name's copy, the move stops before the switch naming it, and the
// other file stays in the source as it was put there.
TEST_F(MoverSource, AFurtherNameReplacedDuringTheCopyIsNamed) {
    dir_.write("src/a/one.txt", "one");
    dir_.write("src/b/other.txt", "another file");
    fs::create_hard_link(src_ + "/a/one.txt", src_ + "/b/one-too.txt");
    for (const uint64_t at : {1u, 3u}) {
        SCOPED_TRACE(at);
        dir_.write("swap", "another file");
        auto r = move([&](uint64_t n) {
            if (n == at) fs::rename(dir_ / "swap", src_ + "/b/one-too.txt");
            return Hook::Go;
        });
        ASSERT_FALSE(r) << r->note;
        EXPECT_EQ(
            r.error().message,
            "原資料夾在複製期間有變動（b/one-too.txt），為了不遺失資料已停止；原資料夾保持原樣。");
        EXPECT_EQ(slurp(src_ + "/b/one-too.txt"), "another file");
        EXPECT_EQ(slurp(src_ + "/a/one.txt"), "one");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ + ".qmk-partial")));
        fs::create_hard_link(src_ + "/a/one.txt", dir_ / "relink");
        fs::rename(dir_ / "relink", src_ + "/b/one-too.txt");
    }
}

}  // namespace
}  // namespace qmk::mover
