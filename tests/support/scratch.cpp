// The scratch environment of a test process, made before main runs: see jail.hpp.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/env.hpp"
#include "platform/userdirs.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"

namespace qmk::testing {
namespace {

class Scratch {
  public:
    Scratch() {
        // A test process started by a test (a test executable re-run under
        // unshare or as another user) keeps the environment of the test
        // that started it, jail included, and leaves the folder to it.
        if (auto inherited = platform::get_env(SCRATCH_ENV); inherited && !inherited->empty()) {
            root_ = *inherited;
            owned_ = false;
            return;
        }
        auto made = platform::make_private_temp_dir("qmk-run-");
        if (!made) {
            std::fprintf(stderr, "test scratch: %s\n", made.error().message.c_str());
            std::abort();
        }
        root_ = *made;
        const std::string sep = windows_host() ? "\\" : "/";
        auto sub = [&](const char* name) {
            const std::string p = root_ + sep + name;
            std::filesystem::create_directories(p);
            return p;
        };
        const std::string home = sub("home");
        const std::string tmp = sub("tmp");
        // Passable (not readable) for other users, so tests that switch to
        // an unprivileged user reach the folders they open up for it.
        namespace fs = std::filesystem;
        const auto pass = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
        std::error_code ec;
        fs::permissions(root_, pass, ec);
        fs::permissions(tmp, pass, ec);
        platform::set_env("HOME", home);
        platform::set_env("XDG_DATA_HOME", sub("xdg"));
        platform::set_env("LOCALAPPDATA", sub("localappdata"));
        platform::set_env("TMPDIR", tmp);
        if (windows_host()) {
            platform::set_env("TMP", tmp);
            platform::set_env("TEMP", tmp);
        }
        platform::set_env("FERROVANE_DATA_DIR", sub("data"));
        platform::unset_env("RS_QUAYMARK_DATA_DIR");
        platform::set_env(JAIL_ENV, root_);
        platform::set_env(SCRATCH_ENV, root_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        // Children started by posix_spawn or a death test's fork never run this.
        if (!owned_) return;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::string& root() const { return root_; }

  private:
    static constexpr std::string_view SCRATCH_ENV = "QMK_TEST_SCRATCH";
    std::string root_;
    bool owned_ = true;
};

Scratch& instance() {
    static Scratch s;
    return s;
}

// Made while the program starts, before any test (or test registration) runs.
const Scratch& MADE_AT_START = instance();

}  // namespace

const std::string& scratch_root() { return instance().root(); }

}  // namespace qmk::testing
