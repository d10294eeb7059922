// Watching folders with inotify (see watch.hpp).
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/posixutil.hpp"
#include "platform/watch.hpp"

namespace qmk::platform {
namespace {

constexpr uint32_t CHANGES =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The number a file of /proc/sys holds; nothing when it cannot be read.
std::optional<uint64_t> sysctl_number(const char* path) {
    const auto text = read_file(path, 32);
    if (!text) return std::nullopt;
    uint64_t v = 0;
    const char* begin = text->data();
    const auto [end, ec] = std::from_chars(begin, begin + text->size(), v);
    if (ec != std::errc{} || end == begin) return std::nullopt;
    return v;
}

// A limit of the system that each user namespace also has a value of, and that counts against
// the values of every namespace above: the lowest of the machine's and this namespace's, which
// are what can be read from inside.
std::optional<uint64_t> lowest_limit(const char* machine, const char* user_namespace) {
    std::optional<uint64_t> lowest;
    for (const char* path : {machine, user_namespace}) {
        if (auto v = sysctl_number(path); v && (!lowest || *v < *lowest)) lowest = v;
    }
    return lowest;
}

}  // namespace

Result<ChangeWatch> ChangeWatch::open() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return error_from_errno(errno);
    return ChangeWatch(fd);
}

ChangeWatch::ChangeWatch(ChangeWatch&& o) noexcept
    : fd_(o.fd_), folders_(std::move(o.folders_)), seen_(std::move(o.seen_)) {
    o.fd_ = -1;
}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& o) noexcept {
    if (this != &o) {
        posix::close_handle(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
        folders_ = std::move(o.folders_);
        seen_ = std::move(o.seen_);
    }
    return *this;
}

ChangeWatch::~ChangeWatch() { posix::close_handle(fd_); }

Status ChangeWatch::add(const std::vector<Folder>& folders) {
    constexpr int FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = posix::as_fd(fd_);
    auto is_child = [](const std::string& path, const std::string& parent) {
        const size_t cut = path.rfind('/');
        return cut == parent.size() && path.compare(0, cut, parent) == 0;
    };
    // The folder before, held open when this one is its child: a chain of folders is reached
    // one step at a time, not by its whole path again for each level.
    posix::UniqueFd last;
    std::string last_path;
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string& path = folders[i].path;
        const bool parent_held = last.valid() && is_child(path, last_path);
        const bool child_next = i + 1 < folders.size() && is_child(folders[i + 1].path, path);
        int wd = -1;
        if (!parent_held && !child_next && path.size() < PATH_MAX) {
            wd = ::inotify_add_watch(fd, path.c_str(), CHANGES | IN_DONT_FOLLOW | IN_ONLYDIR);
        } else {
            // Opened (from its parent's descriptor, or a piece at a time when the path is too
            // long for one call) and watched through the descriptor's own name.
            posix::UniqueFd dir;
            if (parent_held) {
                dir.reset(::openat(last.get(), path.c_str() + last_path.size() + 1, FLAGS));
            } else {
                const posix::AtPath at(path);
                if (!at.valid()) return error_from_errno(errno, path);
                dir.reset(::openat(at.dir(), at.name(), FLAGS));
            }
            if (!dir.valid()) return error_from_errno(errno, path);
            const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
            wd = ::inotify_add_watch(fd, self.c_str(), CHANGES | IN_ONLYDIR);
            last = std::move(dir);
            last_path = path;
        }
        if (wd < 0) return error_from_errno(errno, path);
        folders_[wd] = folders[i].rel;
    }
    return {};
}

std::optional<uint64_t> ChangeWatch::limit() {
    return lowest_limit("/proc/sys/fs/inotify/max_user_watches",
                        "/proc/sys/user/max_inotify_watches");
}

bool ChangeWatch::is_over_limit(const Error& e) {
    // inotify_add_watch answers ENOSPC for nothing else.
    return e.sys_errno == ENOSPC;
}

std::optional<uint64_t> ChangeWatch::instance_limit() {
    return lowest_limit("/proc/sys/fs/inotify/max_user_instances",
                        "/proc/sys/user/max_inotify_instances");
}

bool ChangeWatch::is_out_of_instances(const Error& e) {
    // inotify_init1 answers EMFILE for both limits: when this process can still open a
    // descriptor, it was the user's limit of instances.
    if (e.sys_errno != EMFILE) return false;
    const posix::UniqueFd probe(::open("/", O_PATH | O_CLOEXEC));
    return probe.valid();
}

std::optional<std::string> ChangeWatch::changed(bool removals_count) {
    if (fd_ < 0) return seen_;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(posix::as_fd(fd_), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            // Changes can no longer be read: none can be ruled out.
            if (!seen_) seen_ = ".";
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            struct inotify_event e;
            std::memcpy(&e, buf + at, sizeof e);
            const char* name = buf + at + sizeof e;
            at += static_cast<ssize_t>(sizeof e + e.len);
            if (seen_) continue;
            if (e.mask & IN_Q_OVERFLOW) {
                seen_ = ".";
                continue;
            }
            if (!(e.mask & CHANGES) || (!removals_count && (e.mask & IN_DELETE))) continue;
            auto folder = folders_.find(e.wd);
            const std::string where = folder == folders_.end() ? std::string() : folder->second;
            const std::string entry = e.len ? std::string(name, ::strnlen(name, e.len)) : "";
            if (entry.empty()) {
                seen_ = where.empty() ? "." : where;
            } else if (where.empty()) {
                seen_ = entry;
            } else {
                seen_ = where;
                seen_->append("/").append(entry);
            }
        }
    }
    return seen_;
}

}  // namespace qmk::platform
