// Reading files piece by piece on Windows. A file is opened without following
// a final reparse point; a reparse point, a folder or anything that is not a
// disk file is refused before a byte is read.
#include <windows.h>
#include <aclapi.h>

#include <utility>

#include "platform/fileread.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using win::as_handle;
using win::SHARE_ALL;

// Builds a stamp from the handle's facts: `ino` joins the two halves of the file index, so High 1
// and Low 2 give 4294967298. `allocated` is simply set to the size, since these facts carry no
// figure for space on disk.
FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileStamp s;
    s.dev = info.dwVolumeSerialNumber;
    s.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    s.mtime = win::unix_seconds_from_filetime(win::ticks_of(info.ftLastWriteTime), &s.mtime_ns);
    s.allocated = s.size;
    return s;
}

// Opens a regular file without following a final link; `access` 0 opens for facts only.
Result<HANDLE> open_regular(const std::string& path, DWORD access, DWORD flags,
                            BY_HANDLE_FILE_INFORMATION& info) {
    const std::wstring w = win::win_path(path);
    // FILE_FLAG_OPEN_REPARSE_POINT opens a final link itself, so its attribute can be seen and
    // refused below. FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so that it too reaches the
    // check and is refused as "not a regular file".
    HANDLE h =
        CreateFileW(w.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    // Pipes and character devices fail the FILE_TYPE_DISK test. The handle is closed on every
    // refusal, so a caller only ever holds a handle that passed.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        return Error::invalid_input(path + ": not a regular file");
    }
    return h;
}

}  // namespace

Result<FileStamp> stamp_of_file(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    // FILE_READ_ATTRIBUTES is enough to read the facts. The handle is closed at once, and the
    // stamp comes from facts read while it was open.
    auto h = open_regular(path, FILE_READ_ATTRIBUTES, 0, info);
    if (!h) return std::move(h).error();
    CloseHandle(*h);
    return stamp_of(info);
}

// Windows reads leave the access time to the volume's own setting, as every reader does.
Result<ReadHandle> ReadHandle::open(const std::string& path, AccessTime, FolderMemo*) {
    BY_HANDLE_FILE_INFORMATION info;
    auto h = open_regular(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, info);
    if (!h) return std::move(h).error();
    // The handle is kept as an integer in `fd_`, where -1 means "none"; open_regular never returns
    // INVALID_HANDLE_VALUE.
    ReadHandle r(reinterpret_cast<intptr_t>(*h));
    r.stamp_ = stamp_of(info);
    return r;
}

// The moved-from handle gets -1, so its destructor closes nothing.
ReadHandle::ReadHandle(ReadHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_) {}

ReadHandle& ReadHandle::operator=(ReadHandle&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed before the other's is taken, so it does not leak.
        if (fd_ != -1) CloseHandle(as_handle(fd_));
        fd_ = std::exchange(other.fd_, -1);
        stamp_ = other.stamp_;
    }
    return *this;
}

ReadHandle::~ReadHandle() {
    if (fd_ != -1) CloseHandle(as_handle(fd_));
}

Result<size_t> ReadHandle::read(std::span<std::byte> buf) {
    DWORD got = 0;
    // A request is capped at 1 GiB so it fits a DWORD. A 3 GiB buffer gets at most 1 GiB, and the
    // caller reads again for the rest.
    const DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
    if (!ReadFile(as_handle(fd_), buf.data(), want, &got, nullptr)) return win::last_error("read");
    return static_cast<size_t>(got);
}

