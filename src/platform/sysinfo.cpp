// The parsers of the system's text reports, shared by every backend and tested
// on any machine.
#include "platform/sysinfo.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qmk::platform {

namespace {

using ReadFile = std::function<std::optional<std::string>(const std::string&)>;

// The number a control group file holds; the largest u64 for "max" or a figure past 64 bits
// (no limit either way), nothing for an empty or unreadable file.
std::optional<uint64_t> group_figure(const ReadFile& read, const std::string& file) {
    const auto v = read(file);
    if (!v) return std::nullopt;
    const std::string_view text = trim_report_field(*v);
    if (text.empty()) return std::nullopt;
    if (text == "max") return UINT64_MAX;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Calls `visit` with the folder (ending in "/") of every memory control group of the process
// whose /proc/self/cgroup text is `self_cgroup`, and of every group above each: cgroup v2's
// ("0::/path", `v2` true), and v1's memory controller ("N:memory:/path" or "N:cpu,memory:/path",
// in a folder of its own below `root`).
void for_each_memory_group(std::string_view self_cgroup, const std::string& root,
                           const std::function<void(const std::string& folder, bool v2)>& visit) {
    while (!self_cgroup.empty()) {
        const std::size_t end = std::min(self_cgroup.find('\n'), self_cgroup.size());
        const std::string_view line = self_cgroup.substr(0, end);
        self_cgroup.remove_prefix(std::min(end + 1, self_cgroup.size()));
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        std::string_view controllers = line.substr(a + 1, b - a - 1);
        bool memory = controllers.empty();
        while (!controllers.empty()) {
            const std::size_t comma = std::min(controllers.find(','), controllers.size());
            memory = memory || controllers.substr(0, comma) == "memory";
            controllers.remove_prefix(std::min(comma + 1, controllers.size()));
        }
        if (!memory) continue;
        const bool v2 = b == a + 1;
        const std::string mount = v2 ? root : root + "/memory";
        for (std::string group(line.substr(b + 1));;) {
            visit(mount + group + (group.ends_with('/') ? "" : "/"), v2);
            if (group.empty() || group == "/") break;
            const std::size_t slash = group.rfind('/');
            group.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
        }
    }
}

// v1's "no limit" is a page-rounded 2^63 - 1: anything from 2^62 on is none.
constexpr uint64_t NO_GROUP_LIMIT = uint64_t{1} << 62;

}  // namespace

bool cgroups_limit_memory(std::string_view self_cgroup, const std::string& root,
                          const ReadFile& read) {
    bool limited = false;
    for_each_memory_group(self_cgroup, root, [&](const std::string& folder, bool v2) {
        const auto limit =
            group_figure(read, folder + (v2 ? "memory.max" : "memory.limit_in_bytes"));
        limited = limited || (limit && *limit < NO_GROUP_LIMIT);
    });
    return limited;
}

std::optional<uint64_t> cgroups_memory_left(std::string_view self_cgroup, const std::string& root,
                                            const ReadFile& read) {
    std::optional<uint64_t> left;
    for_each_memory_group(self_cgroup, root, [&](const std::string& folder, bool v2) {
        const auto limit =
            group_figure(read, folder + (v2 ? "memory.max" : "memory.limit_in_bytes"));
        if (!limit || *limit >= NO_GROUP_LIMIT) return;
        const auto used =
            group_figure(read, folder + (v2 ? "memory.current" : "memory.usage_in_bytes"));
        const uint64_t here = used && *used < *limit ? *limit - *used : 0;
        left = left ? std::min(*left, here) : here;
    });
    return left;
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
