/*
 * Tests the clock and environment helpers. local_time converts seconds since the epoch under
 * whatever TZ holds. Two monotonic_ns readings never decrease. temp_dir takes TMPDIR only when it
 * is absolute.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/host.hpp"

namespace qmk::platform {
namespace {

TEST(Clock, LocalTimeFollowsTimeZone) {
    qmk::testing::EnvGuard env("TZ", "UTC");
    // 86400 + 3661 seconds is one day plus 1 h 1 min 1 s, so under UTC it reads 2 January 1970,
    // 01:01.
    LocalTime utc = local_time(86400 + 3661);
    EXPECT_EQ(utc.year, 1970);
    EXPECT_EQ(utc.day, 2);
    EXPECT_EQ(utc.hour, 1);
    EXPECT_EQ(utc.minute, 1);
    env.set("TZ", "CST-8");  // eight hours east of UTC, no summer time
    EXPECT_EQ(local_time(0).hour, 8);
}

TEST(Clock, MonotonicNeverGoesBack) {
    uint64_t a = monotonic_ns();
    uint64_t b = monotonic_ns();
    EXPECT_LE(a, b);
    EXPECT_GE(elapsed_ms(a), 0.0);
}

TEST(Env, TempDirNeedsAnAbsoluteTmpdir) {
    if (qmk::testing::windows_host())
        GTEST_SKIP() << "TMPDIR is the POSIX rule; Windows asks GetTempPathW";
    qmk::testing::EnvGuard env("TMPDIR", "relative/dir");
    // A relative TMPDIR is ignored and /tmp comes back instead.
    EXPECT_EQ(temp_dir(), "/tmp");
    env.set("TMPDIR", "/var/tmp/");
    // An accepted TMPDIR loses its trailing slash.
    EXPECT_EQ(temp_dir(), "/var/tmp");
}

}  // namespace
}  // namespace qmk::platform
