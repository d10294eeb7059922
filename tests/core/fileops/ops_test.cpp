/*
 * Tests the rules that keep a path from being deleted and the operations that delete or recycle
 * paths. The protection table checks `protection_reason` against `protected_roots()` for each
 * row's environment, and `antivirus_ids` runs over built trees. Other tests check which sentence
 * `delete_failure_text` picks, then cover `delete_tree`, `list_tree`, `check_deletable`,
 * `measure`, `delete_paths`, `recycle_paths` and `recycle_bin_capacity`. The environment is shared
 * by the whole process, so each case sets its variables through `EnvCase` or `EnvGuard`, which put
 * the old values back when the scope ends. Tests that touch files work in a `TempDir` under a
 * `JailScope` over that folder.
 */
#include "core/fileops/ops.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/trash.hpp"
#include "support/env_guard.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;
using testing::JailScope;
using testing::TempDir;

// The expected reason sentences, compared byte for byte with `protection_reason`'s output. `TOP`
// covers drive and share roots and also "/" on Linux, while `LX_TOP` is used for top-level folders
// such as "/proc" and "/home".
constexpr std::string_view TOP = "這是整顆磁碟的最上層，不能整個刪除。";
constexpr std::string_view RESTORE = "這是 Windows 存放系統還原等資料的地方，不能刪除。";
constexpr std::string_view BIN = "這是資源回收筒本身；要釋放空間請用「清空資源回收筒」。";
constexpr std::string_view AV = "這是防毒軟體自己保護的檔案，刪不掉，也不建議刪。";
constexpr std::string_view WIN = "這是 Windows 系統資料夾，刪了電腦可能無法正常開機。";
constexpr std::string_view USERS =
    "這是使用者帳戶的主資料夾，裡面有登入 Windows 需要的設定，不能整個刪除。";
constexpr std::string_view SHARED =
    "這裡存放各種程式的共用設定與資料，刪錯可能讓程式無法執行；確定不需要再刪。";
constexpr std::string_view LX_TOP = "這是系統最上層的資料夾，不能整個刪除。";
constexpr std::string_view LX_SYSTEM = "這是系統資料夾，刪了電腦可能無法正常開機。";
constexpr std::string_view LX_PACKAGES =
    "這裡是已安裝的程式。要移除程式，請用系統的套件管理工具解除安裝。";
constexpr std::string_view LX_HOME =
    "這是使用者帳戶的主資料夾，裡面有登入需要的設定，不能整個刪除。";

// Every variable `EnvCase` clears before a case, so a value from the machine running the test
// cannot reach a row. HOME is not in the list; it is kept and restored separately.
const char* const PROTECTION_VARS[] = {
    "SystemRoot",  "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
    "ProgramData", "TEMP",   "TMP",          "USERPROFILE"};

// Sets the variables of one case (every other protection variable unset) and
// puts the old values back at the end, HOME's too, which a case may set.
class EnvCase {
  public:
    // HOME is saved before anything changes, so the `set_env("HOME", ...)` in the table loop is
    // undone when this object dies. All listed variables are unset before the given ones are set,
    // so an empty map gives a case with none of them set.
    explicit EnvCase(const std::map<std::string, std::string>& vars) {
        env_.keep("HOME");
        for (const char* n : PROTECTION_VARS) env_.unset(n);
        for (const auto& [k, v] : vars) env_.set(k, v);
    }

  private:
    testing::EnvGuard env_;
};

// With no `reason`, `protection_reason` must return nothing. `warn` tells a warning (`warn_only`)
// from a refusal.
struct Want {
    std::optional<std::string_view> reason;
    bool warn = false;
};
const Want NONE{};
Want refused(std::string_view r) { return {r, false}; }
Want warned(std::string_view r) { return {r, true}; }

