// A move whose file steps fail, with the failures injected through its file operations: the
// message the user reads and where the data is after each, without a second disk, root or a
// particular system. The target folder stands for another disk by the device its facts give.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fileops/mover.hpp"
#include "platform/error.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/other_disk.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

using testing::OTHER_DISK;

// Where a failure is injected, keyed by the last name of the path the step acts on (for a
// rename, the path renamed).
enum class Step { Create, Copy, Rename, Link, RemoveTree, Exchange, Unlink };

std::string last_name(std::string_view path) {
    const size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The backend's operations, the target's folder on a device of its own, and the steps named
// in `fails` failing before they touch anything.
struct FaultyOps {
    std::map<std::pair<Step, std::string>, Error> fails;
    FileOps ops = testing::other_disk_ops();

    FaultyOps() {
        const FileOps& real = native_file_ops();
        ops.create = [this, &real](const std::string& path) -> Status {
            if (auto e = fault(Step::Create, path)) return *e;
            return real.create(path);
        };
        ops.copy = [this, &real](const std::string& src, const std::string& dst,
                                 platform::AttributesLeft& left,
                                 platform::FolderMemo* folders) -> Status {
            if (auto e = fault(Step::Copy, src)) return *e;
            return real.copy(src, dst, left, folders);
        };
        ops.rename = [this, &real](std::string_view from, std::string_view to) -> Status {
            if (auto e = fault(Step::Rename, from)) return *e;
            return real.rename(from, to);
        };
        ops.link = [this, &real](const std::string& link, const std::string& target) -> Status {
            if (auto e = fault(Step::Link, link)) return *e;
            return real.link(link, target);
        };
        ops.remove_tree = [this, &real](std::string_view path, const auto&... stop) -> Status {
            if (auto e = fault(Step::RemoveTree, path)) return *e;
            return real.remove_tree(path, stop...);
        };
        // The switch's steps beside the source, keyed by the name they act on (the first).
        ops.rename_in = [this, &real](const platform::HeldParent& in, std::string_view from,
                                      std::string_view to) -> Status {
            if (auto e = fault(Step::Rename, from)) return *e;
            return real.rename_in(in, from, to);
        };
        ops.exchange_in = [this, &real](const platform::HeldParent& in, std::string_view a,
                                        std::string_view b) -> Status {
            if (auto e = fault(Step::Exchange, a)) return *e;
            return real.exchange_in(in, a, b);
        };
        ops.link_in = [this, &real](const platform::HeldParent& in, std::string_view name,
                                    const std::string& target) -> Status {
            if (auto e = fault(Step::Link, name)) return *e;
            return real.link_in(in, name, target);
        };
        ops.unlink_in = [this, &real](const platform::HeldParent& in,
                                      std::string_view name) -> Status {
            if (auto e = fault(Step::Unlink, name)) return *e;
            return real.unlink_in(in, name);
        };
    }
    FaultyOps(const FaultyOps&) = delete;
    FaultyOps& operator=(const FaultyOps&) = delete;

    std::optional<Error> fault(Step step, std::string_view path) const {
        auto it = fails.find({step, last_name(path)});
        if (it == fails.end()) return std::nullopt;
        return it->second;
    }
};

Error access_denied() { return Error::io("access denied").with_code(wincode::ACCESS_DENIED); }
Error no_space() { return Error::io("no space").with_code(wincode::DISK_FULL); }
Error vanished() { return Error::not_found("vanished").with_code(wincode::FILE_NOT_FOUND); }
Error now_a_link() { return Error::io("is now a link").with_code(wincode::ALREADY_EXISTS); }
Error no_exchange() { return Error::unsupported("cannot exchange"); }
Error busy() { return Error::io("busy").with_code(wincode::SHARING_VIOLATION); }
Error read_only() { return Error::io("read-only").with_code(wincode::WRITE_PROTECT); }

// A fault of the switch as this host's switch meets it. Windows exchanges no names: it renames
// the source aside and makes the link at the source's own path, where the same faults give the
// same messages (an exchange that cannot be made at all is no fault there).
std::pair<std::pair<Step, std::string>, Error> on_this_host(std::pair<Step, std::string> where,
                                                            Error error) {
    if (testing::windows_host()) {
        if (where == std::make_pair(Step::Exchange, std::string("src")) &&
            error.kind != ErrorKind::Unsupported)
            where.first = Step::Rename;
        if (where == std::make_pair(Step::Link, std::string("src.qmk-moving")))
            where.second = "src";
    }
    return {where, error};
}

TEST(MoverFaults, EachFailedStepSaysWhereTheDataIs) {
    constexpr std::string_view RESTORED = "；已還原成原來的樣子。";
    // Where the complete data is after the failure.
    enum class DataAt { Source, Moving };
    enum class Stays { Nothing, Partial, Target };
    struct Case {
        const char* what;
        std::vector<std::pair<std::pair<Step, std::string>, Error>> fails;
        std::string want;  // "{moving}", "{partial}" and "{target}" stand for those names as shown
        DataAt data_at;
        Stays stays = Stays::Nothing;  // a copy that could not be removed
    };
    const std::vector<Case> cases = {
        {"copy: no space",
         {{{Step::Copy, "b.txt"}, no_space()}},
         "複製「b.txt」失敗：no space",
         DataAt::Source},
        {"copy: access denied",
         {{{Step::Copy, "a.txt"}, access_denied()}},
         "複製「a.txt」失敗：access denied",
         DataAt::Source},
        {"copy: vanished",
         {{{Step::Copy, "b.txt"}, vanished()}},
         "複製「b.txt」失敗：vanished",
         DataAt::Source},
        {"create the copy's folder: access denied",
         {{{Step::Create, "sub"}, access_denied()}},
         "無法在目標建立資料夾：access denied",
         DataAt::Source},
        {"create the partial folder: no space",
         {{{Step::Create, "t.qmk-partial"}, no_space()}},
         "無法在目標建立資料夾：no space",
         DataAt::Source},
        // Only a holder's failure is "in use"; any other failure says its own cause.
        {"source exchanged with its link: busy",
         {{{Step::Exchange, "src"}, busy()}},
         "原資料夾正在被使用，無法切換（busy）。請關閉使用它的程式後再試；原資料夾沒有任何變動。",
         DataAt::Source},
        {"source exchanged with its link: read-only",
         {{{Step::Exchange, "src"}, read_only()}},
         "無法切換原資料夾（read-only）；原資料夾沒有任何變動。",
         DataAt::Source},
        {"no exchange, source aside: busy",
         {{{Step::Exchange, "src"}, no_exchange()}, {{Step::Rename, "src"}, busy()}},
         "原資料夾正在被使用，無法切換（busy）。請關閉使用它的程式後再試；原資料夾沒有任何變動。",
         DataAt::Source},
        {"copy to the target name: no space",
         {{{Step::Rename, "t.qmk-partial"}, no_space()}},
         "無法完成目標資料夾（no space）" + std::string(RESTORED),
         DataAt::Source},
        {"link beside the source: the name is now a link",
         {{{Step::Link, "src.qmk-moving"}, now_a_link()}},
         "無法在原位置建立捷徑（is now a link）" + std::string(RESTORED),
         DataAt::Source},
        {"no exchange, link fails and the way back vanished",
         {{{Step::Exchange, "src"}, no_exchange()},
          {{Step::Link, "src"}, now_a_link()},
          {{Step::Rename, "src.qmk-moving"}, vanished()}},
         "無法在原位置建立捷徑（is now a "
         "link）；還原失敗（vanished），原資料完整保存在「{moving}」。",
         DataAt::Moving},
        // A copy in the making that stays is named: with its mark the next run clears it;
        // checked and unmarked (it was about to become the target), the user decides.
        {"copy fails, the copy in the making stays",
         {{{Step::Copy, "b.txt"}, no_space()},
          {{Step::RemoveTree, "t.qmk-partial"}, access_denied()}},
         "複製「b.txt」失敗：no space。暫存的複本「{partial}」沒有刪除乾淨，下次搬移時會先刪除它。",
         DataAt::Source,
         Stays::Partial},
        {"source not switched, the checked copy at the target stays",
         {{{Step::Exchange, "src"}, busy()}, {{Step::RemoveTree, "t"}, access_denied()}},
         "原資料夾正在被使用，無法切換（busy）。請關閉使用它的程式後再試；原資料夾沒有任何變動。"
         "複本「{target}」沒有刪除乾淨，請確認裡面的資料後自行刪除。",
         DataAt::Source,
         Stays::Target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testing::JailScope jail(dir.path());
        dir.write("src/a.txt", "alpha");
        dir.write("src/b.txt", "bravo");
        dir.write("src/sub/c.txt", "charlie");
        dir.mkdir(std::string(OTHER_DISK));
        const std::string src = dir.native("src");
        const std::string tgt = dir.native(std::string(OTHER_DISK) + "/t");
        FaultyOps faulty;
        for (const auto& [where, error] : c.fails) faulty.fails.emplace(on_this_host(where, error));

        Progress progress;
        auto r = move_out(
            src, tgt, progress, [](uint64_t) { return Hook::Go; }, nullptr, faulty.ops);
        ASSERT_FALSE(r);
        std::string want = c.want;
        if (auto at = want.find("{moving}"); at != std::string::npos)
            want.replace(at, 8, src + ".qmk-moving");
        if (auto at = want.find("{partial}"); at != std::string::npos)
            want.replace(at, 9, tgt + ".qmk-partial");
        if (auto at = want.find("{target}"); at != std::string::npos) want.replace(at, 8, tgt);
        EXPECT_EQ(r.error().message, want);

        // The copy in the making stays only where the message says so, and the data is whole
        // where the message says.
        EXPECT_EQ(fs::exists(tgt + ".qmk-partial"), c.stays == Stays::Partial);
        const std::string at = c.data_at == DataAt::Source ? src : src + ".qmk-moving";
        EXPECT_EQ(slurp(at + "/a.txt"), "alpha");
        EXPECT_EQ(slurp(at + "/b.txt"), "bravo");
        EXPECT_EQ(slurp(at + "/sub/c.txt"), "charlie");
        if (c.data_at == DataAt::Source) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(src + ".qmk-moving")));
            EXPECT_EQ(fs::exists(tgt), c.stays == Stays::Target);
        }
    }
}

