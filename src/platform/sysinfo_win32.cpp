// Facts about the machine on Windows: the seek-penalty query of the volume's
// disk, the process memory counters, free space and the processors this
// process may use.
#include <windows.h>
#include <psapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "platform/path.hpp"
#include "platform/sysinfo.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

std::atomic<uint64_t> g_peak_private{0};

// The volume path holding `path` as Windows names it ("C:\", a mounted folder or a share
// root), nothing when it has none.
std::optional<std::wstring> volume_path_name(std::string_view path) {
    const std::wstring w = win::win_path(path);
    std::wstring root(w.size() + 2 > MAX_PATH + 1 ? w.size() + 2 : MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(w.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return std::nullopt;
    root.resize(wcslen(root.c_str()));
    return root;
}

}  // namespace

std::string storage_kind_at(std::string_view path, std::string_view) {
    auto root = volume_path_name(path);
    if (!root || root->size() < 2 || (*root)[1] != L':') return "unknown";
    const std::wstring device = L"\\\\.\\" + root->substr(0, 2);
    HANDLE h = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "unknown";
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = StorageDeviceSeekPenaltyProperty;
    q.QueryType = PropertyStandardQuery;
    DEVICE_SEEK_PENALTY_DESCRIPTOR d{};
    DWORD got = 0;
    const BOOL ok =
        DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &d, sizeof d, &got, nullptr);
    CloseHandle(h);
    if (!ok || got < sizeof d) return "unknown";
    return d.IncursSeekPenalty ? "hdd" : "ssd";
}

std::string storage_kind_of_device(unsigned, unsigned, std::string_view) {
    // Block devices have no major and minor numbers here.
    return "unknown";
}

MemoryCounters process_memory() {
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
        return {};
    MemoryCounters m;
    m.working_set = pmc.WorkingSetSize;
    m.peak_working_set = pmc.PeakWorkingSetSize;
    m.private_bytes = pmc.PrivateUsage;
    uint64_t seen = g_peak_private.load(std::memory_order_relaxed);
    while (m.private_bytes > seen && !g_peak_private.compare_exchange_weak(
                                         seen, m.private_bytes, std::memory_order_relaxed)) {
    }
    m.peak_private_bytes = std::max<uint64_t>({seen, m.private_bytes, pmc.PeakPagefileUsage});
    return m;
}

std::optional<uint64_t> available_bytes(std::string_view path) {
    if (path.empty()) return std::nullopt;
    // The nearest existing folder: a file to be written need not exist yet.
    std::string p(path);
    for (;;) {
        if (auto s = space_facts(p)) return s->available_bytes;
        auto parent = parent_path(p);
        if (!parent || parent->empty()) return std::nullopt;
        p = std::move(*parent);
    }
}

std::optional<SpaceFacts> space_facts(std::string_view path) {
    const std::wstring w = win::win_path(std::string(path));
    ULARGE_INTEGER avail;
    if (path.empty() || !GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr))
        return std::nullopt;
    SpaceFacts s;
    s.available_bytes = avail.QuadPart;
    DWORD per_cluster = 0;
    DWORD per_sector = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    wchar_t root[MAX_PATH + 1];
    if (GetVolumePathNameW(w.c_str(), root, MAX_PATH + 1) &&
        GetDiskFreeSpaceW(root, &per_cluster, &per_sector, &free_clusters, &clusters))
        s.block_size = static_cast<uint64_t>(per_cluster) * per_sector;
    if (s.block_size == 0) s.block_size = 4096;
    return s;
}

std::optional<uint64_t> address_space_left() {
    // Windows limits no process's address space as RLIMIT_AS does (a job object limits
    // committed memory, which the walk's rooms do not take until used).
    return std::nullopt;
}

std::optional<uint64_t> data_space_left() { return std::nullopt; }

bool memory_limited() {
    // The job object this process runs in, if any, may limit the memory of each process or of
    // all of them together.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info,
                                   nullptr))
        return false;
    const DWORD flags = info.BasicLimitInformation.LimitFlags;
    return (flags & (JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY)) != 0;
}

std::optional<uint64_t> control_group_memory_left() {
    // A job object's limit makes an allocation fail, as an address-space limit does.
    return std::nullopt;
}

std::optional<uint64_t> memory_kills() {
    // Windows ends no process for want of memory: an allocation fails instead.
    return std::nullopt;
}

std::optional<uint64_t> descriptors_left() {
    // A process's handles have no limit of their own short of the system's millions.
    return std::nullopt;
}

uint64_t thread_stack_bytes() {
    // The reserve of a thread created with the defaults: the executable's, 1 MiB as linked.
    return std::uint64_t{1} << 20;
}

unsigned processor_count() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors;
}

std::optional<std::string> mount_point_of(std::string_view path) {
    auto root = volume_path_name(path);
    if (!root) return std::nullopt;
    while (root->size() > 3 && root->back() == L'\\') root->pop_back();
    return win::narrow(*root);
}

}  // namespace qmk::platform
