// Tests that need a process of their own (a private mount namespace, another user, a lower
// descriptor limit) run one test of this executable again as a child, behind a wrapper
// command, and hand it a scratch folder in an environment variable. Run directly, the child
// half finds no folder there and skips. POSIX only (/proc/self/exe).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/jail.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::testing {

/// Runs test `filter` of this executable again behind `wrapper` (unshare, setpriv; may be
/// empty) with `dir` in the environment variable `env`; true when it ran and passed.
inline bool rerun_self(std::vector<std::string> wrapper, const std::string& filter, const char* env,
                       const std::string& dir) {
    wrapper.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    wrapper.push_back("--gtest_filter=" + filter);
    ProcessOptions o;
    o.env[env] = dir;
    const ProcessResult r = run_process(wrapper, o);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.code == 0 && r.out.find("[  PASSED  ] 1 test.") != std::string::npos &&
           r.out.find("SKIPPED") == std::string::npos;
}

/// The folder a parent handed this child run in `env`; nothing when this is no child run.
inline std::optional<std::string> child_folder(const char* env) {
    const char* d = std::getenv(env);
    return d ? std::optional<std::string>(d) : std::nullopt;
}

/// Runs test `child` of this executable again as root in a private mount namespace, with
/// a scratch folder of its own (the jail) in the variable `env`; true when it ran and passed.
inline bool run_in_private_mounts(const std::string& child, const char* env) {
    TempDir t;
    JailScope jail(t.path());
    return rerun_self({"/usr/bin/unshare", "-m", "--propagation", "private"}, child, env, t.path());
}

}  // namespace qmk::testing
