// The real Claude Code and Codex, installed once with npm into a folder of the
// source tree's builds (never the user's global npm) and reused by later runs. On a
// machine that is not logged in, both must accept every argument they are
// given; Claude Code answers with its own error, which `ask` reports; Codex
// keeps trying to reach its service and is stopped at the limit with every
// process it started. Skipped, with the reason, when npm or the registry is
// not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/advice/ai.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/npm_ai_tools.hpp"
#include "support/tempdir.hpp"

namespace qmk::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose command line mentions `text`.
int processes_mentioning(const std::string& text) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmd = testing::slurp((e.path() / "cmdline").string());
        if (cmd.find(text) != std::string::npos) ++n;
    }
    return n;
}

class AiRealTools : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = testing::npm_ai_tools_folder();
        skip_ = testing::npm_ai_tools().skip;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    std::string tool(const std::string& name) const {
        return (fs::path(folder_) / "node_modules" / ".bin" / name).string();
    }

    // A home and a temporary folder of their own: no login, no settings.
    testing::TempDir scratch_;
    testing::EnvGuard home_{"HOME", scratch_.mkdir("home")};
    testing::EnvGuard tmp_{"TMPDIR", scratch_.mkdir("tmp")};

    static inline std::string folder_;
    static inline std::string skip_;
};

TEST_F(AiRealTools, ClaudeCodeAcceptsItsArgumentsAndReportsItsOwnError) {
    EXPECT_TRUE(tool_version(tool("claude")).value_or("").ends_with("(Claude Code)"));
    const auto r = ask(Provider::ClaudeCode, tool("claude"), ask_prompt({}), false, 60s);
    ASSERT_FALSE(r);
    // The tool's own reply ("Not logged in ...") quoted whole, not a too-old
    // message nor a reply that was not JSON.
    EXPECT_TRUE(r.error().message.starts_with("Claude Code 回報錯誤：")) << r.error().message;
    EXPECT_NE(r.error().message.find("log"), std::string::npos) << r.error().message;
}

TEST_F(AiRealTools, CodexAcceptsItsArgumentsAndIsStoppedAtTheLimit) {
    EXPECT_TRUE(tool_version(tool("codex")).value_or("").starts_with("codex-cli"));
    const auto started = std::chrono::steady_clock::now();
    const auto r = ask(Provider::Codex, tool("codex"), ask_prompt({}), false, 3s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    // Without a login Codex waits for its service; had it refused an argument
    // it would have ended at once with the too-old message.
    EXPECT_TRUE(r.error().message == "等了 3 秒沒有回應，已停止" ||
                r.error().message.starts_with("Codex 沒有回答："))
        << r.error().message;
    EXPECT_LT(took, 5s);
    // Codex's own processes only: Claude Code's test may run beside this one.
    EXPECT_EQ(processes_mentioning(folder_ + "/node_modules/@openai"), 0);
    EXPECT_EQ(processes_mentioning(folder_ + "/node_modules/.bin/codex"), 0);
}

}  // namespace
}  // namespace qmk::ai
