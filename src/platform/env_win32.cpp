// Environment on Windows through the wide calls, so values keep every
// character; the C runtime's copy is kept in step for TZ and friends.
#include <windows.h>

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

std::optional<std::string> get_env(std::string_view name) {
    const std::wstring n = win::widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (got == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (got < buf.size()) {
            buf.resize(got);
            return win::narrow(buf);
        }
        buf.resize(got);
    }
}

void set_env(std::string_view name, std::string_view value) {
    const std::wstring n = win::widen(name);
    const std::wstring v = win::widen(value);
    SetEnvironmentVariableW(n.c_str(), v.c_str());
    // An empty value would remove the variable from the runtime's copy.
    if (!v.empty()) _wputenv_s(n.c_str(), v.c_str());
}

void unset_env(std::string_view name) {
    const std::wstring n = win::widen(name);
    SetEnvironmentVariableW(n.c_str(), nullptr);
    _wputenv_s(n.c_str(), L"");
}

std::string temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return ".";
    std::wstring w(buf, n);
    while (w.size() > 3 && w.back() == L'\\') w.pop_back();
    return win::narrow(w);
}

Result<std::string> user_temp_dir() {
    auto local = get_env("LOCALAPPDATA");
    if (!local || local->empty())
        return Error::not_found("LOCALAPPDATA is not set: no temporary folder of the user");
    std::string dir = *local;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    if (dir.back() != '\\') dir += '\\';
    return dir + "Temp";
}

}  // namespace qmk::platform
