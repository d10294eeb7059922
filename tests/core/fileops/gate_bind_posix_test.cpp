// The gate against bind mounts of folders under a guarded place, through
// every entry point that changes files. The guarded places are this
// machine's own (/opt, /boot), so the tests stand a scratch file system in
// for them in a mount namespace of their own: they run as root, in a child
// process started under `unshare -m`; run directly, the child halves skip.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "platform/remove.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/on_removal.hpp"
#include "support/rerun_self.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;

constexpr const char* GATE_CHILD_ENV = "QMK_GATE_CHILD";
constexpr std::string_view NO_MOVE = "（系統或程式資料夾不提供搬家）";

// Runs test `filter` of this executable again as root in a private mount
// namespace, with a scratch folder of its own (the jail) in GATE_CHILD_ENV;
// true when it ran and passed.
bool run_in_mount_namespace(const std::string& filter) {
    return testing::run_in_private_mounts(filter, GATE_CHILD_ENV);
}

std::optional<std::string> gate_child_dir() { return testing::child_folder(GATE_CHILD_ENV); }

using testing::put;

// What the mover is expected to say of a path: nothing (it moves folders
// only), the gate's sentence, or any failure (a path it cannot reach).
enum class MoverSays : uint8_t { Nothing, Refusal, Failure };

// Hands `path` to every entry point that changes files and expects each to
// refuse it with `why`, the gate's sentence; the mover with `mover_why` when
// one is given (it names a mount that shows the path elsewhere).
void expect_refused_everywhere(const std::string& path, MoverSays mover, const std::string& why,
                               const std::string& move_to, const std::string& mover_why = "") {
    const Cancel never{false};
    const DeleteReport r = delete_tree(
        path, never, [](uint64_t) {}, [](const Step&) {});
    EXPECT_EQ(r.refused, why);
    EXPECT_EQ(r.deleted_files, 0u);
    Cancel stop{false};
    const std::vector<Outcome> out =
        delete_paths({path}, stop, [](size_t, size_t) { return true; });
    EXPECT_EQ(out[0].error, why);
    EXPECT_FALSE(out[0].ok);
    const RecycleResult rr = recycle_paths({path}, false);
    ASSERT_EQ(rr.failed.size(), 1u);
    EXPECT_EQ(rr.failed[0].second, why);
    const Status removed = platform::remove_tree(path);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find(": refused: "), std::string::npos)
        << removed.error().message;
    if (mover == MoverSays::Nothing) return;
    mover::Progress progress;
    auto moved = mover::move_out(path, move_to, progress, [](uint64_t) { return mover::Hook::Go; });
    ASSERT_FALSE(moved);
    if (mover == MoverSays::Refusal) {
        EXPECT_EQ(moved.error().message,
                  mover_why.empty() ? why + std::string(NO_MOVE) : mover_why);
    }
}

TEST(GateBinds, FoldersUnderAGuardedPlaceBoundElsewhereAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.UnderAGuardedPlace"));
}

