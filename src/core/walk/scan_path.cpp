#include "core/walk/scan_path.hpp"

#include <vector>

#include "core/common/wtf8.hpp"
#include "platform/fs.hpp"
#include "platform/pathtext.hpp"
#include "platform/volume.hpp"

namespace qmk::scan {

namespace {

// A root read by the Windows rules: a share, or a drive. A letter and ":" that name no drive
// of this machine (on Linux, one the drive table leaves out) are a relative folder when one of
// that name is there, and an invalid drive when not.
bool is_windows_root(std::string_view p) {
    if (!pathstyle::has_windows_root(p)) return false;
    if (p[1] != ':') return true;
    if (platform::is_drive_path(p)) return true;
    return !platform::exists(std::string(p.substr(0, 2)));
}

// Joins `root` and the components of `rest` with "\", resolving "." and
// ".." (which never climb above `root`).
std::string fold_windows(std::string_view root, std::string_view rest, bool trailing) {
    const std::vector<std::string_view> parts = pathstyle::folded(pathstyle::Style::Windows, rest);
    std::string out(root);
    for (std::string_view c : parts) pathstyle::append(pathstyle::Style::Windows, out, c);
    if (trailing && !parts.empty()) out += '\\';
    return out;
}

NtPath finish_windows(std::string text) {
    // The "\\?\" forms lose their prefix; "\\?\UNC\" becomes "\\".
    text = pathstyle::without_long_prefix(text);
    if (text.size() == 2 && text[1] == ':') text += '\\';
    while (text.size() > 3 && text.back() == '\\') text.pop_back();
    NtPath out;
    std::string nt = text.rfind("\\\\", 0) == 0 ? "\\??\\UNC\\" + text.substr(2) : "\\??\\" + text;
    // The text is UTF-8 here; its UTF-16 form is the NT path.
    wtf8::to_wide(nt, out.nt);
    out.text = std::move(text);
    return out;
}

}  // namespace

Result<NtPath> nt_path_windows(std::string_view path, std::string_view cwd) {
    if (path.empty()) return Error::invalid_input("cannot make an empty path absolute");
    // Full-path rules: "\\?\" is taken as given; anything else has "/" read
    // as "\" and its "." and ".." components resolved.
    if (path.rfind("\\\\?\\", 0) == 0) return finish_windows(wtf8::to_utf8_lossy(path));
    std::string p = wtf8::to_utf8_lossy(path);
    for (char& c : p)
        if (c == '/') c = '\\';
    const bool trailing = p.size() > 1 && p.back() == '\\';
    if (p.rfind("\\\\", 0) == 0) {
        // \\server\share\rest: the share is the root and ".." never leaves it.
        std::size_t server_end = p.find('\\', 2);
        if (server_end == std::string::npos) return finish_windows(p);
        std::size_t share_end = p.find('\\', server_end + 1);
        if (share_end == std::string::npos) return finish_windows(p);
        return finish_windows(
            fold_windows(p.substr(0, share_end), p.substr(share_end + 1), trailing));
    }
    if (p.size() >= 2 && p[1] == ':') {
        // "C:" and "C:rel" have no current folder of their drive here: the
        // drive's root stands in for it.
        std::string root = p.substr(0, 2) + "\\";
        std::size_t from = p.size() >= 3 && p[2] == '\\' ? 3 : 2;
        return finish_windows(fold_windows(root, std::string_view(p).substr(from), trailing));
    }
    if (!pathstyle::has_windows_root(cwd))
        return Error::invalid_input(
            "cannot make a relative path absolute without a current drive: " + p);
    auto cwd_nt = nt_path_windows(cwd);
    if (!cwd_nt) return cwd_nt;
    const std::string base = std::move(cwd_nt->text);
    if (p.front() == '\\') {
        // Rooted on the current drive (or share).
        std::string root = base.rfind("\\\\", 0) == 0 ? base : base.substr(0, 2) + "\\";
        if (root.rfind("\\\\", 0) == 0) {
            std::size_t s = root.find('\\', 2);
            s = s == std::string::npos ? root.size() : root.find('\\', s + 1);
            root = root.substr(0, s == std::string::npos ? root.size() : s);
        }
        return finish_windows(fold_windows(root, p, trailing));
    }
    std::string root;
    std::string rest;
    if (base.rfind("\\\\", 0) == 0) {
        std::size_t s = base.find('\\', 2);
        s = s == std::string::npos ? base.size() : base.find('\\', s + 1);
        if (s == std::string::npos) s = base.size();
        root = base.substr(0, s);
        rest = base.substr(s) + "\\" + p;
    } else {
        root = base.substr(0, 3);
        rest = base.substr(std::min<std::size_t>(3, base.size())) + "\\" + p;
    }
    return finish_windows(fold_windows(root, rest, trailing));
}

Result<NtPath> nt_path(std::string_view path) {
    if (path.empty()) return Error::invalid_input("cannot make an empty path absolute");
    if (is_windows_root(path)) {
        // A drive reaches this machine's files through the mount point the
        // drive table gives it; without one `native` stays empty.
        auto nt = nt_path_windows(path);
        if (!nt) return nt;
        if (auto native = platform::native_path_for(nt->text)) nt->native = std::move(*native);
        return nt;
    }
    // Made absolute against the current folder with "." and ".." folded
    // lexically, like the full-path rules (links are not resolved); trailing
    // separators go.
    auto a = platform::absolute_path(std::string(path));
    if (!a) return std::move(a).error();
    std::string abs = std::move(*a);
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    NtPath out;
    out.text = wtf8::from_native(abs);
    out.native = std::move(abs);
    return out;
}

}  // namespace qmk::scan
