// A control group of a test's own that limits memory, for a command run inside it: made below
// the memory group this test process runs in (cgroup v1's memory controller, or v2 where that
// group may hand the controller down), removed when the test is done. Needs root and a writable
// cgroup file system; where either is missing the test is skipped. POSIX only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qmk::testing {

class MemoryCgroup {
  public:
    /// A new group limited to `bytes`, its name ending in `tag` (for several groups of one test
    /// at once); `skip` says why there is none.
    explicit MemoryCgroup(uint64_t bytes, const std::string& tag = "") {
        std::string v1, v2;
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);) {
            const size_t a = line.find(':');
            const size_t b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
            if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(b + 1);
            if (b == a + 1) v2 = line.substr(b + 1);
        }
        const std::string name = "qmk-test-" + std::to_string(::getpid()) + tag;
        if (!v1.empty()) {
            make("/sys/fs/cgroup/memory" + v1, name, "memory.limit_in_bytes", bytes);
            // With swap the limit would only slow the command down.
            if (skip.empty()) write(dir_ + "/memory.memsw.limit_in_bytes", bytes);
        } else if (!v2.empty()) {
            make("/sys/fs/cgroup" + v2, name, "memory.max", bytes);
            if (skip.empty()) write(dir_ + "/memory.swap.max", 0);
        } else {
            skip = "no memory control group";
        }
    }
    ~MemoryCgroup() {
        if (dir_.empty()) return;
        // Its processes may take a moment to be gone.
        for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    /// `argv` run inside the group.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> out = {"/bin/sh", "-c",
                                        "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", dir_};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    std::string skip;

  private:
    static bool write(const std::string& file, uint64_t value) {
        std::ofstream out(file);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }

    void make(const std::string& parent, const std::string& name, const char* limit_file,
              uint64_t bytes) {
        std::error_code ec;
        const std::string dir = parent + (parent.ends_with('/') ? "" : "/") + name;
        if (!std::filesystem::create_directory(dir, ec)) {
            skip = "cannot make a control group in " + parent + ": " + ec.message();
            return;
        }
        dir_ = dir;
        if (!write(dir_ + "/" + limit_file, bytes)) skip = "cannot limit the memory of " + dir_;
    }

    std::string dir_;
};

}  // namespace qmk::testing
