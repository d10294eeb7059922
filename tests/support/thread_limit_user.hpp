// Commands under a limit on the threads of their user (`ulimit -u`), run as a user that nothing
// else runs as: the limit counts every thread and process of that user, so the tests hold some
// of them with other programs of the same user, as a second program of a real user would.
// POSIX only; the tests need root to switch users.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qmk::testing {

/// The first user id from `from` on that neither the user table names nor any process runs as.
inline uint32_t free_uid(uint32_t from) {
    std::string users;
    {
        std::ifstream passwd("/etc/passwd");
        users.assign(std::istreambuf_iterator<char>(passwd), {});
    }
    for (uint32_t uid = from;; ++uid) {
        const std::string id = ":" + std::to_string(uid) + ":";
        if (users.find(id) != std::string::npos) continue;
        bool running = false;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) running = true;
        }
        if (!running) return uid;
    }
}

/// argv that runs bash `script` (with `args` as $1...) as user `uid`, and stops it all (its
/// process group) after `seconds`: a command that hangs ends the run with code 124.
inline std::vector<std::string> as_user(uint32_t uid, const std::string& script,
                                        const std::vector<std::string>& args, int seconds = 30) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"/usr/bin/timeout",
                                     std::to_string(seconds),
                                     "/usr/bin/setpriv",
                                     "--reuid=" + id,
                                     "--regid=" + id,
                                     "--clear-groups",
                                     "/bin/bash",
                                     "-c",
                                     script,
                                     "limit"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline bool can_switch_users() {
    return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv");
}

/// Where this test process looks for users of its own: apart from another run of these tests at
/// the same time on the machine (four ids each).
inline uint32_t uid_base() { return 100000 + static_cast<uint32_t>(::getpid()) % 100000 * 4; }

}  // namespace qmk::testing
