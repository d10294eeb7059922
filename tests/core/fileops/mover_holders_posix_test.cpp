// Processes inside a folder being moved: a real child process that works in a folder of the
// source (or is confined to one, or holds a folder or a file of it open) and appends a line
// to a log file at a moment the test chooses. Whatever the moment, the line is never lost:
// the move is refused as in use, or the old copy stays beside the new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fileops/mover.hpp"
#include "platform/holders.hpp"
#include "support/files.hpp"
#include "support/jail.hpp"
#include "support/mover_note.hpp"
#include "support/other_disk.hpp"
#include "support/rerun_self.hpp"
#include "support/resident.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

using testing::LATE_LINE;
using testing::Resident;

// A source with a log folder, and a target that stands for another disk by the device its
// facts give; `on_drop_` runs just before the old copy (the moving folder) is removed.
class MoverResidents : public ::testing::Test {
  protected:
    void SetUp() override {
        jail_.emplace(dir_.path());
        dir_.write("src/a.txt", "alpha");
        dir_.write("src/logs/app.log", "first line\n");
        dir_.mkdir("src/jail");
        dir_.mkdir("other-disk");
        src_ = dir_.native("src");
        tgt_ = dir_.native("other-disk/t");
        moving_ = src_ + ".qmk-moving";
        const FileOps& real = native_file_ops();
        ops_ = testing::other_disk_ops();
        ops_.remove_tree = [this, &real](std::string_view path, const auto&... stop) -> Status {
            if (path == moving_ && on_drop_) on_drop_();
            return real.remove_tree(path, stop...);
        };
    }

    TempDir dir_;
    std::optional<testing::JailScope> jail_;
    std::string src_;
    std::string tgt_;
    std::string moving_;
    FileOps ops_;
    std::function<void()> on_drop_;
};

TEST_F(MoverResidents, AWriterInsideTheSourceNeverLosesItsLine) {
    // When the resident comes into src/logs, and when it writes.
    enum class Enters { BeforeTheMove, AfterTheFirstLook, DuringTheSwitch };
    enum class Writes { AsTheOldCopyGoes, DuringTheSwitchThenLeaves };
    struct Case {
        const char* what;
        Enters enters;
        Writes writes;
        std::string want;  // the refusal, or the note of a move that kept both
        bool moved;
    };
    const std::string both = "，舊的一份保留在「" + moving_ + "」，新的一份在「" + tgt_ +
                             "」；請比對兩份之後再刪除舊的一份。";
    const std::string in_use =
        "這些檔案正在被其他程式使用：" + src_ + "/logs。請先關閉那些程式；原資料夾沒有任何變動。";
    const Case cases[] = {
        {"working there from the start", Enters::BeforeTheMove, Writes::AsTheOldCopyGoes, in_use,
         false},
        {"coming in after the holders were looked for", Enters::AfterTheFirstLook,
         Writes::AsTheOldCopyGoes, in_use, false},
        {"coming in by the moving name during the switch", Enters::DuringTheSwitch,
         Writes::AsTheOldCopyGoes, "有程式正在使用「" + moving_ + "/logs」" + both, true},
        {"writing during the switch and leaving", Enters::DuringTheSwitch,
         Writes::DuringTheSwitchThenLeaves, "原資料夾在搬移期間有變動（logs/app.log）" + both,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Resident> resident;
        auto enter = [&](const std::string& logs) {
            resident.emplace(Resident::How::WorksIn, logs);
            ASSERT_TRUE(resident->ready());
        };
        if (c.enters == Enters::BeforeTheMove) enter(src_ + "/logs");
        on_drop_ = [&] {
            if (resident && c.writes == Writes::AsTheOldCopyGoes) resident->append();
        };
        Progress p;
        auto r = move_out(
            src_, tgt_, p, [](uint64_t) { return Hook::Go; },
            [&](Stage s) {
                if (s == Stage::BeforeSwitch && c.enters == Enters::AfterTheFirstLook)
                    enter(src_ + "/logs");
                if (s == Stage::LinkMade && c.enters == Enters::DuringTheSwitch)
                    enter(moving_ + "/logs");
                if (s == Stage::LinkMade && c.writes == Writes::DuringTheSwitchThenLeaves)
                    resident->append(true);
            },
            ops_);
        // A resident that has not written yet writes now, wherever its folder is.
        ASSERT_TRUE(resident);
        if (!resident->wrote()) resident->append();

        // Wherever the move ended, the log in the resident's folder has the line.
        const std::string kept_log = moving_ + "/logs/app.log";
        EXPECT_EQ(slurp(fs::exists(kept_log) ? kept_log : src_ + "/logs/app.log"),
                  "first line\n" + std::string(LATE_LINE));
        if (static_cast<bool>(r) != c.moved) {
            ADD_FAILURE() << (r ? "moved: " + r->note : "refused: " + r.error().message);
        } else if (c.moved) {
            EXPECT_EQ(testing::without_unchecked(r->note), c.want);
            EXPECT_EQ(r->kept, moving_);
            EXPECT_TRUE(fs::is_symlink(src_));
            EXPECT_EQ(slurp(kept_log), "first line\n" + std::string(LATE_LINE));
            EXPECT_EQ(slurp(tgt_ + "/logs/app.log"), "first line\n");
        } else {
            EXPECT_EQ(r.error().message, c.want);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(src_)));
            EXPECT_EQ(slurp(src_ + "/logs/app.log"), "first line\n" + std::string(LATE_LINE));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(moving_)));
        }
        resident.reset();
        // Back to the start for the next case.
        std::error_code ec;
        if (fs::is_symlink(src_)) {
            fs::remove(src_);
            fs::rename(fs::exists(moving_) ? moving_ : tgt_, src_);
        }
        fs::remove_all(tgt_, ec);
        std::ofstream(src_ + "/logs/app.log", std::ios::trunc) << "first line\n";
    }
}

