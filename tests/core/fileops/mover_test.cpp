/*
 * Tests the mover's building blocks and its refusals. Pure helpers come first: naming with a
 * suffix, comparing two walks and the copy-failure text. Then move_out is checked to refuse bad
 * sources and targets before it touches anything. Last, the MoverFiles fixture checks the per-file
 * steps against a real temporary folder: verifying a copy, finding files held open, making a
 * junction and removing a tree. The case-table tests label each case with SCOPED_TRACE, and the
 * disk tests run inside a TempDir under a JailScope.
 */
#include "core/fileops/mover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/fileops/mover_steps.hpp"
#include "core/fileops/ops.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

using testing::TempDir;

TEST(MoverNames, SuffixNamesTheFolderItselfNeverANameInside) {
    struct Case {
        const char* path;
        const char* want;
    };
    // Trailing separators and "." components are dropped before the suffix is added. A name that
    // ends in a dot keeps its dot ("data." gives "data..qmk-partial").
    const Case cases[] = {
        {"D:\\data", "D:\\data.qmk-partial"},
        {"D:\\data\\", "D:\\data.qmk-partial"},
        {"D:\\data\\.", "D:\\data.qmk-partial"},
        {"D:\\data\\.\\\\", "D:\\data.qmk-partial"},
        {"D:/data/", "D:/data.qmk-partial"},
        {"/srv/data", "/srv/data.qmk-partial"},
        {"/srv/data/", "/srv/data.qmk-partial"},
        {"/srv/data/./.", "/srv/data.qmk-partial"},
        {"/srv/data.", "/srv/data..qmk-partial"},
        {"/srv/a\\", "/srv/a\\.qmk-partial"},  // "\" is a name byte on POSIX
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(with_suffix(c.path, ".qmk-partial"), c.want);
    }
}

