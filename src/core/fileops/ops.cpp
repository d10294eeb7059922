#include "core/fileops/ops.hpp"

#include <algorithm>
#include <iterator>

#include "core/cleanup/installs.hpp"
#include "core/common/wtf8.hpp"
#include "core/fileops/procs.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/holders.hpp"

namespace qmk::ops {
namespace {

constexpr std::string_view TOP_OF_DISK = "這是整顆磁碟的最上層，不能整個刪除。";
constexpr std::string_view RESTORE_DATA = "這是 Windows 存放系統還原等資料的地方，不能刪除。";
constexpr std::string_view RECYCLE_BIN = "這是資源回收筒本身；要釋放空間請用「清空資源回收筒」。";
constexpr std::string_view ANTIVIRUS = "這是防毒軟體自己保護的檔案，刪不掉，也不建議刪。";
constexpr std::string_view WINDOWS_FOLDER = "這是 Windows 系統資料夾，刪了電腦可能無法正常開機。";
constexpr std::string_view PROGRAMS =
    "這裡是已安裝的程式。要移除程式，請到 Windows 設定的「應用程式」裡解除安裝。";
constexpr std::string_view OWN_FOLDER = "這是鐵帆航海家（Ferrovane）程式本身所在的資料夾。";
constexpr std::string_view USER_HOME =
    "這是使用者帳戶的主資料夾，裡面有登入 Windows 需要的設定，不能整個刪除。";
constexpr std::string_view SHARED_DATA =
    "這裡存放各種程式的共用設定與資料，刪錯可能讓程式無法執行；確定不需要再刪。";

// The machine's places on Linux, in its own words.
constexpr std::string_view TOP_LEVEL = "這是系統最上層的資料夾，不能整個刪除。";
constexpr std::string_view MOUNT_POINT = "這是另一個磁碟或分割區掛載的位置，不能整個刪除。";
constexpr std::string_view SYSTEM_FOLDER = "這是系統資料夾，刪了電腦可能無法正常開機。";
constexpr std::string_view PACKAGES =
    "這裡是已安裝的程式。要移除程式，請用系統的套件管理工具解除安裝。";
constexpr std::string_view HOME_FOLDER =
    "這是使用者帳戶的主資料夾，裡面有登入需要的設定，不能整個刪除。";
constexpr std::string_view EMPTY_OR_RELATIVE = "路徑不完整（空白或不是從根目錄開始），不能刪除。";
constexpr std::string_view UNTOLD_PLACE = "無法確認這個位置是否在系統或程式的資料夾裡，不能刪除。";

constexpr std::string_view NOT_FOUND = "找不到這個項目（可能已經被刪除或移動）。";
constexpr std::string_view IN_USE_BY = "檔案正在被「{}」使用；關閉它之後再試一次。";
constexpr std::string_view IN_USE = "檔案正在被其他程式使用；關閉那個程式後再試一次。";
constexpr std::string_view NO_PERMISSION = "沒有權限刪除（可能是系統或其他使用者的檔案）。";
constexpr std::string_view UNCHANGEABLE =
    "「{}」被標記為不可更改（immutable 或 append-only），不能刪除也不能搬動。";
constexpr std::string_view TOO_LONG = "路徑太長，資源回收筒無法處理（進階模式可以直接永久刪除）。";
constexpr std::string_view PARTLY_DELETED =
    "資料夾裡有檔案正在被其他程式使用或沒有權限，所以沒有整個刪除。";
constexpr std::string_view UNKNOWN = "無法刪除（原因不明）。";
// Followed by the system's text for a cause the sentences above do not name.
constexpr std::string_view NOT_DELETED = "無法刪除：";
constexpr std::string_view FOLDER_NOT_DELETED = "資料夾沒有整個刪除：";
constexpr std::string_view FOLDER_ITSELF_STAYS = "資料夾裡的東西都已刪除，只有資料夾本身刪不掉：";

bool is_posix(std::string_view path) { return pathstyle::of_root(path) == pathstyle::Style::Posix; }

// Normalised texts are in their Windows form and lower-cased by the full Unicode rules; the
// path module's Windows key (ASCII case, "/" as "\") leaves them as they are, so "at or
// under" of the module is here a comparison of their bytes.
constexpr pathstyle::Style NORMALISED = pathstyle::Style::Windows;

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t end = s.find(sep, pos);
        parts.push_back(s.substr(pos, end == std::string_view::npos ? s.npos : end - pos));
        if (end == std::string_view::npos) return parts;
        pos = end + 1;
    }
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_top_of_disk(const std::string& n) {
    if (n.empty()) return true;
    if (n.size() == 2 && n[1] == ':') return true;
    if (starts_with(n, "\\\\")) {
        size_t parts = 0;
        for (std::string_view c : split(std::string_view(n).substr(2), '\\'))
            if (!c.empty()) ++parts;
        return parts < 3;
    }
    return false;
}

// Check 5: at or under a Windows root, unless strictly inside its temp folder (a
// normalised path never ends in "\", so strictly inside has a byte after "temp\").
bool in_windows_folder(const std::vector<std::string>& roots, const std::string& n) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return pathstyle::within(n, r, NORMALISED) &&
               !pathstyle::strictly_within(n, r + "\\temp", NORMALISED);
    });
}