// The child half of FoldersUnderAGuardedPlaceBoundElsewhereAreRefused. A tmpfs
// stands in for /opt and a scratch folder for /boot; /opt/app and
// /boot/grub are bound into the scratch folder, and a link leads into the
// first bind. Every path through them is refused as the place it lies in,
// by every entry point, and nothing in either place changes.
TEST(GateBindsChild, UnderAGuardedPlace) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    for (const char* f : {"top", "sub/inner/f", "sub/g", "bin/tool"})
        put(std::string("/opt/app/") + f, "program");
    const std::string boot = *dir + "/boot";
    put(boot + "/grub/grub.cfg", "menu");
    put(boot + "/grub/fonts/unicode.pf2", "font");
    ASSERT_EQ(::mount(boot.c_str(), "/boot", nullptr, MS_BIND, nullptr), 0);
    const std::string b = *dir + "/b", g = *dir + "/g", moved = *dir + "/moved";
    for (const auto& d : {b, g, moved}) fs::create_directories(d);
    ASSERT_EQ(::mount("/opt/app", b.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("/boot/grub", g.c_str(), nullptr, MS_BIND, nullptr), 0);
    fs::create_directory_symlink(b + "/sub", *dir + "/link");
    const testing::Manifest app = testing::manifest_of("/opt/app");
    const testing::Manifest grub = testing::manifest_of("/boot/grub");
    ASSERT_EQ(app.entries, 7u);

    const auto programs = removal_refusal_text("/opt/app/sub");
    const auto system = removal_refusal_text("/boot/grub/fonts");
    ASSERT_TRUE(programs && system);
    struct Case {
        std::string path;
        bool folder;
        const std::optional<std::string>& why;
    };
    const Case cases[] = {
        {b + "/top", false, programs},          {b + "/sub", true, programs},
        {b + "/sub/inner", true, programs},     {b + "/sub/inner/f", false, programs},
        {*dir + "/link/inner", true, programs}, {*dir + "/link/g", false, programs},
        {g + "/grub.cfg", false, system},       {g + "/fonts", true, system},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(fs::exists(c.path));
        EXPECT_EQ(removal_refusal_text(c.path), c.why);
        expect_refused_everywhere(c.path, c.folder ? MoverSays::Refusal : MoverSays::Nothing,
                                  *c.why, moved + "/m");
    }
    // One list is judged in one session of the gate: what it learnt of one
    // folder never lets a path through another mount pass.
    testing::EnvGuard env;
    env.set("XDG_DATA_HOME", *dir + "/xdg");
    for (const bool trash : {false, true}) {
        SCOPED_TRACE(trash ? "recycle_paths" : "delete_paths");
        const std::string plain = *dir + "/plain";
        put(plain + "/a", "x");
        put(plain + "/b", "x");
        const std::vector<std::string> list = {plain + "/a", b + "/top",      b + "/sub/g",
                                               plain + "/b", g + "/grub.cfg", *dir + "/link/g"};
        std::vector<std::optional<std::string>> said;
        if (trash) {
            const RecycleResult rr = recycle_paths(list, false);
            said.assign(list.size(), std::nullopt);
            for (const auto& [path, why] : rr.failed)
                said[std::find(list.begin(), list.end(), path) - list.begin()] = why;
        } else {
            Cancel stop{false};
            for (const Outcome& o : delete_paths(list, stop, [](size_t, size_t) { return true; }))
                said.push_back(o.error);
        }
        ASSERT_EQ(said.size(), list.size());
        const std::optional<std::string> want[] = {std::nullopt, programs, programs,
                                                   std::nullopt, system,   programs};
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(said[i], want[i]) << list[i];
        EXPECT_FALSE(fs::exists(plain + "/a"));
        EXPECT_FALSE(fs::exists(plain + "/b"));
    }
    EXPECT_EQ(testing::manifest_of("/opt/app"), app);
    EXPECT_EQ(testing::manifest_of("/boot/grub"), grub);
    EXPECT_TRUE(fs::is_empty(moved));
}

TEST(GateBinds, AChainDeeperThanAnyWalkUpIsStillJudgedToItsTop) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.DeepChain"));
}

// The child half of AChainDeeperThanAnyWalkUpIsStillJudgedToItsTop: 8,300
// folders below /opt/app (a tmpfs on /opt), reached 8,250 levels deep through
// a bind of "/" with everything mounted on it. The walk up from there meets
// /opt only after 8,250 folders; it goes on to the top, and the path is
// refused as a program folder by every entry point.
TEST(GateBindsChild, DeepChain) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    constexpr int DEPTH = 8300;
    constexpr int REACHED = 8250;
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=64m"), 0);
    ASSERT_TRUE(testing::make_chain("/opt/app", DEPTH, false));
    const std::string r = *dir + "/r";
    fs::create_directories(r);
    ASSERT_EQ(::mount("/", r.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
    std::string path = r + "/opt/app";
    for (int i = 0; i < REACHED; ++i) path += "/d";
    const auto programs = removal_refusal_text("/opt/app/d");
    ASSERT_TRUE(programs);
    EXPECT_EQ(removal_refusal_text(path), programs);
    // Moving a path this long is not this test's matter: it only must not happen.
    expect_refused_everywhere(path, MoverSays::Failure, *programs, *dir + "/moved");
    EXPECT_EQ(testing::chain_depth("/opt/app"), DEPTH);
}

// Runs `action` at the `at`-th removal or rename the library makes (counted
// from 1, on any thread), before that act, as another program would act
// between two items of one call or while a worker removes. The test jail
// still judges every act.
class ActAtRemoval {
  public:
    ActAtRemoval(size_t at, std::function<void()> action)
        : on_([this, at, action = std::move(action)](std::string_view, std::string_view) {
              if (count_.fetch_add(1) + 1 != at || !action) return;
              action();
              acted_by_ = count_.load();
          }) {}

    /// The acts begun by the time the action ended: on a busy machine the thread that runs it
    /// may wait for a processor while other workers go on removing.
    size_t acted_by() const { return acted_by_; }

  private:
    std::atomic<size_t> count_{0};
    std::atomic<size_t> acted_by_{0};
    testing::OnRemoval on_;
};

std::vector<std::string> make_files(const std::string& dir, size_t n) {
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) {
        paths.push_back(dir + "/f" + std::to_string(i));
        std::ofstream(paths.back()) << i;
    }
    return paths;
}

