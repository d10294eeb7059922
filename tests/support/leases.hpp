// Acting while a removal holds a lease on a file: a process that opens the file then (and so
// waits for the lease), and what the kernel shows of the leases (/proc/locks: the lease an
// opener breaks shows as breaking). Linux only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "support/files.hpp"

namespace qmk::testing {

/// Whether /proc/locks shows a lease on the file number `ino` whose line holds `word`
/// ("BREAKING": somebody opened the file and waits for the lease; "LEASE": any lease).
inline bool lease_shown(uint64_t ino, std::string_view word) {
    const std::string locks = slurp("/proc/locks");
    const std::string at = ":" + std::to_string(ino) + " ";
    for (size_t from = 0, end; from < locks.size(); from = end + 1) {
        end = locks.find('\n', from);
        if (end == std::string::npos) end = locks.size();
        const std::string line = locks.substr(from, end - from);
        if (line.find("LEASE") != std::string::npos && line.find(word) != std::string::npos &&
            line.find(at) != std::string::npos)
            return true;
    }
    return false;
}

/// Whether a lease on the file number `ino` is being broken: somebody opened the file and
/// waits for the lease.
inline bool lease_breaking(uint64_t ino) { return lease_shown(ino, "BREAKING"); }

/// Waits up to ten seconds (a busy machine may be slow to start the opener) for a lease on the
/// file number `ino` to be broken; whether it was.
inline bool await_lease_break(uint64_t ino) {
    for (int i = 0; i < 2000; ++i) {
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

}  // namespace qmk::testing
