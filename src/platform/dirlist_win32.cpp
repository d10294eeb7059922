// Folder listing on Windows: the folder is opened by its NT path with
// NtOpenFile (never following a reparse point) and read in large batches of
// FILE_DIRECTORY_INFORMATION records with NtQueryDirectoryFile into the
// thread's 128 KiB buffer. The records carry every fact the walk keeps, so no
// entry needs a call of its own. Names come back as WTF-8.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dirlist.hpp"
#include "platform/winutil.hpp"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               int FileInformationClass, BOOLEAN ReturnSingleEntry,
                                               PUNICODE_STRING FileName, BOOLEAN RestartScan);

namespace qmk::platform {
namespace {

constexpr int FILE_DIRECTORY_INFORMATION_CLASS = 1;
constexpr NTSTATUS NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006L);
constexpr ULONG OPEN_DIRECTORY = 0x00000001;  // FILE_DIRECTORY_FILE
constexpr ULONG OPEN_SYNC = 0x00000020;       // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG OPEN_BACKUP = 0x00004000;     // FILE_OPEN_FOR_BACKUP_INTENT
constexpr ULONG OPEN_REPARSE = 0x00200000;    // FILE_OPEN_REPARSE_POINT

// The fixed part of FILE_DIRECTORY_INFORMATION, read field by field.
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

struct ListBuffer {
    std::unique_ptr<uint64_t[]> words{new uint64_t[LIST_BUFFER_BYTES / 8]};
    void* bytes() { return words.get(); }
};

// The calling thread's buffer, owned by the process: with mingw-w64's static
// runtime a thread's TLS block can be freed before the destructors of its
// thread_local objects run, so the thread keeps only a plain pointer.
ListBuffer& thread_buffer() {
    thread_local ListBuffer* buf = nullptr;
    if (!buf) {
        static std::mutex owner_lock;
        static std::vector<std::unique_ptr<ListBuffer>> owner;
        std::lock_guard hold(owner_lock);
        buf = owner.emplace_back(std::make_unique<ListBuffer>()).get();
    }
    return *buf;
}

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
        const int64_t ticks = static_cast<int64_t>(
            (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
            data.ftLastWriteTime.dwLowDateTime);
        f.mtime = mtime_of(ticks);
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
        std::wstring nt = win::nt_path(path);
        // A counted string holds at most 0xFFFE bytes: longer folders stay unread.
        if (nt.size() * 2 > 0xFFFE)
            return win::error_from_code(ERROR_FILENAME_EXCED_RANGE, std::string(path));
        UNICODE_STRING us;
        us.Buffer = nt.data();
        us.Length = us.MaximumLength = static_cast<USHORT>(nt.size() * 2);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE h = nullptr;
        NTSTATUS st =
            NtOpenFile(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, &oa, &io,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_DIRECTORY | OPEN_SYNC | OPEN_BACKUP | (follow ? 0 : OPEN_REPARSE));
        if (st < 0) return win::error_from_status(st, std::string(path));
        const win::UniqueHandle closer(h);

        ListBuffer& buf = thread_buffer();
        auto* bytes = static_cast<const char*>(buf.bytes());
        bool restart = true;
        for (;;) {
            io = IO_STATUS_BLOCK{};
            st = NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.bytes(),
                                      static_cast<ULONG>(LIST_BUFFER_BYTES),
                                      FILE_DIRECTORY_INFORMATION_CLASS, FALSE, nullptr,
                                      restart ? TRUE : FALSE);
            restart = false;
            if (st == NO_MORE_FILES) return {};
            if (st < 0 || (static_cast<ULONG>(st) & 0x80000000u))
                return win::error_from_status(st, std::string(path));
            const size_t reply = io.Information;
            if (reply == 0) return {};
            size_t off = 0;
            for (;;) {
                if (off + sizeof(DirRecord) > reply) break;
                DirRecord r;
                std::memcpy(&r, bytes + off, sizeof r);
                const size_t name_units = r.name_bytes / 2;
                if (off + sizeof(DirRecord) + name_units * 2 > reply) break;
                std::wstring name(name_units, L'\0');
                std::memcpy(name.data(), bytes + off + sizeof(DirRecord), name_units * 2);
                if (!(name == L"." || name == L"..")) emit(r, name, sink);
                if (r.next == 0) break;
                off += r.next;
            }
        }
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
