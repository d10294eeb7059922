// Helpers shared by the Win32 backend files: the owning handle, text and path
// conversion for the wide interfaces, errors from Windows codes, and the NT
// calls that open a name and read a folder. Included only by the *_win32.cpp
// files of src/platform, which is why it may use the Windows types.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

// Declared from its documented signature: mingw's headers lack it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               int FileInformationClass, BOOLEAN ReturnSingleEntry,
                                               PUNICODE_STRING FileName, BOOLEAN RestartScan);

namespace qmk::platform::win {

/// The one owning handle of the Win32 backend: closes what it holds, moves but
/// never copies. Null and INVALID_HANDLE_VALUE (what the calls return on
/// failure) both mean that nothing is held.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    /// Gives up ownership: the caller closes the handle.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    /// Closes what is held and holds `h`.
    void reset(HANDLE h = nullptr) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

/// The handle a class of an OS-free header keeps as its handle value.
inline HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

/// Sharing that lets others read, write, delete and rename meanwhile.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// UTF-16 from WTF-8 text (a lone surrogate encoded in WTF-8 comes back as
/// itself; an ill-formed byte becomes U+FFFD).
std::wstring widen(std::string_view text);

/// WTF-8 from UTF-16: lossless, an unpaired surrogate is kept as WTF-8.
std::string narrow(std::wstring_view text);

/// A path for the Win32 file calls: "/" read as "\", made absolute by the
/// system's full-path rules, and given the "\\?\" prefix when it is long, so
/// no path is cut at 260 units.
std::wstring win_path(std::string_view path);

/// The NT path ("\??\C:\dir", "\??\UNC\server\share") of a path.
std::wstring nt_path(std::string_view path);

/// The system's message for a Windows error code, without the line break and the full stop
/// it ends with.
std::string system_text(uint32_t code);

/// An error from a Windows error code; `context` prefixes the text.
Error error_from_code(uint32_t code, const std::string& context = {});

/// The same for the calling thread's last error.
Error last_error(const std::string& context = {});

/// The same for an NT status value.
Error error_from_status(int32_t status, const std::string& context = {});

/// True when the program runs under Wine (ntdll exports wine_get_version).
bool running_under_wine();

/// 1970-01-01 in 100-ns ticks since 1601, the count a FILETIME holds.
inline constexpr int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;

/// The 100-ns ticks since 1601 that a FILETIME holds in two halves.
inline int64_t ticks_of(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

/// 100-ns ticks since 1601 to Unix seconds (floor) and the nanoseconds within the second.
int64_t unix_seconds_from_filetime(int64_t ticks, uint32_t* nanos = nullptr);

/// Unix seconds to 100-ns ticks since 1601.
int64_t filetime_from_unix_seconds(int64_t seconds);

// NtOpenFile's options, which mingw's headers lack.
inline constexpr ULONG OPEN_DIRECTORY = 0x00000001;  // FILE_DIRECTORY_FILE
inline constexpr ULONG OPEN_SYNC = 0x00000020;       // FILE_SYNCHRONOUS_IO_NONALERT
inline constexpr ULONG OPEN_BACKUP = 0x00004000;     // FILE_OPEN_FOR_BACKUP_INTENT
inline constexpr ULONG OPEN_REPARSE = 0x00200000;    // FILE_OPEN_REPARSE_POINT

/// A name for the NT calls: the counted string and the object attributes
/// that point to it, matched without regard to case, relative to the folder
/// `root` (null: `text` is a whole NT path). It stays where it was made, as
/// the attributes point into it.
class NtName {
  public:
    NtName(std::wstring text, HANDLE root) : text_(std::move(text)) {
        fits_ = text_.size() * 2 <= 0xFFFE;
        if (fits_) {
            us_.Buffer = text_.data();
            us_.Length = us_.MaximumLength = static_cast<USHORT>(text_.size() * 2);
        }
        InitializeObjectAttributes(&oa_, &us_, OBJ_CASE_INSENSITIVE, root, nullptr);
    }
    NtName(const NtName&) = delete;
    NtName& operator=(const NtName&) = delete;

    /// False when the name is longer than a counted string holds (0xFFFE
    /// bytes): such a name is not to be passed on.
    bool fits() const { return fits_; }
    OBJECT_ATTRIBUTES* attributes() { return &oa_; }

  private:
    std::wstring text_;
    UNICODE_STRING us_{};
    OBJECT_ATTRIBUTES oa_{};
    bool fits_ = false;
};

/// A buffer of `Bytes` bytes, 8-byte aligned, of the calling thread, one for
/// each `Use` (a type of the caller's), so two users never share one. Kept
/// for the life of the process: with mingw-w64's static runtime a thread's TLS
/// block can be freed before the destructors of its thread_local objects run,
/// so the thread keeps only a plain pointer.
template <class Use, size_t Bytes>
void* thread_buffer() {
    static_assert(Bytes % 8 == 0);
    thread_local uint64_t* buf = nullptr;
    if (!buf) {
        static std::mutex owner_lock;
        static std::vector<std::unique_ptr<uint64_t[]>> owner;
        std::lock_guard hold(owner_lock);
        buf = owner.emplace_back(new uint64_t[Bytes / 8]).get();
    }
    return buf;
}

/// The fixed part of FILE_DIRECTORY_INFORMATION, read field by field; the
/// larger folder records start with the same fields.
struct DirRecord {
    ULONG next;
    ULONG index;
    LARGE_INTEGER creation;
    LARGE_INTEGER access;
    LARGE_INTEGER write;
    LARGE_INTEGER change;
    LARGE_INTEGER end_of_file;
    LARGE_INTEGER allocation;
    ULONG attributes;
    ULONG name_bytes;
};
static_assert(sizeof(DirRecord) == 64);

/// The fixed part of FILE_ID_FULL_DIR_INFORMATION.
struct IdDirRecord {
    DirRecord dir;
    ULONG ea_size;  // the reparse tag when the entry is a reparse point
    ULONG pad;
    LARGE_INTEGER file_id;
};
static_assert(sizeof(IdDirRecord) == 80);

inline constexpr int DIRECTORY_INFORMATION_CLASS = 1;
inline constexpr int ID_FULL_DIRECTORY_INFORMATION_CLASS = 38;

inline const DirRecord& dir_part(const DirRecord& r) { return r; }
inline const DirRecord& dir_part(const IdDirRecord& r) { return r.dir; }

/// Reads the folder open as `dir` to its end with NtQueryDirectoryFile, in
/// records of class `info_class` whose fixed part is `Record`, through the
/// `bytes` of `buf`, and hands each record with its name to `each(record,
/// name)`, "." and ".." left out. 0 at the end of the folder, else the
/// status that failed; what was handed on stays handed on.
template <class Record, class Each>
NTSTATUS read_dir_records(HANDLE dir, int info_class, void* buf, size_t bytes, Each&& each) {
    constexpr NTSTATUS NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006L);
    const auto* base = static_cast<const char*>(buf);
    bool restart = true;
    for (;;) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS st = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf,
                                                 static_cast<ULONG>(bytes), info_class, FALSE,
                                                 nullptr, restart ? TRUE : FALSE);
        restart = false;
        if (st == NO_MORE_FILES) return 0;
        if (st < 0 || (static_cast<ULONG>(st) & 0x80000000u)) return st;
        const size_t reply = io.Information;
        if (reply == 0) return 0;
        for (size_t off = 0;;) {
            if (off + sizeof(Record) > reply) break;
            Record r;
            std::memcpy(&r, base + off, sizeof r);
            const size_t units = dir_part(r).name_bytes / 2;
            if (off + sizeof(Record) + units * 2 > reply) break;
            std::wstring name(units, L'\0');
            std::memcpy(name.data(), base + off + sizeof(Record), units * 2);
            if (name != L"." && name != L"..") each(r, name);
            if (dir_part(r).next == 0) break;
            off += dir_part(r).next;
        }
    }
}

}  // namespace qmk::platform::win
