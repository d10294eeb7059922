// The shell's Recycle Bin on Windows (see trash.hpp).
#include <windows.h>
#include <shellapi.h>

#include "platform/trash.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

// The whole list goes to one shell delete. The shell reports a single code rather than one per
// item, so r.failed stays empty.
TrashResult move_to_trash(const std::vector<std::string>& paths, bool warn_permanent) {
    const std::u16string list = shell_path_list(paths);
    // Each char16_t unit is copied unchanged into wchar_t, which is 16 bits on Windows.
    std::wstring buffer(list.begin(), list.end());
    SHFILEOPSTRUCTW op{};
    op.hwnd = nullptr;
    op.wFunc = FO_DELETE;
    op.pFrom = buffer.c_str();
    op.pTo = nullptr;
    op.fFlags = static_cast<FILEOP_FLAGS>(shell_delete_flags(warn_permanent));
    op.hNameMappings = nullptr;
    op.lpszProgressTitle = nullptr;
    TrashResult r;
    // SHFileOperationW returns 0 on success; any other value is kept as the shell's error code.
    r.code = SHFileOperationW(&op);
    // The shell sets this when the user cancels any part of the operation.
    r.aborted = op.fAnyOperationsAborted != 0;
    return r;
}

// Every path is refused, because the shell owns the Recycle Bin and offers no folder to rename
// into.
Result<TrashFolder> trash_folder_for(std::string_view path, bool) {
    return Error::unsupported(std::string(path) + ": the Recycle Bin is the shell's");
}

std::optional<BinCount> recycle_bin_count(std::string_view volume_root) {
    const std::wstring root = win::widen(volume_root);
    SHQUERYRBINFO info{};
    info.cbSize = 24;
    // The call returns an HRESULT, so any negative value means failure.
    if (SHQueryRecycleBinW(root.c_str(), &info) < 0) return std::nullopt;
    BinCount c;
    // Counts below 1 become 0, so the cast to unsigned never wraps a negative.
    c.items = info.i64NumItems < 1 ? 0 : static_cast<uint64_t>(info.i64NumItems);
    c.bytes = info.i64Size < 1 ? 0 : static_cast<uint64_t>(info.i64Size);
    return c;
}

std::optional<std::string> volume_name_of(std::string_view volume_root) {
    const std::wstring root = win::widen(volume_root);
    wchar_t name[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, 64)) return std::nullopt;
    return win::narrow(std::wstring_view(name));
}

std::optional<uint32_t> user_registry_dword(std::string_view subkey, std::string_view value) {
    const std::wstring key = win::widen(subkey);
    const std::wstring name = win::widen(value);
    DWORD data = 0;
    DWORD size = sizeof data;
    // RRF_RT_REG_DWORD accepts only a DWORD value. A missing key, a missing value or another type
    // gives nothing.
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr, &data,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return static_cast<uint32_t>(data);
}

}  // namespace qmk::platform
