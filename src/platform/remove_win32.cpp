// Removing and renaming on Windows: every folder below the root is opened
// with NtOpenFile relative to its parent's handle and FILE_OPEN_REPARSE_POINT,
// so a junction or a symbolic link is opened (and removed) itself and never
// entered; each step checks the identity (volume serial number and file
// number) the listing saw. Entries are deleted through a handle opened the
// same way, by setting its delete disposition; a read-only file has that
// attribute cleared first. A rename is MoveFileExW without
// MOVEFILE_REPLACE_EXISTING or MOVEFILE_COPY_ALLOWED: it never replaces and
// never copies.
#include <windows.h>
#include <winternl.h>

#include <vector>

#include "platform/places_internal.hpp"
#include "platform/remove.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using win::as_handle;
using win::IdDirRecord;
using win::OPEN_BACKUP;
using win::OPEN_DIRECTORY;
using win::OPEN_REPARSE;
using win::OPEN_SYNC;
using win::SHARE_ALL;
using win::UniqueHandle;

// list() tests this bit in each record's ea_size field; a reparse point without it that is a
// directory is listed as a folder and descended, while one with it is listed as an entry of kind
// Link and removed itself.
constexpr ULONG NAME_SURROGATE = 0x20000000;  // reparse tag bit of links and junctions
// Bytes of the per-thread buffer, keyed on RemovalTree, that list() hands to read_dir_records.
constexpr size_t LIST_BYTES = 65536;

// Opens `name` inside the folder `dir` without following a reparse point.
NTSTATUS open_in(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG options,
                 UniqueHandle& out) {
    // The name is taken relative to `dir`; reach_from_root passes an empty name to get a fresh
    // handle on the root folder itself with the access it asks for.
    win::NtName nt(win::widen(name), dir);
    if (!nt.fits()) return static_cast<NTSTATUS>(0xC0000106L);  // name too long
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // SYNCHRONIZE is added alongside OPEN_SYNC because synchronous handles need that right;
    // OPEN_REPARSE is added whatever `options` says, so no caller can open through a link.
    const NTSTATUS st = NtOpenFile(&h, access | SYNCHRONIZE, nt.attributes(), &io, SHARE_ALL,
                                   options | OPEN_SYNC | OPEN_BACKUP | OPEN_REPARSE);
    // On failure `out` keeps what it held, which lets open_for_delete retry into the same handle.
    if (st >= 0) out = UniqueHandle(h);
    return st;
}

// What identity_of reads from an open handle: dev is the volume serial number and ino the 64-bit
// file index, compared with the dev and ino a ListedFolder recorded.
struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    DWORD attributes = 0;
};

bool identity_of(HANDLE h, Identity& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id.dev = info.dwVolumeSerialNumber;
    // The two 32-bit halves join high over low: high 0x1 and low 0x2 give 0x100000002.
    id.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.attributes = info.dwFileAttributes;
    return true;
}

void guard(const char* op, const std::string& path) { guard_path(op, path); }

// Reported when a folder opened by name no longer has the recorded identity or is now a reparse
// point; its kind stays Io, so remove_folder's not-found shortcut does not swallow it.
Error changed(const std::string& path) {
    return Error::io(path + ": no longer the folder that was listed")
        .with_code(wincode::PATH_NOT_FOUND);
}

// Deletes what `h` (opened with DELETE) names by setting its delete
// disposition; a read-only entry has that attribute (and the reparse bit)
// cleared first and is tried once more.
DWORD delete_by_handle(HANDLE h) {
    // With the disposition set, the entry goes once every handle to it is closed, here when the
    // caller's UniqueHandle is dropped.
    FILE_DISPOSITION_INFO disp{TRUE};
    if (SetFileInformationByHandle(h, FileDispositionInfo, &disp, sizeof disp)) return 0;
    DWORD err = GetLastError();
    // Only an access denial gets the read-only retry; any other error is returned as it came.
    if (err != ERROR_ACCESS_DENIED && err != 10013) return err;  // 10013: WSAEACCES
    FILE_BASIC_INFO basic;
    // If the attributes cannot be read, the caller sees the original denial, not this query's
    // error.
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return err;
    // Not read-only: the denial had another cause, so it is returned unchanged.
    if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) return err;
    basic.FileAttributes &=
        ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT);
    // FileBasicInfo treats an attribute value of 0 as "leave unchanged", so an entry whose only
    // attribute was read-only (0x1, cleared to 0) is given FILE_ATTRIBUTE_NORMAL instead.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
    // The read-only attribute is already cleared at this point; if this second try fails, the
    // entry stays, now without it.
    if (SetFileInformationByHandle(h, FileDispositionInfo, &disp, sizeof disp)) return 0;
    return GetLastError();
}

