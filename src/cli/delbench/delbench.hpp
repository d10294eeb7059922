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
// check removes only items whose former path begins with this run's prefix,
// compared byte for byte, and the prefix carries the second and the process
// id of the run, so no item of the user, of another program or of another
// run is ever touched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "core/common/json.hpp"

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

/// The fixture name of an index: "f{:06}.tmp".
std::string fixture_name(uint64_t index);

// ---------------------------------------------------------------- the Recycle Bin

/// Where a Recycle Bin keeps its items.
struct BinFolder {
    enum class Layout : uint8_t { Windows, Freedesktop };
    Layout layout = Layout::Windows;
    std::string path;    // the "$Recycle.Bin\<SID>" folder, or the Trash folder
    std::string topdir;  // Freedesktop: the folder relative former paths start from
};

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

/// Whether an item belongs to this run: its former path begins with the run prefix.
bool is_run_item(const BinItem& item, std::string_view prefix);

/// True when every item of `before` is in `after` with the same name and former path.
bool user_items_untouched(const std::vector<BinItem>& before, const std::vector<BinItem>& after);

/// A listing as the JSON array of [name, former path] pairs.
json::Value listing_json(const std::vector<BinItem>& items);

// ---------------------------------------------------------------- commands

void cmd_delete_bench(cli::Args args);
void cmd_hdd_bench(cli::Args args);
void cmd_rules_bench(cli::Args args);

}  // namespace qmk::delbench
