// Folder listing on Windows: the folder is opened by its NT path with
// NtOpenFile (never following a reparse point) and read in large batches of
// FILE_DIRECTORY_INFORMATION records with NtQueryDirectoryFile into the
// thread's 128 KiB buffer. The records carry every fact the walk keeps, so no
// entry needs a call of its own. Names come back as WTF-8.
#include <windows.h>
#include <winternl.h>

#include "platform/dirlist.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using win::DirRecord;

int64_t mtime_of(int64_t ticks) { return win::unix_seconds_from_filetime(ticks); }

class NativeDirLister final : public DirLister {
  public:
    Result<PathFacts> facts(std::string_view path) override {
        const std::wstring w = win::win_path(path);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
            return win::last_error(std::string(path));
        PathFacts f;
        f.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        f.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        f.mtime = mtime_of(win::ticks_of(data.ftLastWriteTime));
        return f;
    }

    Status list(std::string_view path, DirSink& sink) override {
        return list_path(path, sink, false);
    }

    // A root given as a link or junction is followed; every other folder is opened by path,
    // never through a reparse point.
    Status list_in(const DirPlace& place, DirSink& sink, DirRef* keep) override {
        (void)keep;
        return list_path(place.path, sink, place.root);
    }

  private:
    static Status list_path(std::string_view path, DirSink& sink, bool follow) {
        win::NtName nt(win::nt_path(path), nullptr);
        // A counted string holds at most 0xFFFE bytes: longer folders stay unread.
        if (!nt.fits()) return win::error_from_code(ERROR_FILENAME_EXCED_RANGE, std::string(path));
        IO_STATUS_BLOCK io{};
        HANDLE h = nullptr;
        NTSTATUS st =
            NtOpenFile(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, nt.attributes(), &io, win::SHARE_ALL,
                       win::OPEN_DIRECTORY | win::OPEN_SYNC | win::OPEN_BACKUP |
                           (follow ? 0 : win::OPEN_REPARSE));
        if (st < 0) return win::error_from_status(st, std::string(path));
        const win::UniqueHandle closer(h);

        st = win::read_dir_records<DirRecord>(
            h, win::DIRECTORY_INFORMATION_CLASS,
            win::thread_buffer<NativeDirLister, LIST_BUFFER_BYTES>(), LIST_BUFFER_BYTES,
            [&](const DirRecord& r, const std::wstring& name) { emit(r, name, sink); });
        if (st != 0) return win::error_from_status(st, std::string(path));
        return {};
    }

    static void emit(const DirRecord& r, const std::wstring& wname, DirSink& sink) {
        const std::string name = win::narrow(wname);
        DirEntry e;
        e.name = name;
        e.mtime = mtime_of(r.write.QuadPart);
        e.is_dir = (r.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.reparse = (r.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        e.system = (r.attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
        if (!e.is_dir) {
            e.size = r.end_of_file.QuadPart > 0 ? static_cast<uint64_t>(r.end_of_file.QuadPart) : 0;
            e.alloc = r.allocation.QuadPart > 0 ? static_cast<uint64_t>(r.allocation.QuadPart) : 0;
        }
        sink.entry(e);
    }
};

}  // namespace

DirLister& native_dir_lister() {
    static NativeDirLister lister;
    return lister;
}

}  // namespace qmk::platform
