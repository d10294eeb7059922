// Raw volume access on Windows. A drive letter is the volume device "\\.\X:"
// itself, read with FILE_FLAG_NO_BUFFERING when asked; the drive table of
// FERROVANE_VOLUMES, when set, takes the place of the system's drives (tests
// point letters at image files that way).
#include <windows.h>
#include <malloc.h>
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.hpp"
#include "platform/pathtext.hpp"
#include "platform/volume.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using win::as_handle;

// Folds only ASCII a to z; any other character comes back unchanged, so find_volume's range check
// rejects it.
char upper(char l) { return (l >= 'a' && l <= 'z') ? static_cast<char>(l - 'a' + 'A') : l; }

}  // namespace

// A non-empty table replaces the system's drives completely, so a letter it does not name gives
// nothing even when the system has that drive; an empty variable counts as unset. Without a table,
// the drive exists only if bit letter minus 'A' of GetLogicalDrives' mask is set (bit 2 for C).
// Its entry then has source "\\.\C:", mount "C:\" and offset 0.
std::optional<VolumeEntry> find_volume(char letter) {
    letter = upper(letter);
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    if (auto env = get_env(VOLUMES_ENV); env && !env->empty()) {
        // A drive table, when set, names every drive there is (as on Linux).
        for (auto& v : parse_volume_table(*env))
            if (v.letter == letter) return v;
        return std::nullopt;
    }
    if (!(GetLogicalDrives() & (1u << (letter - 'A')))) return std::nullopt;
    VolumeEntry v;
    v.letter = letter;
    v.source = std::string("\\\\.\\") + letter + ":";
    v.mount = std::string(1, letter) + ":\\";
    return v;
}

// Any ASCII letter followed by ':' counts, whether or not such a drive exists or the table names
// it.
bool is_drive_path(std::string_view p) {
    if (p.size() < 2 || p[1] != ':') return false;
    const char l = upper(p[0]);
    return l >= 'A' && l <= 'Z';
}

// Pieces are joined with the separator that pathstyle gives for the mount's root style. When the
// mount already ends in that separator, none is added before the first piece, so a drive-root
// mount gets no doubled separator.
std::optional<std::string> native_path_for(std::string_view p) {
    if (p.size() < 2 || p[1] != ':') return std::nullopt;
    auto v = find_volume(p[0]);
    if (!v || v->mount.empty()) return std::nullopt;
    std::string out = v->mount;
    const char sep = pathstyle::separator(pathstyle::of_root(out));
    size_t pos = 2;
    while (pos < p.size()) {
        size_t end = p.find('\\', pos);
        if (end == std::string_view::npos) end = p.size();
        if (end > pos) {
            if (out.back() != sep) out += sep;
            out.append(p.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

// Directories are refused up front by their attributes. When the attributes cannot be read, the
// open still goes ahead and the type checks below decide.
Result<VolumeFile> VolumeFile::open(const std::string& path, uint64_t offset, bool unbuffered) {
    const std::wstring w = win::win_path(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return win::error_from_code(ERROR_INVALID_PARAMETER,
                                    path + " is not an image file or block device");
    // Read and write sharing lets the open succeed while other handles hold the image or volume
    // open for writing.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool direct = false;
    if (unbuffered) {
        h = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                        FILE_FLAG_NO_BUFFERING, nullptr);
        direct = h != INVALID_HANDLE_VALUE;
    }
    // Any failure of the unbuffered open leads to this plain open, not only a refused flag. The
    // plain open's error is the one reported.
    if (h == INVALID_HANDLE_VALUE) {
        h = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return win::last_error(path);
    }
    uint64_t total = 0;
    BY_HANDLE_FILE_INFORMATION info;
    GET_LENGTH_INFORMATION len{};
    DWORD got = 0;
    // Only disk-type handles pass; pipes and character devices are closed and refused. Both
    // ordinary files and volume devices report FILE_TYPE_DISK.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return win::error_from_code(ERROR_INVALID_PARAMETER,
                                    path + " is not an image file or block device");
    }
    // When the length ioctl fails, the size comes from the file information, with its two 32-bit
    // halves joined; for example, high 1 and low 0 give 4 GiB.
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got,
                        nullptr)) {
        total = static_cast<uint64_t>(len.Length.QuadPart);
    } else if (GetFileInformationByHandle(h, &info) &&
               !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        total = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    } else {
        CloseHandle(h);
        return win::error_from_code(ERROR_INVALID_PARAMETER,
                                    path + " is not an image file or block device");
    }
    VolumeFile f;
    // The HANDLE is stored as an integer. INVALID_HANDLE_VALUE converts to -1, the same value that
    // marks a closed VolumeFile.
    f.fd_ = reinterpret_cast<intptr_t>(h);
    f.base_ = offset;
    f.size_ = total > offset ? total - offset : 0;
    f.direct_ = direct;
    return f;
}

VolumeFile::VolumeFile(VolumeFile&& o) noexcept
    : fd_(o.fd_), base_(o.base_), size_(o.size_), direct_(o.direct_) {
    o.fd_ = -1;
}

VolumeFile& VolumeFile::operator=(VolumeFile&& o) noexcept {
    if (this != &o) {
        if (fd_ != -1) CloseHandle(as_handle(fd_));
        fd_ = o.fd_;
        base_ = o.base_;
        size_ = o.size_;
        direct_ = o.direct_;
        o.fd_ = -1;
    }
    return *this;
}

VolumeFile::~VolumeFile() {
    if (fd_ != -1) CloseHandle(as_handle(fd_));
}

// The range check keeps base_ + offset + size within INT64_MAX. ReadFile takes a DWORD count, so
// one call reads at most 2^30 bytes; a 3 GiB span returns 1 GiB and the caller reads again. The
// position travels in OVERLAPPED as low and high 32-bit halves.
Result<size_t> VolumeFile::read_at(uint64_t offset, std::span<std::byte> out) {
    if (fd_ == -1) return win::error_from_code(ERROR_INVALID_HANDLE);
    if (out.empty()) return size_t{0};
    const uint64_t max_off = static_cast<uint64_t>(INT64_MAX);
    if (offset > max_off - base_ || out.size() > max_off - base_ - offset)
        return win::error_from_code(ERROR_INVALID_PARAMETER, "read offset out of range");
    for (;;) {
        const uint64_t at = base_ + offset;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = out.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(out.size());
        DWORD got = 0;
        if (ReadFile(as_handle(fd_), out.data(), want, &got, &ov)) return static_cast<size_t>(got);
        const DWORD err = GetLastError();
        // The end-of-file error becomes a count of 0, the header's "0 at the end".
        if (err == ERROR_HANDLE_EOF) return size_t{0};
        // On this error the unbuffered handle is replaced by a buffered one opened from it with
        // ReOpenFile and flags 0, the old handle is closed, and the read is retried. If ReOpenFile
        // fails, the original error is returned and direct_ stays true.
        if (err == ERROR_INVALID_PARAMETER && direct_) {
            // The device wants a larger alignment than the caller's sector, or
            // the volume starts at an unaligned offset: go on buffered.
            HANDLE buffered =
                ReOpenFile(as_handle(fd_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
            if (buffered != INVALID_HANDLE_VALUE) {
                CloseHandle(as_handle(fd_));
                fd_ = reinterpret_cast<intptr_t>(buffered);
                direct_ = false;
                continue;
            }
        }
        return win::error_from_code(err);
    }
}

}  // namespace qmk::platform
