// The guard of the test jail, installed when a test executable starts. Also
// linked into the command-line tool that the tests run (ferrovane-cli-test),
// which takes its jail from the variable its test sets.
#include "support/jail.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/env.hpp"
#include "platform/remove.hpp"

namespace qmk::testing {
namespace {

// A path in a form the two sides compare in: separators as "/", and without
// regard to case where Windows rules apply (a path that does not start with "/").
std::string comparable(std::string p) {
    const bool windows = p.empty() || p.front() != '/';
    if (!windows) return p;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.rfind("//?/", 0) == 0) p.erase(0, 4);
    std::transform(p.begin(), p.end(), p.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return p;
}

[[noreturn]] void stop(std::string_view op, std::string_view path, const std::string& jail) {
    std::fprintf(stderr, "test jail: refused to %.*s %.*s (jail: %s)\n",
                 static_cast<int>(op.size()), op.data(), static_cast<int>(path.size()), path.data(),
                 jail.empty() ? "not set" : jail.c_str());
    std::fflush(stderr);
    std::abort();
}

void jail_guard(std::string_view op, std::string_view path) {
    const std::optional<std::string> jail = platform::get_env(JAIL_ENV);
    if (!jail || jail->empty()) stop(op, path, {});
    std::error_code ec;
    std::string root = std::filesystem::weakly_canonical(*jail, ec).string();
    if (ec) root = *jail;
    root = comparable(root);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string p = comparable(std::string(path));
    const bool inside = root.size() > 1 && p.size() > root.size() + 1 &&
                        p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
    if (!inside) stop(op, path, *jail);
}

const bool INSTALLED = [] {
    platform::install_removal_guard(&jail_guard);
    return true;
}();

}  // namespace

JailScope::JailScope(const std::string& dir) : saved_(platform::get_env(JAIL_ENV)) {
    (void)INSTALLED;
    platform::set_env(JAIL_ENV, dir);
}

JailScope::~JailScope() {
    if (saved_) {
        platform::set_env(JAIL_ENV, *saved_);
    } else {
        platform::unset_env(JAIL_ENV);
    }
}

}  // namespace qmk::testing
