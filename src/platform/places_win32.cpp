// Guarded places on Windows, from the environment: the Windows folder, the
// program folders, the users' folder and the home folder, the shared program
// data, and the folder of the running program.
#include <windows.h>

#include "platform/env.hpp"
#include "platform/places.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

std::optional<std::string> env_clean(const char* name) {
    auto v = get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return clean_path(*v, false);
}

std::string parent_text(const std::string& clean) {
    const size_t cut = clean.rfind('\\');
    if (cut == std::string::npos) return {};
    std::string p = clean.substr(0, cut);
    if (p.size() == 2 && p[1] == ':') p += '\\';
    return p;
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

// The final path of an existing folder, its junctions and links followed.
std::optional<std::string> final_path(const std::string& path) {
    HANDLE h = CreateFileW(win::win_path(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring buf(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return clean_path(win::narrow(buf), false);
}

}  // namespace

GuardedPlaces guarded_places() {
    GuardedPlaces g;
    g.posix = false;
    auto windows = env_clean("SystemRoot");
    if (!windows) windows = env_clean("windir");
    if (windows) {
        g.system.push_back(*windows);
        g.system_temp.push_back(*windows + "\\Temp");
    }
    for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        if (auto p = env_clean(v)) g.programs.push_back(*p);
    }
    if (auto home = env_clean("USERPROFILE")) {
        g.homes.push_back(*home);
        const std::string users = parent_text(*home);
        if (!users.empty()) g.users.push_back(users);
    }
    if (auto data = env_clean("ProgramData")) g.shared.push_back(*data);
    if (auto own = own_folder()) g.own.push_back(*own);
    return g;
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

}  // namespace qmk::platform