// Two walks of a tree, the second under another name: they differ at the first path (in the
// order of paths) whose entry differs by any fact, or that only one of them lists; walks that
// list the same entries in another order agree.
TEST(MoverWalks, FirstDifferenceIsThePathThatDiffersByAnyFact) {
    // Paths are absolute under "/a/src". first_difference reports them relative to each walk's
    // root, and folders carry a trailing slash ("d/").
    const FileList before{
        {{"/a/src/x", 1, 7, 10, 100, 200, 1, 4096}, {"/a/src/d/y", 2, 7, 11, 101, 201, 2, 4096}},
        {{"/a/src/d", 7, 12, 102, 202}},
    };
    struct Case {
        const char* what;
        std::function<void(FileList&)> change;
        std::optional<std::string> want;
    };
    // Differences are ordered by relative path: "d/" < "d/y" < "w" < "x". So renaming x to w
    // reports "w", which sorts before the now-missing "x".
    const Case cases[] = {
        {"the same walk", [](FileList&) {}, std::nullopt},
        {"the same entries in another order",
         [](FileList& l) { std::swap(l.files[0], l.files[1]); }, std::nullopt},
        {"a file's size", [](FileList& l) { l.files[1].size = 3; }, "d/y"},
        {"a file's number", [](FileList& l) { l.files[0].ino = 99; }, "x"},
        {"a file's modification time", [](FileList& l) { ++l.files[1].mtime_ns; }, "d/y"},
        {"a file's change time", [](FileList& l) { ++l.files[0].ctime_ns; }, "x"},
        {"a folder's number", [](FileList& l) { l.folders[0].ino = 99; }, "d/"},
        {"a folder's change time", [](FileList& l) { ++l.folders[0].ctime_ns; }, "d/"},
        {"a file more",
         [](FileList& l) {
             l.files.push_back({"/b/moved/d/z", 1, 7, 13, 1, 1, 1, 4096});
         },
         "d/z"},
        {"a file fewer", [](FileList& l) { l.files.pop_back(); }, "d/y"},
        {"a file at another path", [](FileList& l) { l.files[0].path = "/b/moved/w"; }, "w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileList now = before;
        // 6 is the length of "/a/src", so "/a/src/x" becomes "/b/moved/x". The rename runs before
        // c.change, so cases that add or set paths use the new root.
        for (FileEntry& f : now.files) f.path.replace(0, 6, "/b/moved");
        for (FolderEntry& d : now.folders) d.path.replace(0, 6, "/b/moved");
        c.change(now);
        EXPECT_EQ(first_difference(before, "/a/src", now, "/b/moved"), c.want);
    }
}

TEST(MoverNames, CopyFailedText) {
    // The relative path is quoted in 「」 and the error's message follows a full-width colon.
    EXPECT_EQ(copy_failed_text("a/b.txt", Error::io("磁碟已滿")), "複製「a/b.txt」失敗：磁碟已滿");
}

// What the check refuses before anything is touched.
TEST(MoverCheck, RefusesWhatCannotBeMoved) {
    TempDir dir;
    testing::JailScope jail(dir.path());
    dir.write("file.txt", "x");
    dir.mkdir("src");
    dir.write("exists/a", "x");
    dir.mkdir("interrupted");
    // A leftover ".qmk-moving" folder beside the source must block the move. It must also survive
    // the move, as checked after the loop.
    dir.write("interrupted.qmk-moving/only-copy", "x");
    struct Case {
        std::string source;
        std::string target;
        std::string want;  // the message's start
    };
    // Each case fails on a different check, and only each message's start is compared. The last
    // case moves within one temporary folder, so it is refused as being on the same disk.
    std::vector<Case> cases = {
        {dir / "missing", dir / "t", "找不到「" + (dir / "missing") + "」："},
        {dir / "file.txt", dir / "t", "只能搬資料夾。"},
        {dir / "src", dir / "exists", "目標「" + (dir / "exists") + "」已經存在。"},
        {dir / "interrupted", dir / "t",
         "「" + (dir / "interrupted.qmk-moving") + "」已經存在（可能是上次搬移中斷時留下的）"},
        {dir / "src", dir / "t", "目標在同一顆磁碟上，搬過去不會多出空間。"},
    };
    // System and program folders, shared program data (only warned about when deleting) too.
    const std::string sys_root = platform::get_env("SystemRoot").value_or("C:\\windows");
    // Each guarded path must be known to protection_reason (asserted below). The expected text is
    // that reason plus the move-specific suffix.
    const std::vector<std::string> guarded =
        testing::windows_host() ? std::vector<std::string>{sys_root + "\\system32"}
                                : std::vector<std::string>{"/usr/share", "/var/cache"};
    for (const std::string& g : guarded) {
        auto why = ops::protection_reason(g, ops::protected_roots());
        ASSERT_TRUE(why) << g;
        cases.push_back({g, dir / "t", why->reason + "（系統或程式資料夾不提供搬家）"});
    }
    // A drive of the drive table is judged by the folder it maps to as well.
    testing::EnvGuard volumes;
    // The guard is declared outside this block so the drive-table setting stays in force during
    // the move_out loop. Under this table, "Q:\share" must get the same reason as /usr/share.
    if (!testing::windows_host()) {
        volumes.set("FERROVANE_VOLUMES", "Q=/dev/null@/usr");
        auto why = ops::protection_reason("/usr/share", ops::protected_roots());
        cases.push_back({"Q:\\share", dir / "t", why->reason + "（系統或程式資料夾不提供搬家）"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Progress p;
        // The hook always says Go, so every refusal here comes from move_out's own checks.
        auto r = move_out(c.source, c.target, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
        // Phase 0 and no ".qmk-partial" beside the target show that the refusal came before any
        // work started.
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_FALSE(platform::exists(c.target + ".qmk-partial"));
    }
    EXPECT_TRUE(platform::exists(dir / "interrupted.qmk-moving/only-copy"));
}

// The file steps of a move on this system's own file system (a junction under Windows).
class MoverFiles : public ::testing::Test {
  protected:
    // src and copy get the same ten files, "f0.txt".."f9.txt" holding "body 0".."body 9". The walk
    // is sorted by path so that files_[3] is always f3.txt.
    void SetUp() override {
        // jail_ is declared after dir_, so it is destroyed first, while the folder still exists.
        jail_.emplace(dir_.path());
        src_ = dir_.mkdir("src");
        copy_ = dir_.mkdir("copy");
        for (int i = 0; i < 10; ++i) {
            const std::string rel = "f" + std::to_string(i) + ".txt";
            dir_.write("src/" + rel, "body " + std::to_string(i));
            dir_.write("copy/" + rel, "body " + std::to_string(i));
        }
        auto w = walk(src_);
        ASSERT_TRUE(w) << w.error().message;
        files_ = w->files;
        std::sort(files_.begin(), files_.end(),
                  [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    }
    // Strips the source root and one separator: "<src>/f3.txt" gives "f3.txt".
    std::string rel_of(const FileEntry& f) const { return f.path.substr(src_.size() + 1); }

    TempDir dir_;
    std::optional<testing::JailScope> jail_;
    std::string src_;
    std::string copy_;
    std::vector<FileEntry> files_;
};

TEST_F(MoverFiles, VerifyFileTellsEveryWayACopyCanBeWrong) {
    const FileEntry& f = files_.at(3);
    const std::string rel = rel_of(f);
    const std::string copied = copy_ + "/" + rel;
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool cancel;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"a good copy", [] {}, false, std::nullopt},
        {"cancelled", [] {}, true, "已取消，原資料夾沒有任何變動。"},
        {"first byte inverted, size and time kept",
         [&] {
             // Writing to the file changes its modification time. Restoring it afterwards leaves
             // the checksum as the only way to catch the inverted byte.
             auto st = platform::stat_path(copied);
             std::fstream c(copied, std::ios::in | std::ios::out | std::ios::binary);
             c.put(static_cast<char>(~'b'));
             c.close();
             ASSERT_TRUE(platform::set_mtime(copied, st->mtime));
         },
         false, "「" + rel + "」複製後內容不一致（內容檢查碼不同），已停止。"},
        {"shorter", [&] { std::ofstream(copied, std::ios::binary) << "body"; }, false,
         "「" + rel + "」複製後大小不一致，已停止。"},
        {"missing", [&] { std::filesystem::remove(copied); }, false,
         "複製後找不到「" + rel + "」。"},
        {"a folder in its place",
         [&] {
             std::filesystem::remove(copied);
             std::filesystem::create_directory(copied);
         },
         false, "複製後找不到「" + rel + "」。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases damage or delete the copy, so each case starts again from a good copy.
        std::filesystem::remove(copied);
        dir_.write("copy/" + rel, "body 3");
        c.damage();
        std::atomic<bool> cancel{c.cancel};
        std::atomic<uint64_t> done{100};
        EXPECT_EQ(verify_file(cancel, done, src_, copy_, f), c.want);
        // done grows by the file's size only when verification passes. For "body 3" that is 100 +
        // 6 = 106; any failure, cancel included, leaves 100.
        EXPECT_EQ(done.load(), c.want ? 100u : 100u + f.size);
    }
}

TEST_F(MoverFiles, InUseFilesNamesTheFirstFiveHeldInListOrder) {
    // Held open by this process: /proc shows it, and no exclusive open succeeds on Windows.
    std::vector<std::ifstream> held;
    std::vector<std::string> want;
    // Files 1 and 4 stay closed, so eight files are held. The first five in list order are f0, f2,
    // f3, f5 and f6.
    for (size_t i = 0; i < files_.size(); ++i) {
        if (i == 1 || i == 4) continue;
        held.emplace_back(files_[i].path, std::ios::binary);
        ASSERT_TRUE(held.back().is_open());
        if (want.size() < 5) want.push_back(files_[i].path);
    }
    EXPECT_EQ(in_use_files(files_), want);
    // Closing every stream releases the files, and after that none is reported.
    held.clear();
    EXPECT_TRUE(in_use_files(files_).empty());
}

TEST_F(MoverFiles, JunctionLeadsToTheTargetAndNeverTakesAnExistingFolder) {
    // An existing folder at the link path is left as it was.
    const std::string taken = dir_.write("taken/mine.txt", "mine");
    // A folder already at the link path is refused and keeps its one file. An empty target is
    // refused too, and nothing is created; entry_count gives -1 for a missing path.
    EXPECT_FALSE(make_junction(dir_ / "taken", copy_));
    EXPECT_EQ(entry_count(dir_ / "taken"), 1);
    EXPECT_TRUE(platform::exists(taken));
    EXPECT_FALSE(make_junction(dir_ / "other", ""));
    EXPECT_FALSE(platform::exists(dir_ / "other"));
    EXPECT_EQ(entry_count(dir_ / "other"), -1);

    const std::string link = dir_ / "link";
    Status made = make_junction(link, copy_);
    // Error code 50 under Wine means the reparse point could not be set. The half-made link folder
    // must already be gone before the test skips.
    if (!made && testing::wine_host() && made.error().code == 50) {
        // The half-made link folder goes again.
        EXPECT_FALSE(platform::exists(link));
        GTEST_SKIP() << "Wine cannot set a reparse point (ERROR_NOT_SUPPORTED)";
    }
    ASSERT_TRUE(made) << made.error().message;
    // All ten files of copy_ are reachable through the link.
    EXPECT_EQ(entry_count(link), 10);
    EXPECT_EQ(entry_count(link), entry_count(copy_));
    EXPECT_EQ(testing::slurp(link + "/f7.txt"), "body 7");
    // A walk of a folder holding it refuses the folder and names the link.
    auto w = walk(dir_.path());
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message.find("裡面有捷徑資料夾或連結（"), std::string::npos);
    EXPECT_NE(w.error().message.find("link），為了安全不搬這個資料夾。"), std::string::npos);
}

TEST_F(MoverFiles, RemoveTreeTakesReadOnlyFilesAndNamesWhatIsMissing) {
    dir_.mkdir("tree/empty/deeper");
    const std::string ro = dir_.write("tree/sub/ro.txt", "read only");
    // Removing every write bit makes ro.txt read-only; remove_tree must still delete it.
    std::filesystem::permissions(ro,
                                 std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    // A tree holding only folders walks to an empty file list.
    auto only_folders = walk(dir_ / "tree/empty");
    ASSERT_TRUE(only_folders);
    EXPECT_TRUE(only_folders->files.empty());
    EXPECT_TRUE(remove_tree(dir_ / "tree").empty());
    EXPECT_FALSE(platform::exists(dir_ / "tree"));
    // A missing root is reported back as the one path that could not be removed.
    EXPECT_EQ(remove_tree(dir_ / "gone"), std::vector<std::string>{dir_ / "gone"});
}

}  // namespace
}  // namespace qmk::mover