size_t entries_in(const std::string& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(GateBinds, SourcesOfBindsIntoGuardedPlacesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.Sources"));
}

// The child half of SourcesOfBindsIntoGuardedPlacesAreRefused. Folders of a
// scratch tree are bound at /home/bob, /opt/app and /home (a tmpfs stands in
// for /opt), and a folder of another file system at /opt/app2. Removing such
// a source, or a folder above it, empties the guarded place it is shown at:
// every entry point refuses it, and nothing changes anywhere.
TEST(GateBindsChild, Sources) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    const std::string s = *dir + "/S", img = *dir + "/img", moved = *dir + "/moved";
    put(s + "/srv/bob/notes.txt", "bob");
    put(s + "/appsrc/bin/tool", "tool");
    put(s + "/store/home/carol/f", "carol");
    put(s + "/store/other/f", "other");
    fs::create_directories(s + "/store/home/bob");
    fs::create_directories(img);
    fs::create_directories(moved);
    ASSERT_EQ(::mount("tmpfs", img.c_str(), "tmpfs", 0, "size=1m"), 0);
    put(img + "/sub/data", "data");
    fs::create_directories("/opt/app");
    fs::create_directories("/opt/app2");
    const std::pair<std::string, std::string> binds[] = {{s + "/appsrc", "/opt/app"},
                                                         {img + "/sub", "/opt/app2"},
                                                         {s + "/store/home", "/home"},
                                                         {s + "/srv/bob", "/home/bob"}};
    for (const auto& [from, at] : binds)
        ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
    ASSERT_TRUE(fs::exists("/home/bob/notes.txt"));
    const testing::Manifest before[] = {testing::manifest_of("/opt"), testing::manifest_of("/home"),
                                        testing::manifest_of(s), testing::manifest_of(img)};

    const auto programs = removal_refusal_text("/opt/not-here");
    const auto home = removal_refusal_text("/home/not-here");
    const auto top = removal_refusal_text("/not-here");
    ASSERT_TRUE(programs && home && top);
    // The mover names the bind that shows the source, or a folder of it, in that place.
    struct Case {
        std::string path;
        const std::optional<std::string>& why;
        std::string bound;  // the folder the mover names
        std::string at;     // where it is bound
    };
    const Case cases[] = {
        {s + "/srv/bob", home, s + "/srv/bob", "/home/bob"},
        {s + "/srv", home, s + "/srv/bob", "/home/bob"},
        {s + "/appsrc", programs, s + "/appsrc", "/opt/app"},
        {s + "/store/home", top, s + "/store/home", "/home"},
        {s + "/store", top, s + "/store/home", "/home"},
        {s, programs, s + "/appsrc", "/opt/app"},
        {img + "/sub", programs, img + "/sub", "/opt/app2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(removal_refusal_text(c.path), c.why);
        expect_refused_everywhere(c.path, MoverSays::Refusal, *c.why, moved + "/m",
                                  "「" + c.bound + "」也掛載在「" + c.at +
                                      "」（bind mount），搬走它，那裡的內容就會消失；"
                                      "為了安全沒有開始搬移，原資料夾沒有任何變動。");
    }
    // What lies beside a source, or inside one shown in a home folder, is ordinary.
    EXPECT_EQ(removal_refusal_text(s + "/store/other"), std::nullopt);
    EXPECT_EQ(removal_refusal_text(s + "/srv/bob/notes.txt"), std::nullopt);
    const testing::Manifest after[] = {testing::manifest_of("/opt"), testing::manifest_of("/home"),
                                       testing::manifest_of(s), testing::manifest_of(img)};
    for (size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_TRUE(fs::is_empty(moved));
}

TEST(GateBinds, AMountMadeDuringACallStopsItsRemovals) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.MountDuringACall"));
}

// The child half of AMountMadeDuringACallStopsItsRemovals. One call deletes
// (or sends to the Trash) the files of a folder; half way through, another
// program binds that folder under /opt (a tmpfs). Not one file shown there
// goes after the bind. Then a folder of the list is moved into a store bound
// at /opt/app and a link left at its old name: what was judged of it before
// does not let the rest of the list through.
TEST(GateBindsChild, MountDuringACall) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    const auto programs = removal_refusal_text("/opt/not-here");
    ASSERT_TRUE(programs);
    testing::EnvGuard env;
    env.set("XDG_DATA_HOME", *dir + "/xdg");
    constexpr size_t FILES = 400, BOUND_AT = 150;
    for (const bool trash : {false, true}) {
        SCOPED_TRACE(trash ? "recycle_paths" : "delete_paths");
        const std::string folder = *dir + (trash ? "/t" : "/d");
        const std::string at = std::string("/opt/app") + (trash ? "/t" : "/d");
        fs::create_directories(at);
        const std::vector<std::string> list = make_files(folder, FILES);
        std::vector<std::optional<std::string>> said(list.size());
        const auto bind = [&] {
            ASSERT_EQ(::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
        };
        if (trash) {
            // Item BOUND_AT, judged already, is on its way: the bind comes before
            // its rename (each item is renamed in with its two paths told to the guard).
            ActAtRemoval act(2 * BOUND_AT + 1, bind);
            for (const auto& [path, why] : recycle_paths(list, false).failed)
                said[std::find(list.begin(), list.end(), path) - list.begin()] = why;
        } else {
            Cancel stop{false};
            const auto out = delete_paths(list, stop, [&](size_t i, size_t) {
                if (i == BOUND_AT) bind();
                return true;
            });
            for (size_t i = 0; i < out.size(); ++i) said[i] = out[i].error;
        }
        const size_t gone = trash ? BOUND_AT + 1 : BOUND_AT;
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(said[i], i < gone ? std::nullopt : programs) << list[i];
        EXPECT_EQ(entries_in(at), FILES - gone);
    }

    // A folder judged once, then moved into a guarded store with a link at its name.
    const std::string store = *dir + "/store", x = *dir + "/x";
    fs::create_directories(store);
    fs::create_directories("/opt/app/s");
    ASSERT_EQ(::mount(store.c_str(), "/opt/app/s", nullptr, MS_BIND, nullptr), 0);
    const std::vector<std::string> list = make_files(x, 20);
    std::vector<std::optional<std::string>> said;
    Cancel stop{false};
    const auto progress = [&](size_t i, size_t) {
        if (i == 5) {
            fs::rename(x, store + "/x");
            fs::create_directory_symlink(store + "/x", x);
        }
        return true;
    };
    for (const Outcome& o : delete_paths(list, stop, progress)) said.push_back(o.error);
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(said[i], i < 5 ? std::nullopt : programs) << list[i];
    EXPECT_EQ(entries_in("/opt/app/s/x"), 15u);
}

TEST(GateBinds, AMountMadeDuringATreeDeleteStopsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.MountDuringATreeDelete"));
}

// The child half of AMountMadeDuringATreeDeleteStopsIt: while one call
// deletes a tree, on one worker, another program binds the tree's last
// folder under /opt (a tmpfs). The run of files being deleted then ends; not
// one file more goes, and what /opt/app shows stays whole.
TEST(GateBindsChild, MountDuringATreeDelete) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    const std::string tree = *dir + "/tree";
    for (int f = 0; f < 8; ++f) make_files(tree + "/a" + std::to_string(f), 10);
    fs::create_directories("/opt/app");
    // The folder bound is the last one listed: the listing's order is the file system's.
    std::string last;
    for (const auto& e : fs::directory_iterator(tree)) last = e.path().string();
    DeleteReport r;
    {
        ActAtRemoval bind(
            5, [&] { ASSERT_EQ(::mount(last.c_str(), "/opt/app", nullptr, MS_BIND, nullptr), 0); });
        const Cancel never{false};
        tbb::task_arena one(1);
        one.execute([&] {
            r = delete_tree(
                tree, never, [](uint64_t) {}, [](const Step&) {});
        });
    }
    // The run of files of the first folder listed was on its way; nothing after it,
    // not even that folder, empty by then.
    EXPECT_EQ(r.deleted_files, 10u);
    EXPECT_EQ(r.failed, 71u);
    EXPECT_EQ(entries_in("/opt/app"), 10u);
    size_t left = 0;
    for (int f = 0; f < 8; ++f) left += entries_in(tree + "/a" + std::to_string(f));
    EXPECT_EQ(left, 70u);
}