// Loops until the buffer is full, the file ends or a read fails. The position saved below is put
// back on every path after it, failure included.
Result<size_t> ReadHandle::read_at(uint64_t offset, std::span<std::byte> buf) {
    const uint64_t max_pos = static_cast<uint64_t>(INT64_MAX);
    if (offset > max_pos) return Error::invalid_input("read position too far");
    // A positioned read on a synchronous handle moves the file position: put it back.
    LARGE_INTEGER zero{}, pos{};
    if (!SetFilePointerEx(as_handle(fd_), zero, &pos, FILE_CURRENT)) return win::last_error("read");
    size_t got = 0;
    Error failure;
    bool failed = false;
    while (got < buf.size()) {
        // An offset plus count past INT64_MAX ends the loop with what was read so far.
        if (offset + got > max_pos) break;  // no file reaches past the largest position
        const uint64_t at = offset + got;
        OVERLAPPED ov{};
        // The 64-bit position is split into two halves: 0x100000010 gives OffsetHigh 1 and Offset
        // 0x10.
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const size_t left = buf.size() - got;
        const DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!ReadFile(as_handle(fd_), buf.data() + got, want, &n, &ov)) {
            // Reading at or past the end reports ERROR_HANDLE_EOF. This is a short read, not an
            // error, and the bytes already read are returned.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            failure = win::last_error("read");
            failed = true;
            break;
        }
        // A zero-byte read also ends the loop, so it cannot spin.
        if (n == 0) break;
        got += n;
    }
    // The result of putting the position back is ignored, so a read failure, if any, is the error
    // reported.
    SetFilePointerEx(as_handle(fd_), pos, nullptr, FILE_BEGIN);
    if (failed) return failure;
    return got;
}

// No hole is told here: the rest of the file is data.
Result<std::optional<ByteRange>> ReadHandle::data_from(uint64_t at) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(as_handle(fd_), &size)) return win::last_error("seek");
    const auto end = static_cast<uint64_t>(size.QuadPart);
    // With a size of 100, `at` 40 gives [40, 100), while `at` 100 or more gives nothing.
    if (at >= end) return std::optional<ByteRange>();
    return std::optional<ByteRange>(ByteRange(at, end));
}

Status ReadHandle::seek_before_end(uint64_t back) {
    // The limit keeps the negation below within int64_t.
    if (back > static_cast<uint64_t>(INT64_MAX)) return Error::invalid_input("seek too far");
    LARGE_INTEGER d;
    // With `back` 16, the position becomes the size minus 16.
    d.QuadPart = -static_cast<int64_t>(back);
    if (!SetFilePointerEx(as_handle(fd_), d, nullptr, FILE_END)) return win::last_error("seek");
    return {};
}

void ReadHandle::advise_sequential() {
    // The handle was opened with FILE_FLAG_SEQUENTIAL_SCAN.
}

// Missing entries, non-folders and folders that are reparse points give false. Otherwise the
// owner's SID is compared with the user of this process's token.
bool is_private_folder(const std::string& path) {
    const std::wstring w = win::win_path(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) ||
        (a & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    // Owned by this process's user.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // A TOKEN_USER larger than 256 bytes makes GetTokenInformation fail, and `mine` stays
        // false.
        alignas(8) unsigned char buf[256];
        DWORD len = 0;
        if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len))
            mine = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, owner) != 0;
        CloseHandle(token);
    }
    // `owner` points into `sd`, so this one free releases both.
    LocalFree(sd);
    return mine;
}

Result<MappedFile> MappedFile::map(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    auto h = open_regular(path, GENERIC_READ, 0, info);
    if (!h) return std::move(h).error();
    MappedFile m;
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    m.size_ = static_cast<size_t>(size);
    // An empty file is not mapped: `data_` stays null with `size_` 0, and only the file handle is
    // closed.
    if (m.size_ > 0) {
        HANDLE map = CreateFileMappingW(*h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!map) {
            Error e = win::last_error(path);
            CloseHandle(*h);
            return e;
        }
        void* p = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
        Error e = p ? Error{} : win::last_error(path);
        // The view stays valid after both handles are closed; it is released only by
        // UnmapViewOfFile.
        CloseHandle(map);
        CloseHandle(*h);
        if (!p) return e;
        m.data_ = static_cast<const std::byte*>(p);
    } else {
        CloseHandle(*h);
    }
    return m;
}

// The moved-from object is left null with size 0, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_) UnmapViewOfFile(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) UnmapViewOfFile(data_);
}

}  // namespace qmk::platform