// The scan finds a process by each way it can hold a folder of the source: working in it,
// confined to it (chroot, as root), holding it open, holding a file of it open. The mover
// names the entry held; the lock-holder list of that entry names the process.
TEST_F(MoverResidents, HolderScanFindsEveryWayInside) {
    struct Case {
        const char* what;
        Resident::How how;
        std::string at;  // relative to the source
    };
    const Case cases[] = {
        {"working folder", Resident::How::WorksIn, "logs"},
        {"root folder", Resident::How::ConfinedTo, "jail"},
        {"open folder", Resident::How::HoldsFolder, "logs"},
        {"open file", Resident::How::HoldsFile, "logs/app.log"},
        {"working in the source itself", Resident::How::WorksIn, ""},
    };
    auto list = walk(src_);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(in_use_entries(src_, *list, src_).empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.how == Resident::How::ConfinedTo && ::geteuid() != 0) continue;
        const std::string at = c.at.empty() ? src_ : src_ + "/" + c.at;
        Resident resident(c.how, at);
        ASSERT_TRUE(resident.ready());
        // Named as the caller shows the source.
        EXPECT_EQ(in_use_entries(src_, *list, "/shown"),
                  std::vector<std::string>{c.at.empty() ? "/shown" : "/shown/" + c.at});
        bool named = false;
        for (const platform::Holder& h : platform::holders_of(at))
            named = named || h.pid == static_cast<uint64_t>(resident.pid());
        EXPECT_TRUE(named);
    }
}

// A writer the mover's scan cannot see: a root process working in the source's log folder
// while the mover runs as another user (who may not read root's /proc entries) or in a PID
// namespace of its own (where root's process is not listed at all). It appends its line as
// the old copy starts to go. The line is never lost: the old copy stays with it, and the note
// names both copies. Every file could be asked about, so the note says nothing of files or
// processes that could not be checked.
constexpr const char* UNSEEN_ENV = "QMK_MOVER_UNSEEN";