TEST(GateBinds, AChangeThroughAnOverlayIsJudgedInItsUpperLayer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.Overlay"));
}

// The child half of AChangeThroughAnOverlayIsJudgedInItsUpperLayer: an
// overlay whose upper layer lies in /opt/app (a tmpfs on /opt). Removing a
// file or folder through the merged view would remove it from the upper
// layer, or leave a whiteout there: every entry point refuses, and the upper
// layer is unchanged.
TEST(GateBindsChild, Overlay) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    const std::string lower = *dir + "/lower", merged = *dir + "/merged";
    put(lower + "/f", "lower file");
    put(lower + "/d/g", "lower folder");
    put("/opt/app/upper/h", "upper file");
    put("/opt/app/upper/e/i", "upper folder");
    fs::create_directories("/opt/app/work");
    fs::create_directories(merged);
    const std::string options =
        "lowerdir=" + lower + ",upperdir=/opt/app/upper,workdir=/opt/app/work";
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no overlay here: " << std::strerror(errno);
    const testing::Manifest upper = testing::manifest_of("/opt/app/upper");
    const auto programs = removal_refusal_text("/opt/not-here");
    ASSERT_TRUE(programs);
    testing::EnvGuard env;
    env.set("XDG_DATA_HOME", *dir + "/xdg");
    for (const char* name : {"f", "d", "d/g", "h", "e", "e/i"}) {
        const std::string path = merged + "/" + name;
        SCOPED_TRACE(path);
        const bool folder = fs::is_directory(path);
        expect_refused_everywhere(path, folder ? MoverSays::Refusal : MoverSays::Nothing, *programs,
                                  *dir + "/moved");
    }
    EXPECT_EQ(testing::manifest_of("/opt/app/upper"), upper);
    EXPECT_TRUE(fs::exists(merged + "/f"));
}