// Where the file system cannot exchange two names, the switch goes the old way: the source
// renamed aside, the link made at its path.
TEST(MoverFaults, WithoutAnExchangeTheSourceGoesAsideFirst) {
    if (testing::wine_host())
        GTEST_SKIP() << "Wine cannot set a reparse point (ERROR_NOT_SUPPORTED)";
    TempDir dir;
    testing::JailScope jail(dir.path());
    dir.write("src/a.txt", "alpha");
    dir.write("src/sub/c.txt", "charlie");
    dir.mkdir(std::string(OTHER_DISK));
    const std::string src = dir.native("src");
    const std::string tgt = dir.native(std::string(OTHER_DISK) + "/t");
    FaultyOps faulty;
    faulty.fails.emplace(std::make_pair(Step::Exchange, "src"), no_exchange());
    std::vector<Stage> stages;
    Progress progress;
    auto r = move_out(
        src, tgt, progress, [](uint64_t) { return Hook::Go; },
        [&](Stage s) { stages.push_back(s); }, faulty.ops);
    ASSERT_TRUE(r) << r.error().message;
    // Windows makes no link to wait beside the source: it never exchanges.
    std::vector<Stage> want{Stage::BeforeSwitch, Stage::TargetRenamed, Stage::LinkWaiting,
                            Stage::SourceRenamed, Stage::LinkMade};
    if (testing::windows_host()) want.erase(want.begin() + 2);
    EXPECT_EQ(stages, want);
    EXPECT_EQ(fs::read_symlink(src).string(), tgt);
    EXPECT_EQ(slurp(src + "/sub/c.txt"), "charlie");
    EXPECT_FALSE(fs::exists(fs::symlink_status(src + ".qmk-moving")));
}

