// Whole-file reads and writes and file facts on Windows.
//
// Identity and link count by path come from NtQueryInformationByName
// (FileStatInformation) where ntdll exports it; elsewhere (older systems, Wine)
// the file is opened without following a final link and asked through
// GetFileInformationByHandle. Atomic writes go through a flushed temporary file
// that MoveFileExW puts over the target.
#include <windows.h>
#include <winternl.h>

#include <random>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/remove.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using win::SHARE_ALL;
using win::UniqueHandle;

// Loops because WriteFile may write less than asked and takes a DWORD count: each call gets at
// most 1 GiB (1u << 30), so a 3 GiB buffer takes at least three calls. An error is reported
// against path.
Status write_all(HANDLE h, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return win::last_error(path);
        data.remove_prefix(done);
    }
    return {};
}

// FILE_STAT_INFORMATION, which mingw's headers lack.
struct FileStatInformation {
    // The layout must match what the system writes field for field, since only the buffer and its
    // size are passed to the query.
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
// The information class passed to NtQueryInformationByName to get the structure above.
constexpr int FILE_STAT_INFORMATION_CLASS = 68;

using QueryByName = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PVOID, ULONG, int);

// The static is initialised on the first call, so the export is looked up once; it is null where
// ntdll lacks it, and stat_by_name then gives up.
QueryByName query_by_name() {
    static const auto fn = reinterpret_cast<QueryByName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationByName")));
    return fn;
}

