// The parsers of the system's text reports, shared by every backend and tested
// on any machine.
#include "platform/sysinfo.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace qmk::platform {

namespace {

using ReadFile = std::function<std::optional<std::string>(const std::string&)>;

// A figure of a control group's file: a number of bytes, nothing for "max" or no number. A
// figure past 64 bits is UINT64_MAX.
std::optional<uint64_t> group_figure(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim_report_field(*text);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// The sum of the keys `keys` of a "memory.stat" text ("key value" lines).
uint64_t stat_sum(const std::optional<std::string>& text,
                  std::initializer_list<std::string_view> keys) {
    uint64_t sum = 0;
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        if (std::find(keys.begin(), keys.end(), line.substr(0, space)) == keys.end()) continue;
        if (const auto n = group_figure(std::string(line.substr(space + 1))))
            sum = *n > UINT64_MAX - sum ? UINT64_MAX : sum + *n;
    }
    return sum;
}

// One memory control group's files: where they lie and what they are named (v2 or v1).
struct GroupFiles {
    std::string dir;  // the group's folder, with a trailing "/"
    bool v2 = true;
};

// Calls `each` with every memory control group named in `self_cgroup` and each group above
// it, up to the root of its hierarchy, until `each` answers true; whether one did.
bool any_memory_group(std::string_view self_cgroup, const std::string& root,
                      const std::function<bool(const GroupFiles&)>& each) {
    const auto up_from = [&](const std::string& mount, std::string group, bool v2) {
        for (;;) {
            if (each({mount + group + (group.ends_with('/') ? "" : "/"), v2})) return true;
            if (group.empty() || group == "/") return false;
            const std::size_t slash = group.rfind('/');
            group.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
        }
    };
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
            if (up_from(root, group, true)) return true;
            continue;
        }
        while (!controllers.empty()) {
            const std::size_t comma = std::min(controllers.find(','), controllers.size());
            if (controllers.substr(0, comma) == "memory" && up_from(root + "/memory", group, false))
                return true;
            controllers.remove_prefix(std::min(comma + 1, controllers.size()));
        }
    }
    return false;
}

// The memory limit of one group; nothing when it has none (v2's "max", v1's page-rounded
// 2^63 - 1, anything from 2^62 up) or the file cannot be read.
std::optional<uint64_t> group_limit(const GroupFiles& g, const ReadFile& read) {
    const auto n = group_figure(read(g.dir + (g.v2 ? "memory.max" : "memory.limit_in_bytes")));
    if (!n || *n >= (uint64_t{1} << 62)) return std::nullopt;
    return n;
}

// What a group holds that its kernel cannot drop to make room: its usage less the page cache of
// files that is not waiting to be written (a dirty page must reach the disk first), and on v2
// less the kernel's reclaimable caches too. v1 does not tell those apart from the rest of the
// kernel's memory, which then counts whole: its kernel does not drop them in time to spare a
// process of a small group. All of `limit` when the usage cannot be read, all of the usage when
// its parts cannot.
uint64_t group_held(const GroupFiles& g, uint64_t limit, const ReadFile& read) {
    const std::optional<uint64_t> used =
        group_figure(read(g.dir + (g.v2 ? "memory.current" : "memory.usage_in_bytes")));
    if (!used) return limit;
    const std::optional<std::string> stat = read(g.dir + "memory.stat");
    const uint64_t cache =
        g.v2 ? stat_sum(stat, {"active_file", "inactive_file", "slab_reclaimable"})
             : stat_sum(stat, {"total_active_file", "total_inactive_file"});
    const uint64_t unwritten = g.v2 ? stat_sum(stat, {"file_dirty", "file_writeback"})
                                    : stat_sum(stat, {"total_dirty", "total_writeback"});
    const uint64_t droppable = cache - std::min(cache, unwritten);
    return *used - std::min(*used, droppable);
}

}  // namespace

bool cgroups_limit_memory(std::string_view self_cgroup, const std::string& root,
                          const ReadFile& read) {
    return any_memory_group(self_cgroup, root,
                            [&](const GroupFiles& g) { return group_limit(g, read).has_value(); });
}

std::optional<uint64_t> cgroups_memory_left(std::string_view self_cgroup, const std::string& root,
                                            const ReadFile& read) {
    std::optional<uint64_t> left;
    (void)any_memory_group(self_cgroup, root, [&](const GroupFiles& g) {
        const std::optional<uint64_t> limit = group_limit(g, read);
        if (!limit) return false;
        const uint64_t held = group_held(g, *limit, read);
        const uint64_t here = *limit > held ? *limit - held : 0;
        left = left ? std::min(*left, here) : here;
        return false;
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
