// The real Claude Code and Codex from the npm registry, installed once into
// the folder "npm-ai-tools" of the build tree (never the user's global npm)
// and reused by later runs. Test programs that ask at the same time each
// install into a folder of their own and move it into place; one that comes
// second finds the folder there and drops its own copy.
#pragma once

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

inline NpmAiTools npm_ai_tools() {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path folder = fs::path(QMK_CLI_PATH).parent_path() / "npm-ai-tools";
    const fs::path bin = folder / "node_modules" / ".bin";
    if (fs::exists(bin / "claude") && fs::exists(bin / "codex")) return {bin.string(), ""};
    const auto npm = ai::search_path("npm", platform::get_env("PATH").value_or(""), false,
                                     platform::is_program_file);
    if (!npm) return {"", "npm is not installed"};
    const fs::path own =
        folder.string() + ".part-" + std::to_string(platform::current_process_id());
    std::error_code ec;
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
    // What an earlier broken install left goes first.
    if (!fs::exists(bin / "claude")) fs::remove_all(folder, ec);
    fs::rename(own, folder, ec);
    if (ec) fs::remove_all(own, ec);
    if (!fs::exists(bin / "claude")) return {"", "the AI tools are not in " + bin.string()};
    return {bin.string(), ""};
}

}  // namespace qmk::testing
