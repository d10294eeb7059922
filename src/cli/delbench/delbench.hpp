// Developer benchmarks of deleting and of the disk: `delete-bench` (the
// Recycle Bin and the delete engine on fixture folders of its own, with a
// check that the user's own Recycle Bin items were left alone), `hdd-bench`
// (file creation, listing, link queries and deletes on drive B: at several
// thread counts) and `rules-bench` (three ways of keeping protected folders
// out of the cleanup rules).
//
// Every measurement is printed the moment it is taken ("name: {json}") and
// kept in a results map whose keys, and the keys of every object in it, are in
// byte order; the result files are that map (or a listing) as pretty JSON.
//
// The Recycle Bin is read in two layouts: Windows's own folder of "$I"
// metadata files beside "$R" items, and a freedesktop Trash of ".trashinfo"
// files in "info" beside the items in "files" (the Recycle Bin on Linux). The
// check removes only items whose former path begins with this run's prefix
// (byte for byte on Linux, without case on Windows, whose names are
// case-blind), and the prefix carries the second and the process
// id of the run, so no item of the user, of another program or of another
// run is ever touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "core/common/json.hpp"
#include "platform/result.hpp"

namespace qmk::ops {
struct Precheck;
}

namespace qmk::delbench {

/// Measurement name -> its JSON object, in byte order of the names.
using Results = std::map<std::string, json::Value>;

/// Prints "{name}: {compact value}" and stores the value under the name
/// (replacing an earlier one); object keys are sorted first.
void report_value(Results& results, const std::string& name, json::Value value);

/// Writes a JSON value as pretty text (keys sorted) to `path`; failures pass silently.
void write_result_file(const std::string& path, json::Value value);
/// The results map as one JSON object.
json::Value results_json(const Results& results);

/// Prints "{command}: {message}" to standard error and ends the process as failed.
[[noreturn]] void stop(std::string_view command, const std::string& message);

/// Stops the command with the delete engine's refusal sentence when it would refuse to
/// remove `folder` (a guarded place, or a path to one): the work of a benchmark there
/// would be refused, and its figures would measure nothing. Asked before `folder` or any
/// missing folder on the way to it is made (`ops::making_refusal_text`), so that nothing is
/// left in a guarded place.
void stop_if_refused(std::string_view command, const std::string& folder);

/// The fixture name of an index: "f{:06}.tmp".
std::string fixture_name(uint64_t index);

// ---------------------------------------------------------------- the Recycle Bin

/// Where a Recycle Bin keeps its items.
struct BinFolder {
    enum class Layout : uint8_t { Windows, Freedesktop };
    Layout layout = Layout::Windows;
    std::string path;    // the "$Recycle.Bin\<SID>" folder, or the Trash folder
    std::string topdir;  // Freedesktop: the folder relative former paths start from
    std::string volume;  // the root of the volume whose Recycle Bin this is
};

/// The Recycle Bin that takes items from the folder `work`: the Trash of its
/// file system, or on Windows the first folder of "C:\$Recycle.Bin" that can be
/// listed (the running user's own).
Result<BinFolder> locate_bin(const std::string& work);

/// {"bytes", "capacity", "items"} of the Recycle Bin's volume.
json::Value bin_state(const BinFolder& bin);

/// One item: the metadata file's name and the item's former path.
using BinItem = std::pair<std::string, std::string>;

/// The former path in the bytes of a Windows "$I" metadata file; nothing when
/// the file is shorter than 28 bytes.
std::optional<std::string> recycle_info_path(std::span<const std::byte> bytes);

/// The former path of a freedesktop ".trashinfo" text (its "Path" key of the
/// "[Trash Info]" group, percent-decoded; a relative path is taken from
/// `topdir`); nothing when the text has none.
std::optional<std::string> trashinfo_path(std::string_view text, std::string_view topdir);

/// The items of a Recycle Bin folder, sorted by name, then former path.
std::vector<BinItem> list_dir(const BinFolder& bin);

/// Where the item of a listed name lies, and its metadata file.
std::string bin_item_path(const BinFolder& bin, const std::string& name);
std::string bin_info_path(const BinFolder& bin, const std::string& name);

/// Whether an item belongs to this run: its former path begins with the run
/// prefix, compared exactly for a POSIX prefix and without case for a Windows one.
bool is_run_item(const BinItem& item, std::string_view prefix);

/// True when every item of `before` is in `after` with the same name and former path.
bool user_items_untouched(const std::vector<BinItem>& before, const std::vector<BinItem>& after);

/// A listing as the JSON array of [name, former path] pairs.
json::Value listing_json(const std::vector<BinItem>& items);

/// Told of an item of the run that stays in the Recycle Bin: the outcomes of the removal of
/// the item itself and of its metadata file.
using NotTakenOut =
    std::function<void(const BinItem& item, const Status& gone, const Status& info_gone)>;

/// Takes the items of `listing` whose former path begins with `prefix` out of the Recycle
/// Bin for good, the item and then its metadata file (tried whatever the first gave); the
/// number taken out. An item either removal failed for goes to `not_taken_out`.
uint64_t take_out_run_items(const BinFolder& bin, const std::vector<BinItem>& listing,
                            std::string_view prefix, const NotTakenOut& not_taken_out);

/// The check after a run: this run's items (former path beginning with
/// `prefix`) taken out of the Recycle Bin, the measurement "recycle_bin"
/// reported; returns the "after" listing.
std::vector<BinItem> check_bin(const BinFolder& bin, const std::vector<BinItem>& before,
                               const json::Value& state_before, std::string_view prefix,
                               Results& results);

// ---------------------------------------------------------------- fixtures

/// Writes the fixture files of indices [first, end) into `folder` (which must
/// exist), each `size` bytes of "x", and returns their paths; a file that
/// cannot be written stops the command.
std::vector<std::string> write_fixture(const std::string& folder, uint64_t size, uint64_t first,
                                       uint64_t end);

/// Renames each path to itself with ".r" appended, in order; returns the new
/// paths. A rename that fails stops the command.
std::vector<std::string> rename_all(const std::vector<std::string>& paths);

/// The delete pre-check as {"blocked", "files", "ms", "os_error"}; null for what it did not find.
json::Value blocked_json(const ops::Precheck& p);

/// One Recycle Bin call with all the paths: (its result code, its seconds).
std::pair<int32_t, double> timed_recycle(const std::vector<std::string>& paths);

/// The files of the disk benchmark: `count` files of 100 bytes spread over the
/// subfolders d000 .. d099 of `folder`; returns their paths.
std::vector<std::string> create_files(const std::string& folder, uint64_t count);

/// What a pool of stat threads did: the paths that answered, and the threads that asked.
struct StatCount {
    uint64_t ok = 0;
    uint64_t threads = 0;
};

/// How many of the paths answer a query of their identity and link count, asked
/// by a pool of `threads` threads of its own (named "stat-N"): all of them, or as
/// many as the system starts under a limit (the calling thread where it starts
/// none). `started_ns` is set to the monotonic clock once the pool's threads run,
/// just before the first query.
StatCount parallel_stat(const std::vector<std::string>& paths, uint64_t threads,
                        uint64_t& started_ns);

/// The threads an arena of `threads` runs on: all of them, or the cap a limit set
/// on oneTBB's threads (cli::worker_cap), for an arena of more would ask oneTBB
/// for workers it may not start.
uint64_t arena_threads(uint64_t threads);

/// Runs `body` on the calling thread inside a oneTBB arena of `arena_threads(threads)`
/// threads (the caller and the rest workers), also when the process may use fewer
/// processors; oneTBB work that `body` starts (the delete engine's) runs there.
void run_in_arena(uint64_t threads, const std::function<void()>& body);

// ---------------------------------------------------------------- commands

void cmd_delete_bench(cli::Args args);
void cmd_hdd_bench(cli::Args args);
void cmd_rules_bench(cli::Args args);

}  // namespace qmk::delbench