TEST(GateBinds, ARemovedBindSourceLeavesOrdinaryFoldersOrdinary) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.RemovedSource"));
}

// The child half of ARemovedBindSourceLeavesOrdinaryFoldersOrdinary: a bind
// at /opt/app whose source folder was removed afterwards shows in the mount
// table as "<source>//deleted". A new folder at the source's name, and one
// called "deleted" in it, are no part of /opt/app. A Trash's name inside an
// ordinary folder is no Trash.
TEST(GateBindsChild, RemovedSource) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    const std::string plain = *dir + "/S/plain";
    fs::create_directories(plain);
    fs::create_directories("/opt/app");
    ASSERT_EQ(::mount(plain.c_str(), "/opt/app", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::rmdir(plain.c_str()), 0);
    put(plain + "/deleted/sub/f", "mine");
    put(plain + "/deleted/sub/g", "mine");
    put(*dir + "/project/.Trash-2024/notes", "mine");
    Cancel stop{false};
    const auto out = delete_paths({plain + "/deleted/sub/f", *dir + "/project/.Trash-2024"}, stop,
                                  [](size_t, size_t) { return true; });
    for (const Outcome& o : out) EXPECT_TRUE(o.ok) << o.path << ": " << o.error.value_or("");
    const Cancel never{false};
    const DeleteReport r = delete_tree(
        plain + "/deleted", never, [](uint64_t) {}, [](const Step&) {});
    EXPECT_EQ(r.refused, std::nullopt);
    EXPECT_EQ(r.deleted_files, 1u);
    EXPECT_FALSE(fs::exists(plain + "/deleted"));
}

TEST(GateBinds, AnOrdinaryDeleteWorksInAChroot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.Chroot"));
}

// The child half of AnOrdinaryDeleteWorksInAChroot: the process's root is a
// folder that is no mount point, so the mount table leaves out the mount
// that holds it. Files on the root's own file system and on a tmpfs mounted
// inside are deleted; the guarded places are still refused.
TEST(GateBindsChild, Chroot) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    const std::string root = *dir + "/root";
    for (const char* d : {"/proc", "/w/tmp", "/opt/app", "/usr/lib"})
        fs::create_directories(root + d);
    put(root + "/w/data/f", "mine");
    put(root + "/w/data/d/g", "mine");
    put(root + "/opt/app/tool", "program");
    ASSERT_EQ(::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", (root + "/w/tmp").c_str(), "tmpfs", 0, "size=1m"), 0);
    put(root + "/w/tmp/f", "mine");
    ASSERT_EQ(::chroot(root.c_str()), 0);
    ASSERT_EQ(::chdir("/"), 0);
    testing::JailScope inside("/w");
    testing::EnvGuard env;
    env.set("HOME", "/w/home");
    env.set("XDG_DATA_HOME", "/w/xdg");
    Cancel stop{false};
    const auto out = delete_paths({"/w/data/f", "/w/tmp/f", "/opt/app/tool"}, stop,
                                  [](size_t, size_t) { return true; });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].ok) << out[0].error.value_or("");
    EXPECT_TRUE(out[1].ok) << out[1].error.value_or("");
    EXPECT_EQ(out[2].error, removal_refusal_text("/opt/not-here"));
    const Cancel never{false};
    const DeleteReport r = delete_tree(
        "/w/data/d", never, [](uint64_t) {}, [](const Step&) {});
    EXPECT_EQ(r.refused, std::nullopt);
    EXPECT_EQ(r.deleted_files, 1u);
    EXPECT_FALSE(fs::exists("/w/data/f"));
    EXPECT_FALSE(fs::exists("/w/tmp/f"));
    EXPECT_FALSE(fs::exists("/w/data/d"));
    EXPECT_TRUE(fs::exists("/opt/app/tool"));
}

