#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/thread.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

using qmk::testing::TempDir;
namespace fs = std::filesystem;

// A sysfs look-alike: whole disks with a queue, a partition without one that
// links into its disk's folder, as /sys/dev/block does.
TEST(SysInfo, StorageKindFromSysfs) {
    TempDir d;
    d.write("devices/sda/queue/rotational", "1\n");
    d.write("devices/sda/sda1/partition", "1\n");
    d.write("devices/nvme0n1/queue/rotational", "0\n");
    d.write("devices/odd/queue/rotational", "maybe\n");
    d.mkdir("dev/block");
    fs::create_directory_symlink("../../devices/sda", d / "dev/block/8:0");
    fs::create_directory_symlink("../../devices/sda/sda1", d / "dev/block/8:1");
    fs::create_directory_symlink("../../devices/nvme0n1", d / "dev/block/259:0");
    fs::create_directory_symlink("../../devices/odd", d / "dev/block/7:0");
    struct Case {
        unsigned maj, min;
        const char* want;
    } cases[] = {{8, 0, "hdd"},     {8, 1, "hdd"},     {259, 0, "ssd"},
                 {7, 0, "unknown"}, {9, 9, "unknown"}, {0, 42, "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maj) + ":" + std::to_string(c.min));
        EXPECT_EQ(storage_kind_of_device(c.maj, c.min, d.path()), c.want);
    }
    EXPECT_EQ(storage_kind_at(d / "missing", d.path()), "unknown");
    EXPECT_EQ(storage_kind_at("", d.path()), "unknown");
}

TEST(SysInfo, ProcStatusCounters) {
    const char* text =
        "Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\nRssAnon:\t   512 kB\n"
        "RssFile:\t 512 kB\nVmSwap:\t  8 kB\nbroken line\nVmPeak: nope kB\n";
    MemoryCounters m = parse_proc_status(text);
    EXPECT_EQ(m.working_set, 1024u * 1024);
    EXPECT_EQ(m.peak_working_set, 2048u * 1024);
    EXPECT_EQ(m.private_bytes, 520u * 1024);
    EXPECT_EQ(m.peak_private_bytes, 520u * 1024);

    MemoryCounters live = process_memory();
    EXPECT_GT(live.working_set, 0u);
    EXPECT_GE(live.peak_working_set, live.working_set);
    EXPECT_GE(live.peak_private_bytes, live.private_bytes);
}

TEST(SysInfo, MountPointOfAPath) {
    EXPECT_EQ(mount_point_of("/proc/self/status"), "/proc");
    EXPECT_EQ(mount_point_of("/definitely/not/here"), std::nullopt);
}

TEST(SysInfo, FreeSpaceAndProcessors) {
    TempDir d;
    auto free = available_bytes(d.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(available_bytes(d / "missing"));
    EXPECT_GE(processor_count(), 1u);
}

TEST(SysInfo, ThreadNameAndPriority) {
    std::string name;
    bool lowered = false;
    int before = 0, after = 0;
    std::thread t([&] {
        before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        set_current_thread_name("scan-7-and-a-very-long-tail");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        lowered = lower_current_thread_priority();
        after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    t.join();
    EXPECT_EQ(name, "scan-7-and-a-ve");
    EXPECT_TRUE(lowered);
    EXPECT_EQ(after, std::min(before + 10, 19));
    // The priority belongs to that thread alone.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

}  // namespace
}  // namespace qmk::platform
