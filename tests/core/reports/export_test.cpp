/*
 * Checks size_text's steps from B up to PB, each 1024 times the last, with one decimal above
 * bytes. It checks each Format's file extension and numeric value. It also checks local_time under
 * a TZ setting, which falls back to 1970-01-01 00:00 when the time cannot be represented.
 */
#include "core/reports/export.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "support/env_guard.hpp"

namespace qmk::export_ {
namespace {

TEST(SizeText, UnitsStepsAndRounding) {
    struct Case {
        uint64_t bytes;
        const char* want;
    };
    // PB is the top unit, so larger sizes keep growing in PB: 2^60 gives 1024.0 PB, and UINT64_MAX
    // (about 2^64) gives 16384.0 PB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1280, "1.3 KB"},  // 1.25 goes away from zero
        {1048524, "1023.9 KB"},
        {1048525, "1.0 MB"},  // would read 1024.0 KB
        {1048576, "1.0 MB"},
        {35857800, "34.2 MB"},
        {1073741824, "1.0 GB"},
        {1ULL << 40, "1.0 TB"},
        {1ULL << 50, "1.0 PB"},
        {1ULL << 60, "1024.0 PB"},  // PB is the last unit
        {UINT64_MAX, "16384.0 PB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(size_text(c.bytes), c.want);
    }
}

TEST(Format, Extensions) {
    EXPECT_EQ(ext(Format::Xlsx), "xlsx");
    EXPECT_EQ(ext(Format::Csv), "csv");
    EXPECT_EQ(ext(Format::Html), "html");
    EXPECT_EQ(static_cast<int>(Format::Xlsx), 0);
    EXPECT_EQ(static_cast<int>(Format::Csv), 1);
    EXPECT_EQ(static_cast<int>(Format::Html), 2);
}

TEST(LocalTime, FollowsTheTimeZoneAndFallsBack) {
    // EnvGuard sets TZ for this test only. "CST-8" means UTC+8.
    testing::EnvGuard env("TZ", "CST-8");  // UTC+8 without daylight saving
    // The epoch at UTC+8 is 08:00 on the same day.
    LocalTime t = local_time(0);
    EXPECT_EQ(t.year, 1970);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 0);

    t = local_time(1700000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(t.year, 2023);
    EXPECT_EQ(t.month, 11);
    // 22:13 UTC plus 8 hours crosses midnight into 06:13 on the 15th.
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.hour, 6);
    EXPECT_EQ(t.minute, 13);

    // far beyond what a calendar time can hold
    t = local_time(UINT64_MAX);
    // The fallback is midnight, not the local 08:00 of the epoch, so it is a fixed value rather
    // than local_time(0).
    EXPECT_EQ(t.year, 1970);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.minute, 0);
}

}  // namespace
}  // namespace qmk::export_