// The serial of the volume holding wpath, found through that volume's mount root; 0 when either
// lookup fails, so dev is then 0.
uint64_t volume_serial_of(const std::wstring& wpath) {
    wchar_t root[MAX_PATH + 1];
    DWORD serial = 0;
    if (GetVolumePathNameW(wpath.c_str(), root, MAX_PATH + 1) &&
        GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return serial;
    return 0;
}

// Fills fi without opening the file and without following a final link. False on any failure (no
// export, a name that does not fit, an error status), which leaves the caller to fall back to a
// handle.
bool stat_by_name(const std::string& path, FileInfo& fi) {
    QueryByName fn = query_by_name();
    if (!fn) return false;
    win::NtName nt(win::nt_path(path), nullptr);
    if (!nt.fits()) return false;
    IO_STATUS_BLOCK io{};
    FileStatInformation st{};
    // A negative NTSTATUS is an error.
    if (fn(nt.attributes(), &io, &st, sizeof st, FILE_STAT_INFORMATION_CLASS) < 0) return false;
    // Any reparse point counts as a link here, and a link is never regular.
    fi.is_symlink = (st.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    fi.is_dir = (st.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.is_regular = !fi.is_dir && !fi.is_symlink;
    // Negative sizes are clamped to 0.
    fi.size = st.EndOfFile.QuadPart > 0 ? static_cast<uint64_t>(st.EndOfFile.QuadPart) : 0;
    fi.alloc =
        st.AllocationSize.QuadPart > 0 ? static_cast<uint64_t>(st.AllocationSize.QuadPart) : 0;
    fi.ino = static_cast<uint64_t>(st.FileId.QuadPart);
    fi.nlink = st.NumberOfLinks;
    fi.mtime = win::unix_seconds_from_filetime(st.LastWriteTime.QuadPart);
    // The device comes from a second lookup by path, not from the query.
    fi.dev = volume_serial_of(win::win_path(path));
    return true;
}

}  // namespace

// Backup semantics let a folder be opened, and it is then refused, as is anything that is not of
// disk type, such as a pipe.
Result<std::string> read_file(const std::string& path, uint64_t max_bytes) {
    const std::wstring w = win::win_path(path);
    UniqueHandle f(CreateFileW(w.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f.valid()) return win::last_error(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(f.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return Error::invalid_input(path + ": not a regular file");
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return Error::invalid_data(path + ": file too large");
    std::string out;
    // The buffer starts at the measured size, and the loop below reads on until end of file.
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            // The file may have grown since it was measured: read on up to the bound.
            if (out.size() >= max_bytes) {
                char probe;
                DWORD n = 0;
                if (ReadFile(f.get(), &probe, 1, &n, nullptr) && n > 0)
                    return Error::invalid_data(path + ": file too large");
                break;
            }
            // Grows by 64 KiB but never past max_bytes. With max_bytes 100000 and a file measured
            // at 70000 that has grown, the buffer goes to 100000, and once that is full one probe
            // byte decides whether the file is too large. An empty file with max_bytes 0 goes
            // straight to the probe.
            out.resize(std::min<uint64_t>(max_bytes, out.size() + 65536));
        }
        // ReadFile takes a DWORD, so each read asks for at most 1 GiB.
        const size_t want = std::min<size_t>(out.size() - got, 1u << 30);
        DWORD n = 0;
        if (!ReadFile(f.get(), out.data() + got, static_cast<DWORD>(want), &n, nullptr))
            return win::last_error(path);
        // Zero bytes read means end of file: a file that shrank ends here, and the result is cut
        // to what was read.
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

// Truncates or creates path and writes data in place, so a failure partway leaves a partly written
// file. Others may read it meanwhile but not write it.
Status write_file(const std::string& path, std::string_view data) {
    const std::wstring w = win::win_path(path);
    UniqueHandle f(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return win::last_error(path);
    return write_all(f.get(), data, path);
}

namespace {

// The common end of both replacing writes: `data` into the temporary file `tmp` open in `f`,
// flushed, closed and moved over `path`. Failures of the temporary file name `shown`.
Status write_and_move(UniqueHandle& f, const std::string& tmp, const std::string& path,
                      std::string_view data, const std::string& shown) {
    Status s = write_all(f.get(), data, shown);
    if (!s) return s;
    // Flushed before the move, so the contents are on disk by the time the name points at them.
    if (!FlushFileBuffers(f.get())) return win::last_error(shown);
    // Closed before the move, since the temporary was opened with no sharing.
    f.reset();
    const std::wstring wt = win::win_path(tmp);
    const std::wstring wp = win::win_path(path);
    guard_path("rename", path);
    if (!MoveFileExW(wt.c_str(), wp.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win::last_error(path);
    return {};
}

}  // namespace

// CREATE_NEW fails when anything already exists at path, so nothing is overwritten; no other
// opener may share the file while it is written.
Status write_new_file(const std::string& path, std::string_view data) {
    const std::wstring w = win::win_path(path);
    UniqueHandle f(CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.valid()) return win::last_error(path);
    return write_all(f.get(), data, path);
}

// Succeeds at once; folder is not used.
Status flush_file_system(const std::string& folder) {
    (void)folder;
    return {};
}

Status create_private_dir(const std::string& path) {
    // The folder inherits the access list of the user's own temporary folder.
    return create_dirs(path);
}

namespace {

// A temporary file nobody has written for this long is stale whatever its process id says.
constexpr int64_t STALE_AFTER_S = 24 * 3600;

// Zero and this process count as not running, so this process's own leftovers are stale. A process
// that may not be opened (access denied) counts as running; any other open failure counts as gone.
// A zero-timeout wait that times out means the process is not yet signalled, so it still runs.
bool process_running(uint32_t pid) {
    if (pid == 0 || pid == GetCurrentProcessId()) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// The temporary files that earlier saves of `path` left behind when they were killed: a save
// removes them before it makes its own. One is kept while the process that made it still runs,
// unless it has not been written for a day; only plain files go, through the one removal
// primitive.
void remove_stale_temporaries(const std::string& path) {
    // A path with no separator, or one ending in a separator, leaves nothing removed.
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut + 1 == path.size()) return;
    const std::string target = path.substr(cut + 1);
    WIN32_FIND_DATAW found;
    // The pattern catches every name that begins with the target's name and ".tmp";
    // atomic_temporary_owner then picks which of them count.
    HANDLE h = FindFirstFileW(win::win_path(path + ".tmp*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    FILETIME now_ft;
    GetSystemTimeAsFileTime(&now_ft);
    const int64_t now = win::unix_seconds_from_filetime(win::ticks_of(now_ft));
    std::vector<std::string> stale;
    do {
        // Folders and reparse points are never removed.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const std::string name = win::narrow(found.cFileName);
        const auto owner = atomic_temporary_owner(target, name);
        if (!owner) continue;
        const int64_t written =
            win::unix_seconds_from_filetime(win::ticks_of(found.ftLastWriteTime));
        // Kept only while its owner runs and it was written less than a day ago: one written 2
        // hours ago by a running process stays, one written 25 hours ago goes.
        if (process_running(*owner) && now - written < STALE_AFTER_S) continue;
        stale.push_back(path.substr(0, cut + 1) + name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    // Removed after the search handle is closed; failures are ignored.
    for (const std::string& p : stale) (void)remove_entry(p);
}

}  // namespace

// Stale temporaries go first, then a fresh temporary beside path is written, flushed and moved
// over it, so path holds either the old contents or the new.
Status write_file_atomic(const std::string& path, std::string_view data) {
    remove_stale_temporaries(path);
    std::random_device rd;
    std::string tmp;
    UniqueHandle f;
    for (int attempt = 0; attempt < 16 && !f.valid(); ++attempt) {
        // Names such as "notes.txt.tmp4242-17": this process's id and a random number below
        // 1000000. Only a name that already exists leads to another try, up to 16; any other open
        // failure ends the save.
        tmp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(rd() % 1000000);
        const std::wstring wt = win::win_path(tmp);
        f.reset(CreateFileW(wt.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.valid() && GetLastError() != ERROR_FILE_EXISTS) return win::last_error(path);
    }
    // All 16 names were taken.
    if (!f.valid()) return win::error_from_code(ERROR_FILE_EXISTS, tmp);
    Status s = write_and_move(f, tmp, path, data, path);
    if (!s) {
        // The handle must be closed before the temporary can be deleted; the deletion's own
        // failure is ignored, and the first error is returned.
        f.reset();
        guard_path("remove", tmp);
        DeleteFileW(win::win_path(tmp).c_str());
    }
    return s;
}

// Like write_file_atomic but with a caller-chosen temporary, which is overwritten when present and
// opened as itself when it is a reparse point; errors on it are reported under tmp.
Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data) {
    const std::wstring wt = win::win_path(tmp);
    UniqueHandle f(CreateFileW(wt.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.valid()) return win::last_error(tmp);
    return write_and_move(f, tmp, path, data, tmp);
}

// Succeeds when path is already a folder.
Status create_dirs(const std::string& path) {
    if (path.empty()) return Error::invalid_input("empty path");
    const std::wstring w = win::win_path(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
        // A file where a folder should be: what CreateDirectory would say ("exists") is no
        // reason.
        return win::error_from_code(ERROR_DIRECTORY, path);
    }
    // Parents up to, not including, a root.
    const auto parent = parent_path(path);
    if (parent && !parent->empty() && parent_path(*parent)) {
        // Through the recursion, the outermost missing parent is made first.
        Status s = create_dirs(*parent);
        if (!s) return s;
    }
    // Another process making the same folder meanwhile is not an error.
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return win::last_error(path);
    return {};
}

Result<FileInfo> stat_path(const std::string& path, bool follow_links) {
    FileInfo fi;
    // Without following, a final link describes itself: by name where possible, else through a
    // handle opened on the link.
    if (!follow_links && stat_by_name(path, fi)) return fi;
    const std::wstring w = win::win_path(path);
    // Backup semantics let a folder be opened; the reparse flag keeps the open on the link itself.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    UniqueHandle f(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               flags, nullptr));
    if (!f.valid()) return win::last_error(path);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f.get(), &info)) return win::last_error(path);
    FILE_STANDARD_INFO std_info{};
    // The allocation size stays 0 when this query fails.
    if (GetFileInformationByHandleEx(f.get(), FileStandardInfo, &std_info, sizeof std_info))
        fi.alloc = std_info.AllocationSize.QuadPart > 0
                       ? static_cast<uint64_t>(std_info.AllocationSize.QuadPart)
                       : 0;
    // When following, the handle is on the target, so the result is never a link.
    fi.is_symlink = !follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    fi.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.is_regular = !fi.is_dir && !fi.is_symlink && GetFileType(f.get()) == FILE_TYPE_DISK;
    fi.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A folder's size is reported as 0.
    if (fi.is_dir) fi.size = 0;
    fi.dev = info.dwVolumeSerialNumber;
    fi.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    fi.nlink = info.nNumberOfLinks;
    fi.mtime = win::unix_seconds_from_filetime(win::ticks_of(info.ftLastWriteTime));
    return fi;
}

// Only the last-write time changes (a link's own, not its target's); creation and access times are
// left alone, and the 64-bit file time is split into its low and high halves.
Status set_mtime(const std::string& path, int64_t unix_seconds) {
    const std::wstring w = win::win_path(path);
    UniqueHandle f(CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f.valid()) return win::last_error(path);
    const uint64_t t = static_cast<uint64_t>(win::filetime_from_unix_seconds(unix_seconds));
    FILETIME ft{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
    if (!SetFileTime(f.get(), nullptr, nullptr, &ft)) return win::last_error(path);
    return {};
}

Status remove_file(const std::string& path) { return remove_entry(path); }

// Names come in the order the system gives, without "." and "..".
Result<std::vector<std::string>> list_dir_names(const std::string& path) {
    std::wstring pattern = win::win_path(path);
    if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // No match at all gives an empty list, not an error.
        if (code == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
        return win::error_from_code(code, path);
    }
    std::vector<std::string> names;
    do {
        std::wstring_view n(fd.cFileName);
        if (n == L"." || n == L"..") continue;
        names.push_back(win::narrow(n));
    } while (FindNextFileW(h, &fd));
    // Read before FindClose can change it: the loop must have ended because no entries remained,
    // else the listing fails.
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return win::error_from_code(code, path);
    return names;
}

bool exists(const std::string& path) {
    const std::wstring w = win::win_path(path);
    return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_dir(const std::string& path) {
    // Follows links; any failure counts as not a folder.
    auto fi = stat_path(path, true);
    return fi && fi->is_dir;
}

// Windows marks nothing unchangeable, and a busy entry there is another program's.
bool is_unchangeable(const std::string&) { return false; }
bool is_mount_point(const std::string&) { return false; }
bool is_subvolume_placeholder(const std::string&) { return false; }

// Only the length of name is checked; folder serves only to name the entry in the error.
Status name_fits(const std::string& folder, std::string_view name) {
    // A name of the Windows file systems has at most 255 UTF-16 units.
    if (win::widen(name).size() <= 255) return {};
    return win::error_from_code(ERROR_FILENAME_EXCED_RANGE, folder + "\\" + std::string(name));
}

std::string current_dir() {
    // The first call, with no buffer, gives the size needed including the terminator; the second
    // gives the length without it. Any failure, or a result that no longer fits because the folder
    // changed between the calls, gives ".".
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return ".";
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0 || n >= buf.size()) return ".";
    buf.resize(n);
    return win::narrow(buf);
}

// Makes path absolute against the current folder, with forward slashes turned into backslashes
// first. It uses the same two-call sizing as current_dir, but failures here are errors.
Result<std::string> absolute_path(const std::string& path) {
    if (path.empty()) return Error::invalid_input("empty path");
    std::wstring w = win::widen(path);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return win::last_error(path);
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    if (n == 0 || n >= out.size()) return win::last_error(path);
    out.resize(n);
    return win::narrow(out);
}

// No link is resolved: the result is the same as absolute_path's.
Result<std::string> resolved_path(const std::string& path) { return absolute_path(path); }

}  // namespace qmk::platform
