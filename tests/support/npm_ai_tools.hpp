// The real Claude Code and Codex from the npm registry, installed once into
// the folder "build/npm-ai-tools" of the source tree (never the user's global
// npm), where every build's tests find them, and reused by later runs. One
// test program installs at a time: one that asks while another installs waits
// for it and finds the tools there. The install goes into a folder of its own
// and is moved into place whole, so an install that was stopped leaves nothing
// that looks finished.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/advice/ai.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qmk::testing {

struct NpmAiTools {
    std::string bin;   ///< the folder of the "claude" and "codex" commands
    std::string skip;  ///< why the tools are not there (npm or the registry missing)
};

/// The folder the tools are installed in.
inline std::string npm_ai_tools_folder() { return QMK_SOURCE_DIR "/build/npm-ai-tools"; }

inline NpmAiTools npm_ai_tools() {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path folder = npm_ai_tools_folder();
    const fs::path bin = folder / "node_modules" / ".bin";
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    // Held while this program looks and installs; closing the file lets the next one in.
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) ::close(fd);
        }
    } lock{::open((folder.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (lock.fd >= 0) (void)::flock(lock.fd, LOCK_EX);
    if (fs::exists(bin / "claude") && fs::exists(bin / "codex")) return {bin.string(), ""};
    const auto npm = ai::search_path("npm", platform::get_env("PATH").value_or(""), false,
                                     platform::is_program_file);
    if (!npm) return {"", "npm is not installed"};
    const fs::path own =
        folder.string() + ".part-" + std::to_string(platform::current_process_id());
    fs::remove_all(own, ec);
    fs::create_directories(own);
    platform::Command c;
    c.program = *npm;
    c.args = {"install",
              "--no-audit",
              "--no-fund",
              "--prefix",
              own.string(),
              "--cache",
              (own / "npm-cache").string(),
              "@anthropic-ai/claude-code",
              "@openai/codex"};
    platform::RunOptions o;
    o.limit = 600s;
    const auto r = platform::run(c, o);
    const fs::path own_bin = own / "node_modules" / ".bin";
    if (!r || r->timed_out || r->exit_code != 0 || !fs::exists(own_bin / "claude")) {
        fs::remove_all(own, ec);
        return {"", "npm install of the AI tools failed (is the registry reachable?): " +
                        (r ? ai::first_line(r->err) : r.error().message)};
    }
    // The commands link into their packages by relative paths, so the folder moves whole.
    // What an earlier broken install left (one tool without the other) goes first.
    fs::remove_all(folder, ec);
    fs::rename(own, folder, ec);
    if (ec) fs::remove_all(own, ec);
    if (!fs::exists(bin / "claude")) return {"", "the AI tools are not in " + bin.string()};
    return {bin.string(), ""};
}

}  // namespace qmk::testing
