// Acting while a removal holds a lease on a file: a process that opens the file then (and so
// waits for the lease), a cue just before the removal of a chosen entry, and what the kernel
// shows of the leases (/proc/locks: the lease an opener breaks shows as breaking). Linux only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/remove.hpp"
#include "support/files.hpp"

namespace qmk::testing {

/// Whether a lease on the file number `ino` is being broken: somebody opened the file and
/// waits for the lease.
inline bool lease_breaking(uint64_t ino) {
    const std::string locks = slurp("/proc/locks");
    const std::string at = ":" + std::to_string(ino) + " ";
    for (size_t from = 0, end; from < locks.size(); from = end + 1) {
        end = locks.find('\n', from);
        if (end == std::string::npos) end = locks.size();
        const std::string line = locks.substr(from, end - from);
        if (line.find("BREAKING") != std::string::npos && line.find(at) != std::string::npos)
            return true;
    }
    return false;
}

/// Waits up to two seconds for a lease on the file number `ino` to be broken; whether it was.
inline bool await_lease_break(uint64_t ino) {
    for (int i = 0; i < 400; ++i) {
        if (lease_breaking(ino)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

/// A process that opens `path` for appending (waiting for a lease, if one stands), writes
/// `line` and ends.
inline pid_t append_once(const std::string& path, const std::string& line) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ::_exit(fd >= 0 &&
                        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())
                    ? 0
                    : 1);
    }
    return pid;
}

/// Runs `action` once, just before the removal of the entry whose path ends in "/" `name`
/// (as the test jail's guard is told of it), then lets the jail's guard judge it.
class BeforeRemoving {
  public:
    BeforeRemoving(std::string name, std::function<void()> action)
        : outer_(platform::removal_guard()) {
        name_ = std::move(name);
        action_ = std::move(action);
        previous_ = outer_;
        platform::install_removal_guard(&guard);
    }
    ~BeforeRemoving() {
        platform::install_removal_guard(outer_);
        action_ = nullptr;
    }

  private:
    static void guard(std::string_view op, std::string_view path) {
        if (action_ && path.ends_with("/" + name_)) std::exchange(action_, nullptr)();
        if (previous_) previous_(op, path);
    }
    platform::RemovalGuard outer_;
    static inline std::string name_;
    static inline std::function<void()> action_;
    static inline platform::RemovalGuard previous_ = nullptr;
};

}  // namespace qmk::testing
