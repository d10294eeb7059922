// Guarded places on Windows, from the environment: the Windows folder, the
// program folders, the users' folder and the home folder, the shared program
// data, and the folder of the running program.
#include <windows.h>

#include <memory>

#include "platform/env.hpp"
#include "platform/places_internal.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

std::optional<std::string> env_clean(std::string_view name) {
    auto v = get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return clean_path(*v, false);
}

// The folder that holds a clean path; empty for a root.
std::string parent_text(const std::string& clean) {
    return pathstyle::parent(pathstyle::Style::Windows, clean).value_or(std::string());
}

std::optional<std::string> own_folder() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    auto clean = clean_path(win::narrow(buf), false);
    if (!clean) return std::nullopt;
    return parent_text(*clean);
}

std::optional<std::string> final_path_of(HANDLE h);

// The final path of an existing folder, its junctions and links followed.
std::optional<std::string> final_path(const std::string& path) {
    win::UniqueHandle h(CreateFileW(win::win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    win::SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::nullopt;
    return final_path_of(h.get());
}

// The final path of an open handle, its junctions and links followed.
std::optional<std::string> final_path_of(HANDLE h) {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return clean_path(win::narrow(buf), false);
}

// The volume serial number and file number of what `path` leads to (or, with
// `itself`, of a junction or link at `path` itself).
std::optional<std::pair<uint64_t, uint64_t>> identity_of_path(const std::string& path,
                                                              bool itself = false) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    win::UniqueHandle h(CreateFileW(win::win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    win::SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{
        info.dwVolumeSerialNumber,
        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

GuardedPlaces guarded_places() {
    GuardedPlaces g;
    g.posix = false;
    const WindowsPlaceVars& vars = WINDOWS_PLACE_VARS;
    auto windows = env_clean(vars.windows[0]);
    if (!windows) windows = env_clean(vars.windows[1]);
    if (windows) {
        g.system.push_back(*windows);
        g.system_temp.push_back(*windows + "\\Temp");
    }
    for (std::string_view v : vars.programs) {
        if (auto p = env_clean(v)) g.programs.push_back(*p);
    }
    if (auto home = env_clean(vars.home)) {
        g.homes.push_back(*home);
        const std::string users = parent_text(*home);
        if (!users.empty()) g.users.push_back(users);
    }
    if (auto data = env_clean(vars.shared)) g.shared.push_back(*data);
    if (auto own = own_folder()) g.own.push_back(*own);

    // The identities of the places a second path could reach (a junction, a
    // volume mounted in a folder), by volume serial number and file number.
    auto machine = std::make_shared<MachinePlaces>();
    for (const auto* list : {&g.system, &g.programs, &g.own, &g.users, &g.homes}) {
        for (const std::string& path : *list) {
            if (auto id = identity_of_path(path))
                machine->ids.push_back(PlaceId{id->first, id->second, path});
        }
    }
    g.machine = std::move(machine);
    return g;
}

Place identity_place(const GuardedPlaces& places, intptr_t dir, std::string_view /*name*/,
                     std::string_view clean) {
    // The chain from the opened folder's final path up, each folder asked for
    // its identity; the entry itself first.
    std::vector<std::pair<uint64_t, uint64_t>> chain;
    chain.push_back(
        identity_of_path(std::string(clean), true).value_or(std::pair<uint64_t, uint64_t>{0, 0}));
    // A final path holds at most 32,767 units, so this many levels is no real
    // chain: a walk that does not reach the top cannot tell where the entry lies.
    constexpr size_t MAX_LEVELS = 16384;
    std::optional<std::string> folder = final_path_of(win::as_handle(dir));
    while (folder && !folder->empty()) {
        if (chain.size() > MAX_LEVELS) return Place::Unknown;
        chain.push_back(identity_of_path(*folder).value_or(std::pair<uint64_t, uint64_t>{0, 0}));
        const std::string up = parent_text(*folder);
        if (up.empty() || up == *folder) break;
        folder = up;
    }
    return place_by_identity(places, chain, clean);
}

Result<ChangeTarget> change_target(std::string_view path, const GuardedPlaces& places) {
    ChangeTarget t;
    if (path.empty()) {
        t.place = Place::Empty;
        return t;
    }
    // Windows folds ".." as text before the file system sees the path; so does this.
    auto clean = clean_path(path, false);
    if (!clean) {
        t.path = std::string(path);
        t.place = Place::Relative;
        return t;
    }
    t.path = std::move(*clean);
    t.place = strongest_place(places, judged_forms(t.path));
    if (is_refused(t.place)) return t;
    const std::string parent = parent_text(t.path);
    if (parent.empty() || parent == t.path) return t;
    win::UniqueHandle dir(CreateFileW(win::win_path(parent).c_str(), FILE_READ_ATTRIBUTES,
                                      win::SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.valid()) return t;
    const Place by_id =
        identity_place(places, reinterpret_cast<intptr_t>(dir.get()),
                       std::string_view(t.path).substr(t.path.rfind('\\') + 1), t.path);
    if (is_refused(by_id)) t.place = by_id;
    return t;
}

std::vector<std::string> judged_forms(std::string_view path) {
    std::vector<std::string> forms;
    auto clean = clean_path(path, false);
    if (!clean) return forms;
    forms.push_back(*clean);
    const std::string parent = parent_text(*clean);
    if (parent.empty() || parent == *clean) return forms;
    auto real = final_path(parent);
    if (!real) return forms;
    std::string resolved = *real;
    if (resolved.back() != '\\') resolved += '\\';
    resolved += clean->substr(clean->rfind('\\') + 1);
    if (resolved != *clean) forms.push_back(std::move(resolved));
    return forms;
}

// No mount table: nothing is known to use a folder.
std::optional<MountUse> mount_use_within(const std::string&, const LiveOverlays&) {
    return std::nullopt;
}

std::optional<MountUse> layer_holding(const std::string&, const LiveOverlays&) {
    return std::nullopt;
}

std::optional<MountUse> layer_use_below(const std::string&, const std::vector<WalkedFolder>&,
                                        const LiveOverlays&) {
    return std::nullopt;
}

}  // namespace qmk::platform