TEST(Protection, OneTableOfPathsAndEnvironments) {
    using Env = std::map<std::string, std::string>;
    // `TEMP` lies inside `ProgramData`, so a file in it is exempt (NONE) while the Temp folder
    // itself is still warned as shared. `ProgramW6432` repeats `ProgramFiles` so that the last
    // check can show the duplicate collapses.
    const Env windows = {
        {"SystemRoot", "C:\\Windows"},         {"ProgramFiles", "C:\\Program Files"},
        {"ProgramW6432", "C:\\Program Files"}, {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"ProgramData", "C:\\ProgramData"},    {"USERPROFILE", "C:\\Users\\alice"},
        {"TEMP", "C:\\ProgramData\\Temp"}};
    // Variables that are set but empty must protect and exempt nothing.
    const Env empty_values = {{"SystemRoot", ""},  {"ProgramFiles", ""}, {"ProgramData", ""},
                              {"USERPROFILE", ""}, {"TEMP", ""},         {"TMP", ""}};
    // With `SystemRoot` empty and `windir` set, the row expects `WIN`, so an empty `SystemRoot`
    // falls through to `windir`.
    const Env windir_only = {{"SystemRoot", ""}, {"windir", "C:\\Windows"}};
    TempDir t;
    // `home` is a real folder, so rows such as `home + "/.."` (its parent, refused as `LX_HOME`)
    // and `t / "users/other"` (a sibling home) resolve against the disk.
    const std::string home = t.mkdir("users/me");
    const Env lx = {{"HOME", home}};
    const bool posix_rows = !testing::windows_host();
    // The link to "/usr" lets the row `home + "/to-usr/lib"` expect `LX_SYSTEM`, which shows that
    // links are followed before matching.
    if (posix_rows) fs::create_directory_symlink("/usr", home + "/to-usr");

    // Rows without `posix` run on every host, so Windows-style paths are judged the same whatever
    // the host. Rows with `posix` are skipped on Windows hosts.
    struct Case {
        std::string path;
        const Env* env;
        Want want;
        bool posix = false;
    };
    // Matching is by whole path components and ignores case. "C:\\WindowsOld" is NONE, a
    // `ProgramData` sibling whose name only begins with the antivirus folder's name is just warned
    // as shared, and "e:\\$RECYCLE.BIN" and "\\\\?\\c:\\WINDOWS" still match. The empty path is
    // refused as `TOP`.
    const std::vector<Case> cases = {
        {"C:\\", &windows, refused(TOP)},
        {"c:", &windows, refused(TOP)},
        {"C:/", &windows, refused(TOP)},
        {"", &windows, refused(TOP)},
        {"\\\\server", &windows, refused(TOP)},
        {"\\\\server\\share", &windows, refused(TOP)},
        {"\\\\server\\share\\folder", &windows, NONE},
        {"D:\\System Volume Information\\x", &windows, refused(RESTORE)},
        {"E:\\$Recycle.Bin", &windows, refused(BIN)},
        {"e:\\$RECYCLE.BIN\\S-1-5-21\\x", &windows, refused(BIN)},
        {"F:\\ProgramData\\ESET", &windows, refused(AV)},
        {"F:\\ProgramData\\ESET\\Logs", &windows, refused(AV)},
        {"C:\\ProgramData\\ESETX", &windows, warned(SHARED)},
        {"C:\\Windows", &windows, refused(WIN)},
        {"C:\\Windows\\Temp", &windows, refused(WIN)},
        {"C:\\Windows\\Temp\\a.tmp", &windows, NONE},
        {"C:\\WindowsOld", &windows, NONE},
        {"\\\\?\\c:\\WINDOWS\\System32", &windows, refused(WIN)},
        {"C:\\Program Files (x86)\\App", &windows,
         refused("這裡是已安裝的程式。要移除程式，請到 Windows 設定的「應用程式」裡解除安裝。")},
        {"C:\\Users", &windows, refused(USERS)},
        {"C:\\Users\\bob", &windows, refused(USERS)},
        {"C:\\Users\\bob\\Downloads", &windows, NONE},
        {"C:\\ProgramData", &windows, warned(SHARED)},
        {"C:\\ProgramData\\Vendor\\cache", &windows, warned(SHARED)},
        {"C:\\ProgramData\\Temp\\x.log", &windows, NONE},
        {"C:\\ProgramData\\Temp", &windows, warned(SHARED)},
        // Nothing set: only the fixed places remain.
        {"C:\\Windows", nullptr, NONE},
        {"C:\\", nullptr, refused(TOP)},
        // Set but empty: protects and exempts nothing; SystemRoot="" leaves windir to speak.
        {"C:\\Windows\\x", &empty_values, NONE},
        {"C:\\data", &empty_values, NONE},
        {"C:\\Windows\\x", &windir_only, refused(WIN)},
        // Linux: the machine's own table.
        {"/", &lx, refused(TOP), true},
        {"//usr/lib/x", &lx, refused(LX_SYSTEM), true},
        {"/usr/local/bin", &lx, refused(LX_PACKAGES), true},
        {"/opt/app", &lx, refused(LX_PACKAGES), true},
        {"/var/lib/flatpak/app", &lx, refused(LX_PACKAGES), true},
        {"/proc", &lx, refused(LX_TOP), true},
        {"/home", &lx, refused(LX_TOP), true},
        {"/home/bob", &lx, refused(LX_HOME), true},
        {home, &lx, refused(LX_HOME), true},
        {home + "/..", &lx, refused(LX_HOME), true},
        {home + "/to-usr/lib", &lx, refused(LX_SYSTEM), true},
        {home + "/Downloads", &lx, NONE, true},
        {t / "users/other", &lx, refused(LX_HOME), true},
        {"/var/tmp", &lx, refused(LX_SYSTEM), true},
        {"/var/tmp/build", &lx, NONE, true},
        {"/dev/shm/x", &lx, NONE, true},
        {"/dev/null", &lx, refused(LX_SYSTEM), true},
        {"/var/log/syslog", &lx, warned(SHARED), true},
        {"/srv/www", &lx, warned(SHARED), true},
        {"/.Trash-1000/files/a", &lx, refused(BIN), true},
        {home + "/project/.Trash-2024", &lx, NONE, true},
        {home + "/.local/share/Trash", &lx, refused(BIN), true},
        {home + "/Downloads", &empty_values, NONE, true},
    };
    for (const Case& c : cases) {
        if (c.posix && !posix_rows) continue;
        SCOPED_TRACE(c.path);
        // A fresh `EnvCase` per row starts each row from a cleared environment; a null `env` means
        // no variable is set.
        EnvCase env(c.env ? *c.env : Env{});
        // Posix rows with another environment still need HOME at `home`. The last row
        // (`empty_values`) expects NONE for `home/Downloads` only because HOME names `home`.
        if (c.posix && c.env != &lx) platform::set_env("HOME", home);
        // `protected_roots()` is read after the row's environment is set, so it reflects that row.
        const auto v = protection_reason(c.path, protected_roots());
        if (!c.want.reason) {
            // The streamed `v->reason` is only evaluated when the expectation fails, that is when
            // `v` holds a value.
            EXPECT_FALSE(v) << v->reason;
            continue;
        }
        // `ASSERT` ends the test here, since the following lines read through `v`.
        ASSERT_TRUE(v);
        EXPECT_EQ(v->reason, *c.want.reason);
        EXPECT_EQ(v->warn_only, c.want.warn);
    }
    EnvCase env(windows);
    // Program roots come back lower-cased and without the duplicate that `ProgramW6432` adds, so
    // three variables give two entries.
    EXPECT_EQ(protected_roots().programs,
              (std::vector<std::string>{"c:\\program files", "c:\\program files (x86)"}));
}

