// Clocks: the monotonic clock for every timing, the wall clock and local time.
#pragma once

#include <cstdint>

namespace qmk::platform {

uint64_t monotonic_ns();

/// Milliseconds elapsed since a `monotonic_ns()` reading, as a floating value.
double elapsed_ms(uint64_t since_ns);

/// The wall clock in nanoseconds since 1970-01-01 UTC.
int64_t unix_time_ns();

struct LocalTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

/// The local calendar time of a Unix time in seconds (time zone from TZ).
LocalTime local_time(int64_t unix_seconds);

}  // namespace qmk::platform
