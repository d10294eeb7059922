// Guarded places on Linux: the fixed table, the mount table of this process,
// the home folders, the Trash folders and the program's own folder.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/places.hpp"
#include "platform/posixutil.hpp"
#include "platform/userdirs.hpp"

namespace qmk::platform {
namespace {

using posix::folder_of;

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
    return g;
}

std::vector<std::string> judged_forms(std::string_view path) {
    std::vector<std::string> forms;
    auto clean = clean_path(path, true);
    if (!clean) return forms;
    forms.push_back(*clean);
    if (*clean == "/") return forms;
    const std::string parent = folder_of(*clean);
    const std::string last = clean->substr(clean->rfind('/') + 1);
    std::unique_ptr<char, decltype(&::free)> real(::realpath(parent.c_str(), nullptr), &::free);
    if (!real) return forms;
    std::string resolved = real.get();
    if (resolved != "/") resolved += '/';
    resolved += last;
    if (resolved != *clean) forms.push_back(std::move(resolved));
    return forms;
}

}  // namespace qmk::platform