// Windows reads "C:\Users\\alice" as "C:\Users\alice": the folder that holds the home
// folders is "C:\Users" either way, and a home folder beside it is refused.
TEST(Protection, UsersFolderOfAHomeWrittenWithADoubledSeparator) {
    EnvCase env(std::map<std::string, std::string>{{"USERPROFILE", "C:\\Users\\\\alice"}});
    for (const char* path : {"C:\\Users\\bob", "C:\\Users\\\\bob"}) {
        SCOPED_TRACE(path);
        const auto v = protection_reason(path, protected_roots());
        ASSERT_TRUE(v);
        EXPECT_EQ(v->reason, USERS);
    }
    // A folder beneath another user's home folder is not protected, even with the doubled
    // separator in `USERPROFILE`.
    EXPECT_FALSE(protection_reason("C:\\Users\\bob\\Downloads", protected_roots()));
}

TEST(Protection, AntivirusFoldersOfATree) {
    using testing::dir;
    tree::Tree c = testing::build_tree(
        "C:\\",
        {dir("ProgramData", {dir("Microsoft", {dir("Windows Defender", {})}), dir("x", {})})});
    // Only the antivirus folder inside the tree is listed by id, and `whole` stays false because
    // the root is outside it.
    const Protected p = antivirus_ids(c);
    EXPECT_FALSE(p.whole);
    ASSERT_EQ(p.ids.size(), 1u);
    EXPECT_EQ(c.path(p.ids[0]), "C:\\ProgramData\\Microsoft\\Windows Defender");
    tree::Tree inside = testing::build_tree("C:\\ProgramData\\ESET\\Logs", {});
    // A tree rooted inside an antivirus folder is protected as a whole, so no separate ids are
    // listed.
    const Protected w = antivirus_ids(inside);
    EXPECT_TRUE(w.whole);
    EXPECT_TRUE(w.ids.empty());
    EXPECT_FALSE(antivirus_ids(tree::Tree{}).whole);
    EXPECT_FALSE(is_antivirus_path("C:\\ProgramData\\ESETX"));
    // Matching ignores case, accepts forward slashes and does not depend on the drive letter.
    EXPECT_TRUE(is_antivirus_path("Q:/programdata/eset/x"));
}

