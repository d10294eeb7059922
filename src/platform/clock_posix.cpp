/*
 * Reads the POSIX clocks. Nanosecond counts come from clock_gettime, on CLOCK_MONOTONIC for
 * timings and CLOCK_REALTIME for the wall clock. Local calendar fields come from localtime_r.
 */
#include <time.h>

#include "platform/clock.hpp"

namespace qmk::platform {

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double elapsed_ms(uint64_t since_ns) {
    uint64_t now = monotonic_ns();
    // A reading at or before since_ns gives 0.0, so the result is never negative.
    return now > since_ns ? static_cast<double>(now - since_ns) / 1e6 : 0.0;
}

int64_t unix_time_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

LocalTime local_time(int64_t unix_seconds) {
    // Re-reads TZ on each call, so a change to TZ is seen; localtime_r is not required to do this
    // itself.
    tzset();
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    return lt;
}

}  // namespace qmk::platform
