/*
 * Reads this user's home folder from the account database and makes private folders in the
 * temporary folder. Neither function keeps any state between calls.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/userdirs.hpp"

namespace qmk::platform {

std::optional<std::string> account_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
        // On ERANGE the buffer doubles from the sysconf hint, or 16384 bytes, until it reaches 1
        // MiB (16384, 32768, … 1048576). An ERANGE at that size falls through to the check below
        // and gives nothing.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
        return std::string(pw.pw_dir);
    }
}

Result<std::string> make_private_temp_dir(std::string_view prefix) {
    std::string tmpl = temp_dir();
    // This puts exactly one slash before the prefix. An empty temp folder gives "/<prefix>XXXXXX".
    if (tmpl.empty() || tmpl.back() != '/') tmpl += '/';
    tmpl += prefix;
    tmpl += "XXXXXX";
    // mkdtemp makes the folder with mode 0700 under a fresh random name.
    if (!::mkdtemp(tmpl.data())) return error_from_errno(errno, tmpl);
    // mkdtemp rewrote the six X's in place, so tmpl now holds the path of the folder it made.
    return tmpl;
}

}  // namespace qmk::platform