// Check 9: a users root itself, or a folder directly in it.
bool is_users_folder(const std::vector<std::string>& roots, const std::string& n) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return pathstyle::within(n, r, NORMALISED) &&
               (n.size() == r.size() || n.find('\\', r.size() + 1) == std::string::npos);
    });
}

std::optional<std::string_view> machine_reason(platform::Place p) {
    using platform::Place;
    switch (p) {
        case Place::Empty:
        case Place::Relative:
            return EMPTY_OR_RELATIVE;
        case Place::Unknown:
            return UNTOLD_PLACE;
        case Place::Root:
            return TOP_OF_DISK;
        case Place::TopLevel:
            return TOP_LEVEL;
        case Place::MountPoint:
            return MOUNT_POINT;
        case Place::Trash:
            return RECYCLE_BIN;
        case Place::System:
            return SYSTEM_FOLDER;
        case Place::Programs:
            return PACKAGES;
        case Place::Own:
            return OWN_FOLDER;
        case Place::Users:
        case Place::Home:
            return HOME_FOLDER;
        case Place::Shared:
        case Place::None:
            return std::nullopt;
    }
    return std::nullopt;
}

// The native path of a candidate that node_modules_refusal derived from the
// normalised form of POSIX path `clean`: the components it shares with that
// form take their original spelling back, the rest (fixed lower-case file
// names) stay as they are.
std::string native_candidate(std::string_view candidate, std::string_view clean) {
    const std::vector<std::string_view> orig = split(clean.substr(1), '/');
    std::string out;
    size_t i = 0;
    for (std::string_view c : split(candidate, '\\')) {
        if (c.empty() && out.empty() && i == 0) continue;  // the leading separator
        out += '/';
        if (i < orig.size() && text::to_lower(orig[i]) == c) {
            out += orig[i];
        } else {
            out += c;
        }
        ++i;
    }
    return out.empty() ? "/" : out;
}

// Checks 1 to 10 on one form of a path; `clean` is set for a POSIX form.
std::optional<Verdict> verdict_of(std::string_view path, const ProtectedRoots& roots,
                                  const std::string* clean) {
    const std::string n = normalize(path);
    if (is_top_of_disk(n)) return Verdict{std::string(TOP_OF_DISK), false};
    const std::vector<std::string_view> comps = split(n, '\\');
    if (std::find(comps.begin(), comps.end(), "system volume information") != comps.end())
        return Verdict{std::string(RESTORE_DATA), false};
    if (std::find(comps.begin(), comps.end(), "$recycle.bin") != comps.end())
        return Verdict{std::string(RECYCLE_BIN), false};
    if (is_antivirus_path(path)) return Verdict{std::string(ANTIVIRUS), false};
    platform::Place place = platform::Place::None;
    if (clean && roots.machine.posix) {
        place = platform::place_in(roots.machine, *clean);
        if (platform::is_refused(place)) return Verdict{std::string(*machine_reason(place)), false};
    }
    if (in_windows_folder(roots.windows, n)) return Verdict{std::string(WINDOWS_FOLDER), false};
    if (at_or_under_any(roots.programs, n)) return Verdict{std::string(PROGRAMS), false};
    auto exists = [&](std::string_view candidate) {
        const std::string native =
            clean ? native_candidate(candidate, *clean) : std::string(candidate);
        return platform::exists(native);
    };
    if (auto text = installs::node_modules_refusal(n, exists))
        return Verdict{std::string(*text), false};
    if (at_or_under_any(roots.own, n)) return Verdict{std::string(OWN_FOLDER), false};
    if (is_users_folder(roots.users, n)) return Verdict{std::string(USER_HOME), false};
    if (at_or_under_any(roots.program_data, n) && !strictly_under_any(roots.temp, n))
        return Verdict{std::string(SHARED_DATA), true};
    if (place == platform::Place::Shared) return Verdict{std::string(SHARED_DATA), true};
    return std::nullopt;
}