// Removes `path` through every entry point that deletes and expects each to
// remove nothing: a folder met below it, shown elsewhere by a mount, refuses
// its whole tree.
void expect_nothing_removed_below(const std::string& path) {
    const Cancel never{false};
    const DeleteReport r = delete_tree(
        path, never, [](uint64_t) {}, [](const Step&) {});
    EXPECT_EQ(r.deleted_files, 0u);
    EXPECT_GT(r.failed, 0u);
    // Said in the sentence of the place the tree would take along.
    EXPECT_TRUE(r.refused);
    Cancel stop{false};
    const auto out = delete_paths({path}, stop, [](size_t, size_t) { return true; });
    EXPECT_FALSE(out[0].ok);
    EXPECT_EQ(out[0].error, r.refused);
    const Status removed = platform::remove_tree(path);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find(": refused: "), std::string::npos)
        << removed.error().message;
}

TEST(GateBinds, BindSourcesInAChrootAreKnownByIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.ChrootSources"));
}

// The child half of BindSourcesInAChrootAreKnownByIdentity: in a chroot whose
// root is no mount point, /d/x/s is bound at /opt/app and /d/x/st/bob at
// /home/bob. The table leaves out the mount of the root, so where a source
// lies in its file system cannot be told from it; the roots of the binds are
// known by identity. Each source, and what lies in the one under /opt, is
// refused by every entry point; a folder above them goes nowhere; /opt/app
// and /home/bob stay whole.
TEST(GateBindsChild, ChrootSources) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    const std::string root = *dir + "/root";
    put(root + "/d/x/s/bin/tool", "tool");
    put(root + "/d/x/st/bob/notes.txt", "bob");
    put(root + "/d/x/st/other/f", "other");
    for (const char* d : {"/proc", "/opt/app", "/home/bob", "/w/moved"})
        fs::create_directories(root + d);
    ASSERT_EQ(::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr), 0);
    ASSERT_EQ(
        ::mount((root + "/d/x/s").c_str(), (root + "/opt/app").c_str(), nullptr, MS_BIND, nullptr),
        0);
    ASSERT_EQ(::mount((root + "/d/x/st/bob").c_str(), (root + "/home/bob").c_str(), nullptr,
                      MS_BIND, nullptr),
              0);
    ASSERT_EQ(::chroot(root.c_str()), 0);
    ASSERT_EQ(::chdir("/"), 0);
    testing::JailScope inside("/w");
    testing::EnvGuard env;
    env.set("HOME", "/w/home");
    env.set("XDG_DATA_HOME", "/w/xdg");
    const testing::Manifest app = testing::manifest_of("/opt/app");
    const testing::Manifest bob = testing::manifest_of("/home/bob");
    ASSERT_EQ(app.entries, 2u);
    const auto programs = removal_refusal_text("/opt/not-here");
    const auto home = removal_refusal_text("/home/not-here");
    ASSERT_TRUE(programs && home);
    struct Case {
        std::string path;
        MoverSays mover;
        const std::optional<std::string>& why;
    };
    const Case cases[] = {
        {"/d/x/s", MoverSays::Refusal, programs},
        {"/d/x/st/bob", MoverSays::Refusal, home},
        {"/d/x/s/bin", MoverSays::Refusal, programs},
        {"/d/x/s/bin/tool", MoverSays::Nothing, programs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(removal_refusal_text(c.path), c.why);
        expect_refused_everywhere(c.path, c.mover, *c.why, "/w/moved/m");
    }
    for (const char* above : {"/d/x", "/d/x/st"}) {
        SCOPED_TRACE(above);
        expect_nothing_removed_below(above);
    }
    EXPECT_EQ(testing::manifest_of("/opt/app"), app);
    EXPECT_EQ(testing::manifest_of("/home/bob"), bob);
    EXPECT_TRUE(fs::exists("/d/x/st/other/f"));
    EXPECT_TRUE(fs::is_empty("/w/moved"));
}

