// ai-check: one prompt put to the AI tool a given number of times under the
// follow-up answer schema, each run with its one retry; one line per run and
// every run's attempts, time and answer or failure in a JSON file. It
// measures how reliably and how fast a provider's tool answers.
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "core/common/wtf8.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace qmk::similar {

namespace {

constexpr uint64_t DEFAULT_RUNS = 10;
constexpr uint64_t MAX_PROMPT_FILE = 64ull << 20;

}  // namespace

void ai_check(cli::Args args) {
    if (args.empty()) cli::usage();
    const ai::Provider provider = provider_arg(args);
    const auto prompt_file = cli::arg_value(args, "--prompt-file");
    if (!prompt_file) cli::usage();
    auto prompt = platform::read_file(*prompt_file, MAX_PROMPT_FILE);
    if (!prompt) stop("prompt file", prompt.error().message);
    if (!wtf8::is_valid_utf8(*prompt)) stop("prompt file", "the file is not UTF-8 text");
    uint64_t runs = DEFAULT_RUNS;
    if (auto v = cli::arg_value(args, "--n")) runs = cli::parse_unsigned(*v).value_or(runs);
    const auto out = cli::arg_value(args, "--out");
    if (!out) cli::usage();
    const std::string tool = tool_or_stop(provider);

    const auto limit = ai_limit(ai::CHECK_LIMIT);
    json::Value records = json::Value::array();
    for (uint64_t n = 1; n <= runs; ++n) {
        int attempts = 0;
        json::Value log = json::Value::array();
        const uint64_t t0 = platform::monotonic_ns();
        Result<std::string> answer = ask_with_retry(
            [&] {
                ++attempts;
                return ai::ask(provider, tool, *prompt, true, limit);
            },
            [&](const std::string& line) { log.push(line); });
        const double seconds = platform::elapsed_ms(t0) / 1000.0;
        console::out(std::string(provider.label()) + " #" + std::to_string(n) + ": " +
                     std::to_string(attempts) + " attempt(s), " + cli::fmt::fixed(seconds, 1) +
                     " s, " + (answer ? "ok" : "failed") + "\n");
        json::Value run = json::Value::object();
        run.set("answer", answer ? json::Value(*answer) : json::Value());
        run.set("attempts", attempts);
        run.set("error", answer ? json::Value() : json::Value(answer.error().message));
        run.set("log", std::move(log));
        run.set("n", n);
        run.set("seconds", seconds);
        records.push(std::move(run));
    }
    const auto version = ai::tool_version(tool);

    json::Value record = json::Value::object();
    record.set("provider", provider.label());
    record.set("runs", std::move(records));
    record.set("version", version ? json::Value(*version) : json::Value());
    write_record(*out, std::move(record));
}

}  // namespace qmk::similar
