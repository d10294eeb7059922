// Guarded places on Linux: the fixed table, the mount table of this process,
// the home folders, the Trash folders and the program's own folder; their
// identities; and the kernel's resolution of a path handed to a change.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/places.hpp"
#include "platform/posixutil.hpp"
#include "platform/userdirs.hpp"

namespace qmk::platform {
namespace {

using posix::fd_path;
using posix::folder_of;
using posix::open_dir_path;
using posix::UniqueFd;

// Far deeper than any real folder chain: the walk up stops there whatever happens.
constexpr size_t MAX_DEPTH = 8192;

// Undoes the octal escapes (\040 for a space...) of a mountinfo field.
std::string unescape_octal(std::string_view f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
            f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
            out +=
                static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

// Every mount point of this process's mount table (the fifth field of each line).
std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    auto text = read_file("/proc/self/mountinfo", 64u << 20);
    if (!text) return out;
    std::string_view t = *text;
    while (!t.empty()) {
        size_t nl = t.find('\n');
        std::string_view line = t.substr(0, nl);
        t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
        size_t pos = 0;
        for (int field = 0; field < 4 && pos != std::string_view::npos; ++field) {
            pos = line.find(' ', pos);
            if (pos != std::string_view::npos) ++pos;
        }
        if (pos == std::string_view::npos) continue;
        const size_t end = line.find(' ', pos);
        auto clean = clean_path(unescape_octal(line.substr(pos, end - pos)), true);
        if (clean) out.push_back(std::move(*clean));
    }
    return out;
}

void add_clean(std::vector<std::string>& list, std::string_view path) {
    auto c = clean_path(path, true);
    if (c) list.push_back(std::move(*c));
}

std::optional<std::string> own_folder() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return folder_of(buf);
}

}  // namespace

GuardedPlaces guarded_places() {
    GuardedPlaces g;
    g.posix = true;
    g.mounts = mount_points();
    for (const char* s : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                          "/proc", "/run", "/sbin", "/sys", "/usr", "/var"})
        g.system.emplace_back(s);
    g.system_temp = {"/var/tmp"};
    g.system_shared = {"/var/lib", "/var/cache", "/var/log"};
    g.programs = {"/opt", "/usr/local", "/snap", "/var/lib/flatpak", "/nix/store"};
    g.shared = {"/var/lib", "/var/cache", "/var/log", "/srv"};
    g.users.emplace_back("/home");

    std::vector<std::string> homes;
    if (auto h = get_env("HOME")) add_clean(homes, *h);
    if (auto a = account_home()) add_clean(homes, *a);
    for (const auto& h : homes) {
        g.homes.push_back(h);
        g.users.push_back(folder_of(h));
        g.trash.push_back(h + "/.local/share/Trash");
    }
    if (auto x = get_env("XDG_DATA_HOME")) {
        if (auto c = clean_path(*x, true)) g.trash.push_back(*c + "/Trash");
    }
    if (auto own = own_folder()) add_clean(g.own, *own);

    // The identities of the top and of every place a second path could reach
    // (a bind mount of "/", of /usr or of a home folder). Mount points are
    // judged by their text alone: asking a dead network mount could hang.
    std::vector<std::string> named{"/"};
    for (const auto* list : {&g.system, &g.programs, &g.own, &g.users, &g.homes, &g.trash})
        named.insert(named.end(), list->begin(), list->end());
    for (const auto& path : named) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) g.ids.push_back(PlaceId{st.st_dev, st.st_ino, path});
    }
    return g;
}

Place identity_place(const GuardedPlaces& places, intptr_t dir, std::string_view name,
                     std::string_view clean) {
    std::vector<std::pair<uint64_t, uint64_t>> chain;
    struct stat st;
    const std::string entry(name);
    if (!entry.empty() &&
        ::fstatat(posix::as_fd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        chain.emplace_back(st.st_dev, st.st_ino);
    } else {
        chain.emplace_back(0, 0);
    }
    // Up through "..", as the kernel goes: a bind mount's top leads to the
    // folder it is mounted on, so the chain is the one this path stands in.
    UniqueFd cur(::openat(posix::as_fd(dir), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (cur.valid() && chain.size() < MAX_DEPTH) {
        if (::fstat(cur.get(), &st) != 0) break;
        const std::pair<uint64_t, uint64_t> here{st.st_dev, st.st_ino};
        if (chain.size() > 1 && chain.back() == here) break;  // the top: ".." is itself
        chain.push_back(here);
        cur.reset(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return place_by_identity(places, chain, clean);
}

namespace {

bool has_dot_dot(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

// The path the kernel names by `path` (absolute, holding ".."): its folder
// resolved by the kernel's own walk, its last name kept as written, so a link
// there is still the link itself. A last name ".." names the folder it leads to.
Result<std::string> kernel_path(std::string_view given) {
    std::string path(given);
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
            path.resize(path.size() - 2);
        } else {
            break;
        }
    }
    const size_t cut = path.rfind('/');
    const std::string last = path.substr(cut + 1);
    const std::string folder = last == ".." ? path : cut == 0 ? "/" : path.substr(0, cut);
    UniqueFd fd(open_dir_path(folder));
    if (!fd.valid()) return posix::path_error(errno, std::string(given));
    const std::string real = fd_path(fd.get());
    auto clean = real.empty() ? std::nullopt : clean_path(real, true);
    if (!clean)
        return Error::io(std::string(given) + ": where this path leads cannot be told")
            .with_code(wincode::PATH_NOT_FOUND);
    if (last == "..") return *clean;
    return *clean == "/" ? "/" + last : *clean + "/" + last;
}

}  // namespace

Result<ChangeTarget> change_target(std::string_view path, const GuardedPlaces& places) {
    ChangeTarget t;
    if (path.empty()) {
        t.place = Place::Empty;
        return t;
    }
    auto clean = clean_path(path, true);
    if (!clean) {
        t.path = std::string(path);
        t.place = Place::Relative;
        return t;
    }
    // Without "..", folding "//" and "/./" as text names what the kernel names.
    if (has_dot_dot(path)) {
        auto real = kernel_path(path);
        if (!real) return std::move(real).error();
        t.path = std::move(*real);
    } else {
        t.path = std::move(*clean);
    }
    t.place = strongest_place(places, judged_forms(t.path));
    if (is_refused(t.place) || t.path == "/") return t;
    UniqueFd dir(open_dir_path(folder_of(t.path)));
    if (!dir.valid()) return t;
    const Place by_id =
        identity_place(places, dir.get(), t.path.substr(t.path.rfind('/') + 1), t.path);
    if (is_refused(by_id)) t.place = by_id;
    return t;
}

std::vector<std::string> judged_forms(std::string_view path) {
    std::vector<std::string> forms;
    auto clean = clean_path(path, true);
    if (!clean) return forms;
    forms.push_back(*clean);
    if (*clean == "/") return forms;
    const std::string parent = folder_of(*clean);
    const std::string last = clean->substr(clean->rfind('/') + 1);
    std::string resolved;
    if (parent.size() < PATH_MAX) {
        std::unique_ptr<char, decltype(&::free)> real(::realpath(parent.c_str(), nullptr), &::free);
        if (real) resolved = real.get();
    } else {
        // realpath cannot name a folder this deep (and asks each prefix on the way).
        UniqueFd dir(open_dir_path(parent));
        if (dir.valid()) resolved = fd_path(dir.get());
    }
    if (resolved.empty()) return forms;
    if (resolved != "/") resolved += '/';
    resolved += last;
    if (resolved != *clean) forms.push_back(std::move(resolved));
    return forms;
}

}  // namespace qmk::platform
