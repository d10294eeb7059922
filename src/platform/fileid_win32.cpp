// Identity and link count by path on Windows: NtQueryInformationByName with
// FileStatInformation, looked up at run time (Windows 10 1709 and later; Wine
// does not export it); without it the path is opened for attributes only,
// never following a final reparse point, and asked with
// GetFileInformationByHandle. The volume serial number stands for the device.
#include <windows.h>
#include <winternl.h>

#include "platform/fileid.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

// FILE_STAT_INFORMATION, which mingw's headers lack.
struct FileStatInformation {
    LARGE_INTEGER FileId;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
    ULONG ReparseTag;
    ULONG NumberOfLinks;
    ACCESS_MASK EffectiveAccess;
};
constexpr int FILE_STAT_INFORMATION_CLASS = 68;

using QueryByName = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PVOID, ULONG, int);

QueryByName query_by_name() {
    static const auto fn = reinterpret_cast<QueryByName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationByName")));
    return fn;
}

uint64_t volume_serial_of(const std::wstring& wpath) {
    std::wstring root(wpath.size() + 2 > MAX_PATH + 1 ? wpath.size() + 2 : MAX_PATH + 1, L'\0');
    DWORD serial = 0;
    if (GetVolumePathNameW(wpath.c_str(), root.data(), static_cast<DWORD>(root.size())) &&
        GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return serial;
    return 0;
}

}  // namespace

Result<FileIdentity> file_identity(const std::string& path) {
    if (QueryByName fn = query_by_name()) {
        std::wstring nt = win::nt_path(path);
        if (nt.size() * 2 <= 0xFFFE) {
            UNICODE_STRING us;
            us.Buffer = nt.data();
            us.Length = us.MaximumLength = static_cast<USHORT>(nt.size() * 2);
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            IO_STATUS_BLOCK io{};
            FileStatInformation st{};
            const NTSTATUS status = fn(&oa, &io, &st, sizeof st, FILE_STAT_INFORMATION_CLASS);
            if (status >= 0) {
                FileIdentity id;
                id.dev = volume_serial_of(win::win_path(path));
                id.ino = static_cast<uint64_t>(st.FileId.QuadPart);
                id.nlink = st.NumberOfLinks;
                return id;
            }
            // Some file systems do not answer this class: open the file instead.
            if (status != static_cast<NTSTATUS>(0xC0000003L) &&  // STATUS_INVALID_INFO_CLASS
                status != static_cast<NTSTATUS>(0xC00000BBL))    // STATUS_NOT_SUPPORTED
                return win::error_from_status(status, path);
        }
    }
    const std::wstring w = win::win_path(path);
    HANDLE h = CreateFileW(
        w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    Error e = ok ? Error{} : win::last_error(path);
    CloseHandle(h);
    if (!ok) return e;
    FileIdentity id;
    id.dev = info.dwVolumeSerialNumber;
    id.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.nlink = info.nNumberOfLinks;
    return id;
}

}  // namespace qmk::platform