TEST(GateBinds, AnOverlaysLayersAreKnownWhereTheKernelFindsThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.OverlayLayers"));
}

// The child half of AnOverlaysLayersAreKnownWhereTheKernelFindsThem (a tmpfs
// stands in for /opt). Two overlays write into /opt/app, their upper layers
// named through a link to it ("lnk/up2") and through a link and ".."
// ("lnk2/../up3", which the kernel resolves past the link): nothing is
// removed, or put in a Trash, through them. A third overlay is shown at
// /opt/app2: its upper and lower folders, what lies in them, and the folder
// that holds them are refused when removed directly; the mover names the
// overlay whose layer each folder is. Nothing in /opt changes.
TEST(GateBindsChild, OverlayLayers) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    for (const char* d : {"/opt/app/wk2", "/opt/app/wk3", "/opt/app/sub", "/opt/app2"})
        fs::create_directories(d);
    put("/opt/app/up2/h", "upper");
    put("/opt/app/up3/h", "upper");
    fs::create_directory_symlink("/opt/app", *dir + "/lnk");
    fs::create_directory_symlink("/opt/app/sub", *dir + "/lnk2");
    const std::string layers = *dir + "/L";
    put(*dir + "/low/f", "lower");
    put(layers + "/up/h", "upper");
    put(layers + "/low/f", "lower");
    fs::create_directories(layers + "/wk");
    const std::pair<std::string, std::string> overlays[] = {
        {*dir + "/m2",
         "lowerdir=" + *dir + "/low,upperdir=" + *dir + "/lnk/up2,workdir=" + *dir + "/lnk/wk2"},
        {*dir + "/m3", "lowerdir=" + *dir + "/low,upperdir=" + *dir +
                           "/lnk2/../up3,workdir=" + *dir + "/lnk2/../wk3"},
        {"/opt/app2",
         "lowerdir=" + layers + "/low,upperdir=" + layers + "/up,workdir=" + layers + "/wk"},
    };
    for (const auto& [at, options] : overlays) {
        fs::create_directories(at);
        if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0)
            GTEST_SKIP() << "no overlay here: " << std::strerror(errno);
    }
    const testing::Manifest opt = testing::manifest_of("/opt");
    const auto programs = removal_refusal_text("/opt/not-here");
    ASSERT_TRUE(programs);
    testing::EnvGuard env;
    env.set("XDG_DATA_HOME", *dir + "/xdg");
    struct Case {
        std::string path;
        MoverSays mover;
        std::string mover_why;  // the mover names the overlay whose layer the folder is
    };
    const std::string of_overlay = "」是掛載在「/opt/app2」的 overlay 的";
    const std::string untouched = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    const Case cases[] = {
        {*dir + "/m2/f", MoverSays::Nothing, ""},
        {*dir + "/m2/h", MoverSays::Nothing, ""},
        {*dir + "/m3/f", MoverSays::Nothing, ""},
        {*dir + "/m3/h", MoverSays::Nothing, ""},
        {layers + "/up", MoverSays::Refusal,
         "「" + layers + "/up" + of_overlay +
             "上層資料夾（upperdir），搬走它，那個 overlay 就會失去內容、無法寫入" + untouched},
        {layers + "/low", MoverSays::Refusal,
         "「" + layers + "/low" + of_overlay +
             "下層資料夾（lowerdir），搬走它，那個 overlay 就會失去內容" + untouched},
        {layers + "/up/h", MoverSays::Nothing, ""},
        {layers + "/low/f", MoverSays::Nothing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(fs::exists(c.path));
        expect_refused_everywhere(c.path, c.mover, *programs, *dir + "/moved/m", c.mover_why);
    }
    expect_nothing_removed_below(layers);
    EXPECT_EQ(testing::manifest_of("/opt"), opt);
    EXPECT_TRUE(fs::exists(*dir + "/low/f"));
}

