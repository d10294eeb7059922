// One-piece writes of a user's output file on Windows. The file is opened with
// delete access, so a failed write removes exactly the file this call opened
// (through its handle, never by name); a device or pipe is never removed.
#include <windows.h>

#include "platform/outfile.hpp"
#include "platform/remove.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

Status write_output_file(const std::string& path, std::string_view data,
                         const OutfileOptions& options) {
    const std::wstring w = win::win_path(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A device or pipe may refuse delete access: try again without it.
        h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    DWORD err = 0;
    if (options.fail_as_disk_full) {
        err = ERROR_DISK_FULL;
    } else {
        std::string_view rest = data;
        while (!rest.empty()) {
            const DWORD chunk =
                rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
            DWORD done = 0;
            if (!WriteFile(h, rest.data(), chunk, &done, nullptr)) {
                err = GetLastError();
                break;
            }
            rest.remove_prefix(done);
        }
        if (err == 0 && regular && !FlushFileBuffers(h)) err = GetLastError();
    }
    if (err != 0) {
        if (regular) {
            guard_path("remove", path);
            FILE_DISPOSITION_INFO dispose{TRUE};
            if (!SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
                // Not removable: leave it empty, not half written.
                LARGE_INTEGER zero{};
                if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) SetEndOfFile(h);
            }
        }
        CloseHandle(h);
        return win::error_from_code(err, path);
    }
    if (!CloseHandle(h)) return win::last_error(path);
    return {};
}

}  // namespace qmk::platform
