// ai-ask: one real question about up to ten folders of a scanned folder, put
// to the AI tool under the folders answer schema; each answer is printed as
// an explanation with its verdict.
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "platform/clock.hpp"

namespace qmk::similar {

void ai_ask(cli::Args args) {
    const ai::Provider provider = provider_arg(args);
    TimedScan s = scan_or_usage(args);
    std::vector<ai::FolderFacts> facts;
    {
        // Held only while the facts are read, never while the tool runs.
        auto guard = s.result.state->tree.lock();
        facts = folder_facts_of(folder_args(args), *guard);
    }
    const std::string tool = tool_or_stop(provider);
    const std::string version = ai::tool_version(tool).value_or("");
    console::out(std::string(provider.label()) + " " + version + "; asking about " +
                 std::to_string(facts.size()) + " folder(s)\n");

    const uint64_t t0 = platform::monotonic_ns();
    std::vector<std::string> asked;
    asked.reserve(facts.size());
    for (const ai::FolderFacts& f : facts) asked.push_back(f.path);
    Result<std::vector<explain::Explanation>> answers = Error::other("");
    if (auto reply =
            ai::ask(provider, tool, ai::ask_prompt(facts), false, ai_limit(ai::ASK_LIMIT))) {
        answers = ai::parse_answers(*reply, asked, provider);
    } else {
        answers = std::move(reply).error();
    }
    console::out("answered in " + cli::fmt::fixed(platform::elapsed_ms(t0) / 1000.0, 1) + " s\n");
    if (!answers) {
        console::out("failed: " + answers.error().message + "\n");
        return;
    }
    for (const explain::Explanation& x : *answers) {
        console::out("  [" + std::string(explain::level_name(x.risk)) + "] " +
                     cli::display_text(x.matched) + " — " + x.title + "\n      用途：" + x.purpose +
                     "\n      能刪嗎：" + x.delete_ + "\n      刪了會怎樣：" + x.after + "\n");
    }
}

}  // namespace qmk::similar