// Makes `n` empty files "f0", "f1"... in the folder `dir`, of any length.
void make_files_deep(const std::string& dir, size_t n) {
    const int fd = testing::open_dir_chain(dir, O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0) << dir.size();
    for (size_t i = 0; i < n; ++i)
        ::close(
            ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(fd);
}

// The entries of the folder `dir`, of any length.
size_t entries_deep(const std::string& dir) {
    const int fd = testing::open_dir_chain(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    size_t n = 0;
    while (const dirent* e = ::readdir(d))
        n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    ::closedir(d);
    return n;
}

TEST(GateBinds, AFolderRenamedIntoAGuardedPlaceMidDeleteStopsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.RenamedMidDelete"));
}

// The child half of AFolderRenamedIntoAGuardedPlaceMidDeleteStopsIt. A
// folder "app" of a scratch tmpfs is bound at /opt/app (a tmpfs on /opt
// below it). While a tree of that tmpfs is deleted, another program renames
// its folder "top" into "app", so that what is left of it lies in /opt/app:
// the folder that holds the files, or the top of a chain past PATH_MAX above
// it. The delete stops within a few runs of entries (the ones on their way
// when the folder moved), says that it stopped, and leaves the rest of the
// tree standing.
TEST(GateBindsChild, RenamedMidDelete) {
    const auto dir = gate_child_dir();
    if (!dir) GTEST_SKIP() << "runs only as the child of GateBinds.*";
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m"), 0);
    fs::create_directories("/opt/app");
    const std::string scratch = *dir + "/fs";
    fs::create_directories(scratch);
    ASSERT_EQ(::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=64m"), 0);
    fs::create_directories(scratch + "/app");
    ASSERT_EQ(::mount((scratch + "/app").c_str(), "/opt/app", nullptr, MS_BIND, nullptr), 0);
    constexpr size_t FILES = 2000, AT = 100;
    constexpr int DEEP = 2100;  // "/d" as many times is past PATH_MAX
    const auto deleted = [](int workers) {
        return [workers](const std::string& tree) {
            const Cancel never{false};
            DeleteReport r;
            tbb::task_arena arena(workers);
            arena.execute([&] {
                r = delete_tree(
                    tree, never, [](uint64_t) {}, [](const Step&) {});
            });
            EXPECT_GT(r.failed, 0u);
            EXPECT_EQ(r.refused, removal_refusal_text("/opt/not-here"));
            return static_cast<size_t>(r.deleted_files);
        };
    };
    struct Case {
        const char* what;
        int depth;  // of the chain between "top" and the folder of the files
        int workers;
        std::function<size_t(const std::string&)> remove;  // what it said went; SIZE_MAX: silent
    };
    const Case cases[] = {
        {"delete_tree, one worker", 0, 1, deleted(1)},
        {"delete_tree, six workers", 0, 6, deleted(6)},
        {"delete_tree past PATH_MAX", DEEP, 1, deleted(1)},
        {"remove_tree", 0, 1,
         [](const std::string& tree) {
             EXPECT_FALSE(platform::remove_tree(tree));
             return SIZE_MAX;
         }},
        {"delete_paths", 0, 1,
         [](const std::string& tree) {
             Cancel stop{false};
             const auto out = delete_paths({tree}, stop, [](size_t, size_t) { return true; });
             EXPECT_EQ(out[0].error, removal_refusal_text("/opt/not-here"));
             return SIZE_MAX;
         }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string tree = scratch + "/t" + std::to_string(i);
        const std::string top = "top" + std::to_string(i);
        fs::create_directories(tree);
        ASSERT_TRUE(testing::make_chain(tree + "/" + top, c.depth, false));
        const std::string below = testing::chain_path("", c.depth);
        make_files_deep(tree + "/" + top + below, FILES);
        const std::string moved = scratch + "/app/" + top;
        size_t said = 0;
        size_t moved_at = 0;
        {
            ActAtRemoval rename(
                AT, [&] { ASSERT_EQ(::rename((tree + "/" + top).c_str(), moved.c_str()), 0); });
            said = c.remove(tree);
            moved_at = rename.acted_by();
        }
        ASSERT_GE(moved_at, AT);
        const size_t left = entries_deep("/opt/app/" + top + below);
        EXPECT_LT(left, FILES - AT);
        // The runs on their way when the folder moved, and at most two more.
        EXPECT_GE(left + moved_at, FILES - (c.workers + 2) * platform::RUN);
        if (said != SIZE_MAX) {
            EXPECT_EQ(said + left, FILES);
        }
        EXPECT_TRUE(fs::exists(tree));
    }
}

}  // namespace
}  // namespace qmk::ops
