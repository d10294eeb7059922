// What the AI commands share: the stop, the provider and its tool, the time
// limits, the follow-up question with its one retry, the result file, and the
// folder arguments of ai-ask.
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/similar/similar.hpp"
#include "core/common/datadir.hpp"
#include "platform/fs.hpp"

namespace qmk::similar {

namespace {

// The most folder arguments folder_args keeps. Any after the tenth are dropped without a message.
constexpr size_t MAX_FOLDERS = 10;

}  // namespace

// This prints step alone, or "step: reason", to standard error and ends the command with
// exit::FAILED, so code after a call to it is not reached.
void stop(std::string_view step, std::optional<std::string_view> reason) {
    std::string text(step);
    if (reason) {
        text += ": ";
        text += *reason;
    }
    console::err(text + "\n");
    cli::end_process(cli::exit::FAILED);
}

ai::Provider provider_arg(cli::Args args) {
    const auto v = cli::arg_value(args, "--provider");
    // Only the exact value "codex" picks Codex. A missing --provider or any other text falls back
    // to ClaudeCode without an error.
    return v && *v == "codex" ? ai::Provider::Codex : ai::Provider::ClaudeCode;
}

std::string tool_or_stop(ai::Provider provider) {
    auto found = ai::find_tool(provider.tool_name());
    if (!found) stop("CLI not found");
    return *found;
}

std::chrono::nanoseconds ai_limit(std::chrono::seconds normal) {
    // The hook can only shorten the limit. With a normal limit of 60 s, a value of 500 gives 500
    // ms, while 0, 60000, anything larger or anything unparsable keeps 60 s.
    if (auto hook = test_hook("FERROVANE_TEST_AI_LIMIT_MS")) {
        // Only ever shorter than the normal limit.
        const auto normal_ms = static_cast<uint64_t>(std::chrono::milliseconds(normal).count());
        if (auto ms = cli::parse_unsigned(*hook); ms && *ms > 0 && *ms < normal_ms)
            return std::chrono::milliseconds(static_cast<int64_t>(*ms));
    }
    return normal;
}

Result<std::string> ask_with_retry(const AskStep& ask, const FailureSink& sink) {
    // There are at most two attempts. An error other than NO_ANSWER returns at once with no retry.
    // An error equal to NO_ANSWER, or a reply whose parsed follow-up is NO_ANSWER, goes to sink
    // and gets one more try.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Result<std::string> reply = ask();
        std::string failure;
        if (!reply) {
            if (reply.error().message != ai::NO_ANSWER) return std::move(reply).error();
            failure = reply.error().message;
        } else {
            std::string answer = ai::parse_followup(*reply);
            if (answer != ai::NO_ANSWER) return answer;
            failure = std::move(answer);
        }
        // The sink sees "attempt 1 failed: …; retry", then "attempt 2 failed: …" with no suffix.
        sink("attempt " + std::to_string(attempt) + " failed: " + failure +
             (attempt == 1 ? "; retry" : ""));
    }
    return Error::other(std::string(ai::NO_ANSWER));
}

void write_record(const std::string& out, json::Value record) {
    // Keys are sorted before writing, so the file's member order does not depend on the order they
    // were set.
    json::sort_keys(record);
    if (Status s = platform::write_file(out, json::write(record, true)); !s)
        stop("write --out", s.error().message);
}

bool is_folder_arg(cli::Args args, std::string_view arg) {
    // Options are not folders, nor is the value of --provider. The match is by text, so a folder
    // argument spelled like that value is skipped too.
    if (arg.starts_with("--")) return false;
    const auto provider = cli::arg_value(args, "--provider");
    return !(provider && arg == *provider);
}

std::vector<std::string> folder_args(cli::Args args) {
    std::vector<std::string> out;
    // This starts at index 1, so args[0] is never taken as a folder.
    for (size_t i = 1; i < args.size() && out.size() < MAX_FOLDERS; ++i) {
        if (is_folder_arg(args, args[i])) out.push_back(args[i]);
    }
    return out;
}

std::vector<ai::FolderFacts> folder_facts_of(const std::vector<std::string>& folders,
                                             const Tree& tree) {
    std::vector<ai::FolderFacts> out;
    for (const std::string& f : folders) {
        // Folders the tree cannot find are skipped silently, so the result can be shorter than
        // folders.
        if (auto id = tree.find_path(f)) out.push_back(ai::folder_facts(tree, *id));
    }
    return out;
}

std::string cut_chars(std::string_view text, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Code points are counted by their lead bytes, and the cut falls before lead byte n+1. For
        // example, n = 2 on "aéb" returns "aé", and text of n or fewer code points comes back
        // whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

}  // namespace qmk::similar