TEST(FailureText, SentencesByCodeAndLength) {
    TempDir t;
    const std::string folder = t.mkdir("folder");
    const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
    std::string at_259 = "C:\\";
    // "C:\\" is 3 UTF-16 units and 128 emoji add 256, giving 259. At 259 the not-found sentence is
    // kept; appending "a" makes 260 and switches to the path-too-long sentence even though the
    // error is still not-found.
    for (int i = 0; i < 128; ++i) at_259 += smile;
    const Error not_found = Error::not_found("gone");
    EXPECT_EQ(delete_failure_text(at_259, not_found), "找不到這個項目（可能已經被刪除或移動）。");
    EXPECT_EQ(delete_failure_text(at_259 + "a", not_found),
              "路徑太長，資源回收筒無法處理（進階模式可以直接永久刪除）。");
    EXPECT_EQ(delete_failure_text(t / "x", Error::io("denied").with_code(5)),
              "沒有權限刪除（可能是系統或其他使用者的檔案）。");
    EXPECT_EQ(delete_failure_text(t / "x", Error::io("locked").with_code(32)),
              "檔案正在被其他程式使用；關閉那個程式後再試一次。");
    // Code 145 gives the folder sentence only when the path is an existing folder. The same code
    // on the missing `t / "x"` below gives the unknown-cause sentence.
    EXPECT_EQ(delete_failure_text(folder, Error::io("not empty").with_code(145)),
              "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。");
    EXPECT_EQ(delete_failure_text(t / "x", Error::io("not empty").with_code(145)),
              "無法刪除（原因不明）。");
    const std::string file = t.write("free.txt", "x");
    // With no failure given at all, the unknown-cause sentence is used.
    EXPECT_EQ(delete_failure_text(file, std::nullopt), "無法刪除（原因不明）。");
}

// A cause that no fixed sentence names is told in the system's words (a failure
// without the system's answer keeps the fallback sentences); the named causes keep
// their sentences whatever else is true of the path.
TEST(FailureText, OtherCausesInTheSystemsWords) {
    TempDir t;
    const std::string folder = t.mkdir("folder");
    const std::string file = t / "x";
    // Builds the expected text with the same `os_error_text` the code uses, so the test holds
    // whatever wording the system gives.
    const auto system = [](int err) {
        return platform::os_error_text(platform::error_from_errno(err));
    };
    struct Case {
        const char* what;
        std::string path;
        Error failure;
        std::string text;
    };
    // Causes without a fixed sentence get a prefix that depends on whether the path is a folder.
    // The last row has no errno answer and falls back to the folder sentence.
    const Case cases[] = {
        {"read-only file system", file, platform::error_from_errno(EROFS, file),
         "無法刪除：" + system(EROFS) + "。"},
        {"name too long", file, platform::error_from_errno(ENAMETOOLONG, file),
         "無法刪除：" + system(ENAMETOOLONG) + "。"},
        {"too many open files in a folder", folder, platform::error_from_errno(EMFILE, folder),
         "資料夾沒有整個刪除：" + system(EMFILE) + "。"},
        {"access denied", folder, platform::error_from_errno(EACCES, folder),
         "沒有權限刪除（可能是系統或其他使用者的檔案）。"},
        {"busy", file, platform::error_from_errno(EBUSY, file),
         "檔案正在被其他程式使用；關閉那個程式後再試一次。"},
        {"folder not empty", folder, platform::error_from_errno(ENOTEMPTY, folder),
         "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。"},
        {"no answer of the system", folder, Error::io("no space").with_code(112),
         "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(delete_failure_text(c.path, c.failure), c.text);
    }
}

// A small tree: two files in folders, an empty folder, a read-only file.
struct SmallTree {
    TempDir t;
    std::string root = t.mkdir("root");
    SmallTree() {
        t.write("root/a.txt", "1234");
        t.write("root/d/b.bin", std::string(5000, 'b'));
        t.mkdir("root/d/e/empty");
        const std::string ro = t.write("root/d/ro.txt", "read only");
        fs::permissions(ro, fs::perms::owner_read);
    }
};

TEST(DeleteTree, DeletesAndCountsATree) {
    SmallTree s;
    JailScope jail(s.t.path());
    const Cancel cancel{false};
    uint64_t per_file = 0;
    std::vector<Step::Kind> steps;
    // The first callback adds up bytes per deleted file; the second records each step's kind.
    const DeleteReport r = delete_tree(
        s.root, cancel, [&](uint64_t n) { per_file += n; },
        [&](const Step& st) { steps.push_back(st.kind); });
    EXPECT_EQ(r.deleted_files, 3u);
    EXPECT_EQ(r.deleted_bytes, 4u + 5000u + 9u);
    EXPECT_EQ(r.freed_bytes, r.deleted_bytes);
    EXPECT_EQ(per_file, r.deleted_bytes);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_FALSE(r.first_failure);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(fs::exists(s.root));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), Step::Kind::Deleting);

    // A missing root counts nothing and records no failure. Empty callbacks are accepted.
    const DeleteReport none = delete_tree(s.t / "missing", cancel, {}, {});
    EXPECT_EQ(none.deleted_files + none.failed + none.deleted_bytes, 0u);
    EXPECT_FALSE(none.first_failure);
}