size_t utf16_units(std::string_view utf8) {
    size_t units = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::string normalize(std::string_view path) {
    // The path module's Windows key ("/" read as "\"), lower-cased beyond ASCII too.
    std::string s = text::to_lower(pathstyle::key(NORMALISED, path));
    if (starts_with(s, "\\\\?\\")) s.erase(0, 4);
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

std::optional<std::string> env_root(std::string_view name) {
    auto v = platform::get_env(name);
    if (!v || wtf8::to_utf8_lossy(*v) != *v) return std::nullopt;
    return normalize(*v);
}

ProtectedRoots protected_roots() {
    ProtectedRoots r;
    // An empty value protects nothing (and, for SystemRoot, leaves windir to speak).
    auto add = [](std::vector<std::string>& list, std::string_view var) {
        if (auto v = env_root(var); v && !v->empty()) list.push_back(*v);
    };
    const platform::WindowsPlaceVars& vars = platform::WINDOWS_PLACE_VARS;
    add(r.windows, vars.windows[0]);
    if (r.windows.empty()) add(r.windows, vars.windows[1]);
    for (std::string_view v : vars.programs) add(r.programs, v);
    std::sort(r.programs.begin(), r.programs.end());
    r.programs.erase(std::unique(r.programs.begin(), r.programs.end()), r.programs.end());
    add(r.program_data, vars.shared);
    // Cut before the last "\" as written: a value without one ("c:alice") names no users
    // folder, where the path module's parent would give "c:".
    if (auto home = env_root(vars.home)) {
        const size_t cut = home->rfind('\\');
        if (cut != std::string::npos && cut > 0) r.users.push_back(home->substr(0, cut));
    }
    for (std::string_view v : vars.temp) add(r.temp, v);
    r.machine = platform::guarded_places();
    for (const auto& own : r.machine.own) r.own.push_back(normalize(own));
    return r;
}

bool at_or_under_any(const std::vector<std::string>& roots, std::string_view path) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return pathstyle::within(path, r, NORMALISED);
    });
}

bool strictly_under_any(const std::vector<std::string>& roots, std::string_view path) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return pathstyle::strictly_within(path, r, NORMALISED);
    });
}

bool is_antivirus_path(std::string_view path) {
    const std::string n = normalize(path);
    if (n.size() < 3) return false;
    if ((static_cast<unsigned char>(n[2]) & 0xC0) == 0x80) return false;
    const std::string_view rest = std::string_view(n).substr(2);
    return std::any_of(
        std::begin(ANTIVIRUS_DIRS), std::end(ANTIVIRUS_DIRS),
        [&](std::string_view dir) { return pathstyle::within(rest, dir, NORMALISED); });
}

Protected antivirus_ids(const tree::Tree& tree) {
    Protected p;
    if (tree.nodes.empty()) return p;
    const std::string root = tree.name(0);
    if (is_antivirus_path(root)) {
        p.whole = true;
        return p;
    }
    const std::string drive = root.substr(0, std::min<size_t>(2, root.size()));
    for (std::string_view dir : ANTIVIRUS_DIRS) {
        if (auto id = tree.find_path(drive + std::string(dir))) p.ids.push_back(*id);
    }
    return p;
}

std::optional<Verdict> protection_reason(std::string_view path, const ProtectedRoots& roots) {
    if (!is_posix(path)) return verdict_of(path, roots, nullptr);
    // Both forms are judged; a refusal of either wins over a warning of either.
    std::optional<Verdict> warning;
    for (const std::string& form : platform::judged_forms(path)) {
        auto v = verdict_of(form, roots, &form);
        if (v && !v->warn_only) return v;
        if (v && !warning) warning = v;
    }
    return warning;
}

std::string place_refusal_text(platform::Place p) {
    return std::string(machine_reason(p).value_or(TOP_OF_DISK));
}

std::optional<std::string> removal_refusal_text(std::string_view path) {
    const platform::Place p = platform::removal_refusal(path);
    if (p == platform::Place::None) return std::nullopt;
    return place_refusal_text(p);
}

std::optional<std::string> refusal_text(const Error& failure) {
    const auto p = platform::refused_place(failure);
    if (!p) return std::nullopt;
    return std::string(machine_reason(*p).value_or(TOP_OF_DISK));
}

std::optional<std::string> making_refusal_text(std::string_view path) {
    if (auto why = removal_refusal_text(path)) return why;
    // The gate reads the identity of what exists: below folders that do not exist yet, the
    // first of them is judged, through the existing folder above it.
    const std::string target(path);
    std::string missing;
    for (std::string at = target; !platform::stat_path(at, true);) {
        std::optional<std::string> up = pathstyle::parent(at);
        if (!up || *up == at) return std::nullopt;
        missing = std::move(at);
        at = std::move(*up);
    }
    if (missing.empty() || missing == target) return std::nullopt;  // judged above
    auto judged = platform::change_target(missing, platform::guarded_places());
    if (!judged) return std::nullopt;
    // A home folder or a mount point is that folder alone: a new folder below a missing one
    // lies in no guarded place.
    using platform::Place;
    const Place p = judged->place;
    if (p != Place::System && p != Place::Programs && p != Place::Own && p != Place::Trash &&
        p != Place::Unknown)
        return std::nullopt;
    return removal_refusal_text(missing);
}