// Opens `name` in `dir` for deletion: with attribute rights when it can (to
// clear a read-only attribute), else with the right to delete alone.
NTSTATUS open_for_delete(HANDLE dir, const std::string& name, ULONG options, UniqueHandle& out) {
    // FILE_WRITE_ATTRIBUTES is what delete_by_handle needs to clear a read-only attribute; with
    // the fallback handle that step fails and its error is returned.
    NTSTATUS st =
        open_in(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, options, out);
    if (st < 0) st = open_in(dir, name, DELETE | FILE_READ_ATTRIBUTES, options, out);
    return st;
}

// The folder holding an entry, opened by path, plus the entry's cleaned full path and its last
// name, which callers open relative to `handle`.
struct Parent {
    UniqueHandle handle;
    std::string clean;
    std::string name;
};

Result<Parent> open_parent(std::string_view path, const GuardedPlaces& places) {
    auto target = change_target(path, places);
    if (!target) return std::move(target).error();
    // No clean path exists for these places, so the refusal names the path as given.
    if (target->place == Place::Empty || target->place == Place::Relative)
        return refusal_error(path, target->place);
    if (is_refused(target->place)) return refusal_error(target->path, target->place);
    const std::optional<std::string> clean = std::move(target->path);
    // A path with no backslash, or ending in one, has no last name to remove: "C:\" cuts at 2, and
    // 3 >= 3, so it is refused as Root.
    const size_t cut = clean->rfind('\\');
    if (cut == std::string::npos || cut + 1 >= clean->size())
        return refusal_error(*clean, Place::Root);
    Parent p;
    p.clean = *clean;
    p.name = clean->substr(cut + 1);
    std::string dir = clean->substr(0, cut);
    // "C:\a" gives "C:", which names the drive's current folder rather than its root, so a
    // backslash is added.
    if (dir.size() == 2 && dir[1] == ':') dir += '\\';
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder; no reparse flag is given, so
    // links along the parent's path are followed and only the last name is later opened without
    // following.
    p.handle = UniqueHandle(
        CreateFileW(win::win_path(dir).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                    SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!p.handle.valid()) return win::last_error(*clean);
    // The gate judges the folder actually opened, by its handle, not only the text of the path.
    const Place by_id =
        identity_place(places, reinterpret_cast<intptr_t>(p.handle.get()), p.name, p.clean);
    if (is_refused(by_id)) return refusal_error(p.clean, by_id);
    return p;
}

// The handle of folder `f`, reached from the root one name at a time, each
// step checked against the identity the listing saw.
Result<UniqueHandle> reach_from_root(const RemovalTree& t, intptr_t root, const TreeListing& l,
                                     uint32_t f, ACCESS_MASK access) {
    // Index 0 is the root and ends the walk, so the root is never in `chain`; folders 7 (parent 3)
    // and 3 (parent 0) give [7, 3], opened 3 first, then 7. For f == 0 the chain is empty and a
    // fresh root handle is returned.
    std::vector<uint32_t> chain;
    for (uint32_t i = f; i != 0; i = l.folders[i].parent) chain.push_back(i);
    UniqueHandle cur;
    NTSTATUS st = open_in(as_handle(root), "", access | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                          OPEN_DIRECTORY, cur);
    if (st < 0) return win::error_from_status(st, t.root());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const ListedFolder& lf = l.folders[*it];
        UniqueHandle next;
        st = open_in(cur.get(), lf.name, access | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                     OPEN_DIRECTORY, next);
        if (st < 0) return win::error_from_status(st, t.folder_path(l, *it));
        Identity id;
        if (!identity_of(next.get(), id)) return win::last_error(t.folder_path(l, *it));
        // A folder recorded with ino 0 has no file number to compare, so one that is now a reparse
        // point is refused outright.
        if ((id.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && lf.ino == 0)
            return changed(t.folder_path(l, *it));
        // The volume must always match; the file number is compared only when one was recorded.
        if (id.dev != lf.dev || (lf.ino != 0 && id.ino != lf.ino))
            return changed(t.folder_path(l, *it));
        // Replacing `cur` closes the parent's handle, so at most two handles are open during the
        // walk.
        cur = std::move(next);
    }
    return cur;
}

// The folder of the Recycle Bin's per-user folders, in any letter case.
bool is_bin_folder_name(std::string_view name) {
    constexpr std::string_view BIN = "$recycle.bin";
    if (name.size() != BIN.size()) return false;
    for (size_t i = 0; i < BIN.size(); ++i) {
        // Only ASCII capitals are folded, so "$RECYCLE.BIN" and "$Recycle.Bin" both match.
        const char c =
            name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != BIN[i]) return false;
    }
    return true;
}

}  // namespace

