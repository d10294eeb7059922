/*
 * The Windows side of HeldFile and open_for_delete: h_ keeps the HANDLE as an integer, and -1
 * marks it closed. A failed open is returned as an error and never stored, so close only ever
 * closes a handle that open returned.
 */
#include <windows.h>

#include "platform/heldfile.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

Result<HeldFile> HeldFile::open(const std::string& path) {
    const std::wstring w = win::win_path(path);
    // No FILE_SHARE_DELETE: while this is open the file can be neither deleted nor moved.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    HeldFile f;
    f.h_ = reinterpret_cast<intptr_t>(h);
    return f;
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        // The source is left closed, so its destructor closes nothing.
        o.h_ = -1;
    }
    return *this;
}

void HeldFile::close() {
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = -1;
}

// Shares read, write and delete with other openers, so it fails when another opener withholds
// delete sharing or when DELETE access is denied; the handle is closed at once.
Status open_for_delete(const std::string& path) {
    const std::wstring w = win::win_path(path);
    HANDLE h =
        CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    CloseHandle(h);
    return {};
}

}  // namespace qmk::platform