TEST(DeleteTree, GateRefusesWithoutTouching) {
    const Cancel cancel{false};
    // The empty path, ".", a relative path and the root are refused before any file work, and each
    // counts as one failure.
    for (const std::string p : {"", ".", "relative/x", testing::windows_host() ? "C:\\" : "/"}) {
        SCOPED_TRACE(p);
        const DeleteReport r = delete_tree(p, cancel, {}, {});
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.failed, 1u);
        EXPECT_EQ(r.deleted_files, 0u);
    }
}

TEST(DeleteTree, CancelTurnsEveryFileLeftIntoAFailure) {
    SmallTree s;
    JailScope jail(s.t.path());
    Cancel cancel{false};
    // Cancelling at the first Deleting step leaves all three files, counted as failed with their
    // 5013 bytes. `first_failure` shows `a.txt` is the first file reached.
    const DeleteReport r = delete_tree(s.root, cancel, {}, [&](const Step& st) {
        if (st.kind == Step::Kind::Deleting) cancel = true;
    });
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.deleted_files, 0u);
    EXPECT_EQ(r.failed, 3u);
    EXPECT_EQ(r.failed_bytes, 4u + 5000u + 9u);
    ASSERT_TRUE(r.first_failure);
    EXPECT_EQ(*r.first_failure, s.t.native("root/a.txt"));
    // Empty folders are still removed after a cancel; files stay.
    EXPECT_FALSE(fs::exists(s.t / "root/d/e"));  // empty folders still go
    EXPECT_TRUE(fs::exists(s.t / "root/d/b.bin"));
}

TEST(DeleteTree, ListingProgressAndPrecheck) {
    TempDir t;
    JailScope jail(t.path());
    // 1200 empty files and three subfolders. `folders` counts 4 because it includes the root.
    for (int i = 0; i < 1200; ++i) t.write("root/f" + std::to_string(i), "");
    for (const char* d : {"root/s1", "root/s2", "root/s3"}) t.mkdir(d);
    const Cancel cancel{false};
    std::vector<uint64_t> calls;
    const Listing l = list_tree(t / "root", cancel, [&](uint64_t n) { calls.push_back(n); });
    EXPECT_EQ(l.files.size(), 1200u);
    EXPECT_EQ(l.folders.size(), 4u);
    // The progress callback is called exactly twice, each time with 1200.
    EXPECT_EQ(calls, (std::vector<uint64_t>{1200, 1200}));
    const Precheck p = check_deletable(t / "root", cancel, [](const Step&) {});
    EXPECT_EQ(p.files, 1200u);
    EXPECT_FALSE(p.blocked);
    EXPECT_FALSE(p.os_error);
    // `measure` gives the pair {1200, 0}: 1200 matches the file count and 0 matches the files'
    // empty contents.
    EXPECT_EQ(measure(t / "root"), (std::pair<uint64_t, uint64_t>{1200, 0}));
}