// A root process in `logs` (its working folder) that appends LATE_LINE to "app.log" there
// when the FIFO "go" in `dir` is written to, then writes to the FIFO "done" and stays until
// it is killed.
pid_t start_unseen_writer(const std::string& dir, const std::string& logs) {
    const std::string go = dir + "/go";
    const std::string done = dir + "/done";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = ::chdir(logs.c_str()) == 0;
        char c = ok ? 'r' : 'e';
        if (::write(ready[1], &c, 1) != 1 || !ok) ::_exit(1);
        const int in = ::open(go.c_str(), O_RDONLY);
        if (in < 0 || ::read(in, &c, 1) != 1) ::_exit(1);
        const int out = ::open("app.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (out < 0 || ::write(out, LATE_LINE.data(), LATE_LINE.size()) !=
                           static_cast<ssize_t>(LATE_LINE.size()))
            ::_exit(1);
        const int back = ::open(done.c_str(), O_WRONLY);
        if (back < 0 || ::write(back, "d", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'r';
    ::close(ready[0]);
    if (!started && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Tells the process `who` waiting on the FIFO "go" in `dir` to act, and waits up to ten
// seconds for its answer on the FIFO "done": whether it answered.
bool tell_and_wait(const std::string& dir, const char* who) {
    const int go = ::open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(go, 0) << who << " is not waiting";
    EXPECT_EQ(::write(go, "g", 1), 1);
    ::close(go);
    // Read and write, so that the open never waits for the other side.
    const int done = ::open((dir + "/done").c_str(), O_RDWR | O_CLOEXEC);
    struct pollfd wait_for {
        done, POLLIN, 0
    };
    char c = 0;
    const bool answered = ::poll(&wait_for, 1, 10000) == 1 && ::read(done, &c, 1) == 1;
    ::close(done);
    return answered;
}

const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// A scratch folder for a move by user 65534: its "mine/src" (with "a.txt" and
// "logs/app.log"), "other-disk" and "out" belong to that user.
void make_nobodys_tree(const TempDir& t) {
    fs::permissions(t.path(), fs::perms(0755));
    t.write("mine/src/a.txt", "alpha");
    t.write("mine/src/logs/app.log", "first line\n");
    t.mkdir("other-disk");
    t.mkdir("out");
    for (const char* top : {"mine", "other-disk", "out"}) {
        (void)::lchown((t / top).c_str(), 65534, 65534);
        for (const auto& e : fs::recursive_directory_iterator(t / top))
            (void)::lchown(e.path().c_str(), 65534, 65534);
    }
}

TEST(MoverUnseenWriters, TheLineOfAWriterTheScanCannotSeeIsKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a writer of another user";
    struct Case {
        const char* what;
        std::vector<std::string> wrapper;  // how the mover runs
    };
    const Case cases[] = {
        {"mover as another user", AS_NOBODY},
        {"mover in a PID namespace of its own",
         {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        testing::JailScope jail(t.path());
        make_nobodys_tree(t);
        for (const char* fifo : {"go", "done"}) {
            ASSERT_EQ(::mkfifo((t / fifo).c_str(), 0600), 0);
            (void)::lchown((t / fifo).c_str(), 65534, 65534);
        }
        const std::string src = t.native("mine/src");
        const std::string moving = src + ".qmk-moving";
        const std::string tgt = t.native("other-disk/t");
        const pid_t writer = start_unseen_writer(t.path(), src + "/logs");
        ASSERT_GT(writer, 0);
        const bool ran =
            testing::rerun_self(c.wrapper, "MoverUnseenChild.Move", UNSEEN_ENV, t.path());
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        ASSERT_TRUE(ran);

        EXPECT_EQ(slurp(t / "out/note"),
                  "原資料夾在搬移期間有變動（logs/app.log），舊的一份保留在「" + moving +
                      "」，新的一份在「" + tgt + "」；請比對兩份之後再刪除舊的一份。");
        EXPECT_EQ(slurp(t / "out/kept"), moving);
        EXPECT_EQ(slurp(moving + "/logs/app.log"), "first line\n" + std::string(LATE_LINE));
        EXPECT_EQ(slurp(tgt + "/logs/app.log"), "first line\n");
        EXPECT_EQ(fs::read_symlink(src).string(), tgt);
    }
}

// Openers the scan cannot see, which write nothing while the move runs: a root process that
// holds a source file open or mapped, idle, and writes to it only once the move is over (a
// write to a deleted file, or through a mapping, that no watch sees), while the mover runs
// as user 65534. The kernel knows every opener, wherever the mover looks for holders: the
// move is refused, or the old copy is kept, and the line is never lost. An opener from the
// start or as the switch begins (after the first look) has the move refused; one that comes
// in by the moving name during the switch keeps the old copy. A folder nobody holds moves
// with no word of unchecked files; a file of another user, which the mover may not ask the
// kernel about, is counted.
constexpr const char* OPENERS_ENV = "QMK_MOVER_OPENERS";

TEST(MoverUnseenWriters, AFileHeldOpenOrMappedAnywhereNeverLosesItsLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for an opener of another user";
    enum class Root { None, HoldsLog, MapsState, OpensLogOnCue, OwnsAFile };
    struct Case {
        const char* what;
        Root root;
        const char* cue_at;  // the stage of the switch at which it opens (OpensLogOnCue)
        std::string opens;   // the file it holds, opens or maps
        std::string said;    // "moved: " and the note, or "refused: " and the message
    };
    TempDir t;
    testing::JailScope jail(t.path());
    const std::string src = t.native("mine/src");
    const std::string moving = src + ".qmk-moving";
    const std::string tgt = t.native("other-disk/t");
    const std::string log = src + "/logs/app.log";
    const std::string refused = "refused: 這些檔案正在被其他程式使用：";
    const std::string unchanged = "。請先關閉那些程式；原資料夾沒有任何變動。";
    const std::string state(64, '.');
    const Case cases[] = {
        {"holding a file open, idle", Root::HoldsLog, "", log, refused + log + unchanged},
        {"mapping a file, shared", Root::MapsState, "", src + "/logs/state.bin",
         refused + src + "/logs/state.bin" + unchanged},
        {"opening a file as the switch begins", Root::OpensLogOnCue, "0", log,
         refused + log + unchanged},
        {"opening a file by the moving name during the switch", Root::OpensLogOnCue, "3",
         moving + "/logs/app.log",
         "moved: 有程式正在使用「" + moving + "/logs/app.log」，舊的一份保留在「" + moving +
             "」，新的一份在「" + tgt + "」；請比對兩份之後再刪除舊的一份。"},
        {"nobody holding anything", Root::None, "", "", "moved: "},
        {"a file of root's inside", Root::OwnsAFile, "", "",
         "moved: 有 1 個檔案（其他使用者的，或所在的檔案系統不支援檢查）無法確認是否正在被其他"
         "程式使用。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const char* old : {"mine", "other-disk", "out", "go", "done", "cue-at"})
            fs::remove_all(t / old, ec);
        t.write("mine/src/logs/state.bin", state);
        make_nobodys_tree(t);
        if (c.root == Root::OwnsAFile) t.write("mine/src/roots.txt", "root's own");
        std::optional<Resident> opener;
        if (c.root == Root::HoldsLog) opener.emplace(Resident::How::HoldsFile, c.opens);
        if (c.root == Root::MapsState) opener.emplace(Resident::How::MapsFile, c.opens);
        if (c.root == Root::OpensLogOnCue) {
            for (const char* fifo : {"go", "done"}) {
                ASSERT_EQ(::mkfifo((t / fifo).c_str(), 0600), 0);
                (void)::lchown((t / fifo).c_str(), 65534, 65534);
            }
            testing::spit(t / "cue-at", c.cue_at);
            opener.emplace(Resident::How::OpensFileOnCue, c.opens, t.path());
        }
        ASSERT_TRUE(!opener || opener->ready());
        ASSERT_TRUE(
            testing::rerun_self(AS_NOBODY, "MoverOpenersChild.Move", OPENERS_ENV, t.path()));
        EXPECT_EQ(slurp(t / "out/said"), c.said);
        if (!opener) {
            EXPECT_EQ(fs::read_symlink(src).string(), tgt);
            continue;
        }
        if (c.root == Root::OpensLogOnCue && slurp(t / "out/cued") != "yes") {
            ADD_FAILURE() << "the move never came to the stage of the cue";
            continue;
        }
        opener->append();
        // Where the opener's file is now, the line is (through the link, the new copy would
        // be read: it never got the line).
        const std::string want = c.root == Root::MapsState
                                     ? std::string(LATE_LINE) + state.substr(LATE_LINE.size())
                                     : "first line\n" + std::string(LATE_LINE);
        EXPECT_EQ(slurp(c.opens), want);
        if (c.said.starts_with(refused)) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(src)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tgt)));
        }
    }
}

// The mover's half of AFileHeldOpenOrMappedAnywhereNeverLosesItsLine: the move; at the
// stage of the switch named in "cue-at" (when there is one) the opener is told to open its
// file, and the move goes on once it has. What the move said goes to "out/said"; "out/cued"
// says that the opener opened.
TEST(MoverOpenersChild, Move) {
    const auto dir = testing::child_folder(OPENERS_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverUnseenWriters.*";
    const std::string cue_at = fs::exists(*dir + "/cue-at") ? slurp(*dir + "/cue-at") : "";
    auto cue = [&](Stage stage) {
        if (cue_at != std::to_string(static_cast<int>(stage))) return;
        if (tell_and_wait(*dir, "the opener")) testing::spit(*dir + "/out/cued", "yes");
    };
    Progress p;
    auto r = move_out(
        *dir + "/mine/src", *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, cue,
        testing::other_disk_ops());
    testing::spit(*dir + "/out/said", r ? "moved: " + r->note : "refused: " + r.error().message);
}

// The mover's half of TheLineOfAWriterTheScanCannotSeeIsKept: the move, with the writer
// told to write as the removal of the old copy begins; what the move said goes to "out".
TEST(MoverUnseenChild, Move) {
    const auto dir = testing::child_folder(UNSEEN_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverUnseenWriters.*";
    const std::string src = *dir + "/mine/src";
    const std::string moving = src + ".qmk-moving";
    const FileOps& real = native_file_ops();
    FileOps ops = testing::other_disk_ops();
    bool told = false;
    ops.remove_tree = [&](std::string_view path, const auto&... stop) -> Status {
        if (path == moving && !told) {
            told = true;
            EXPECT_TRUE(tell_and_wait(*dir, "the writer")) << "the writer did not write";
        }
        return real.remove_tree(path, stop...);
    };
    Progress p;
    auto r = move_out(
        src, *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(told);
    testing::spit(*dir + "/out/note", r->note);
    testing::spit(*dir + "/out/kept", r->kept);
}

}  // namespace
}  // namespace qmk::mover
