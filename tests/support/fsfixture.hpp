// Helpers for tests on real folders: paths longer than PATH_MAX (folders
// reached and chains made one component at a time), a child process running
// as an unprivileged user or in a mount namespace of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

namespace qmk::testing {

/// Opens an existing folder of any length, one component at a time.
inline int open_dir_chain(std::string_view path, int flags = O_RDONLY | O_DIRECTORY) {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t pos = 0;
    while (fd >= 0) {
        while (pos < path.size() && path[pos] == '/') ++pos;
        if (pos >= path.size()) break;
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string comp(path.substr(pos, end - pos));
        const bool last =
            end >= path.size() || path.find_first_not_of('/', end) == std::string_view::npos;
        int next = ::openat(fd, comp.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_CLOEXEC);
        ::close(fd);
        fd = next;
        pos = end;
    }
    return fd;
}

/// Creates folders named `comp` below `base` until the path is longer than
/// `min_len` bytes; returns the deepest path.
inline std::string make_deep_dir(const std::string& base, std::size_t min_len,
                                 const std::string& comp) {
    std::string path = base;
    int fd = open_dir_chain(base, O_PATH | O_DIRECTORY);
    while (fd >= 0 && path.size() <= min_len) {
        ::mkdirat(fd, comp.c_str(), 0755);
        int next = ::openat(fd, comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += "/" + comp;
    }
    if (fd >= 0) ::close(fd);
    return path;
}

/// Writes a file `name` with `content` into a folder of any length.
inline bool write_file_in(const std::string& dir, const std::string& name,
                          std::string_view content) {
    int d = open_dir_chain(dir, O_PATH | O_DIRECTORY);
    if (d < 0) return false;
    int f = ::openat(d, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(d);
    if (f < 0) return false;
    bool ok = ::write(f, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(f);
    return ok;
}

/// Makes the folder `root` (its parent must exist; any length) and below it a
/// chain of `depth` folders "d", each but the last holding an empty file "f"
/// (unless `files` is false); every step from the descriptor of the folder
/// above, so the chain may pass PATH_MAX. False when a step failed.
inline bool make_chain(const std::string& root, int depth, bool files = true) {
    const std::size_t cut = root.rfind('/');
    if (cut == std::string::npos) return false;
    const int parent = open_dir_chain(std::string_view(root).substr(0, cut), O_PATH | O_DIRECTORY);
    if (parent < 0) return false;
    const char* name = root.c_str() + cut + 1;
    int fd = ::mkdirat(parent, name, 0755) == 0 || errno == EEXIST
                 ? ::openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC)
                 : -1;
    ::close(parent);
    for (int i = 0; fd >= 0 && i < depth; ++i) {
        const int file = files ? ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
        const bool made = (!files || file >= 0) && ::mkdirat(fd, "d", 0755) == 0;
        if (file >= 0) ::close(file);
        const int next = made ? ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

/// How many folders "d" lie one inside the other below `root`.
inline int chain_depth(const std::string& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    while (fd >= 0) {
        const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        if (fd >= 0) ++depth;
    }
    return depth;
}

/// Cuts the chain of folders "d" below `root` into pieces of at most 1,000
/// levels moved up beside it ("root-1", "root-2"...), each shallow enough for
/// std::filesystem to remove.
inline void cut_chain(const std::string& root) {
    std::string piece = root;
    for (int k = 1;; ++k) {
        int fd = ::open(piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int level = 0;
        for (; fd >= 0 && level < 1000; ++level) {
            const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) break;
            ::close(fd);
            fd = next;
        }
        const std::string next_piece = root + "-" + std::to_string(k);
        const bool more =
            fd >= 0 && level == 1000 && ::renameat(fd, "d", AT_FDCWD, next_piece.c_str()) == 0;
        if (fd >= 0) ::close(fd);
        if (!more) return;
        piece = next_piece;
    }
}

/// `root` followed by "/d" `depth` times: a folder of a `make_chain` chain.
inline std::string chain_path(const std::string& root, int depth) {
    std::string out = root;
    for (int i = 0; i < depth; ++i) out += "/d";
    return out;
}

/// Whether anything is at the absolute `path` of any length (a last link is
/// not followed): its folder opened one component at a time.
inline bool exists_deep(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos) return false;
    const int dir = open_dir_chain(std::string_view(path).substr(0, cut), O_PATH | O_DIRECTORY);
    if (dir < 0) return false;
    struct stat st;
    const bool there = ::fstatat(dir, path.c_str() + cut + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dir);
    return there;
}

/// Runs `fn` in a child process and returns its exit code (or 128 + signal).
inline int in_child(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(fn());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Runs `fn` in a child process as uid and gid 65534 (nobody).
inline int as_nobody(const std::function<int()>& fn) {
    return in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return 97;
        return fn();
    });
}

/// Runs `fn` in a child process with a private mount namespace.
inline int in_mount_namespace(const std::function<int()>& fn) {
    return in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 98;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 98;
        return fn();
    });
}

}  // namespace qmk::testing