// A source that loses files after its copy was made: the copy is never thrown away while the
// source is not whole, and the message says what became of the source and where the copy is,
// never that the source is as it was.
TEST(MoverFaults, CopyOfASourceThatIsNoLongerWholeStays) {
    enum class When { LastCopied, BeforeSwitch, SourceRenamed };
    struct Case {
        const char* what;
        When when;
        bool whole_folder;  // else only b.txt goes
        std::string ends;   // the message's end; "{...}" as in the table above
    };
    const std::string kept_partial = "，已經複製的檔案保留在「{partial}」，請確認裡面的資料。";
    const std::string kept_target =
        "，搬移前的完整複本保留在「{target}」（原位置沒有建立捷徑），請確認裡面的資料。";
    const std::string one_gone = std::string("原資料夾裡有 1 個檔案已經不在或被換掉了：「{src}") +
                                 (testing::windows_host() ? "\\" : "/") + "b.txt」";
    // The switch's own cause, as the host words a folder not found.
    const std::string not_found = platform::os_error_text(platform::error_from_errno(ENOENT));
    // Windows renames the source aside before any link is made: with the source aside gone,
    // the copy stays at the target and nothing is at the source's path.
    const std::string aside_gone =
        "：原資料夾「{src}.qmk-moving」已經不在了，搬移前的完整複本在「{target}」" +
        std::string(testing::windows_host() ? "" : "，原位置「{src}」是指向它的捷徑") + "。";
    const Case cases[] = {
        {"source deleted once its last file is copied", When::LastCopied, true,
         "；原資料夾「{src}」已經不在了" + kept_partial},
        {"a file deleted once the last file is copied", When::LastCopied, false,
         "；" + one_gone + kept_partial},
        {"source deleted before the switch", When::BeforeSwitch, true,
         "無法切換（" + not_found + "）；原資料夾「{src}」已經不在了" + kept_target},
        {"a file deleted before the switch", When::BeforeSwitch, false,
         "；" + one_gone + kept_target},
        {"a file deleted from the source aside", When::SourceRenamed, false,
         "；" + one_gone + kept_target},
        {"the source aside deleted", When::SourceRenamed, true, aside_gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testing::JailScope jail(dir.path());
        const std::map<std::string, std::string> files = {
            {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"sub/c.txt", "charlie"}};
        for (const auto& [rel, body] : files) dir.write("src/" + rel, body);
        dir.mkdir(std::string(OTHER_DISK));
        const std::string src = dir.native("src");
        const std::string tgt = dir.native(std::string(OTHER_DISK) + "/t");
        auto lose = [&](const std::string& root) {
            if (c.whole_folder) {
                fs::remove_all(root);
            } else {
                fs::remove(root + "/b.txt");
            }
        };
        const FileOps ops = testing::other_disk_ops();
        Progress progress;
        auto r = move_out(
            src, tgt, progress,
            [&](uint64_t n) {
                if (c.when == When::LastCopied && n == files.size()) lose(src);
                return Hook::Go;
            },
            [&](Stage s) {
                if (c.when == When::BeforeSwitch && s == Stage::BeforeSwitch) lose(src);
                if (c.when == When::SourceRenamed && s == Stage::SourceRenamed)
                    lose(src + ".qmk-moving");
            },
            ops);
        ASSERT_FALSE(r);
        std::string want = c.ends;
        for (const auto& [name, path] :
             {std::pair<std::string, std::string>{"{partial}", tgt + ".qmk-partial"},
              {"{target}", tgt},
              {"{src}", src}})
            for (size_t at; (at = want.find(name)) != std::string::npos;)
                want.replace(at, name.size(), path);
        const std::string& said = r.error().message;
        EXPECT_TRUE(said.ends_with(want)) << said << "\nwanted at its end: " << want;
        for (const char* claim : {"保持原樣", "沒有任何變動", "已還原", "完整保存"})
            EXPECT_EQ(said.find(claim), std::string::npos) << said;
        // Every file is still somewhere, whole.
        for (const auto& [rel, body] : files) {
            bool found = false;
            for (const std::string& root : {src, src + ".qmk-moving", tgt, tgt + ".qmk-partial"})
                found = found ||
                        (fs::is_regular_file(root + "/" + rel) && slurp(root + "/" + rel) == body);
            EXPECT_TRUE(found) << rel;
        }
        // A partial folder kept lost its mark: no later run deletes it as its own leftover.
        EXPECT_FALSE(fs::exists(tgt + ".qmk-partial/.ferrovane-partial-copy"));
    }
}

// A watch that cannot be set for another reason than the limit of watched folders (the limit
// of inotify instances, a folder gone): a change made by a process the scan for holders cannot
// see could go unnoticed, so the move stops before the copy, with the system's text.
TEST(MoverFaults, SourceThatCannotBeWatchedIsRefusedBeforeTheCopy) {
    TempDir dir;
    testing::JailScope jail(dir.path());
    dir.write("src/a.txt", "alpha");
    dir.write("src/sub/c.txt", "charlie");
    const std::string disk = dir.mkdir(std::string(OTHER_DISK));
    const std::string src = dir.native("src");
    const std::string tgt = dir.native(std::string(OTHER_DISK) + "/t");
    FaultyOps faulty;
    faulty.ops.watch = [](const std::string&, const FileList&) -> Result<platform::ChangeWatch> {
        return Error::io("no more watches");
    };
    Progress progress;
    auto r = move_out(
        src, tgt, progress, [](uint64_t) { return Hook::Go; }, nullptr, faulty.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message,
        "無法監看原資料夾的變動（no more watches）；為了安全沒有開始搬移，原資料夾沒有任何變動"
        "。");
    EXPECT_EQ(progress.phase.load(), 0);
    EXPECT_TRUE(fs::is_empty(disk));
    EXPECT_EQ(slurp(src + "/a.txt"), "alpha");
    EXPECT_EQ(slurp(src + "/sub/c.txt"), "charlie");
}

// Memory that runs out in any step of a move: before anything is written nothing is; in the
// copy the copy is removed; during the switch it is rolled back; while the old copy is removed
// the move stands, and its note says so and where the old copy is kept. Each failure says so,
// and is told as memory.
TEST(MoverFaults, MemoryRunningOutPutsBackWhatTheMoveWrote) {
    const FileOps& real = native_file_ops();
    const auto short_of_memory = [] { throw std::bad_alloc(); };
    struct Case {
        const char* what;
        std::function<void(FileOps&)> fail;  // makes the step run out
        std::optional<Stage> stage;          // or the switch runs out at this point
        std::string want;                    // empty: the move stands
    };
    const std::string no_memory = "記憶體不足，搬移無法完成";
    const std::vector<Case> cases = {
        {"watching the source",
         [&](FileOps& o) {
             o.watch = [&](const std::string&, const FileList&) -> Result<platform::ChangeWatch> {
                 short_of_memory();
                 return Error::other("not reached");
             };
         },
         std::nullopt, no_memory + "。"},
        {"copying a file, on the pool",
         [&](FileOps& o) {
             o.copy = [&](const std::string& from, const std::string& to,
                          platform::AttributesLeft& left, platform::FolderMemo* folders) {
                 if (last_name(from) == "b.txt") short_of_memory();
                 return real.copy(from, to, left, folders);
             };
         },
         std::nullopt, no_memory + "；原資料夾沒有任何變動。"},
        {"naming the copy",
         [&](FileOps& o) {
             o.rename = [&](std::string_view from, std::string_view to) {
                 if (from.ends_with(".qmk-partial")) short_of_memory();
                 return real.rename(from, to);
             };
         },
         std::nullopt, no_memory + "；已還原成原來的樣子。"},
        {"the source set aside", nullptr, Stage::SourceRenamed,
         no_memory + "；已還原成原來的樣子。"},
        {"the link made", nullptr, Stage::LinkMade, no_memory + "；已還原成原來的樣子。"},
        {"removing the old copy",
         [&](FileOps& o) {
             o.remove_old_copy = [&](const std::string&, const FileList&, const std::string&,
                                     const std::function<bool()>&, bool,
                                     platform::HeldLeases*) -> OldCopyRemoval {
                 short_of_memory();
                 return {};
             };
         },
         std::nullopt, ""},
    };
    const std::map<std::string, std::string> files = {
        {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"sub/c.txt", "charlie"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wine cannot set a reparse point: no link is made there.
        if (testing::wine_host() && (c.stage == Stage::LinkMade || c.want.empty())) continue;
        TempDir dir;
        testing::JailScope jail(dir.path());
        for (const auto& [rel, body] : files) dir.write("src/" + rel, body);
        dir.mkdir(std::string(OTHER_DISK));
        const std::string src = dir.native("src");
        const std::string tgt = dir.native(std::string(OTHER_DISK) + "/t");
        const std::string moving = src + ".qmk-moving";
        FileOps ops = testing::other_disk_ops();
        if (c.fail) c.fail(ops);
        Progress progress;
        auto r = move_out(
            src, tgt, progress, [](uint64_t) { return Hook::Go; },
            [&](Stage s) {
                if (s == c.stage) short_of_memory();
            },
            ops);
        const std::string whole = c.want.empty() ? tgt : src;
        for (const auto& [rel, body] : files) EXPECT_EQ(slurp(whole + "/" + rel), body) << rel;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt + ".qmk-partial")));
        if (!c.want.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.want);
            EXPECT_TRUE(ran_out_of_memory(r.error()));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(src)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tgt)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(moving)));
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(fs::read_symlink(src).string(), tgt);
        EXPECT_EQ(r->kept, moving);
        EXPECT_EQ(r->leftovers, std::vector<std::string>{moving});
        EXPECT_TRUE(r->memory_ran_out);
        EXPECT_EQ(r->note, "搬移已經完成，但記憶體不足，舊的一份沒有刪完：還沒刪除的部分保留在「" +
                               moving + "」，新的一份在「" + tgt +
                               "」；請比對兩份之後再刪除舊的一份。");
        for (const auto& [rel, body] : files) EXPECT_EQ(slurp(moving + "/" + rel), body) << rel;
    }
}

}  // namespace
}  // namespace qmk::mover
