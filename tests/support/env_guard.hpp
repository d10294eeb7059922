// Changes of the process environment and working folder for one test, undone when the guard
// goes out of scope, however the test ends (a failed ASSERT returns early; a skip does too).
//
//   testing::EnvGuard env;
//   env.set("FERROVANE_VOLUMES", "X=" + image);
//   env.unset("TZ");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace qmk::testing {

class EnvGuard {
  public:
    EnvGuard() = default;
    /// Sets one variable at once.
    EnvGuard(std::string_view name, std::string_view value) { set(name, value); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        // Newest first, so a variable changed twice gets its first value back.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                platform::set_env(it->first, *it->second);
            } else {
                platform::unset_env(it->first);
            }
        }
    }

    void set(std::string_view name, std::string_view value) {
        remember(name);
        platform::set_env(name, value);
    }
    void unset(std::string_view name) {
        remember(name);
        platform::unset_env(name);
    }
    /// Puts the variable's present value back at the end, whatever the test does to it.
    void keep(std::string_view name) { remember(name); }

  private:
    void remember(std::string_view name) {
        saved_.emplace_back(std::string(name), platform::get_env(name));
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Works in `dir` until the guard ends, then in the folder it started in.
class CwdGuard {
  public:
    explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

  private:
    std::filesystem::path old_;
};

}  // namespace qmk::testing
