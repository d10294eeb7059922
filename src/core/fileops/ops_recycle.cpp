// The Recycle Bin: sending paths to it (or, for tests, to a fake folder) and
// how full it is.
#include <chrono>
#include <thread>

#include "core/common/datadir.hpp"
#include "core/common/wtf8.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/places.hpp"
#include "platform/process.hpp"
#include "platform/remove.hpp"
#include "platform/trash.hpp"

namespace qmk::ops {
namespace {

constexpr std::string_view NOT_RECYCLED = "沒有放進資源回收筒，也沒有刪除，仍在原處（";
constexpr std::string_view TRASH_FOLDER_REFUSED = "資源回收筒的資料夾「";
constexpr std::string_view LEFT_IN_PLACE = "，所以沒有放進資源回收筒，也沒有刪除，仍在原處。";
// What the item's file system cannot do, before the kernel's answer in brackets.
constexpr std::string_view FS_CANNOT_MOVE = "它所在的檔案系統不能把它搬進資源回收筒";
constexpr std::string_view PLACEHOLDER =
    "這是 btrfs 快照裡代替子卷的空資料夾（快照不含子卷的內容），檔案系統不能把它搬進資源回收筒";
constexpr std::string_view OVERLAY_LOWER_FOLDER =
    "這個資料夾來自 overlay 的下層，overlay 沒有開啟 redirect_dir 時不能替它改名，"
    "所以檔案系統不能把它搬進資源回收筒";
constexpr std::string_view STAYS = "；它沒有刪除，仍在原處。";
// The freedesktop Trash names each item's record "<name>.trashinfo", and a name
// has at most 255 bytes on the usual file systems.
constexpr std::string_view NAME_TOO_LONG =
    "名稱太長：資源回收筒要替它建立名為「名稱.trashinfo」的記錄檔，這個檔名超過檔案系統允許的長度"
    "（通常是 255 位元組），所以沒有放進資源回收筒，也沒有刪除，仍在原處。";

// The last component of a path in either style, as text; nothing for a root or a drive.
std::string final_component(std::string_view path) {
    const pathstyle::Style style = pathstyle::of_root(path);
    const std::string_view name = pathstyle::last_component(style, path);
    // "/" and "C:\" have no parent; a drive may also end a "\\?\" path ("\\?\C:").
    if (!pathstyle::parent(style, path) ||
        (style == pathstyle::Style::Windows && name.size() == 2 && name[1] == ':'))
        return {};
    return wtf8::to_utf8_lossy(name);
}

std::string joined(const std::string& folder, std::string_view name) {
    const char sep = pathstyle::separator(pathstyle::of_root(folder));
    std::string out = folder;
    if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += sep;
    out += name;
    return out;
}

// Plain moves into a folder in place of the Recycle Bin, for tests.
void fake_recycle(const std::string& folder, const std::vector<std::string>& paths) {
    std::optional<uint64_t> pause;
    if (auto ms = test_hook("FERROVANE_FAKE_RECYCLE_MS")) pause = text::parse_unsigned(*ms);
    (void)platform::create_dirs(folder);
    const int64_t pid = platform::current_process_id();
    for (size_t k = 0; k < paths.size(); ++k) {
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(*pause));
        const std::string name =
            std::to_string(pid) + "-" + std::to_string(k) + "-" + final_component(paths[k]);
        (void)platform::rename_new(paths[k], joined(folder, name));
    }
}

// The sentence of a path the Recycle Bin did not take. Nothing was deleted
// when no Trash could take it, so the sentence keeps the Trash's own reason
// instead of guessing at locks and rights; a failure of the Trash's own folder
// names that folder, not the item; a file system that will not rename the
// item says so, with the kernel's answer.
std::string recycle_failure_text(const platform::TrashFailure& f) {
    const std::string& path = f.path;
    switch (f.cause) {
        case platform::TrashCause::TrashFolder:
            return std::string(TRASH_FOLDER_REFUSED) + wtf8::to_utf8_lossy(f.folder) +
                   "」不能寫入（" + platform::os_error_text(f.error) + "）" +
                   std::string(LEFT_IN_PLACE);
        case platform::TrashCause::NameTooLong:
            return std::string(NAME_TOO_LONG);
        case platform::TrashCause::FileSystem:
        case platform::TrashCause::Placeholder:
        case platform::TrashCause::OverlayLowerFolder: {
            const std::string_view what = f.cause == platform::TrashCause::Placeholder ? PLACEHOLDER
                                          : f.cause == platform::TrashCause::OverlayLowerFolder
                                              ? OVERLAY_LOWER_FOLDER
                                              : FS_CANNOT_MOVE;
            return std::string(what) + "（" + platform::os_error_text(f.error) + "）" +
                   std::string(STAYS);
        }
        case platform::TrashCause::NoTrash:
        case platform::TrashCause::Item:
            break;
    }
    // The gate refused it when it came to be sent: the machine changed since
    // the list was judged (a mount, a rename), and the sentence is the place's.
    if (f.error.kind == ErrorKind::InvalidInput) {
        if (auto refused = removal_refusal_text(path)) return *refused;
    }
    if (f.error.kind != ErrorKind::Unsupported) return delete_failure_text(path, f.error);
    std::string_view why = f.error.message;
    if (why.substr(0, path.size()) == path && why.substr(path.size(), 2) == ": ")
        why.remove_prefix(path.size() + 2);
    return std::string(NOT_RECYCLED) + std::string(why) + "）。";
}

}  // namespace

