// The parsers of the system's text reports, shared by every backend and tested
// on any machine.
#include "platform/sysinfo.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qmk::platform {

namespace {

// Whether the group `group` (a path below `mount`) or a group above it holds a limit in `file`.
bool group_limits_memory(
    const std::string& mount, std::string group, const char* file,
    const std::function<std::optional<std::string>(const std::string&)>& read) {
    for (;;) {
        if (auto v = read(mount + group + (group.ends_with('/') ? "" : "/") + file)) {
            const std::string_view text = trim_report_field(*v);
            if (!text.empty() && text != "max") {
                uint64_t n = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
                // A figure past 64 bits is no limit either.
                if (ec == std::errc::result_out_of_range) n = UINT64_MAX;
                if (n < (uint64_t{1} << 62)) return true;
            }
        }
        if (group.empty() || group == "/") return false;
        const std::size_t slash = group.rfind('/');
        group.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
    }
}

}  // namespace

bool cgroups_limit_memory(
    std::string_view self_cgroup, const std::string& root,
    const std::function<std::optional<std::string>(const std::string&)>& read) {
    while (!self_cgroup.empty()) {
        const std::size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
        const std::string_view line = self_cgroup.substr(0, end);
        self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
        // "0::/path" (v2), "N:memory:/path" or "N:cpu,memory:/path" (v1).
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string group(line.substr(b + 1));
        if (controllers.empty()) {
            if (group_limits_memory(root, group, "memory.max", read)) return true;
            continue;
        }
        while (!controllers.empty()) {
            const std::size_t comma = std::min(controllers.find(','), controllers.size());
            if (controllers.substr(0, comma) == "memory" &&
                group_limits_memory(root + "/memory", group, "memory.limit_in_bytes", read))
                return true;
            controllers.remove_prefix(std::min(comma + 1, controllers.size()));
        }
    }
    return false;
}

std::optional<uint64_t> memory_left() {
    std::optional<uint64_t> left = address_space_left();
    if (const std::optional<uint64_t> data = data_space_left())
        left = left ? std::min(*left, *data) : *data;
    return left;
}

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
