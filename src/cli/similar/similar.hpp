// The developer commands of similar files and of AI advice: similar-folders,
// similar-images, similar-videos (measurements of the searches of
// core/duplicates on a freshly scanned folder) and ai-ask, ai-followup,
// ai-check (questions put to Claude Code or Codex through core/advice/ai).
//
// Arguments: the first is the scanned path where a command has one; an option
// is found by exact comparison anywhere (its first occurrence counts) and its
// value is the argument right after it; a flag counts anywhere.
//
// A step of an AI command that cannot go on stops the command: the step's name,
// ": " and the reason on standard error, exit code 1, and no result file. A
// question that fails is no stop: it is reported in the output and the
// record, and the command ends with 0.
//
// The follow-up diagnostics run starts the tool through the one program
// runner like every other question: its own process group (a job object on
// Windows) that is ended with everything in it at the time limit, and both
// output streams read from the moment it starts, before its input is written,
// so a tool that writes much before reading cannot block the run. The tool
// keeps this program's console on Windows (no window of its own); its three
// streams are pipes in any case.
//
// The AI time limits can be shortened for tests by the test hook
// FERROVANE_TEST_AI_LIMIT_MS (milliseconds), honoured like every test hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "core/advice/ai.hpp"
#include "core/advice/explain.hpp"
#include "core/common/json.hpp"
#include "core/duplicates/simimages.hpp"
#include "core/duplicates/simvideos.hpp"
#include "core/tree/tree.hpp"
#include "core/walk/scan.hpp"
#include "platform/result.hpp"

