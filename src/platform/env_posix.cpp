/*
 * Environment access through the C library: each value is copied out of getenv at once, set_env
 * always overwrites an existing value, and there is no per-user temporary folder beyond temp_dir.
 */
#include <cstdlib>
#include <string>

#include "platform/env.hpp"

namespace qmk::platform {

std::optional<std::string> get_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string temp_dir() {
    auto t = get_env("TMPDIR");
    // A relative or empty TMPDIR is ignored. Trailing slashes are trimmed, but a lone "/" is kept,
    // so "/var/tmp//" gives "/var/tmp".
    if (t && !t->empty() && (*t)[0] == '/') {
        while (t->size() > 1 && t->back() == '/') t->pop_back();
        return *t;
    }
    return "/tmp";
}

// Never an error here: it wraps temp_dir's answer.
Result<std::string> user_temp_dir() { return temp_dir(); }

}  // namespace qmk::platform
