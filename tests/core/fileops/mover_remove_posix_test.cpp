// The removal of the old copy spread over the pool: every file under a lease of its own, held
// across the unlinks of all its names, and still two names of one file both go; what another
// process changed after the walk stays; a file of another user, which no lease can be had on,
// stays; the note says every cause met.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fileops/mover.hpp"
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

// A name's lease taken on one thread is an opener to the lease of the file's other name on
// another: while the first name's removal stands still under its lease, the other's must wait
// its turn, not stay as held. Names of files with one name go alongside.
TEST(OldCopyRemoval, NamesOfOneFileInFoldersOfTheirOwnAllGo) {
    TempDir t;
    testing::JailScope jail(t.path());
    const std::string old = t.mkdir("old");
    t.write("old/a/one", "one file, three names");
    t.mkdir("old/b/c");
    fs::create_hard_link(t / "old/a/one", t / "old/b/two");
    fs::create_hard_link(t / "old/a/one", t / "old/b/c/three");
    for (const char* rel : {"a/x", "b/y", "b/c/z", "top"}) t.write(std::string("old/") + rel, rel);
    auto list = walk(old);
    ASSERT_TRUE(list) << list.error().message;

    std::atomic<bool> first{false};
    testing::OnRemoval cue([&](std::string_view, std::string_view path) {
        const bool linked =
            path.ends_with("/one") || path.ends_with("/two") || path.ends_with("/three");
        // Long enough for the pool to reach the other names meanwhile.
        if (linked && !first.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const OldCopyRemoval r = native_file_ops().remove_old_copy(
        old, *list, old, [] { return false; }, false, nullptr);
    EXPECT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(r.held, "");
    EXPECT_EQ(r.changed, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
}

// The names of one file go one right after the other on one thread, under one lease that
// stands from before the first goes (as the kernel shows it at each), not each name under a
// lease of its own as the pool comes to its folder.
TEST(OldCopyRemoval, TheNamesOfAFileGoTogetherUnderOneLease) {
    TempDir t;
    testing::JailScope jail(t.path());
    const std::string old = t.mkdir("old");
    for (const char* file : {"f1", "f2", "f3"}) {
        t.write(std::string("old/x/") + file, file);
        for (const char* other : {"y", "z"}) {
            t.mkdir(std::string("old/") + other);
            fs::create_hard_link(old + "/x/" + file, old + "/" + other + "/" + file);
        }
    }
    for (const char* rel : {"x/alone", "y/alone", "top"}) t.write(std::string("old/") + rel, rel);
    auto list = walk(old);
    ASSERT_TRUE(list) << list.error().message;

    // Each name's removal as it comes: the file's number, whether a lease on it stood, the
    // thread, in the order of the removals.
    struct Removal {
        uint64_t ino;
        bool leased;
        std::thread::id thread;
    };
    std::mutex lock;
    std::vector<Removal> removals;
    std::set<uint64_t> linked;
    for (const FileEntry& f : list->files)
        if (f.nlink > 1) linked.insert(f.ino);
    testing::OnRemoval cue([&](std::string_view op, std::string_view path) {
        struct stat st {};
        if (op != "remove" || ::lstat(std::string(path).c_str(), &st) != 0 ||
            !linked.contains(st.st_ino))
            return;
        const bool leased = testing::lease_shown(st.st_ino, "LEASE");
        std::lock_guard one(lock);
        removals.push_back({st.st_ino, leased, std::this_thread::get_id()});
    });
    const OldCopyRemoval r = native_file_ops().remove_old_copy(
        old, *list, old, [] { return false; }, false, nullptr);
    cue.end();
    EXPECT_TRUE(r.status) << r.status.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
    // The removals of a thread, by the file's number: three of the same file one after the
    // other, each under a lease.
    ASSERT_EQ(removals.size(), 9u);
    std::map<std::thread::id, std::vector<uint64_t>> by_thread;
    for (const Removal& each : removals) {
        EXPECT_TRUE(each.leased);
        by_thread[each.thread].push_back(each.ino);
    }
    for (const auto& [thread, inos] : by_thread) {
        ASSERT_EQ(inos.size() % 3, 0u);
        for (size_t i = 0; i < inos.size(); i += 3) {
            EXPECT_EQ(inos[i + 1], inos[i]);
            EXPECT_EQ(inos[i + 2], inos[i]);
        }
    }
}

// Runs `act` in a child process and waits for it: another program changing the tree.
void by_another_process(const std::function<bool()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(act() ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
}

// What another process changes in the old copy after its walk stays, and the old copy with
// it: a file written, a name added to a folder, a listed name replaced by another file. Before
// the removal begins (a walk of it then finds it changed, and it is listed one folder after
// the other), and as its first entry goes (the walk is the listing, and the change is met as
// each entry goes). One thread removes, so that the first entry to go is never the one changed.
TEST(OldCopyRemoval, WhatAnotherProcessChangedAfterTheWalkStays) {
    enum class When { BeforeTheRemoval, AsItBegins };
    struct Case {
        const char* what;
        When when;
        std::function<bool(const std::string& old)> change;  // in the child
        const char* changed;                                 // as the removal says it
        std::map<std::string, std::string> left;             // files of the old copy after it
    };
    const auto written = [](const std::string& old) {
        const std::string path = old + "/b/y";
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        return fd >= 0 && ::write(fd, " and more", 9) == 9;
    };
    const auto added = [](const std::string& old) {
        const std::string path = old + "/b/new";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && ::write(fd, "new", 3) == 3;
    };
    const auto replaced = [](const std::string& old) {
        const std::string from = old + "/../other";
        const std::string to = old + "/b/y";
        return ::rename(from.c_str(), to.c_str()) == 0;
    };
    const Case cases[] = {
        {"written before", When::BeforeTheRemoval, written, "b/y", {{"b/y", "b/y and more"}}},
        {"written as it begins", When::AsItBegins, written, "b/y", {{"b/y", "b/y and more"}}},
        {"added before", When::BeforeTheRemoval, added, "b/new", {{"b/new", "new"}}},
        {"added as it begins", When::AsItBegins, added, "b", {{"b/new", "new"}}},
        {"replaced before", When::BeforeTheRemoval, replaced, "b/y", {{"b/y", "another file"}}},
        {"replaced as it begins", When::AsItBegins, replaced, "b/y", {{"b/y", "another file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        testing::JailScope jail(t.path());
        const std::string old = t.mkdir("old");
        t.write("old/a/one", "one file, two names");
        t.mkdir("old/b");
        fs::create_hard_link(old + "/a/one", old + "/b/two");
        for (const char* rel : {"top", "a/x", "b/y"}) t.write(std::string("old/") + rel, rel);
        t.write("other", "another file");
        auto list = walk(old);
        ASSERT_TRUE(list) << list.error().message;
        if (c.when == When::BeforeTheRemoval) by_another_process([&] { return c.change(old); });
        bool done = c.when == When::BeforeTheRemoval;
        testing::OnRemoval cue([&](std::string_view op, std::string_view path) {
            if (done || op != "remove" || path.ends_with("/b/y")) return;
            done = true;
            by_another_process([&] { return c.change(old); });
        });
        OldCopyRemoval r;
        tbb::task_arena(1).execute([&] {
            r = native_file_ops().remove_old_copy(
                old, *list, old, [] { return false; }, false, nullptr);
        });
        cue.end();
        EXPECT_TRUE(done);
        EXPECT_FALSE(r.status);
        EXPECT_EQ(r.changed, c.changed);
        for (const auto& [rel, text] : c.left) EXPECT_EQ(slurp(old + "/" + rel), text) << rel;
    }
}

// A process of user 1234, started through setpriv, that holds `path` open for appending from
// the moment it is constructed and writes LATE_LINE through that descriptor when told to.
class OtherUsersWriter {
  public:
    explicit OtherUsersWriter(const std::string& path) {
        const std::vector<std::string> args = {
            "/usr/bin/setpriv",
            "--reuid=1234",
            "--regid=1234",
            "--clear-groups",
            "/bin/sh",
            "-c",
            "exec 3>>\"$0\" && echo ready && read go && printf '%s' \"$1\" >&3 && echo wrote",
            path,
            std::string(testing::LATE_LINE)};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int to[2];
        int from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(to[0], 0) < 0 || ::dup2(from[1], 1) < 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        ready_ = answer() == "ready\n";
    }
    OtherUsersWriter(const OtherUsersWriter&) = delete;
    OtherUsersWriter& operator=(const OtherUsersWriter&) = delete;
    ~OtherUsersWriter() {
        ::close(to_);
        ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return ready_; }
    /// Whether it wrote its line when told to.
    bool write() { return ::write(to_, "go\n", 3) == 3 && answer() == "wrote\n"; }

  private:
    std::string answer() {
        std::string line;
        char c = 0;
        while (line.size() < 16 && ::read(from_, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool ready_ = false;
};

// A normal user's move of a folder that holds another user's file: the mover may take no lease
// on it, and the scan of processes does not see that user's, so nothing can tell whether one
// of them holds it. It stays in the old copy, named with its cause in the note, while the rest
// of the old copy goes; a line its owner writes through a descriptor opened before the move
// is in it afterwards. As it is whether that user holds it or not.
constexpr const char* NOT_LEASED_ENV = "QMK_MOVER_NOT_LEASED";

TEST(OldCopyRemoval, AnotherUsersFileStaysAndKeepsItsLaterLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for files and processes of two users";
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held open by its owner" : "held by nobody");
        TempDir t;
        testing::JailScope jail(t.path());
        fs::permissions(t.path(), fs::perms(0755));
        t.write("mine/src/a.txt", "alpha");
        t.write("mine/src/logs/app.log", "mine\n");
        t.write("mine/src/logs/theirs.log", "first line\n");
        t.mkdir("other-disk");
        t.mkdir("out");
        for (const char* top : {"mine", "other-disk", "out"}) {
            ASSERT_EQ(::lchown((t / top).c_str(), 65534, 65534), 0);
            for (const auto& e : fs::recursive_directory_iterator(t / top))
                ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        }
        const std::string src = t.native("mine/src");
        const std::string moving = src + ".qmk-moving";
        const std::string tgt = t.native("other-disk/t");
        const std::string theirs = "/logs/theirs.log";
        ASSERT_EQ(::lchown((src + theirs).c_str(), 1234, 1234), 0);
        std::optional<OtherUsersWriter> owner;
        if (held) {
            owner.emplace(src + theirs);
            ASSERT_TRUE(owner->ready());
        }
        ASSERT_TRUE(testing::rerun_self(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
            "OldCopyRemovalChild.Move", NOT_LEASED_ENV, t.path()));
        // Named as kept, as a file whose group the move could not keep, and as a file nothing
        // could look into (the scan missed that user's processes).
        EXPECT_EQ(slurp(t / "out/note"),
                  "「" + moving + theirs +
                      "」是其他使用者的檔案，無法確認那位使用者的程式沒有在使用它，所以沒有刪除，"
                      "舊的一份還沒刪除的部分保留在「" +
                      moving + "」，新的一份在「" + tgt +
                      "」；請比對兩份之後再刪除舊的一份。有 1 個檔案或資料夾無法保留原來的群組（搬"
                      "移的使用者不是那個群組的成員，或目標的檔案系統不記錄群組），搬過去後群組和原"
                      "來不同，也不給新的群組任何權限：「" +
                      src + theirs +
                      "」。有 1 個檔案（其他使用者的，或所在的檔案系統不支援檢查）無法確認是否正在"
                      "被其他程式使用：「" +
                      src + theirs + "」。");
        EXPECT_EQ(slurp(t / "out/kept"), moving);
        EXPECT_EQ(slurp(t / "out/leftovers"), moving);
        EXPECT_EQ(fs::read_symlink(src).string(), tgt);
        // Only the other user's file is left of the old copy.
        EXPECT_FALSE(fs::exists(moving + "/a.txt"));
        EXPECT_FALSE(fs::exists(moving + "/logs/app.log"));
        if (owner) {
            ASSERT_TRUE(owner->write());
        }
        EXPECT_EQ(slurp(moving + theirs),
                  "first line\n" + std::string(held ? testing::LATE_LINE : ""));
        EXPECT_EQ(slurp(tgt + theirs), "first line\n");
    }
}

// The mover's half of AnotherUsersFileStaysAndKeepsItsLaterLine: the move, as user 65534; its
// note, kept copy and leftovers go to "out".
TEST(OldCopyRemovalChild, Move) {
    const auto dir = testing::child_folder(NOT_LEASED_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of OldCopyRemoval.AnotherUsersFile...";
    Progress p;
    auto r = move_out(
        *dir + "/mine/src", *dir + "/other-disk/t", p, [](uint64_t) { return Hook::Go; }, nullptr,
        testing::other_disk_ops());
    ASSERT_TRUE(r) << r.error().message;
    testing::spit(*dir + "/out/note", r->note);
    testing::spit(*dir + "/out/kept", r->kept);
    std::string leftovers;
    for (const std::string& l : r->leftovers) leftovers += (leftovers.empty() ? "" : "\n") + l;
    testing::spit(*dir + "/out/leftovers", leftovers);
}

// What the removal of the old copy met, each said in the note whatever else it met: a file
// held, a file opened as it was removed (whose writes may be in neither copy), an entry
// changed, files of other users kept.
TEST(OldCopyRemoval, TheNoteSaysEveryCauseItMet) {
    TempDir t;
    testing::JailScope jail(t.path());
    t.write("src/a.txt", "alpha");
    t.write("src/logs/app.log", "first line\n");
    t.mkdir("other-disk");
    const std::string src = t.native("src");
    const std::string moving = src + ".qmk-moving";
    const std::string tgt = t.native("other-disk/t");
    const auto q = [](const std::string& path) { return "「" + path + "」"; };
    const std::string held = "有程式正在使用" + q(moving + "/logs/app.log");
    const std::string reached =
        "有程式在" + q(moving + "/a.txt") + "刪除時打開了它，寫進它的內容可能不在任何一份裡";
    const std::string changed = "原資料夾在搬移期間有變動（logs/new.txt）";
    const std::string both = "，舊的一份還沒刪除的部分保留在" + q(moving) + "，新的一份在" +
                             q(tgt) + "；請比對兩份之後再刪除舊的一份。";
    struct Case {
        const char* what;
        OldCopyRemoval met;
        std::string note;
    };
    OldCopyRemoval held_and_reached;
    held_and_reached.held = "logs/app.log";
    held_and_reached.reached = "a.txt";
    OldCopyRemoval reached_and_changed;
    reached_and_changed.reached = "a.txt";
    reached_and_changed.changed = "logs/new.txt";
    OldCopyRemoval held_and_others;
    held_and_others.held = "logs/app.log";
    held_and_others.not_leased = {"a.txt", "logs/b.log"};
    held_and_others.not_leased_count = 7;
    const Case cases[] = {
        {"held, and opened as it went", held_and_reached, held + "；" + reached + both},
        {"opened as it went, and changed", reached_and_changed, reached + "；" + changed + both},
        {"held, and files of other users", held_and_others,
         held + "；有 7 個其他使用者的檔案（" + q(moving + "/a.txt") + "、" +
             q(moving + "/logs/b.log") + "等）無法確認那些使用者的程式沒有在使用，所以沒有刪除" +
             both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileOps ops = testing::other_disk_ops();
        // Something of the old copy went, and the rest stays as the removal met it.
        ops.remove_old_copy = [&](const std::string& path, const FileList&, const std::string&,
                                  const std::function<bool()>&, bool, platform::HeldLeases*) {
            EXPECT_EQ(path, moving);
            OldCopyRemoval out = c.met;
            out.status = Error::io("not removed").with_code(wincode::SHARING_VIOLATION);
            out.removed = 1;
            return out;
        };
        Progress p;
        auto r = move_out(
            src, tgt, p, [](uint64_t) { return Hook::Go; }, nullptr, ops);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(testing::without_unchecked(r->note), c.note);
        EXPECT_EQ(r->kept, moving);
        fs::remove(src);
        fs::rename(moving, src);
        fs::remove_all(tgt);
    }
}

}  // namespace
}  // namespace qmk::mover
