#include "core/walk/sys.hpp"

#include <gtest/gtest.h>

#include "core/fileops/mover.hpp"
#include "platform/env.hpp"
#include "platform/sysinfo.hpp"
#include "support/host.hpp"
#include "support/tempdir.hpp"

namespace qmk::sys {
namespace {

using qmk::testing::TempDir;

TEST(Sys, StorageKindOfTexts) {
    const std::string saved = platform::get_env("FERROVANE_VOLUMES").value_or("");
    platform::unset_env("FERROVANE_VOLUMES");
    for (const char* p : {"", "C", "\\\\server\\share", "C:", "C:\\data", "relative"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(storage_kind(p), "unknown");
    }
    // A path of this machine asks the disk that holds it.
    const std::string kind = storage_kind("/proc");
    EXPECT_EQ(kind, "unknown");
    const std::string here = storage_kind("/");
    EXPECT_TRUE(here == "ssd" || here == "hdd" || here == "unknown");
    if (!saved.empty()) platform::set_env("FERROVANE_VOLUMES", saved);
}

TEST(Sys, FreeSpaceOfTheNearestExistingFolder) {
    TempDir d;
    auto direct = platform::available_bytes(d.path());
    ASSERT_TRUE(direct);
    auto later = free_space(d / "new/deeper/file.xlsx");
    ASSERT_TRUE(later);
    // Other tests write at the same time; the figure is of the same volume.
    EXPECT_NEAR(static_cast<double>(*later), static_cast<double>(*direct), 64.0 * 1024 * 1024);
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
    const auto saved = platform::get_env("FERROVANE_VOLUMES");
    platform::set_env("FERROVANE_VOLUMES", "Q=/dev/null@/tmp");
    EXPECT_EQ(mover::volume_root("Q:\\Data\\x"), "q:\\");
    EXPECT_EQ(mover::volume_root("q:"), "q:\\");
    if (saved)
        platform::set_env("FERROVANE_VOLUMES", *saved);
    else
        platform::unset_env("FERROVANE_VOLUMES");
}

}  // namespace
}  // namespace qmk::sys