TEST(DeletePaths, StopsWhenTheCallerSaysSo) {
    SmallTree s;
    JailScope jail(s.t.path());
    const std::string a = s.t.write("one.txt", "1");
    const std::string b = s.t.write("two.txt", "2");
    Cancel stop{false};
    // The callback receives (index, total) and returns false at index 1. Item 0 is deleted, while
    // item 1 and every later item fail with `STOPPED` and stay.
    const auto out = delete_paths({a, b, s.root}, stop, [](size_t i, size_t) { return i != 1; });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].ok);
    for (int i : {1, 2}) {
        EXPECT_FALSE(out[i].ok);
        EXPECT_EQ(out[i].error, std::string(STOPPED));
    }
    EXPECT_TRUE(fs::exists(b));
    Cancel go{false};
    // `delete_paths` removes a whole folder; the empty path fails on its own without stopping the
    // call.
    const auto folder = delete_paths({s.root, ""}, go, [](size_t, size_t) { return true; });
    EXPECT_TRUE(folder[0].ok);
    EXPECT_FALSE(fs::exists(s.root));
    EXPECT_FALSE(folder[1].ok);
}

TEST(Recycle, FakeBinMovesInOrderWithThePause) {
    TempDir t;
    JailScope jail(t.path());
    const std::string bin = t / "bin";
    const std::string a = t.write("a.txt", "a");
    const std::string b = t.write("b.txt", "b");
    testing::EnvGuard env;
    env.set("FERROVANE_TEST_HOOKS", "1");
    env.set("FERROVANE_FAKE_RECYCLE", bin);
    // The hooks in these variables only take effect with `FERROVANE_TEST_HOOKS` set. The pause
    // makes moving the two existing files take at least 100 ms, and the missing third item still
    // leaves `code` at 0.
    env.set("FERROVANE_FAKE_RECYCLE_MS", "+50");
    const auto start = std::chrono::steady_clock::now();
    const RecycleResult r = recycle_paths({a, b, t / "missing"}, false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.aborted);
    EXPECT_GE(took, std::chrono::milliseconds(100));
    const std::string pid = std::to_string(platform::current_process_id());
    // Names in the fake bin are pid-index-name; indices 0 and 1 show the items were moved in
    // order.
    EXPECT_TRUE(fs::exists(bin + "/" + pid + "-0-a.txt"));
    EXPECT_TRUE(fs::exists(bin + "/" + pid + "-1-b.txt"));
    EXPECT_FALSE(fs::exists(a));
}

TEST(Recycle, TestBinHookAndShellRecord) {
    struct Case {
        const char* hook;
        uint64_t bytes;
        std::optional<uint64_t> capacity;
    } cases[] = {{"1000, 5000", 1000, 5000}, {"abc,5000", 0, 5000}, {"7,x", 7, std::nullopt}};
    testing::EnvGuard env;
    env.set("FERROVANE_TEST_HOOKS", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        env.set("FERROVANE_TEST_BIN", c.hook);
        const BinInfo b = recycle_bin_capacity(testing::windows_host() ? "C:\\" : "/");
        EXPECT_EQ(b.items, 30u);
        EXPECT_EQ(b.bytes, c.bytes);
        EXPECT_EQ(b.capacity, c.capacity);
        EXPECT_FALSE(b.nuke_on_delete);
    }
    env.set("FERROVANE_TEST_BIN", "5000");
    // A value without a comma does not give the hook's 30 items.
    EXPECT_NE(recycle_bin_capacity(testing::windows_host() ? "C:\\" : "/").items, 30u);

    EXPECT_EQ(platform::shell_path_list({"C:\\a", "b", "\xE4\xB8\xAD"}),
              std::u16string(u"C:\\a\0b\0\u4E2D\0\0", 10));
    EXPECT_EQ(platform::shell_path_list({}), std::u16string(1, u'\0'));
    EXPECT_EQ(platform::shell_delete_flags(false), 0x454u);
    // Passing true adds the bit 0x4000 to the value returned for false.
    EXPECT_EQ(platform::shell_delete_flags(true), 0x4454u);
}

}  // namespace
}  // namespace qmk::ops
