/*
 * Answers the process questions of process_probe.hpp from /proc. A process exists while its entry
 * there does, and a zombie keeps its entry until it is reaped. A group is counted from the
 * process-group field of each numeric entry's stat line.
 */
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/process_probe.hpp"

namespace qmk::testing {

bool process_exists(int64_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

int processes_in_group(int64_t pgid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The command name in parentheses may itself hold spaces or ')', so the fields are read
        // after the last ')': state, parent id, then process group.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid) {
            ++n;
        }
    }
    return n;
}

}  // namespace qmk::testing
