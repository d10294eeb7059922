// Files written piece by piece on Windows. A final reparse point is opened
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and then refused, like a folder or a
// device, so a link never redirects the writes.
#include <windows.h>

#include "platform/winutil.hpp"
#include "platform/writefile.hpp"

namespace qmk::platform {
namespace {

using win::as_handle;

// Opens with FILE_FLAG_OPEN_REPARSE_POINT so that a final link is opened itself, then keeps only
// disk files with neither the folder nor the reparse attribute. Anything else is closed and
// reported as ERROR_INVALID_PARAMETER. The handle is returned as the intptr_t that WriteFile
// stores.
Result<intptr_t> open_regular(const std::string& path, DWORD access, DWORD disposition,
                              DWORD flags) {
    const std::wstring w = win::win_path(path);
    HANDLE h =
        CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular =
        GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    if (!regular) {
        CloseHandle(h);
        return win::error_from_code(ERROR_INVALID_PARAMETER, path + ": not a regular file");
    }
    return reinterpret_cast<intptr_t>(h);
}

}  // namespace

Result<WriteFile> WriteFile::create(const std::string& path) {
    auto h = open_regular(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!h) return std::move(h).error();
    WriteFile f;
    f.h_ = *h;
    f.path_ = path;
    return f;
}

Result<WriteFile> WriteFile::create_new(const std::string& path) {
    auto h = open_regular(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    // CREATE_NEW says ERROR_FILE_EXISTS where every other call says ERROR_ALREADY_EXISTS.
    if (!h && h.error().code == ERROR_FILE_EXISTS)
        return win::error_from_code(ERROR_ALREADY_EXISTS, path);
    if (!h) return std::move(h).error();
    WriteFile f;
    f.h_ = *h;
    f.path_ = path;
    return f;
}

Result<WriteFile> WriteFile::open_direct(const std::string& path) {
    // OPEN_ALWAYS keeps existing content and creates a missing file. There is no retry without
    // FILE_FLAG_NO_BUFFERING when unbuffered access is refused.
    auto h = open_regular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                          FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING);
    if (!h) return std::move(h).error();
    WriteFile f;
    f.h_ = *h;
    f.path_ = path;
    return f;
}

WriteFile::WriteFile(WriteFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }

WriteFile& WriteFile::operator=(WriteFile&& o) noexcept {
    if (this != &o) {
        // Closes the handle already held before taking over the source's, which is left at -1 so
        // its destructor closes nothing.
        if (h_ != -1) CloseHandle(as_handle(h_));
        h_ = o.h_;
        path_ = std::move(o.path_);
        o.h_ = -1;
    }
    return *this;
}

WriteFile::~WriteFile() {
    if (h_ != -1) CloseHandle(as_handle(h_));
}

Status WriteFile::write(std::string_view data) {
    if (h_ == -1) return win::error_from_code(ERROR_INVALID_HANDLE, path_);
    while (!data.empty()) {
        // WriteFile takes a DWORD count, so data goes out in pieces of at most 1 GiB, and 3 GiB
        // takes three calls. A call that writes nothing ends with ERROR_WRITE_FAULT, so the loop
        // cannot spin.
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!::WriteFile(as_handle(h_), data.data(), chunk, &done, nullptr))
            return win::last_error(path_);
        if (done == 0) return win::error_from_code(ERROR_WRITE_FAULT, path_);
        data.remove_prefix(done);
    }
    return {};
}

Status WriteFile::write_at(uint64_t offset, std::span<const std::byte> data) {
    if (h_ == -1) return win::error_from_code(ERROR_INVALID_HANDLE, path_);
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        OVERLAPPED ov{};
        // The 64-bit offset is split into the OVERLAPPED halves: 0x100000010 gives Offset 0x10 and
        // OffsetHigh 1. Each piece is written at its own offset, which advances by what the call
        // wrote.
        ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        if (!::WriteFile(as_handle(h_), data.data(), chunk, &done, &ov))
            return win::last_error(path_);
        if (done == 0) return win::error_from_code(ERROR_WRITE_FAULT, path_);
        data = data.subspan(done);
        offset += done;
    }
    return {};
}

Status WriteFile::set_size(uint64_t bytes) {
    if (h_ == -1) return win::error_from_code(ERROR_INVALID_HANDLE, path_);
    FILE_END_OF_FILE_INFO eof{};
    // Sets the end of file directly through the handle, so the size changes in one call whether
    // the file grows or shrinks.
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
    if (!SetFileInformationByHandle(as_handle(h_), FileEndOfFileInfo, &eof, sizeof eof))
        return win::last_error(path_);
    return {};
}

Status WriteFile::close() {
    if (h_ == -1) return {};
    const HANDLE h = as_handle(h_);
    // h_ is cleared before CloseHandle, so the destructor never retries even a failed close, and
    // closing again returns success.
    h_ = -1;
    if (!CloseHandle(h)) return win::last_error(path_);
    return {};
}

}  // namespace qmk::platform