RecycleResult recycle_paths(const std::vector<std::string>& paths, bool warn_permanent) {
    // The places are read, and each folder walked up from, once for the whole list.
    const platform::GateSession gate;
    RecycleResult r;
    std::vector<std::string> allowed;
    for (const auto& p : paths) {
        if (auto refused = removal_refusal_text(p)) {
            r.failed.emplace_back(p, *refused);
        } else {
            allowed.push_back(p);
        }
    }
    if (auto fake = test_hook("FERROVANE_FAKE_RECYCLE")) {
        fake_recycle(*fake, allowed);
    } else if (!allowed.empty() || paths.empty()) {
        platform::TrashResult t = platform::move_to_trash(allowed, warn_permanent);
        r.code = t.code;
        r.aborted = t.aborted;
        for (const platform::TrashFailure& f : t.failed)
            r.failed.emplace_back(f.path, recycle_failure_text(f));
    }
    if (!r.failed.empty()) {
        r.aborted = true;
        if (r.code == 0) r.code = static_cast<int32_t>(wincode::ACCESS_DENIED);
    }
    return r;
}

BinInfo recycle_bin_capacity(std::string_view volume_root) {
    BinInfo b;
    if (auto hook = test_hook("FERROVANE_TEST_BIN")) {
        const size_t comma = hook->find(',');
        if (comma != std::string::npos) {
            b.items = 30;
            b.bytes =
                text::parse_unsigned(text::trim_white_space(hook->substr(0, comma))).value_or(0);
            b.capacity = text::parse_unsigned(
                text::trim_white_space(std::string_view(*hook).substr(comma + 1)));
            return b;
        }
    }
    if (auto count = platform::recycle_bin_count(volume_root)) {
        b.items = count->items;
        b.bytes = count->bytes;
    }
    auto name = platform::volume_name_of(volume_root);
    if (!name) return b;
    const size_t open = name->find('{');
    const size_t close = name->find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return b;
    const std::string key =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\BitBucket\\Volume\\" +
        name->substr(open, close - open + 1);
    if (auto mb = reg_dword(key, "MaxCapacity")) b.capacity = uint64_t{*mb} * 1048576;
    b.nuke_on_delete = reg_dword(key, "NukeOnDelete") == 1u;
    return b;
}

std::optional<uint32_t> reg_dword(std::string_view subkey, std::string_view value) {
    return platform::user_registry_dword(subkey, value);
}

}  // namespace qmk::ops
