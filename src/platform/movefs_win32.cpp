// The mover's file-system steps on Windows: FindFirstFileExW listings, CopyFileExW copies that
// are then flushed file by file, a mount-point junction written with FSCTL_SET_REPARSE_POINT.
// Files have no owner or rights to carry here beyond what CopyFileExW copies (attributes,
// times, alternate streams).
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/movefs.hpp"
#include "platform/remove.hpp"
#include "platform/volume.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using win::SHARE_ALL;
using win::UniqueHandle;

// Converts FILETIME ticks (100 ns units counted from the Windows epoch) to nanoseconds since the
// Unix epoch: subtract the epoch's tick count, then scale by 100, so a time one tick past
// UNIX_EPOCH_TICKS gives 100.
int64_t ns_of(const FILETIME& ft) { return (win::ticks_of(ft) - win::UNIX_EPOCH_TICKS) * 100; }

// The reparse bit is tested first, so a junction, which also carries the directory bit, is
// reported as a Link and not as a Folder; any other entry keeps NodeFacts' default kind, and mode
// holds the raw attribute bits.
NodeFacts facts_of(DWORD attrs, uint64_t size, const FILETIME& mtime, const FILETIME& atime) {
    NodeFacts f;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        f.kind = NodeKind::Link;
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        f.kind = NodeKind::Folder;
    } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
        f.kind = NodeKind::Special;
    }
    f.size = size;
    f.mtime_ns = ns_of(mtime);
    // The change time starts as the write time and stays so unless add_identity reads
    // FileBasicInfo.
    f.ctime_ns = f.mtime_ns;
    f.atime_ns = ns_of(atime);
    f.mode = attrs;
    f.allocated = size;  // the listing tells no allocation: a hole counts as data
    return f;
}

// Identity and change time through a handle that does not follow a reparse point.
void add_identity(const std::wstring& w, NodeFacts& f) {
    // FILE_FLAG_OPEN_REPARSE_POINT gives the identity of a link itself rather than its target, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all; if the open fails, the facts
    // keep whatever identity fields they already had and no error is reported.
    UniqueHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return;
    BY_HANDLE_FILE_INFORMATION bi;
    if (GetFileInformationByHandle(h.get(), &bi)) {
        f.dev = bi.dwVolumeSerialNumber;
        // The 64-bit file number joins the two halves: high 1 and low 5 give 0x100000005.
        f.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
        f.nlink = bi.nNumberOfLinks;
    }
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
        // ChangeTime is in the same ticks as a FILETIME, so the conversion is the same as in
        // ns_of.
        f.ctime_ns = (basic.ChangeTime.QuadPart - win::UNIX_EPOCH_TICKS) * 100;
    }
}

}  // namespace

// Never returns nullopt here: a mapped path wins, otherwise the path comes back as given.
std::optional<std::string> native_of(std::string_view path) {
    if (auto mapped = native_path_for(path)) return mapped;
    return std::string(path);
}