bool too_long_for_windows(std::string_view path) {
    return !is_posix(path) && utf16_units(path) > 259;
}

std::optional<std::string> system_cause_text(const Error& failure) {
    switch (failure.code) {
        case wincode::FILE_NOT_FOUND:
        case wincode::PATH_NOT_FOUND:
        case wincode::ACCESS_DENIED:
        case wincode::SHARING_VIOLATION:
        case wincode::LOCK_VIOLATION:
        case wincode::DIR_NOT_EMPTY:
            return std::nullopt;
        default:
            break;
    }
    // Only the system's own answer has a text worth showing; a failure made up here
    // without a code says nothing the fallback sentences do not.
    if (!failure.from_os || (failure.code == 0 && failure.sys_errno == 0)) return std::nullopt;
    return platform::os_error_text(failure);
}

std::string folder_itself_text(const Error& failure) {
    return std::string(FOLDER_ITSELF_STAYS) + platform::os_error_text(failure) + "。";
}

std::optional<std::string> unchangeable_entry(std::string_view path, bool below) {
    const std::string p(path);
    if (platform::is_unchangeable(p)) return p;
    if (below) {
        const Cancel never{false};
        const Listing left = list_tree(p, never, [](uint64_t) {});
        for (size_t f = 1; f < left.folders.size(); ++f)
            if (platform::is_unchangeable(left.folders[f])) return left.folders[f];
        for (const auto& [file, size] : left.files)
            if (platform::is_unchangeable(file)) return file;
    }
    // A marked folder refuses the removal of its entries.
    if (auto up = pathstyle::parent(p); up && !up->empty() && platform::is_unchangeable(*up))
        return *up;
    return std::nullopt;
}

std::string unchangeable_text(std::string_view entry) {
    std::string out(UNCHANGEABLE);
    out.replace(out.find("{}"), 2, entry);
    return out;
}

std::string delete_failure_text(std::string_view path, const std::optional<Error>& failure) {
    if (too_long_for_windows(path)) return std::string(TOO_LONG);
    if (failure) {
        if (auto why = refusal_text(*failure)) return *why;
    }
    const std::string p(path);
    auto is_folder = [&p] {
        auto facts = platform::stat_path(p, true);
        return facts && facts->is_dir;
    };
    // The failure's own code; without one and without an answer of the system, whether
    // another program keeps the file from being opened exclusively (Windows; Linux has no
    // such lock).
    std::optional<uint32_t> code;
    if (failure && failure->code != 0) {
        code = failure->code;
    } else if (!failure || !system_cause_text(*failure)) {
        code = platform::exclusive_open_failure(p);
    }
    if (code) {
        switch (*code) {
            case wincode::FILE_NOT_FOUND:
            case wincode::PATH_NOT_FOUND:
                return std::string(NOT_FOUND);
            case wincode::SHARING_VIOLATION:
            case wincode::LOCK_VIOLATION: {
                const std::vector<std::string> names = procs::holders(path);
                if (names.empty()) return std::string(IN_USE);
                std::string joined;
                for (const auto& n : names) joined += (joined.empty() ? "" : "」「") + n;
                std::string out(IN_USE_BY);
                out.replace(out.find("{}"), 2, joined);
                return out;
            }
            case wincode::ACCESS_DENIED:
                if (auto marked = unchangeable_entry(path, false))
                    return unchangeable_text(*marked);
                return std::string(NO_PERMISSION);
            case wincode::DIRECTORY:
                // Linux's ENOTDIR: a folder on the way is gone (Windows says 3 for it).
                if (is_posix(path) && failure) return std::string(NOT_FOUND);
                break;
            default:
                break;
        }
    }
    // A cause the sentences above do not name (a read-only file system, too many open
    // files, a name too long): the system's own words, not a guess at locks or rights.
    if (failure) {
        if (auto text = system_cause_text(*failure)) {
            const std::string_view frame = is_folder() ? FOLDER_NOT_DELETED : NOT_DELETED;
            return std::string(frame) + *text + "。";
        }
    }
    if (is_folder()) return std::string(PARTLY_DELETED);
    return std::string(UNKNOWN);
}

}  // namespace qmk::ops