namespace qmk::similar {

// ---------------------------------------------------------------- shared steps

/// Members listed under each group of similar pictures or videos.
inline constexpr size_t MEMBERS_SHOWN = 6;

/// A scan and how long it took.
struct TimedScan {
    scan::ScanResult result;
    double ms = 0;  ///< from before the scan to after it
};

/// Scans the first argument with the default options. No first argument, or
/// one beginning with "--": the module's usage line on standard error and exit
/// code 2. A failed scan: "scan: {reason}" on standard error and exit code 1.
TimedScan scan_or_usage(cli::Args args);

/// The bytes that open the files of a tree scanned from `path`: the local
/// folder a Windows-style root is mapped to; empty for a root of this machine.
std::string native_root(const Tree& tree, const std::string& path);

/// The value after the first "--top" as an unsigned decimal (one leading "+"
/// allowed); `fallback` when it is missing or anything else.
uint64_t top_arg(cli::Args args, uint64_t fallback = 5);

/// The value after the first "--threshold" as an unsigned decimal within 32 bits; `fallback`
/// when it is missing or anything else.
uint32_t threshold_arg(cli::Args args, uint32_t fallback);

/// A smallest size given in units of 2^`unit_shift` bytes after the first `option` (`fallback`
/// units when it is missing or not an unsigned decimal), in bytes; the largest 64-bit number
/// when the product does not fit, so that no file is large enough.
uint64_t min_size_arg(cli::Args args, std::string_view option, uint64_t fallback,
                      unsigned unit_shift);

/// Removes the cache file `file` when "--fresh" is given, so that the run starts from nothing:
/// true then, and the caller starts from an empty cache whether the file went or not (a removal
/// may fail, for want of descriptors too, and the old file must not serve the run).
bool fresh_arg(cli::Args args, const std::string& file);

/// The items as a list: "[3, 1]".
std::string list_text(const std::vector<uint64_t>& items);

// ---------------------------------------------------------------- commands

void folders(cli::Args args);
void images(cli::Args args);
void videos(cli::Args args);
void ai_ask(cli::Args args);
void ai_followup(cli::Args args);
void ai_check(cli::Args args);

// ---------------------------------------------------------------- similar-images, -videos

/// The groups (positions into `items`) with at least one member whose
/// lower-cased path contains `needle` (already lower-cased), in list order.
std::vector<size_t> groups_matching_show(const std::vector<std::vector<uint32_t>>& groups,
                                         const std::vector<simimages::Image>& items,
                                         std::string_view needle);

/// The bits that differ per frame position, up to the smaller frame count.
std::vector<uint64_t> frame_distances(const simvideos::Video& a, const simvideos::Video& b);

// ---------------------------------------------------------------- AI: common steps

/// Writes "{step}" or "{step}: {reason}" to standard error and ends with exit code 1.
[[noreturn]] void stop(std::string_view step, std::optional<std::string_view> reason = {});

/// Codex when the value of "--provider" is exactly "codex"; Claude Code otherwise.
ai::Provider provider_arg(cli::Args args);

/// The provider's tool on PATH; stops with "CLI not found" when there is none.
std::string tool_or_stop(ai::Provider provider);

/// `normal`, or the test hook's shorter limit when it is set.
std::chrono::nanoseconds ai_limit(std::chrono::seconds normal);

/// One attempt of a follow-up question: the tool's reply or the message.
using AskStep = std::function<Result<std::string>()>;
/// Receives one line per fruitless attempt.
using FailureSink = std::function<void(const std::string&)>;

/// At most two attempts of `ask`: the answer text, or the message. Only the
/// no-answer text is retried; every other failure is returned at once.
Result<std::string> ask_with_retry(const AskStep& ask, const FailureSink& sink);

/// Writes the record, keys sorted in byte order, pretty with two-space
/// indents, in one write; stops with "write --out" when that fails.
void write_record(const std::string& out, json::Value record);

// ---------------------------------------------------------------- AI: ai-ask

/// False for an option ("--...") and for the text of the first "--provider" value.
bool is_folder_arg(cli::Args args, std::string_view arg);
/// The arguments after the first that `is_folder_arg` accepts, the first ten.
std::vector<std::string> folder_args(cli::Args args);
/// The facts of each folder found in the tree, in order; those not found are left out.
std::vector<ai::FolderFacts> folder_facts_of(const std::vector<std::string>& folders,
                                             const Tree& tree);

// ---------------------------------------------------------------- AI: diagnostics

/// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string cut_chars(std::string_view text, size_t n);

/// Longest line kept in an event, in characters.
inline constexpr size_t EVENT_LINE_CHARS = 600;

/// The lines of both output streams of a diagnostics run, in arrival order.
struct EventList {
    std::mutex lock;
    std::vector<json::Value> events;
};

/// One output stream of the tool as its reader sees it.
struct ChildStream {
    std::string label;    ///< "stdout" or "stderr"
    std::string pending;  ///< bytes of a line not yet ended
    bool broken = false;  ///< a line was not valid UTF-8: nothing more is read
};

/// The reader's work on bytes of `stream` as they arrive: every line ended by
/// "\n" (a "\r" before it dropped) becomes an event; `at_end` also takes the
/// last line without "\n". A line that is not valid UTF-8 ends the reading.
void read_child_lines(ChildStream& stream, std::string_view bytes, bool at_end, EventList& events,
                      uint64_t start_ns);

/// The event of one line read `ms` after the start.
json::Value event_of(std::string_view line, std::string_view stream, uint64_t ms);

/// What the diagnostics run gets from the follow-up command.
struct DiagRequest {
    ai::Provider provider = ai::Provider::ClaudeCode;
    std::string tool;
    std::string folder;    ///< as typed
    std::string question;  ///< as typed
    explain::Explanation card;
    std::string prompt;  ///< the follow-up prompt
    int32_t calls = 0;
    std::string out;  ///< the "--out" value
};

/// The tool's argument list: the provider's own, the "--extra" pieces, and
/// for Codex the final "-".
std::vector<std::string> diag_args(ai::Provider provider, const std::string& answer_file,
                                   const std::optional<std::string>& extra);

/// The run itself, the record written and its line printed.
void ai_followup_diag(cli::Args args, DiagRequest req);

}  // namespace qmk::similar