Result<NodeFacts> node_facts(const std::string& path, FolderMemo*) {
    const std::wstring w = win::win_path(path);
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return win::last_error();
    NodeFacts f = facts_of(d.dwFileAttributes,
                           (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow,
                           d.ftLastWriteTime, d.ftLastAccessTime);
    add_identity(w, f);
    return f;
}

// Callers must get file numbers through node_facts or list_nodes, which open each entry.
Result<ListedIds> list_ids(const std::string&) {
    return Error::unsupported("a folder listing gives no file numbers here");
}

Status list_nodes(const std::string& dir,
                  const std::function<void(std::string_view, const NodeFacts&)>& sink) {
    std::string pattern = dir;
    // A separator and '*' are added unless one is already there: "C:\data" and "C:\data\" both
    // become "C:\data\*".
    if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(win::win_path(pattern).c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return win::last_error();
    Status out;
    do {
        // In a do-while, continue jumps to the condition, so FindNextFileW still advances past "."
        // and "..".
        if (std::wcscmp(fd.cFileName, L".") == 0 || std::wcscmp(fd.cFileName, L"..") == 0) continue;
        const std::string name = win::narrow(fd.cFileName);
        NodeFacts f = facts_of(fd.dwFileAttributes,
                               (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                               fd.ftLastWriteTime, fd.ftLastAccessTime);
        std::string full = dir;
        if (full.back() != '\\' && full.back() != '/') full += '\\';
        full += name;
        // Each entry costs one extra open, to fill in the volume serial, file number, link count
        // and change time that the listing lacks.
        add_identity(win::win_path(full), f);
        sink(name, f);
    } while (FindNextFileW(h, &fd));
    // The error is read before FindClose, whose own call could overwrite it; ERROR_NO_MORE_FILES
    // is the normal end, and any other code is returned after the entries already passed to sink.
    const DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) out = win::error_from_code(err);
    return out;
}

Status make_folder_new(const std::string& path) {
    if (!CreateDirectoryW(win::win_path(path).c_str(), nullptr)) return win::last_error();
    return {};
}

// Windows copies a file's streams and attributes whole: nothing is ever left behind.
Status copy_file_new(const std::string& src, const std::string& dst, AttributesLeft*, FolderMemo*) {
    const std::wstring wd = win::win_path(dst);
    // COPY_FILE_FAIL_IF_EXISTS makes an existing destination an error, and COPY_FILE_COPY_SYMLINK
    // copies a link as a link instead of its target.
    if (!CopyFileExW(win::win_path(src).c_str(), wd.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK))
        return win::last_error();
    // The copy is reopened for writing only so that FlushFileBuffers can push its data to disk
    // before success is returned; if the flush fails, the copied file stays in place.
    UniqueHandle h(CreateFileW(wd.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() || !FlushFileBuffers(h.get())) return win::last_error();
    return {};
}

Status link_file_new(const std::string& existing, const std::string& path, FolderMemo*) {
    // CreateHardLinkW takes the new name first and the existing file second.
    if (CreateHardLinkW(win::win_path(path).c_str(), win::win_path(existing).c_str(), nullptr))
        return {};
    const DWORD err = GetLastError();
    // FAT volumes have no further names; NTFS allows 1024 a file.
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || err == ERROR_TOO_MANY_LINKS)
        return Error::unsupported(win::error_from_code(err).message);
    return win::error_from_code(err);
}

// Windows has no rights of a group or of others as bits: `shut` changes nothing here.
Status copy_folder_attributes(const std::string& src, const std::string& dst, AttributesLeft*,
                              std::optional<int64_t> atime_ns, uint32_t) {
    const std::wstring ws = win::win_path(src);
    const std::wstring wd = win::win_path(dst);
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(ws.c_str(), GetFileExInfoStandard, &d)) return win::last_error();
    if (atime_ns) {
        // Nanoseconds back to ticks: atime_ns 1000 becomes 10 ticks past the epoch's tick count,
        // split below into the low and high 32-bit halves.
        const auto ticks = static_cast<uint64_t>(*atime_ns / 100 + win::UNIX_EPOCH_TICKS);
        d.ftLastAccessTime.dwLowDateTime = static_cast<DWORD>(ticks);
        d.ftLastAccessTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    }
    // Creation, access and write times go through a handle, and the attribute bits are set
    // afterwards by path; the handle needs FILE_FLAG_BACKUP_SEMANTICS because the destination is a
    // folder.
    UniqueHandle h(CreateFileW(wd.c_str(), FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return win::last_error();
    if (!SetFileTime(h.get(), &d.ftCreationTime, &d.ftLastAccessTime, &d.ftLastWriteTime))
        return win::last_error();
    if (!SetFileAttributesW(wd.c_str(), d.dwFileAttributes)) return win::last_error();
    return {};
}

Status may_read(const std::string& path, FolderMemo*) {
    // The handle only tests the open and is closed on return; the reparse flag keeps a link from
    // being followed.
    UniqueHandle h(CreateFileW(win::win_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) return {};
    // Another program's open without sharing says nothing of the right to read: the copy
    // meets it and names that program's hold.
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return {};
    return win::error_from_code(err);
}

// A copy's streams and attributes go with its content (CopyFileExW): none are carried apart.
Result<AttributeBytes> attribute_bytes(const std::string&) { return AttributeBytes{}; }

std::optional<AttributeRefusal> try_attributes(const std::string&, const std::string&) {
    return std::nullopt;
}

// Setting the size of a file on FAT would write it out: nothing is tried here.
Status takes_size(const std::string&, uint64_t) { return {}; }

// Files are flushed as they are copied; nothing is left for the volume.
Result<VolumeFlush> VolumeFlush::open(const std::string&) { return VolumeFlush(-1); }
// open always makes fd_ -1, and a move leaves the source at -1 as well, so the defaulted
// destructor and the empty flush have nothing to release.
VolumeFlush::VolumeFlush(VolumeFlush&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
VolumeFlush& VolumeFlush::operator=(VolumeFlush&& o) noexcept {
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
}
VolumeFlush::~VolumeFlush() = default;
Status VolumeFlush::flush() { return {}; }

Status flush_folder(const std::string&) { return {}; }

Status write_new_file_in_pieces(const std::string& path, uint64_t size,
                                const std::function<void(uint64_t, std::span<char>)>& fill) {
    // Pieces are at most 4 MiB: a 10 MiB file is filled and written as 4, 4 and 2 MiB, with fill
    // called at offsets 0, 4 Mi and 8 Mi; a size of 0 allocates no buffer and leaves an empty
    // file.
    constexpr uint64_t piece_max = 4ull << 20;
    UniqueHandle out(CreateFileW(win::win_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return win::last_error();
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(size, piece_max)));
    for (uint64_t at = 0; at < size;) {
        const auto len = static_cast<size_t>(std::min<uint64_t>(size - at, piece.size()));
        fill(at, std::span<char>(piece.data(), len));
        // WriteFile may write fewer bytes than asked, so the inner loop resumes at done until the
        // whole piece is out.
        for (size_t done = 0; done < len;) {
            DWORD wrote = 0;
            if (!WriteFile(out.get(), piece.data() + done, static_cast<DWORD>(len - done), &wrote,
                           nullptr))
                return win::last_error();
            done += wrote;
        }
        at += len;
    }
    return {};
}

// Errors counted as another program holding the file; still_holds also reports
// ERROR_ACCESS_DENIED, so its mismatch falls here too.
bool is_held_failure(const Error& e) {
    return e.code == ERROR_SHARING_VIOLATION || e.code == ERROR_LOCK_VIOLATION ||
           e.code == ERROR_ACCESS_DENIED;
}

Status make_folder_link(const std::string& link, const std::string& target) {
    if (target.empty()) return win::error_from_code(ERROR_INVALID_PARAMETER);
    const std::wstring wt = win::widen(target);
    wchar_t full[32768];
    // The target is made absolute; a return of 0 is a failure and a return of 32768 or more means
    // the buffer was too small.
    const DWORD n = GetFullPathNameW(wt.c_str(), 32768, full, nullptr);
    if (n == 0 || n >= 32768) return win::last_error();
    const std::wstring print(full, n);
    const std::wstring subst = L"\\??\\" + print;
    const std::wstring wl = win::win_path(link);
    if (!CreateDirectoryW(wl.c_str(), nullptr)) return win::last_error();
    // The mount-point reparse record: tag, lengths, then both names NUL-terminated.
    const size_t m = subst.size();
    const size_t p = print.size();
    // Layout: tag (4 bytes), data length (2), reserved (2), then substitute offset and length and
    // print offset and length (2 each), with the path buffer at byte 16; each name is followed by
    // a 2-byte NUL. For "C:\a", p is 4 and m is 8, so rec is 44 bytes, data length 36 (without the
    // 8-byte header), print offset 18 and print length 8; lengths leave out the NULs.
    std::vector<uint8_t> rec(2 * m + 2 * p + 20, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(rec.data() + at, &v, 2); };
    const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(rec.data(), &tag, 4);
    put16(4, static_cast<uint16_t>(2 * m + 2 * p + 12));
    put16(8, 0);
    put16(10, static_cast<uint16_t>(2 * m));
    put16(12, static_cast<uint16_t>(2 * m + 2));
    put16(14, static_cast<uint16_t>(2 * p));
    std::memcpy(rec.data() + 16, subst.data(), 2 * m);
    std::memcpy(rec.data() + 18 + 2 * m, print.data(), 2 * p);
    UniqueHandle h(CreateFileW(wl.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    Error e;
    DWORD got = 0;
    if (h.valid() && DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, rec.data(),
                                     static_cast<DWORD>(rec.size()), nullptr, 0, &got, nullptr))
        return {};
    // The error is taken before the handle is closed and the folder removed, so their calls cannot
    // replace it; closing the handle first lets the removal proceed.
    e = win::last_error();
    h.reset();
    // The folder was made a moment ago by this call and is empty: it goes again.
    (void)remove_entry(link);
    return e;
}

Result<std::string> read_link(const std::string& path) {
    UniqueHandle h(CreateFileW(win::win_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return win::last_error();
    // The print name is read from offsets 12 and 14 of the mount-point layout, relative to the
    // path buffer at byte 16; with the record above, offset 18 and length 8 cover bytes 34 to 41
    // of 44.
    std::vector<uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr))
        return win::last_error();
    // Fewer than 20 bytes cannot hold the header and the name fields, and the next check rejects a
    // name that runs past the bytes returned.
    if (got < 20) return win::error_from_code(ERROR_INVALID_DATA);
    uint16_t off = 0;
    uint16_t len = 0;
    std::memcpy(&off, buf.data() + 12, 2);
    std::memcpy(&len, buf.data() + 14, 2);
    if (16u + off + len > got) return win::error_from_code(ERROR_INVALID_DATA);
    std::wstring name(len / 2, L'\0');
    std::memcpy(name.data(), buf.data() + 16 + off, len);
    return win::narrow(name);
}

// Windows keeps its steps: the folder is held by its path, every act goes through the path as
// before, and two names are never exchanged.
Result<HeldParent> HeldParent::open(const std::string& path) {
    // Splits at the last separator: "C:\x\y" gives dir_ "C:\x" and name_ "y"; a path with no
    // separator or ending in one is refused.
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut + 1 == path.size())
        return win::error_from_code(ERROR_INVALID_PARAMETER);
    HeldParent h;
    h.dir_ = path.substr(0, cut);
    h.name_ = path.substr(cut + 1);
    h.path_ = path;
    return h;
}

HeldParent::~HeldParent() = default;

// Compares the volume serial and file number now found at path_ with those recorded; a mismatch
// carries ERROR_ACCESS_DENIED, so is_held_failure counts it as a hold.
Status HeldParent::still_holds(uint64_t dev, uint64_t ino) const {
    auto f = node_facts(path_);
    if (!f) return std::move(f).error();
    if (f->dev != dev || f->ino != ino)
        return Error::io("it is no longer the folder that was copied")
            .with_code(ERROR_ACCESS_DENIED);
    return {};
}

Result<NodeFacts> HeldParent::facts(std::string_view name) const {
    return node_facts(dir_ + "\\" + std::string(name));
}

Status HeldParent::rename(std::string_view from, std::string_view to) const {
    return rename_new(dir_ + "\\" + std::string(from), dir_ + "\\" + std::string(to));
}

bool links_to_missing_folders() { return false; }

// With false here, callers are expected not to reach exchange, which always refuses.
bool HeldParent::may_exchange() const { return false; }

Status HeldParent::exchange(std::string_view, std::string_view) const {
    return Error::unsupported(dir_ + ": two names are not exchanged here");
}

// Links go through make_folder_link, so a link here is always a mount-point junction under dir_.
Status HeldParent::link(std::string_view name, const std::string& target) const {
    return make_folder_link(dir_ + "\\" + std::string(name), target);
}

Status HeldParent::own_like(std::string_view, std::string_view) const { return {}; }

// Only an entry with the reparse attribute is removed; a plain file or folder under that name is
// refused with ERROR_ACCESS_DENIED.
Status HeldParent::remove_link(std::string_view name) const {
    const std::string path = dir_ + "\\" + std::string(name);
    auto f = node_facts(path);
    if (!f) return std::move(f).error();
    if (f->kind != NodeKind::Link)
        return Error::io(path + ": not a link").with_code(ERROR_ACCESS_DENIED);
    return remove_entry(path);
}

}  // namespace qmk::platform
