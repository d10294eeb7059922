// ai-followup: one follow-up question about a folder of a scanned folder,
// built on the folder's explanation card (the built-in one, one from an
// earlier record, or one asked for first), with one retry; the whole exchange
// goes into one JSON record. With --diag the question goes to the
// diagnostics run instead.
#include <optional>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "core/cleanup/rules.hpp"
#include "core/fileops/ops.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace qmk::similar {

namespace {

// Largest card file read: a record holds one prompt and one answer.
constexpr uint64_t MAX_CARD_FILE = 64ull << 20;

// The card of an earlier record, when "--card-json" names one. The file is
// read and checked whether or not its card is used.
std::optional<explain::Explanation> card_file(cli::Args args) {
    const auto file = cli::arg_value(args, "--card-json");
    if (!file) return std::nullopt;
    auto text = platform::read_file(*file, MAX_CARD_FILE);
    if (!text) stop("--card-json", text.error().message);
    // The card is read strictly: a key given twice in it is refused, not settled by the last.
    auto card = explain::read_json(*text, "card");
    if (!card) stop("json", card.error().message);
    if (!*card) stop("card", card->error().message);
    return **card;
}

}  // namespace

void ai_followup(cli::Args args) {
    if (args.size() < 2) cli::usage();
    const ai::Provider provider = provider_arg(args);
    const std::string& folder = args[1];
    const auto question = cli::arg_value(args, "--q");
    if (!question) cli::usage();
    const auto out = cli::arg_value(args, "--out");
    if (!out) cli::usage();

    TimedScan s = scan_or_usage(args);
    std::optional<std::string> blocked;
    ai::FolderFacts facts;
    std::optional<explain::Explanation> builtin_card;
    {
        // Held only while the tree is read, never while a tool runs.
        auto guard = s.result.state->tree.lock();
        const Tree& tree = *guard;
        const auto node = tree.find_path(folder);
        if (!node) stop("folder not in the scan");
        // The folder as typed: that is the place the user names.
        if (auto v = ops::protection_reason(folder, ops::protected_roots()); v && !v->warn_only)
            blocked = v->reason;
        facts = ai::folder_facts(tree, *node);
        builtin_card = explain::explain(tree, *node, explain::builtin(), rules::builtin());
    }
    const std::string tool = tool_or_stop(provider);
    const std::optional<explain::Explanation> file_card = card_file(args);

    int32_t calls = 0;
    explain::Explanation card;
    if (builtin_card) {
        card = *builtin_card;
    } else if (file_card) {
        card = *file_card;
    } else if (cli::has_flag(args, "--ask-first")) {
        ++calls;
        const std::vector<ai::FolderFacts> one{facts};
        auto reply = ai::ask(provider, tool, ai::ask_prompt(one), false, ai_limit(ai::ASK_LIMIT));
        if (!reply) stop("first question", reply.error().message);
        const std::vector<std::string> asked{facts.path};
        auto answers = ai::parse_answers(*reply, asked, provider);
        if (!answers) stop("first answer", answers.error().message);
        card = answers->front();
    } else {
        stop("no rule knows this folder: pass --ask-first or --card-json");
    }

    auto prompt = ai::followup_prompt(facts, card, blocked, {}, *question);
    if (!prompt) stop("prompt", prompt.error().message);

    if (cli::has_flag(args, "--diag")) {
        ai_followup_diag(
            args, DiagRequest{provider, tool, folder, *question, card, *prompt, calls, *out});
        return;
    }

    ++calls;
    const uint64_t t0 = platform::monotonic_ns();
    const auto limit = ai_limit(ai::ASK_LIMIT);
    Result<std::string> answer = ask_with_retry(
        [&] { return ai::ask(provider, tool, *prompt, true, limit); },
        [](const std::string& line) { console::err("[ai] follow-up " + line + "\n"); });
    const double seconds = platform::elapsed_ms(t0) / 1000.0;

    json::Value record = json::Value::object();
    record.set("answer", answer ? json::Value(*answer) : json::Value());
    record.set("blocked", blocked ? json::Value(*blocked) : json::Value());
    record.set("card", explain::to_json(card));
    record.set("error", answer ? json::Value() : json::Value(answer.error().message));
    // As typed: the record's own escaping is enough (ill-formed UTF-8 is written as U+FFFD).
    record.set("folder", folder);
    record.set("prompt", *prompt);
    record.set("provider", provider.label());
    record.set("question", *question);
    record.set("realCalls", calls);
    record.set("seconds", seconds);
    write_record(*out, std::move(record));

    console::out(std::to_string(calls) + " call(s); follow-up answered in " +
                 cli::fmt::fixed(seconds, 1) + " s -> " + cli::display_text(*out) + "\n");
}

}  // namespace qmk::similar
