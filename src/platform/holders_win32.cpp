// Lock holders on Windows, through the Restart Manager (see holders.hpp).
#include <windows.h>
#include <restartmanager.h>

#include "platform/holders.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

// Starts a Restart Manager session, registers only this file and asks for at most `limit`
// processes; if any step fails, the result is empty.
std::vector<Holder> holders_of(std::string_view path, size_t limit) {
    std::vector<Holder> out;
    std::wstring file = win::widen(path);
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    // No session exists on this failure, so it returns before RmEndSession.
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return out;
    LPCWSTR files[] = {file.c_str()};
    if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        std::vector<RM_PROCESS_INFO> info(limit);
        UINT needed = 0;
        UINT count = static_cast<UINT>(limit);
        DWORD reasons = 0;
        if (RmGetList(session, &needed, &count, info.data(), &reasons) == ERROR_SUCCESS) {
            for (UINT i = 0; i < count && i < info.size(); ++i) {
                const wchar_t* name = info[i].strAppName;
                size_t len = 0;
                while (len < CCH_RM_MAX_APP_NAME + 1 && name[len] != L'\0') ++len;
                out.push_back(
                    Holder{info[i].Process.dwProcessId, win::narrow(std::wstring_view(name, len))});
            }
        }
    }
    // The session is ended whether registering or listing succeeded or not.
    RmEndSession(session);
    return out;
}

// An open with share mode 0 fails when another handle holds the file; that failure's error code is
// returned.
std::optional<uint32_t> exclusive_open_failure(const std::string& path) {
    const std::wstring w = win::win_path(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    // A missing path, a directory or a reparse point is not probed and gives nothing.
    if (a == INVALID_FILE_ATTRIBUTES ||
        (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<uint32_t>(GetLastError());
    CloseHandle(h);
    return std::nullopt;
}

// Both scans give empty results on Windows.
std::vector<FileKey> held_nodes(std::span<const intptr_t>, const ForRanges&) { return {}; }

HeldScan scan_held(std::span<const intptr_t>, const ForRanges&) { return {}; }

}  // namespace qmk::platform
