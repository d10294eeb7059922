// Lock holders on Linux, from /proc (see holders.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/fs.hpp"
#include "platform/holders.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {
namespace {

struct Target {
    dev_t dev = 0;
    ino_t ino = 0;
    bool dir = false;
};

bool same(const struct stat& st, const Target& t) {
    return st.st_dev == t.dev && st.st_ino == t.ino;
}

bool link_is(const std::string& link, const Target& t) {
    struct stat st;
    return ::stat(link.c_str(), &st) == 0 && same(st, t);
}

bool holds_open(const std::string& proc, const Target& t) {
    posix::UniqueFd fd(::open((proc + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return false;
    fd.release();
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (link_is(proc + "/fd/" + e->d_name, t)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// A line of /proc/PID/maps: "start-end perms offset MAJ:MIN inode   path".
struct MapLine {
    std::string_view range;  // "start-end", the name of its link in map_files
    dev_t dev = 0;
    uint64_t ino = 0;  // 0 for memory that no file backs
    std::string_view path;
};

bool parse_map_line(std::string_view line, MapLine& out) {
    std::string_view f[6];
    size_t pos = 0;
    int n = 0;
    for (; n < 6 && pos < line.size(); ++n) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        size_t end = n == 5 ? line.size() : line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        f[n] = line.substr(pos, end - pos);
        pos = end;
    }
    if (n < 5) return false;
    out.range = f[0];
    out.ino = 0;
    std::from_chars(f[4].data(), f[4].data() + f[4].size(), out.ino);
    const size_t colon = f[3].find(':');
    unsigned maj = 0, min = 0;
    if (colon != std::string_view::npos) {
        std::from_chars(f[3].data(), f[3].data() + colon, maj, 16);
        std::from_chars(f[3].data() + colon + 1, f[3].data() + f[3].size(), min, 16);
    }
    out.dev = makedev(maj, min);
    out.path = n == 6 ? f[5] : std::string_view{};
    return true;
}

// Calls `each` for every line of /proc/PID/maps that a file backs.
template <typename F>
void for_each_mapping(const std::string& proc, F&& each) {
    auto text = read_file(proc + "/maps", 64u << 20);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        MapLine m;
        if (parse_map_line(line, m) && m.ino != 0 && each(m)) return;
    }
}

// The identity of a mapped file as `stat` gives it. A line of maps carries the device of the
// file system's superblock, which is not what `stat` says on every file system: a btrfs
// subvolume gives its files a device of its own, and an overlay the device of a layer. The
// mapping's own link in map_files names the very file (only an administrator may follow it);
// else its path, looked up from the process's own root, where the file number must agree.
// Nothing when neither tells.
class MappedIdentity {
  public:
    std::optional<FileKey> of(int proc_dir, const MapLine& m) {
        struct stat st;
        if (map_files_ && fstatat(proc_dir, "map_files/" + std::string(m.range), st)) {
            if (st.st_ino == m.ino) return FileKey{st.st_dev, st.st_ino};
        } else if (errno == EPERM || errno == EACCES) {
            map_files_ = false;  // not an administrator: no mapping's link will open
        }
        constexpr std::string_view DELETED = " (deleted)";
        if (m.path.empty() || m.path.front() != '/' ||
            (m.path.size() >= DELETED.size() &&
             m.path.substr(m.path.size() - DELETED.size()) == DELETED))
            return std::nullopt;
        if (fstatat(proc_dir, "root" + std::string(m.path), st) && st.st_ino == m.ino)
            return FileKey{st.st_dev, st.st_ino};
        return std::nullopt;
    }

  private:
    static bool fstatat(int dir, const std::string& name, struct stat& st) {
        return ::fstatat(dir, name.c_str(), &st, 0) == 0;
    }
    bool map_files_ = true;
};

bool holds_mapped(int proc_dir, const std::string& proc, const Target& t) {
    bool found = false;
    MappedIdentity identity;
    for_each_mapping(proc, [&](const MapLine& m) {
        if (m.ino != t.ino) return false;
        if (m.dev == t.dev) return found = true;
        const auto key = identity.of(proc_dir, m);
        found = key && key->dev == t.dev && key->ino == t.ino;
        return found;
    });
    return found;
}

// The process ids of /proc, ascending.
std::vector<uint64_t> process_ids() {
    std::vector<uint64_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = ::readdir(d)) {
        uint64_t pid = 0;
        const char* n = e->d_name;
        const char* end = n + std::char_traits<char>::length(n);
        auto [ptr, ec] = std::from_chars(n, end, pid);
        if (ec == std::errc() && ptr == end) pids.push_back(pid);
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Whether the descriptor named `name` in /proc/PID/fd is one of `fds` (sorted).
bool passed(std::span<const intptr_t> fds, const char* name) {
    intptr_t fd = -1;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, ec] = std::from_chars(name, end, fd);
    return ec == std::errc() && ptr == end && std::binary_search(fds.begin(), fds.end(), fd);
}

std::string command_name(const std::string& proc) {
    auto text = read_file(proc + "/comm", 4096);
    if (!text) return {};
    std::string s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A thread of the kernel itself: it works in no user's folder, and only root may look.
bool is_kernel_thread(const std::string& proc) {
    constexpr uint64_t PF_KTHREAD = 0x00200000;
    auto text = read_file(proc + "/stat", 4096);
    if (!text) return false;
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...": the command may hold
    // anything, so the fields are counted after its last ")".
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    for (int field = 0; field < 7; ++field) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (field == 6) {
            uint64_t flags = 0;
            std::from_chars(rest.data(), rest.data() + end, flags);
            return (flags & PF_KTHREAD) != 0;
        }
        rest.remove_prefix(end);
    }
    return false;
}

// The file number of the system's first PID namespace (PROC_PID_INIT_INO): every other one
// is a namespace of its own, whose processes see nothing of those outside it.
constexpr ino_t INITIAL_PID_NAMESPACE = 0xEFFFFFFCU;

bool in_own_pid_namespace() {
    struct stat st;
    return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != INITIAL_PID_NAMESPACE;
}

}  // namespace

std::vector<Holder> holders_of(std::string_view path, size_t limit) {
    std::vector<Holder> out;
    const std::string p(path);
    struct stat st;
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return out;
    const Target t{st.st_dev, st.st_ino, S_ISDIR(st.st_mode)};

    for (uint64_t pid : process_ids()) {
        const std::string proc = "/proc/" + std::to_string(pid);
        posix::UniqueFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) continue;
        bool held = holds_open(proc, t);
        if (!held && t.dir) held = link_is(proc + "/cwd", t) || link_is(proc + "/root", t);
        if (!held && !t.dir) held = link_is(proc + "/exe", t) || holds_mapped(dir.get(), proc, t);
        if (!held) continue;
        out.push_back(Holder{pid, command_name(proc)});
        if (out.size() > limit) return {};
    }
    return out;
}

std::optional<uint32_t> exclusive_open_failure(const std::string&) { return std::nullopt; }

std::vector<FileKey> held_nodes(std::span<const intptr_t> passed_over, const ForRanges& each) {
    return scan_held(passed_over, each).keys;
}

namespace {

// What a scan found in some of the processes: the entries they hold, and how many of them
// could not be looked into.
struct ScanPart {
    std::vector<FileKey> keys;
    size_t unreadable = 0;
};

// Looks at the processes `pids` into `out`; `self` is this process, whose descriptors
// `passed_over` are not looked at.
void scan_processes(std::span<const uint64_t> pids, uint64_t self,
                    std::span<const intptr_t> passed_over, ScanPart& out) {
    std::vector<FileKey>& keys = out.keys;
    auto add = [&keys](const struct stat& st) {
        // Pipes, sockets and the like have numbers of their own file systems: never a tree's.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) keys.push_back({st.st_dev, st.st_ino});
    };
    MappedIdentity identity;
    // The identity of each mapping looked up once for all the processes that see the same
    // files: those of one mount namespace and one root, where a path (with the device and file
    // number the mapping tells) names one file. Most processes map the same libraries.
    using View = std::tuple<ino_t, dev_t, ino_t>;  // mount namespace, root's device and number
    std::map<std::tuple<View, dev_t, uint64_t, std::string>, std::optional<FileKey>> seen;
    for (uint64_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        posix::UniqueFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) continue;
        // A process working, or confined, inside a folder reaches every name below it by a
        // relative path: it holds the folder as an open handle would.
        struct stat st;
        if (::fstatat(dir.get(), "cwd", &st, 0) == 0) {
            add(st);
        } else if ((errno == EACCES || errno == EPERM) && !is_kernel_thread(proc)) {
            // Another user's: none of what it holds can be seen.
            ++out.unreadable;
            continue;
        }
        std::optional<std::pair<dev_t, ino_t>> root;
        if (::fstatat(dir.get(), "root", &st, 0) == 0) {
            add(st);
            root.emplace(st.st_dev, st.st_ino);
        }
        // What the process sees, asked at its first mapping (a kernel thread has none).
        std::optional<View> view;
        bool view_asked = false;
        posix::UniqueFd fd(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr) {
            fd.release();
            while (struct dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                if (pid == self && passed(passed_over, e->d_name)) continue;
                if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) add(st);
            }
            ::closedir(d);
        }
        // Mapped files (a program's own code, memory-mapped data) stay held with no
        // descriptor. Each file is looked up once per process (a library maps several lines).
        std::string_view last_path;
        dev_t last_dev = 0;
        uint64_t last_ino = 0;
        for_each_mapping(proc, [&](const MapLine& m) {
            if (m.dev == last_dev && m.ino == last_ino && m.path == last_path) return false;
            last_dev = m.dev;
            last_ino = m.ino;
            last_path = m.path;
            keys.push_back({m.dev, m.ino});
            std::optional<FileKey> key;
            if (!view_asked) {
                view_asked = true;
                struct stat ns;
                if (root && ::fstatat(dir.get(), "ns/mnt", &ns, 0) == 0)
                    view = View{ns.st_ino, root->first, root->second};
            }
            if (!view) {
                key = identity.of(dir.get(), m);
            } else {
                auto [at, fresh] =
                    seen.try_emplace(std::tuple{*view, m.dev, m.ino, std::string(m.path)});
                if (fresh) at->second = identity.of(dir.get(), m);
                key = at->second;
            }
            if (key) keys.push_back(*key);
            return false;
        });
    }
}

}  // namespace

HeldScan scan_held(std::span<const intptr_t> passed_over, const ForRanges& each) {
    HeldScan scan;
    // This process as /proc numbers it, where some of its descriptors are passed over.
    uint64_t self = 0;
    if (!passed_over.empty()) {
        char link[32] = {};
        const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
        if (n > 0) (void)std::from_chars(link, link + n, self);
    }
    scan.namespaced = in_own_pid_namespace();
    const std::vector<uint64_t> pids = process_ids();
    // A part for each process, filled by whichever range took it.
    std::vector<ScanPart> parts(pids.size());
    const auto body = [&](size_t begin, size_t end) {
        ScanPart part;
        scan_processes(std::span(pids).subspan(begin, end - begin), self, passed_over, part);
        parts[begin] = std::move(part);
    };
    if (each) {
        each(pids.size(), body);
    } else if (!pids.empty()) {
        body(0, pids.size());
    }
    std::vector<FileKey>& keys = scan.keys;
    for (ScanPart& p : parts) {
        keys.insert(keys.end(), p.keys.begin(), p.keys.end());
        scan.unreadable += p.unreadable;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return scan;
}

}  // namespace qmk::platform
