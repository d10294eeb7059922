#include "core/walk/sys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/fileops/mover.hpp"
#include "platform/env.hpp"
#include "platform/sysinfo.hpp"
#include "support/env_guard.hpp"
#include "support/host.hpp"
#include "support/tempdir.hpp"

namespace qmk::sys {
namespace {

using qmk::testing::TempDir;

TEST(Sys, StorageKindOfTexts) {
    testing::EnvGuard env;
    env.unset("FERROVANE_VOLUMES");
    for (const char* p : {"", "C", "\\\\server\\share", "C:", "C:\\data", "relative"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(storage_kind(p), "unknown");
    }
    // A path of this machine asks the disk that holds it; /proc is on none.
    EXPECT_EQ(storage_kind("/proc"), "unknown");
}

// "/" asks the disk that holds it. The answer is found here another way: the root's mount
// source from the mount table, and that block device's own "rotational" by its name.
TEST(Sys, StorageKindOfTheRootFolder) {
    if (testing::windows_host()) GTEST_SKIP() << "the root folder and its disk are this system's";
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, device, source;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mount_point;
        fields >> id >> parent >> numbers >> root >> mount_point;
        const size_t dash = line.find(" - ");
        if (mount_point != "/" || dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fs_type;
        tail >> fs_type >> source;
        device = numbers;  // the last mount on "/" is the one in view
    }
    ASSERT_FALSE(device.empty());
    std::string want = "unknown";  // major 0: no disk (overlay, tmpfs)
    if (device.rfind("0:", 0) != 0) {
        const std::string name = source.substr(source.rfind('/') + 1);
        const std::filesystem::path block = "/sys/class/block/" + name;
        if (source.rfind("/dev/", 0) != 0 || !std::filesystem::exists(block))
            GTEST_SKIP() << "the root's device " << source
                         << " has no entry under /sys/class/block";
        for (const auto& q : {block / "queue/rotational", block / "../queue/rotational"}) {
            std::ifstream in(q);
            std::string v;
            if (!(in >> v)) continue;
            want = v == "1" ? "hdd" : v == "0" ? "ssd" : "unknown";
            break;
        }
    }
    EXPECT_EQ(storage_kind("/"), want) << source;
}

TEST(Sys, FreeSpaceOfTheNearestExistingFolder) {
    TempDir d;
    // Other tests write and delete at the same time, so the volume's free space moves: the
    // figure must lie between two direct readings taken around it. A few tries ride out a burst.
    bool within = false;
    std::string last;
    for (int attempt = 0; attempt < 20 && !within; ++attempt) {
        auto before = platform::available_bytes(d.path());
        auto later = free_space(d / "new/deeper/file.xlsx");
        auto after = platform::available_bytes(d.path());
        ASSERT_TRUE(before && later && after);
        const std::uint64_t slack = 16ull << 20;
        const std::uint64_t low = std::min(*before, *after), high = std::max(*before, *after);
        within = *later + slack >= low && *later <= high + slack;
        last =
            std::to_string(*before) + " " + std::to_string(*later) + " " + std::to_string(*after);
    }
    EXPECT_TRUE(within) << "before, figure, after: " << last;
    EXPECT_FALSE(free_space("no-such-relative-file.xlsx"));
    EXPECT_FALSE(free_space("Q:\\new\\file.xlsx"));
}

TEST(Sys, MemoryCounters) {
    Memory m = memory();
    EXPECT_GT(m.working_set, 0u);
    EXPECT_GE(m.peak_working_set, m.working_set);
    EXPECT_GE(m.peak_private_bytes, m.private_bytes);
}

TEST(Mover, VolumeRoot) {
    if (qmk::testing::windows_host()) GTEST_SKIP() << "POSIX mount points";
    EXPECT_EQ(mover::volume_root("/proc/self/status"), "/proc/");
    auto root = mover::volume_root("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->back(), '/');
    EXPECT_FALSE(mover::volume_root("/no/such/path"));
    EXPECT_FALSE(mover::volume_root(""));
    EXPECT_FALSE(mover::volume_root("Q:\\x"));
    testing::EnvGuard env("FERROVANE_VOLUMES", "Q=/dev/null@/tmp");
    EXPECT_EQ(mover::volume_root("Q:\\Data\\x"), "q:\\");
    EXPECT_EQ(mover::volume_root("q:"), "q:\\");
}

}  // namespace
}  // namespace qmk::sys
