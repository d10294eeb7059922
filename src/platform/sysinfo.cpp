// The parsers of the system's text reports, shared by every backend and tested
// on any machine.
#include "platform/sysinfo.hpp"

#include <charconv>
#include <cstdint>

namespace qmk::platform {

std::string_view trim_report_field(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

MemoryCounters parse_proc_status(std::string_view text) {
    MemoryCounters m;
    uint64_t anon = 0, swap = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view val = trim_report_field(line.substr(colon + 1));
        uint64_t kb = 0;
        auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), kb);
        if (ec != std::errc{}) continue;
        if (kb > (UINT64_MAX >> 10)) kb = UINT64_MAX >> 10;
        const uint64_t bytes = kb << 10;
        if (key == "VmRSS")
            m.working_set = bytes;
        else if (key == "VmHWM")
            m.peak_working_set = bytes;
        else if (key == "RssAnon")
            anon = bytes;
        else if (key == "VmSwap")
            swap = bytes;
    }
    m.private_bytes = anon + swap;
    m.peak_private_bytes = m.private_bytes;
    return m;
}

}  // namespace qmk::platform
