// The command handlers that the dispatch table in app.cpp names. Each takes
// the arguments after its command word; one returning means exit code 0.
// A new command: declare its handler here, define it in its own
// cmd_NAME.cpp, and add one line to the table in app.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "core/reports/export.hpp"
#include "core/reports/export_write.hpp"
#include "core/tree/tree.hpp"
#include "platform/dirlist.hpp"

namespace qmk::cli {

// scan (cmd_scan.cpp)
void cmd_scan(Args args);
/// The scan command over a chosen folder lister and export writer (tests hand in ones that
/// fail on cue).
void scan_command(Args args, platform::DirLister& lister,
                  const export_::FileWriter& writer = export_::native_file_writer());

/// What the export step of the scan command gets (cmd_scan_export.cpp).
struct ExportRequest {
    export_::Format format;
    std::optional<std::string> out;  // the --out value
    std::optional<uint64_t> top;     // the --top value when one was given
    std::string path_arg;            // the path as typed
    std::string root;                // the walk's normalised root text
};
/// Writes the export of the locked, finished tree and returns the absolute
/// path written; ends the command with exit::EXPORT_FAILED when it cannot, and
/// with exit::FAILED and the export's own words when memory runs out.
std::string scan_export(const tree::Tree& tree, const ExportRequest& req,
                        const export_::FileWriter& writer = export_::native_file_writer());

// benchmarks of the walk (cmd_bench.cpp)
void cmd_bench(Args args);
void cmd_scan_threads(Args args);

// Master File Table commands (cmd_mft.cpp)
void cmd_scan_mft(Args args);
void cmd_compare(Args args);

// change-journal commands (cmd_usn.cpp): "usn-save" and "usn-apply"
void cmd_usn(Args args, bool apply);
void cmd_usn_save(Args args);
void cmd_usn_apply(Args args);

// duplicate files (cmd_dupes.cpp)
void cmd_dupes(Args args);

// cleanup commands (cmd_cleanup.cpp)
void cmd_suggest(Args args);
void cmd_small(Args args);

// treemap and search benchmarks (cmd_view.cpp)
void cmd_layout(Args args);
void cmd_search(Args args);
void cmd_filter_bench(Args args);

// fixture generators (cmd_fixtures.cpp)
void cmd_gen_fixture(Args args);
void cmd_gen_demo(Args args);
/// The generators' write guard: `abs_path` lies below the temporary folder
/// `temp_abs` (whole components; never when that is a root) or inside a
/// folder artifacts/fixtures.
bool fixture_path_allowed(std::string_view abs_path, std::string_view temp_abs);

// file-operation maintenance (cmd_fileops.cpp)
void cmd_move_bench(Args args);
void cmd_clean_test_data(Args args);

}  // namespace qmk::cli
