// Clocks on Windows: the performance counter, the precise system time and the
// C runtime's local time (which honours TZ when it is set).
#include <windows.h>

#include <ctime>

#include "platform/clock.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

uint64_t monotonic_ns() {
    static const uint64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const uint64_t ticks = static_cast<uint64_t>(c.QuadPart);
    return ticks / freq * 1000000000ull + ticks % freq * 1000000000ull / freq;
}

double elapsed_ms(uint64_t since_ns) {
    uint64_t now = monotonic_ns();
    return now > since_ns ? static_cast<double>(now - since_ns) / 1e6 : 0.0;
}

int64_t unix_time_ns() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    uint32_t nanos = 0;
    const int64_t secs = win::unix_seconds_from_filetime(win::ticks_of(ft), &nanos);
    return secs * 1000000000ll + nanos;
}

LocalTime local_time(int64_t unix_seconds) {
    _tzset();
    __time64_t t = unix_seconds;
    struct tm tm {};
    _localtime64_s(&tm, &t);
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