// Nothing happens unless a removal guard is installed; it then sees the cleaned path where
// clean_path accepts it, else the path as given.
void guard_path(std::string_view op, const std::string& path) {
    if (RemovalGuard g = removal_guard()) {
        auto clean = clean_path(path, false);
        g(op, clean ? *clean : path);
    }
}

Result<RemovalTree> RemovalTree::open(std::string_view root, TreeListing& listing) {
    auto parent = open_parent(root, guarded_places());
    if (!parent) return std::move(parent).error();
    UniqueHandle h;
    // Options 0 rather than OPEN_DIRECTORY let a file or link open too, so the attribute test
    // below can reject it with a "not a folder" error.
    const NTSTATUS st = open_in(parent->handle.get(), parent->name,
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, 0, h);
    if (st < 0) return win::error_from_status(st, parent->clean);
    Identity id;
    if (!identity_of(h.get(), id)) return win::last_error(parent->clean);
    if (!(id.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (id.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Error::invalid_input(parent->clean + ": not a folder").with_code(wincode::DIRECTORY);
    RemovalTree t;
    t.root_ = parent->clean;
    t.root_name_ = parent->name;
    t.dev_ = id.dev;
    // Both handles leave their UniqueHandles here; the tree holds them as root_fd_ and parent_fd_.
    t.root_fd_ = reinterpret_cast<intptr_t>(h.release());
    t.parent_fd_ = reinterpret_cast<intptr_t>(parent->handle.release());
    // The listing restarts as the root alone: folder 0, parent 0, empty name, with the identity
    // just read; list() appends below it.
    listing.folders.assign(1, ListedFolder{0, {}, id.dev, id.ino});
    listing.entries.clear();
    return t;
}

// No tree is watched while it is removed here (`watch_` stays null), so these
// are never asked: every folder stands where it was listed.
bool RemovalTree::in_place(const TreeListing&, uint32_t, intptr_t, size_t) const { return true; }

Place RemovalTree::moved_place(intptr_t) { return Place::None; }

// Each folder is reached from the root here: the descent holds nothing.
void close_held(intptr_t fd) {
    // -1 stands for no handle held.
    if (fd != -1) CloseHandle(as_handle(fd));
}

long held_budget() { return 512; }

Result<HeldFolder> RemovalTree::hold(const TreeListing& listing, uint32_t folder,
                                     Descent& descent) const {
    (void)descent;
    // With no extra access the handle carries only FILE_TRAVERSE and FILE_READ_ATTRIBUTES, enough
    // to open entries by name beneath it.
    auto dir = reach_from_root(*this, root_fd_, listing, folder, 0);
    if (!dir) return std::move(dir).error();
    HeldFolder h;
    h.fd_ = reinterpret_cast<intptr_t>(dir->release());
    h.folder_ = folder;
    return h;
}

Status RemovalTree::list(TreeListing& listing, uint32_t folder, Descent& descent) const {
    (void)descent;
    // FILE_LIST_DIRECTORY is the right the directory read needs.
    auto h = reach_from_root(*this, root_fd_, listing, folder, FILE_LIST_DIRECTORY);
    if (!h) return std::move(h).error();
    const NTSTATUS st = win::read_dir_records<IdDirRecord>(
        h->get(), win::ID_FULL_DIRECTORY_INFORMATION_CLASS,
        win::thread_buffer<RemovalTree, LIST_BYTES>(), LIST_BYTES,
        [&](const IdDirRecord& r, const std::wstring& wname) {
            const bool dir = (r.dir.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const bool link =
                (r.dir.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (r.ea_size & NAME_SURROGATE);
            const uint64_t id = static_cast<uint64_t>(r.file_id.QuadPart);
            if (dir && !link) {
                // A new folder records its parent's index, the root's volume (dev_, not read per
                // record) and its file id, which reach_from_root later checks.
                listing.folders.push_back(ListedFolder{folder, win::narrow(wname), dev_, id});
            } else {
                ListedEntry e;
                e.folder = folder;
                e.name = win::narrow(wname);
                // A negative end-of-file is stored as size 0.
                e.size = r.dir.end_of_file.QuadPart > 0
                             ? static_cast<uint64_t>(r.dir.end_of_file.QuadPart)
                             : 0;
                e.ino = id;
                e.kind = link ? EntryKind::Link : EntryKind::File;
                listing.entries.push_back(std::move(e));
            }
        });
    // Any nonzero status, not only a failing one, is reported as an error for this folder.
    if (st != 0) return win::error_from_status(st, folder_path(listing, folder));
    return {};
}

void RemovalTree::remove_entries(const Result<HeldFolder>& dir, const TreeListing& listing,
                                 size_t first, size_t last, const Proceed& proceed,
                                 const Done& done, Unlink, const Beneath*, HeldLeases*) const {
    each_entry(dir, first, last, proceed, done, "not removed: stopped",
               [&](intptr_t held, size_t i) {
                   const ListedEntry& e = listing.entries[i];
                   // The guard is asked before the entry is opened, so it sees every attempt,
                   // including ones that then fail.
                   guard("remove", entry_path(listing, i));
                   UniqueHandle h;
                   // Options 0: an entry listed as a link to a folder opens as the reparse point
                   // itself and is deleted as such.
                   const NTSTATUS st = open_for_delete(as_handle(held), e.name, 0, h);
                   if (st < 0) {
                       done(i, win::error_from_status(st, entry_path(listing, i)));
                       return;
                   }
                   const DWORD err = delete_by_handle(h.get());
                   if (err == 0) {
                       done(i, Status{});
                   } else {
                       done(i, win::error_from_code(err, entry_path(listing, i)));
                   }
               });
}

void RemovalTree::remove_names(std::span<const NameIn> names, const TreeListing& listing,
                               const Proceed& proceed, const Done& done, Unlink how,
                               HeldLeases*) const {
    // No lease to share here: each name goes as an entry of its folder does.
    for (const NameIn& n : names)
        remove_entries(*n.dir, listing, n.entry, n.entry + 1, proceed, done, how, nullptr);
}

void RemovalTree::check_entries(const Result<HeldFolder>& dir, const TreeListing& listing,
                                size_t first, size_t last, const Proceed& proceed,
                                const Done& done) const {
    each_entry(
        dir, first, last, proceed, done, "not checked: stopped", [&](intptr_t held, size_t i) {
            // Opening with the right to delete (and nothing else) is what a
            // removal needs; the handle is closed at once.
            UniqueHandle h;
            // No delete disposition is set, so nothing is removed; a failed open reports what a
            // removal would meet.
            const NTSTATUS st = open_in(as_handle(held), listing.entries[i].name, DELETE, 0, h);
            if (st < 0) {
                done(i, win::error_from_status(st, entry_path(listing, i)));
            } else {
                done(i, Status{});
            }
        });
}

Status RemovalTree::remove_folder(const TreeListing& listing, uint32_t folder,
                                  Descent& descent) const {
    (void)descent;
    const ListedFolder& lf = listing.folders[folder];
    UniqueHandle held;
    HANDLE parent = as_handle(parent_fd_);
    // The root is opened by its own name under the parent handle kept by open; any other folder is
    // opened under its parent, reached afresh from the root.
    const std::string& name = folder == 0 ? root_name_ : lf.name;
    if (folder != 0) {
        auto dir = reach_from_root(*this, root_fd_, listing, lf.parent, 0);
        if (!dir) return std::move(dir).error();
        held = std::move(*dir);
        parent = held.get();
    }
    const std::string path = folder_path(listing, folder);
    UniqueHandle h;
    const NTSTATUS st = open_for_delete(parent, name, OPEN_DIRECTORY, h);
    if (st < 0) {
        Error e = win::error_from_status(st, path);
        // A folder already gone counts as removed.
        if (e.is_not_found()) return {};
        return e;
    }
    Identity id;
    if (!identity_of(h.get(), id)) return win::last_error(path);
    // Unlike reach_from_root, any reparse point is refused here, whether or not a file number was
    // recorded.
    if (id.dev != lf.dev || (lf.ino != 0 && id.ino != lf.ino) ||
        (id.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return changed(path);
    guard("remove", path);
    // Setting the disposition on a folder that still holds entries fails, so its entries and
    // subfolders must be removed before this call.
    const DWORD err = delete_by_handle(h.get());
    if (err != 0) return win::error_from_code(err, path);
    return {};
}

Status remove_entry(std::string_view path) {
    auto parent = open_parent(path, guarded_places());
    if (!parent) return std::move(parent).error();
    guard("remove", parent->clean);
    UniqueHandle h;
    // Options 0: a file, a link or a folder opens alike; a folder goes only when it is empty.
    const NTSTATUS st = open_for_delete(parent->handle.get(), parent->name, 0, h);
    if (st < 0) return win::error_from_status(st, parent->clean);
    const DWORD err = delete_by_handle(h.get());
    if (err != 0) return win::error_from_code(err, parent->clean);
    return {};
}

Status may_change_entries(std::string_view) { return {}; }

Status rename_new(std::string_view from, std::string_view to) {
    return rename_new(from, to, guarded_places());
}

Status rename_new(std::string_view from, std::string_view to, const GuardedPlaces& places) {
    // Only the source passes the gate's place checks here; the target is only cleaned and shown to
    // the guard.
    auto src = open_parent(from, places);
    if (!src) return std::move(src).error();
    auto target = clean_path(to, false);
    if (!target)
        return Error::invalid_input(std::string(to) + ": not a usable target")
            .with_code(wincode::INVALID_PARAMETER);
    guard("rename", src->clean);
    guard("rename", *target);
    // No MOVEFILE_REPLACE_EXISTING, no MOVEFILE_COPY_ALLOWED: an existing
    // target or another volume is a failure, never a replacement or a copy.
    if (!MoveFileExW(win::win_path(src->clean).c_str(), win::win_path(*target).c_str(), 0))
        return win::last_error(src->clean + " -> " + *target);
    return {};
}

Status remove_trash_entry(std::string_view trash_dir, std::string_view sub, std::string_view name) {
    auto clean = clean_path(trash_dir, false);
    if (!clean) return refusal_error(trash_dir, trash_dir.empty() ? Place::Empty : Place::Relative);
    const std::string entry(name);
    // Only names starting "$R" or "$I", capitals as written, are accepted.
    const bool bin_name =
        entry.size() >= 2 && entry[0] == '$' && (entry[1] == 'R' || entry[1] == 'I');
    if (!sub.empty() || !bin_name || entry.find_first_of("\\/:") != std::string::npos)
        return Error::invalid_input(*clean + ": no entry of a Recycle Bin: " + std::string(sub) +
                                    (sub.empty() ? "" : "\\") + entry);
    const auto not_bin = [](const std::string& dir) {
        return Error::invalid_input(dir + ": not a Recycle Bin folder")
            .with_code(wincode::ACCESS_DENIED);
    };
    // The user's own folder directly inside a "$Recycle.Bin" folder, and the
    // gate's Trash place in every form it judges.
    const size_t cut = clean->rfind('\\');
    const size_t up =
        cut == std::string::npos || cut == 0 ? std::string::npos : clean->rfind('\\', cut - 1);
    if (up == std::string::npos || cut + 1 >= clean->size() ||
        !is_bin_folder_name(std::string_view(*clean).substr(up + 1, cut - up - 1)) ||
        strongest_place(guarded_places(), judged_forms(*clean)) != Place::Trash)
        return not_bin(*clean);
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link in the folder's place as the link itself, which
    // the attribute test then refuses.
    UniqueHandle dir(
        CreateFileW(win::win_path(*clean).c_str(),
                    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    SHARE_ALL, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir.valid()) return win::last_error(*clean);
    Identity did;
    if (!identity_of(dir.get(), did)) return win::last_error(*clean);
    if (!(did.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (did.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return not_bin(*clean);
    const std::string path = *clean + "\\" + entry;
    UniqueHandle h;
    // Options 0 let both a file and a folder open; the attributes decide which path is taken.
    NTSTATUS st =
        open_in(dir.get(), entry, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, 0, h);
    if (st < 0) return win::error_from_status(st, path);
    Identity id;
    if (!identity_of(h.get(), id)) return win::last_error(path);
    if (!(id.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (id.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A file, or a link or junction itself.
        h = UniqueHandle();
        guard("remove", path);
        UniqueHandle d;
        st = open_for_delete(dir.get(), entry, 0, d);
        if (st < 0) return win::error_from_status(st, path);
        const DWORD err = delete_by_handle(d.get());
        if (err != 0) return win::error_from_code(err, path);
        return {};
    }
    // Built by hand as RemovalTree::open would build it; the Trash folder itself becomes the
    // parent handle.
    RemovalTree t;
    TreeListing l;
    t.root_ = path;
    t.root_name_ = entry;
    t.dev_ = id.dev;
    t.root_fd_ = reinterpret_cast<intptr_t>(h.release());
    t.parent_fd_ = reinterpret_cast<intptr_t>(dir.release());
    l.folders.assign(1, ListedFolder{0, {}, id.dev, id.ino});
    return t.remove_everything(l, native_remover());
}

}  // namespace qmk::platform
