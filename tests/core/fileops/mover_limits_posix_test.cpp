// The mover in a program that calls the library alone (tests/tools/move_alone.cpp: none of the
// command line's set-up of threads or memory), under limits on its address space, onto a tmpfs
// mounted in a mount namespace of the test's own. `MoverLimits.RealFileSystems` runs the
// `MoverLimitsNs` tests again as root under `unshare -m`; run directly, they skip.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/host.hpp"
#include "support/rerun_self.hpp"

namespace qmk::mover {
namespace {

namespace fs = std::filesystem;

constexpr const char* LIMITS_DIR = "QMK_MOVER_LIMITS_NS";

TEST(MoverLimits, RealFileSystems) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers' shadow memory needs the whole address space";
    EXPECT_TRUE(testing::run_in_private_mounts("MoverLimitsNs.*", LIMITS_DIR));
}

class MoverLimitsNs : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = testing::child_folder(LIMITS_DIR);
        if (!dir) GTEST_SKIP() << "runs inside MoverLimits.RealFileSystems";
        dir_ = *dir;
        other_ = dir_ + "/other";
        fs::create_directories(other_);
        ASSERT_EQ(::mount("none", other_.c_str(), "tmpfs", 0, "size=128m"), 0);
    }
    void TearDown() override {
        if (!other_.empty()) ::umount2(other_.c_str(), MNT_DETACH);
    }

    std::string dir_;
    std::string other_;
};

// Each limit moves a source of its own, all side by side, from where the program can start
// to well past where oneTBB's workers and their heaps fit: none ends on a signal (oneTBB
// ended the process when a worker it launched from a worker found no room for its stack), each
// moves or fails for memory with everything put back, and once it moves at a limit it moves at
// every higher one (a heap the allocator made for a worker at 200 MiB, and could not at
// 190 MiB, left the move too little room).
TEST_F(MoverLimitsNs, AProgramOfItsOwnNeverEndsOnASignalAndFitsEveryHigherLimit) {
    constexpr int FILES = 60;
    const int limits_mib[] = {44, 50, 56, 64, 80, 100, 128, 190, 200, 210, 300, 400};
    // Every source is written before any run starts: a run started meanwhile would inherit
    // the descriptor of the file being written, and hold it for that source's move.
    for (int mib : limits_mib)
        for (int i = 0; i < FILES; ++i)
            testing::put(dir_ + "/src" + std::to_string(mib) + "/f" + std::to_string(i),
                         "file " + std::to_string(i));
    std::vector<std::future<testing::ProcessResult>> runs;
    for (int mib : limits_mib) {
        const std::vector<std::string> argv = {"/bin/sh",
                                               "-c",
                                               "ulimit -v \"$0\" && exec timeout 60 \"$@\"",
                                               std::to_string(mib << 10),
                                               QMK_MOVE_ALONE_PATH,
                                               dir_ + "/src" + std::to_string(mib),
                                               other_ + "/t" + std::to_string(mib)};
        runs.push_back(
            std::async(std::launch::async, [argv] { return testing::run_process(argv); }));
    }
    int first_moved = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        const int mib = limits_mib[k];
        SCOPED_TRACE("ulimit -v " + std::to_string(mib) + " MiB");
        const testing::ProcessResult r = runs[k].get();
        const std::string src = dir_ + "/src" + std::to_string(mib);
        const std::string tgt = other_ + "/t" + std::to_string(mib);
        // 127: too little room to load the program's libraries; it never ran.
        if (r.code == 127 && first_moved == 0) continue;
        if (r.code == 0) {
            if (first_moved == 0) first_moved = mib;
            EXPECT_TRUE(fs::is_symlink(src));
            EXPECT_EQ(testing::slurp(tgt + "/f" + std::to_string(FILES - 1)),
                      "file " + std::to_string(FILES - 1));
            continue;
        }
        EXPECT_EQ(first_moved, 0) << "moved at " << first_moved << " MiB, not here: " << r.code
                                  << " " << r.err;
        // 3: `ran_out_of_memory`, the source whole and nothing at the target.
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(src)));
        EXPECT_EQ(testing::slurp(src + "/f0"), "file 0");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tgt + ".qmk-partial")));
    }
    EXPECT_NE(first_moved, 0);
    EXPECT_LE(first_moved, 64);
}

}  // namespace
}  // namespace qmk::mover
