// The gate against bind mounts of folders under a guarded place, through
// every entry point that changes files. The guarded places are this
// machine's own (/opt, /boot), so the tests stand a scratch file system in
// for them in a mount namespace of their own: they run as root, in a child
// process started under `unshare -m`; run directly, the child halves skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/fileops/mover.hpp"
#include "core/fileops/ops.hpp"
#include "platform/remove.hpp"
#include "support/env_guard.hpp"
#include "support/fsfixture.hpp"
#include "support/jail.hpp"
#include "support/manifest.hpp"
#include "support/rerun_self.hpp"
#include "support/tempdir.hpp"

namespace qmk::ops {
namespace {

namespace fs = std::filesystem;

constexpr const char* GATE_CHILD_ENV = "QMK_GATE_CHILD";
constexpr std::string_view NO_MOVE = "（系統或程式資料夾不提供搬家）";

// Runs test `filter` of this executable again as root in a private mount
// namespace, with `dir` in GATE_CHILD_ENV; true when it ran and passed.
bool run_in_mount_namespace(const std::string& filter, const std::string& dir) {
    return testing::rerun_self({"/usr/bin/unshare", "-m", "--propagation", "private"}, filter,
                               GATE_CHILD_ENV, dir);
}

std::optional<std::string> gate_child_dir() { return testing::child_folder(GATE_CHILD_ENV); }

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// What the mover is expected to say of a path: nothing (it moves folders
// only), the gate's sentence, or any failure (a path it cannot reach).
enum class MoverSays : uint8_t { Nothing, Refusal, Failure };

// Hands `path` to every entry point that changes files and expects each to
// refuse it with `why`, the gate's sentence.
void expect_refused_everywhere(const std::string& path, MoverSays mover, const std::string& why,
                               const std::string& move_to) {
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
        EXPECT_EQ(moved.error().message, why + std::string(NO_MOVE));
    }
}

TEST(GateBinds, FoldersUnderAGuardedPlaceBoundElsewhereAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    testing::TempDir t;
    testing::JailScope jail(t.path());
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.UnderAGuardedPlace", t.path()));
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
    testing::TempDir t;
    testing::JailScope jail(t.path());
    EXPECT_TRUE(run_in_mount_namespace("GateBindsChild.DeepChain", t.path()));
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

}  // namespace
}  // namespace qmk::ops
