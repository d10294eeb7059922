// Processes inside a folder being moved: a real child process that works in a folder of the
// source (or is confined to one, or holds a folder or a file of it open) and appends a line
// to a log file at a moment the test chooses. Whatever the moment, the line is never lost:
// the move is refused as in use, or the old copy stays beside the new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fileops/mover.hpp"
#include "core/fileops/mover_steps.hpp"
#include "platform/holders.hpp"
#include "platform/remove.hpp"
#include "support/files.hpp"
#include "support/jail.hpp"
#include "support/leases.hpp"
#include "support/mover_note.hpp"
#include "support/on_removal.hpp"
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
        ops_.remove_old_copy = [this, &real](const std::string& path, const auto&... rest) {
            if (path == moving_ && on_drop_) on_drop_();
            return real.remove_old_copy(path, rest...);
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
         Writes::DuringTheSwitchThenLeaves,
         "有程式正在使用「" + moving_ + "/logs/app.log」、「" + moving_ + "/logs」" + both, true},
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
        // A resident that has not written yet writes now, wherever its folder is; one that
        // waited for a lease on its file has written once the lease went.
        ASSERT_TRUE(resident);
        resident->settle();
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

// A file of three names whose names go together in the old copy's removal: a process that
// opens one of its names after the last look for holders, and before its removal or as its
// names go, keeps the old copy with every name not gone yet, named in the note, the process's
// line in it.
TEST_F(MoverResidents, AFileOfSeveralNamesOpenedBeforeItsRemovalKeepsTheOldCopy) {
    const std::vector<std::string> names = {"links/a/one", "links/b/two", "links/b/c/three"};
    dir_.write("src/" + names[0], "first line\n");
    dir_.mkdir("src/links/b/c");
    for (size_t k = 1; k < names.size(); ++k)
        fs::create_hard_link(src_ + "/" + names[0], src_ + "/" + names[k]);
    for (const bool as_they_go : {false, true}) {
        SCOPED_TRACE(as_they_go ? "opened as its second name goes" : "held before its removal");
        std::optional<Resident> holder;
        pid_t opener = -1;
        std::string opened;  // the path of the old copy opened
        on_drop_ = [&] {
            if (as_they_go) return;
            opened = moving_ + "/" + names[2];
            holder.emplace(Resident::How::HoldsFile, opened);
            ASSERT_TRUE(holder->ready());
        };
        // The removal of a name about to come: at the second, a process opens that name.
        int met = 0;
        testing::OnRemoval cue([&](std::string_view op, std::string_view path) {
            if (!as_they_go || op != "remove" || !path.starts_with(dir_.path()) ||
                std::none_of(names.begin(), names.end(),
                             [&](const std::string& n) { return path.ends_with("/" + n); }) ||
                ++met != 2)
                return;
            opened = path;
            struct stat st {};
            ASSERT_EQ(::stat(opened.c_str(), &st), 0);
            opener = testing::append_once(opened, std::string(LATE_LINE));
            EXPECT_TRUE(testing::await_lease_break(st.st_ino));
        });
        Progress p;
        auto r = move_out(
            src_, tgt_, p, [](uint64_t) { return Hook::Go; }, nullptr, ops_);
        cue.end();
        ASSERT_TRUE(r) << r.error().message;
        if (holder) {
            holder->append();
        } else {
            int status = -1;
            ASSERT_GT(opener, 0);
            EXPECT_TRUE(::waitpid(opener, &status, 0) == opener && status == 0);
        }
        EXPECT_EQ(r->kept, moving_);
        const std::string note = testing::without_unchecked(r->note);
        EXPECT_TRUE(note.starts_with("有程式正在使用「" + moving_ + "/links/")) << note;
        // The names not gone: every one when held before, the one opened and any after it
        // when opened as they went; each with the line.
        size_t left = 0;
        for (const std::string& n : names) {
            if (!fs::exists(moving_ + "/" + n)) continue;
            ++left;
            EXPECT_EQ(slurp(moving_ + "/" + n), "first line\n" + std::string(LATE_LINE)) << n;
        }
        EXPECT_EQ(left == names.size(), !as_they_go);
        EXPECT_TRUE(fs::exists(opened));
        EXPECT_EQ(slurp(tgt_ + "/" + names[1]), "first line\n");
        holder.reset();
        // Back to the start for the next case: the new copy at the source's place.
        fs::remove(src_);
        fs::remove_all(moving_);
        fs::rename(tgt_, src_);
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
        // The scan the mover makes, its processes looked at on a crew, finds it as well.
        const auto held = platform::node_facts(at);
        ASSERT_TRUE(held) << held.error().message;
        const std::vector<platform::FileKey> keys = scan_held_at_once().keys;
        EXPECT_TRUE(
            std::binary_search(keys.begin(), keys.end(), platform::FileKey{held->dev, held->ino}));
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

// What a process told to act did: it answered on the FIFO "done", it waits for a lease on the
// file it opens (the mover's, kept on the files of its old copy: it answers once that goes), or
// neither within ten seconds.
enum class Acted { Answered, WaitsForLease, No };

// Tells the process `who` waiting on the FIFO "go" in `dir` to act, and waits for its answer
// on the FIFO "done", or for a lease on the file `opens` (the file it opens, if given) to be
// broken by it.
Acted tell_and_wait(const std::string& dir, const char* who, const std::string& opens = "") {
    const int go = ::open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(go, 0) << who << " is not waiting";
    EXPECT_EQ(::write(go, "g", 1), 1);
    ::close(go);
    // Read and write, so that the open never waits for the other side.
    const int done = ::open((dir + "/done").c_str(), O_RDWR | O_CLOEXEC);
    Acted acted = Acted::No;
    for (int i = 0; i < 2000 && acted == Acted::No; ++i) {
        struct pollfd wait_for {
            done, POLLIN, 0
        };
        char c = 0;
        struct stat st {};
        if (::poll(&wait_for, 1, 5) == 1 && ::read(done, &c, 1) == 1) {
            acted = Acted::Answered;
        } else if (!opens.empty() && ::stat(opens.c_str(), &st) == 0 &&
                   testing::lease_breaking(st.st_ino)) {
            acted = Acted::WaitsForLease;
        }
    }
    ::close(done);
    return acted;
}

// Waits up to ten seconds for the answer on the FIFO "done" in `dir` of a process that waited
// for a lease: whether it answered.
bool await_answer(const std::string& dir) {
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
                  "有程式正在使用「" + moving + "/logs/app.log」，舊的一份保留在「" + moving +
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
// kernel about, is counted and named, and stays in the old copy.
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
        {"a file of root's inside, held open by root", Root::OwnsAFile, "", "",
         "moved: 「" + moving +
             "/roots.txt」是其他使用者的檔案，無法確認那位使用者的程式沒有在使用它，所以沒有刪"
             "除，舊的一份還沒刪除的部分保留在「" +
             moving + "」，新的一份在「" + tgt +
             "」；請比對兩份之後再刪除舊的一份。有 1 個檔案或資料夾無法保留原來的群組（搬移的使"
             "用者不是那個群組的成員，或目標的檔案系統不記錄群組），搬過去後群組和原來不同，也不"
             "給新的群組任何權限：「" +
             src +
             "/roots.txt」。有 1 個檔案（其他使用者的，或所在的檔案系統不支援檢查）無法確認是否"
             "正在被其他程式使用：「" +
             src + "/roots.txt」。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const char* old : {"mine", "other-disk", "out", "go", "done", "cue-at"})
            fs::remove_all(t / old, ec);
        t.write("mine/src/logs/state.bin", state);
        make_nobodys_tree(t);
        // Neither the scan nor the kernel tells the mover of it: it can only be named.
        std::optional<Resident> roots_holder;
        if (c.root == Root::OwnsAFile) {
            t.write("mine/src/roots.txt", "root's own");
            roots_holder.emplace(Resident::How::HoldsFile, src + "/roots.txt");
            ASSERT_TRUE(roots_holder->ready());
        }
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
    Acted acted = Acted::No;
    auto cue = [&](Stage stage) {
        if (cue_at != std::to_string(static_cast<int>(stage))) return;
        // By the moving name, the opener meets the lease kept on the old copy's file.
        acted = tell_and_wait(*dir, "the opener", *dir + "/mine/src.qmk-moving/logs/app.log");
        if (acted != Acted::No) testing::spit(*dir + "/out/cued", "yes");
    };
    Progress p;
    auto r = move_out(
        *dir + "/mine/src", *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, cue,
        testing::other_disk_ops());
    if (acted == Acted::WaitsForLease) {
        EXPECT_TRUE(await_answer(*dir));
    }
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
    ops.remove_old_copy = [&](const std::string& path, const auto&... rest) {
        const bool first = path == moving && !told;
        told = told || first;
        const Acted acted =
            first ? tell_and_wait(*dir, "the writer", moving + "/logs/app.log") : Acted::No;
        EXPECT_TRUE(!first || acted != Acted::No) << "the writer did not write";
        OldCopyRemoval gone = real.remove_old_copy(path, rest...);
        // Its file kept, the writer has it once the lease goes, and writes.
        if (acted == Acted::WaitsForLease) {
            EXPECT_TRUE(await_answer(*dir));
        }
        return gone;
    };
    Progress p;
    auto r = move_out(
        src, *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(told);
    testing::spit(*dir + "/out/note", r->note);
    testing::spit(*dir + "/out/kept", r->kept);
}

// A writer the scan cannot see that works in the source and opens its log while the old copy
// is being removed: a root process whose working folder is the source's log folder, while the
// mover runs as user 65534 or in a PID namespace of its own. At the n-th removal the old
// copy's removal makes (a file or a folder, n = 1 to 10), it opens "app.log" in its working
// folder (creating it if it is gone); at the next removal, or once the move is over, it
// writes its line through that descriptor. Whatever the moment, the line is never lost: the
// writer's folder is gone (the write fails, and the writer knows), or the old copy stays
// with its line and the note says why and where both copies are.
constexpr const char* OPENS_ENV = "QMK_MOVER_OPENS_AS_REMOVED";
constexpr const char* OVERLAY_ENV = "QMK_MOVER_OVERLAY";

// A root process that acts on the commands written to the FIFO "cmd" in `dir`, one a line,
// and answers each on the FIFO "ack" there with 'd' (done) or 'e' (failed): "cd PATH" (its
// working folder), "open" ("app.log" there, for appending, made when missing), "write"
// (LATE_LINE through that descriptor, then closed).
pid_t start_commanded_writer(const std::string& dir) {
    const std::string cmd = dir + "/cmd";
    const std::string ack = dir + "/ack";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(cmd.c_str(), O_RDWR);
        const int out = ::open(ack.c_str(), O_RDWR);
        if (in < 0 || out < 0) ::_exit(1);
        char line[4096];
        int log = -1;
        for (;;) {
            size_t n = 0;
            char c = 0;
            while (n + 1 < sizeof line && ::read(in, &c, 1) == 1 && c != '\n') line[n++] = c;
            line[n] = 0;
            bool ok = false;
            if (n > 3 && line[0] == 'c' && line[1] == 'd' && line[2] == ' ') {
                ok = ::chdir(line + 3) == 0;
            } else if (std::string_view(line) == "open") {
                log = ::open("app.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
                ok = log >= 0;
            } else if (std::string_view(line) == "write") {
                ok = log >= 0 && ::write(log, LATE_LINE.data(), LATE_LINE.size()) ==
                                     static_cast<ssize_t>(LATE_LINE.size());
                if (log >= 0) ::close(log);
                log = -1;
            }
            const char answer = ok ? 'd' : 'e';
            if (::write(out, &answer, 1) != 1) ::_exit(1);
        }
    }
    return pid;
}

// The mover's end of the commanded writer's FIFOs.
class Commands {
  public:
    explicit Commands(const std::string& dir)
        : cmd_(::open((dir + "/cmd").c_str(), O_RDWR | O_CLOEXEC)),
          ack_(::open((dir + "/ack").c_str(), O_RDWR | O_CLOEXEC)) {}
    ~Commands() {
        ::close(cmd_);
        ::close(ack_);
    }
    /// Sends a command; its answer is read with `answer`.
    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(cmd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    /// The answer to the last command, waited for up to `ms` milliseconds: 'd', 'e', or 0
    /// when none came (the writer still waits, in an open that a lease holds up).
    char answer(int ms) {
        struct pollfd wait_for {
            ack_, POLLIN, 0
        };
        char c = 0;
        if (::poll(&wait_for, 1, ms) != 1 || ::read(ack_, &c, 1) != 1) return 0;
        return c;
    }

  private:
    int cmd_;
    int ack_;
};

// Has the commanded writer open its log at the `at`-th removal in the folder `old_copy` (as
// the test jail's guard is told of it, on whatever thread removes) and write at the next one.
class CueAtRemovals {
  public:
    CueAtRemovals(const std::string& old_copy, int at, Commands& writer)
        : old_copy_(old_copy), at_(at), writer_(writer) {}

    /// Ends the cues.
    void end() { on_.end(); }

    /// Once the move is over: the writer's open, waited for when a lease held it up, and its
    /// write when it has not written yet; the write's answer.
    char write_now() {
        if (removals_ >= at_ && opened_ == 0) opened_ = writer_.answer(10000);
        if (opened_ == 'd' && wrote_ == 0) {
            writer_.send("write");
            wrote_ = writer_.answer(10000);
        }
        return wrote_;
    }

  private:
    void act(std::string_view op, std::string_view path) {
        if (op != "remove" || !path.starts_with(old_copy_)) return;
        // One removal's act at a time: the others wait, under their leases.
        std::lock_guard one(lock_);
        ++removals_;
        if (removals_ == at_) {
            writer_.send("open");
            // An open that a lease holds up answers once the lease is dropped.
            opened_ = writer_.answer(300);
        } else if (removals_ == at_ + 1 && opened_ == 'd') {
            writer_.send("write");
            wrote_ = writer_.answer(10000);
        }
    }

    const std::string old_copy_;
    const int at_;
    Commands& writer_;
    std::mutex lock_;
    int removals_ = 0;
    char opened_ = 0;
    char wrote_ = 0;
    testing::OnRemoval on_{[this](std::string_view op, std::string_view path) { act(op, path); }};
};

TEST(MoverUnseenWriters, AWriterOpeningItsLogAsTheOldCopyGoesNeverLosesItsLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a writer of another user";
    const std::vector<std::vector<std::string>> wrappers = {
        AS_NOBODY, {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}};
    for (const auto& wrapper : wrappers) {
        SCOPED_TRACE(wrapper.front());
        TempDir t;
        testing::JailScope jail(t.path());
        fs::permissions(t.path(), fs::perms(0755));
        for (const char* fifo : {"cmd", "ack"}) {
            ASSERT_EQ(::mkfifo((t / fifo).c_str(), 0600), 0);
            (void)::lchown((t / fifo).c_str(), 65534, 65534);
        }
        for (const char* mine : {"mine", "other-disk"})
            (void)::lchown(t.mkdir(mine).c_str(), 65534, 65534);
        const pid_t writer = start_commanded_writer(t.path());
        ASSERT_GT(writer, 0);
        const bool ran =
            testing::rerun_self(wrapper, "MoverOpensChild.TenMoves", OPENS_ENV, t.path());
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        EXPECT_TRUE(ran);
    }
}

// The mover's half of AWriterOpeningItsLogAsTheOldCopyGoesNeverLosesItsLine: ten moves, the
// writer opening its log at the n-th removal of the old copy's in the n-th.
TEST(MoverOpensChild, TenMoves) {
    const auto dir = testing::child_folder(OPENS_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverUnseenWriters.*";
    const std::string src = *dir + "/mine/src";
    const std::string moving = src + ".qmk-moving";
    const std::string tgt = *dir + "/other-disk/t";
    Commands writer(*dir);
    // Seven files and three folders: ten removals when the old copy goes whole.
    for (int n = 1; n <= 10; ++n) {
        SCOPED_TRACE("opens at removal " + std::to_string(n));
        fs::create_directories(src + "/logs");
        fs::create_directories(src + "/data");
        for (const char* name :
             {"top.txt", "logs/a.log", "logs/b.log", "logs/c.log", "data/x.bin", "data/y.bin"})
            testing::spit(src + "/" + name, name);
        testing::spit(src + "/logs/app.log", "first line\n");
        writer.send("cd " + src + "/logs");
        ASSERT_EQ(writer.answer(10000), 'd');

        CueAtRemovals cue(moving, n, writer);
        Progress p;
        auto r = move_out(
            src, tgt, p, [](uint64_t) { return Hook::Go; }, nullptr, testing::other_disk_ops());
        cue.end();
        ASSERT_TRUE(r) << r.error().message;
        const char wrote = cue.write_now();
        if (wrote == 'd') {
            // The line was written: it is in the old copy, kept, and the note says so.
            EXPECT_EQ(r->kept, moving) << r->note;
            EXPECT_NE(testing::without_unchecked(r->note), "");
            const std::string log = slurp(moving + "/logs/app.log");
            EXPECT_NE(log.find(LATE_LINE), std::string::npos) << log << r->note;
        }
        std::error_code ec;
        fs::remove(src, ec);
        fs::remove_all(moving, ec);
        fs::remove_all(tgt, ec);
    }
}

// A source on an overlay whose layers lie on one file system, as a container's are: its files
// have the overlay's device, their layer's files their own. A root process on the host holds
// the log in the upper folder by its own path, or opens it there as the old copy's removal
// comes to it, and writes its line afterwards; a lease on the overlay's file sees neither.
// The line is never lost: the move is refused, or the old copy stays with the line. With
// nobody beneath, the move goes through saying only that the target is in memory.
TEST(MoverOverlay, ARootWriterBeneathTheOverlayNeverLosesItsLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverOverlayChild.Writers", OVERLAY_ENV));
}

TEST(MoverOverlayChild, Writers) {
    const auto dir = testing::child_folder(OVERLAY_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of MoverOverlay.*";
    const std::string layers = *dir + "/layers";
    const std::string merged = *dir + "/merged";
    const std::string other = *dir + "/other";
    for (const std::string& d : {layers, merged, other}) fs::create_directories(d);
    ASSERT_EQ(::mount("none", layers.c_str(), "tmpfs", 0, "size=16m"), 0);
    ASSERT_EQ(::mount("none", other.c_str(), "tmpfs", 0, "size=128m"), 0);
    for (const char* d : {"lower", "upper", "work"}) fs::create_directories(layers + "/" + d);
    const std::string options =
        "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no overlay here: " << std::strerror(errno);
    const std::string src = merged + "/src";
    const std::string moving = src + ".qmk-moving";
    const std::string tgt = other + "/t";
    const std::string upper_log = layers + "/upper/src/logs/app.log";
    const std::string upper_moving_log = layers + "/upper/src.qmk-moving/logs/app.log";
    enum class Beneath { Nobody, HoldsTheLog, OpensTheLogAsItGoes, AddsAFileAsItGoes };
    struct Case {
        const char* what;
        Beneath who;
        std::string said;  // "moved: " and the note, or "refused: " and the message
        std::string log;   // where the line is, read through the overlay
    };
    const Case cases[] = {
        {"nobody beneath", Beneath::Nobody, "moved: " + testing::in_memory_note(tgt), ""},
        {"holding the upper folder's log", Beneath::HoldsTheLog,
         "refused: 這些檔案正在被其他程式使用：" + src +
             "/logs/app.log。請先關閉那些程式；原資料夾沒有任何變動。",
         src + "/logs/app.log"},
        {"opening the upper folder's log as it is removed", Beneath::OpensTheLogAsItGoes,
         "moved: 有程式正在使用「" + moving + "/logs/app.log」，舊的一份還沒刪除的部分保留在「" +
             moving + "」，新的一份在「" + tgt + "」；請比對兩份之後再刪除舊的一份。" +
             testing::in_memory_note(tgt),
         moving + "/logs/app.log"},
        // A change in the upper folder, which no watch of the overlay's folders sees: only
        // what the walk listed goes.
        {"adding a file to the upper folder as the removal begins", Beneath::AddsAFileAsItGoes,
         "moved: 原資料夾在搬移期間有變動（logs/new.log），舊的一份保留在「" + moving +
             "」，新的一份在「" + tgt + "」；請比對兩份之後再刪除舊的一份。" +
             testing::in_memory_note(tgt),
         ""},
    };
    FileOps ops = testing::other_disk_ops();
    const FileOps& real = native_file_ops();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(src, ec);
        fs::remove_all(moving, ec);
        fs::remove_all(tgt, ec);
        fs::create_directories(src + "/logs");
        testing::spit(src + "/a.txt", "alpha");
        testing::spit(src + "/logs/app.log", "first line\n");
        ASSERT_TRUE(fs::exists(upper_log));
        std::optional<Resident> holder;
        if (c.who == Beneath::HoldsTheLog) {
            holder.emplace(Resident::How::HoldsFile, upper_log);
            ASSERT_TRUE(holder->ready());
        }
        // The opener comes as the removal of the log begins (it waits for a lease, if one
        // stands), and writes once its open returns.
        pid_t opener = -1;
        struct stat log_id {};
        ASSERT_EQ(::stat(upper_log.c_str(), &log_id), 0);
        testing::OnRemoval cue([&](std::string_view, std::string_view path) {
            // Only the thread that removes the log goes past the name.
            if (c.who != Beneath::OpensTheLogAsItGoes || !path.ends_with("/logs/app.log") ||
                opener != -1)
                return;
            opener = testing::append_once(upper_moving_log, std::string(LATE_LINE));
            (void)testing::await_lease_break(log_id.st_ino);
        });
        const std::string added = layers + "/upper/src.qmk-moving/logs/new.log";
        ops.remove_old_copy = [&](const std::string& path, const auto&... rest) {
            if (c.who == Beneath::AddsAFileAsItGoes) testing::spit(added, "new\n");
            return real.remove_old_copy(path, rest...);
        };
        Progress p;
        auto r = move_out(
            src, tgt, p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
        cue.end();
        if (c.who == Beneath::AddsAFileAsItGoes) {
            EXPECT_EQ(slurp(added), "new\n");
        }
        if (opener > 0) {
            int status = -1;
            ASSERT_EQ(::waitpid(opener, &status, 0), opener);
            EXPECT_EQ(status, 0) << "the opener did not write";
        }
        if (holder) holder->append();
        EXPECT_EQ(
            r ? "moved: " + testing::without_unchecked(r->note) : "refused: " + r.error().message,
            c.said);
        if (!c.log.empty()) {
            EXPECT_EQ(slurp(c.log), "first line\n" + std::string(LATE_LINE));
        } else {
            EXPECT_EQ(fs::read_symlink(src).string(), tgt);
        }
    }
    ::umount2(merged.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace qmk::mover
