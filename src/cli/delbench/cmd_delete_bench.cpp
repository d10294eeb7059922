// The command "delete-bench": what deleting costs on this machine, measured
// on fixture folders the command makes for itself in the user's temporary
// folder: the Recycle Bin given a whole folder, growing batches, all files at
// once or one file per call; the same with one file held open, with the
// delete pre-check in front; permanent deletes one path at a time and with the
// parallel delete engine; on request the per-file costs of opening for
// deletion, renaming and deleting, a folder of twenty subfolders in one call,
// and what the engine's hard-link bookkeeping costs.
//
// Every fixture folder's path begins with the run prefix, which names the
// second the run started and its process id, so two runs never share a name.
// At the end only this run's items are taken out of the Recycle Bin, and
// only folders whose path begins with the run prefix are removed: counted as
// cleaned when they are gone, else named, and the run fails.
//
// Memory that runs out part way (or a thread that cannot start) ends the run
// with the one line every command says then, once this run's items are out
// of the Recycle Bin and its fixture folders away, as at the end, and
// whatever stays is named. Before each fixture is made the run keeps memory
// aside for that clean-up (enough to list and remove the largest fixture and
// the Recycle Bin's items). Under a limit of the process's own an allocation
// fails; under a control group's the kernel ends the process instead, so
// there the run asks before each fixture, and while it writes one, whether
// the group leaves the step room (once what waits to be written is written
// out): a step without room is a shortage met before it takes more.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/delbench/delbench.hpp"
#include "cli/shortage.hpp"
#include "cli/textfmt.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/heldfile.hpp"
#include "platform/pages.hpp"
#include "platform/process.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::delbench {
namespace {

constexpr uint64_t FIXTURE_BYTES = 100;

// Memory kept for the clean-up after a shortage: the listing of the Recycle Bin and the names of
// what stays, and for each entry of the largest fixture and each item the Recycle Bin held
// before, what the delete engine's listing of it takes; within bounds.
constexpr uint64_t KEEP_LEAST = 2 << 20;
constexpr uint64_t KEEP_PER_ENTRY = 256;
constexpr uint64_t KEEP_MOST = 256ull << 20;
// What a step takes at its peak beside what the program holds already: for each file of its
// fixture its path and the delete engine's listings of it; beside them the step's own, and what
// the kernel keeps for the files written between two looks at a control group's room.
constexpr uint64_t STEP_LEAST = 4 << 20;
constexpr uint64_t STEP_PER_FILE = 384;
// Fixture files written between two looks at a control group's room.
constexpr uint64_t ROOM_CHECK_FILES = 256;

double secs_since(uint64_t t0) { return platform::elapsed_ms(t0) / 1000.0; }

struct Run {
    Results results;
    std::string work;    // the temporary folder
    std::string prefix;  // work folder, separator, "ferrovane-bin-test-{secs}-{pid}-"
    uint64_t big = 100000;
    std::atomic<bool> never{false};
    const BinFolder* bin = nullptr;
    uint64_t bin_items = 0;        // items in the Recycle Bin when the run started
    uint64_t largest = 0;          // files of the largest fixture made so far
    std::unique_ptr<char[]> kept;  // memory kept for the clean-up after a shortage
    uint64_t kept_bytes = 0;
    // Said when even the clean-up runs out of memory: made while there is memory for it.
    std::string unnamed;
};

// Memory a control group still gives the process before its kernel ends it, the allocator's
// free heap included; nothing when no group limits memory. Under the process's own limits
// (address space, data) an allocation fails instead, which ends the run as any shortage.
std::optional<uint64_t> group_room() {
    const std::optional<uint64_t> left = platform::control_group_memory_left();
    if (!left) return std::nullopt;
    return *left + platform::heap_free_bytes();
}

// A shortage (std::bad_alloc) when a control group limits memory and leaves less than a step on a
// fixture of `files` files in `folder` takes. Asked before the fixture is made, and again while
// it is written, for the kernel's memory of each file written counts in the group too: the
// pages waiting to be written are written out first, which lets the kernel drop them.
void need_group_room(uint64_t files, const std::string& folder) {
    const uint64_t need = STEP_LEAST + std::min(files, KEEP_MOST) * STEP_PER_FILE;
    std::optional<uint64_t> left = group_room();
    if (!left || *left >= need) return;
    (void)platform::flush_file_system(folder);
    left = group_room();
    if (left && *left < need) throw std::bad_alloc();
}

// Before a fixture of `files` files: the memory kept for the clean-up grown to cover it, and
// room beside that for the step. Memory that is not there is a shortage, met before anything of
// the step is made.
void make_room(Run& run, uint64_t files) {
    run.largest = std::max(run.largest, files);
    const uint64_t entries = std::min(run.largest, KEEP_MOST) + std::min(run.bin_items, KEEP_MOST);
    const uint64_t want = std::min(KEEP_MOST, KEEP_LEAST + entries * KEEP_PER_ENTRY);
    if (want > run.kept_bytes) {
        std::unique_ptr<char[]> more(new char[want]);
        // Under a control group only the pages written count: the kept memory is written (a
        // byte of each page, through volatile so that no store is left out), so that giving it
        // back makes room there too.
        if (platform::control_group_memory_left()) {
            volatile char* page = more.get();
            for (uint64_t at = 0; at < want; at += 4096) page[at] = 1;
        }
        run.kept = std::move(more);
        run.kept_bytes = want;
    }
    need_group_room(files, run.work);
}

std::string made_folder(Run& run, std::string_view name, uint64_t files) {
    make_room(run, files);
    std::string folder = run.prefix + std::string(name);
    // A folder the delete engine refuses (the temporary folder inside a guarded place, or a
    // path to one) would leave the measures on it without work.
    stop_if_refused("delete-bench", folder);
    if (auto st = platform::create_dirs(folder); !st) stop("delete-bench", st.error().message);
    return folder;
}

std::string join(const std::string& dir, std::string_view name) {
    return pathstyle::join(pathstyle::of_root(dir), dir, name);
}

ops::DeleteReport delete_folder(Run& run, const std::string& folder) {
    return ops::delete_tree(
        folder, run.never, [](uint64_t) {}, [](const ops::Step&) {});
}

uint64_t files_in(const std::string& folder) { return ops::measure(folder).first; }

uint64_t still_there(const std::vector<std::string>& paths) {
    return static_cast<uint64_t>(std::count_if(
        paths.begin(), paths.end(), [](const std::string& p) { return platform::exists(p); }));
}

platform::HeldFile hold(const std::string& path) {
    auto h = platform::HeldFile::open(path);
    if (!h) stop("delete-bench", h.error().message);
    return std::move(*h);
}

}  // namespace

std::vector<std::string> write_fixture(const std::string& folder, uint64_t size, uint64_t first,
                                       uint64_t end) {
    const std::string content(static_cast<size_t>(size), 'x');
    std::vector<std::string> paths;
    for (uint64_t i = first; i < end; ++i) {
        if ((i - first) % ROOM_CHECK_FILES == 0) need_group_room(end - first, folder);
        std::string path = join(folder, fixture_name(i));
        if (auto st = platform::write_file(path, content); !st)
            stop("delete-bench", st.error().message);
        paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> rename_all(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) {
        std::string to = p + ".r";
        if (auto st = platform::rename_new(p, to); !st) stop("delete-bench", st.error().message);
        out.push_back(std::move(to));
    }
    return out;
}

std::pair<int32_t, double> timed_recycle(const std::vector<std::string>& paths) {
    const uint64_t t0 = platform::monotonic_ns();
    const auto result = ops::recycle_paths(paths, false);
    const double secs = secs_since(t0);
    return {result.code, secs};
}

json::Value blocked_json(const ops::Precheck& p) {
    json::Value o = json::Value::object();
    o.set("blocked", p.blocked ? json::Value(*p.blocked) : json::Value());
    o.set("files", p.files);
    o.set("ms", p.ms);
    o.set("os_error", p.os_error ? json::Value(*p.os_error) : json::Value());
    return o;
}

namespace {

void freed_cost_runs(Run& run) {
    for (int rep = 0; rep < 2; ++rep) {
        for (bool on : {true, false}) {
            const std::string folder = made_folder(
                run, "F-" + std::to_string(rep) + "-" + (on ? "true" : "false"), run.big);
            (void)write_fixture(folder, FIXTURE_BYTES, 0, run.big);
            ops::TRACK_LINKS.store(on);
            const uint64_t t0 = platform::monotonic_ns();
            const ops::DeleteReport r = delete_folder(run, folder);
            const double secs = secs_since(t0);
            json::Value o = json::Value::object();
            o.set("files", run.big);
            o.set("secs", secs);
            o.set("deleted", r.deleted_files);
            o.set("freed_estimate", r.freed_bytes);
            report_value(run.results,
                         "freed_cost_round" + std::to_string(rep) + "_links_" + (on ? "on" : "off"),
                         std::move(o));
        }
    }
    ops::TRACK_LINKS.store(true);
}

void extra_group(Run& run) {
    {
        const std::string folder = made_folder(run, "ops", 5000);
        const std::vector<std::string> paths = write_fixture(folder, FIXTURE_BYTES, 0, 5000);
        uint64_t t0 = platform::monotonic_ns();
        for (const std::string& p : paths) (void)platform::open_for_delete(p);
        const double open_ms = platform::elapsed_ms(t0);
        t0 = platform::monotonic_ns();
        const std::vector<std::string> renamed = rename_all(paths);
        const double rename_ms = platform::elapsed_ms(t0);
        t0 = platform::monotonic_ns();
        for (const std::string& p : renamed)
            if (auto st = platform::remove_entry(p); !st) stop("delete-bench", st.error().message);
        const double delete_ms = platform::elapsed_ms(t0);
        json::Value o = json::Value::object();
        o.set("files", 5000);
        o.set("open_for_delete", open_ms / 5000);
        o.set("rename", rename_ms / 5000);
        o.set("delete", delete_ms / 5000);
        report_value(run.results, "per_file_ms_on_C", std::move(o));
        (void)platform::remove_entry(folder);
    }
    {
        const std::string folder = made_folder(run, "N-nested", 20000);
        std::vector<std::string> paths;
        char sub[16];
        for (int s = 0; s < 20; ++s) {
            std::snprintf(sub, sizeof sub, "sub%02d", s);
            const std::string dir = join(folder, sub);
            if (auto st = platform::create_dirs(dir); !st) stop("delete-bench", st.error().message);
            auto more = write_fixture(dir, FIXTURE_BYTES, 0, 1000);
            paths.insert(paths.end(), more.begin(), more.end());
        }
        std::optional<platform::HeldFile> held = hold(paths[13500]);
        const auto [rc, secs] = timed_recycle({folder});
        const uint64_t left = files_in(folder);
        json::Value o = json::Value::object();
        o.set("files", 20000);
        o.set("subfolders", 20);
        o.set("secs", secs);
        o.set("rc", rc);
        o.set("files_left", left);
        o.set("files_moved", 20000 - std::min<uint64_t>(left, 20000));
        o.set("folder_still_there", platform::exists(folder));
        report_value(run.results, "N_nested_folder_one_call", std::move(o));
        held.reset();
        (void)delete_folder(run, folder);
    }
}

void group_c(Run& run) {
    {
        const std::vector<std::string> paths =
            write_fixture(made_folder(run, "C-current", 2000), FIXTURE_BYTES, 0, 2000);
        const uint64_t t0 = platform::monotonic_ns();
        uint64_t calls = 0;
        for (size_t done = 0; done < paths.size();) {
            const size_t batch = std::min(std::min<size_t>(done / 4, 63) + 1, paths.size() - done);
            const auto from = paths.begin() + static_cast<std::ptrdiff_t>(done);
            (void)timed_recycle(
                std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(batch)));
            ++calls;
            done += batch;
        }
        const double secs = secs_since(t0);
        json::Value o = json::Value::object();
        o.set("items", 2000);
        o.set("calls", calls);
        o.set("secs", secs);
        o.set("left", still_there(paths));
        report_value(run.results, "C_current_batches", std::move(o));
    }
    {
        const std::vector<std::string> paths =
            write_fixture(made_folder(run, "C-single", 2000), FIXTURE_BYTES, 0, 2000);
        const auto [rc, secs] = timed_recycle(paths);
        json::Value o = json::Value::object();
        o.set("items", 2000);
        o.set("calls", 1);
        o.set("secs", secs);
        o.set("rc", rc);
        o.set("left", still_there(paths));
        report_value(run.results, "C_single_call", std::move(o));
    }
    {
        const std::vector<std::string> paths =
            write_fixture(made_folder(run, "C-per-call", 40), FIXTURE_BYTES, 0, 40);
        const uint64_t t0 = platform::monotonic_ns();
        for (const std::string& p : paths) (void)timed_recycle({p});
        const double secs = secs_since(t0);
        const double ms = platform::elapsed_ms(t0);
        json::Value o = json::Value::object();
        o.set("calls", 40);
        o.set("secs", secs);
        o.set("ms_per_call", ms / 40);
        report_value(run.results, "per_call_cost", std::move(o));
    }
}

void group_a(Run& run) {
    const std::string folder = made_folder(run, "A-folder", 20000);
    (void)write_fixture(folder, FIXTURE_BYTES, 0, 20000);
    const auto [rc, secs] = timed_recycle({folder});
    json::Value o = json::Value::object();
    o.set("files", 20000);
    o.set("secs", secs);
    o.set("rc", rc);
    o.set("left", files_in(folder));
    o.set("folder_still_there", platform::exists(folder));
    report_value(run.results, "A_folder_one_call", std::move(o));
}

void group_b(Run& run) {
    const std::string folder = made_folder(run, "B-folder", 20000);
    const std::vector<std::string> paths = write_fixture(folder, FIXTURE_BYTES, 0, 20000);
    std::optional<platform::HeldFile> held = hold(paths[12345]);
    report_value(run.results, "B_probe",
                 blocked_json(ops::check_deletable(folder, run.never, [](const ops::Step&) {})));
    const auto [rc, secs] = timed_recycle({folder});
    const uint64_t left = files_in(folder);
    json::Value o = json::Value::object();
    o.set("files", 20000);
    o.set("secs", secs);
    o.set("rc", rc);
    o.set("files_left", left);
    o.set("files_moved", 20000 - std::min<uint64_t>(left, 20000));
    o.set("folder_still_there", platform::exists(folder));
    report_value(run.results, "B_folder_one_call", std::move(o));
    held.reset();
    const ops::DeleteReport r = delete_folder(run, folder);
    json::Value c = json::Value::object();
    c.set("deleted_after_closing", r.deleted_files);
    c.set("left", r.failed);
    report_value(run.results, "B_cleanup", std::move(c));
}

void group_p(Run& run) {
    const std::pair<const char*, uint64_t> sizes[] = {{"20k", 20000}, {"big", run.big}};
    for (const auto& [label, count] : sizes) {
        {
            const std::string folder = made_folder(run, std::string("P-seq-") + label, count);
            (void)write_fixture(folder, FIXTURE_BYTES, 0, count);
            std::atomic<bool> stop_flag{false};
            const uint64_t t0 = platform::monotonic_ns();
            const auto outcomes =
                ops::delete_paths({folder}, stop_flag, [](size_t, size_t) { return true; });
            const double secs = secs_since(t0);
            json::Value o = json::Value::object();
            o.set("files", count);
            o.set("secs", secs);
            o.set("ok", !outcomes.empty() && outcomes[0].ok);
            report_value(run.results, std::string("P_sequential_") + label, std::move(o));
        }
        {
            const std::string folder = made_folder(run, std::string("P-par-") + label, count);
            (void)write_fixture(folder, FIXTURE_BYTES, 0, count);
            const uint64_t t0 = platform::monotonic_ns();
            const ops::DeleteReport r = delete_folder(run, folder);
            const double secs = secs_since(t0);
            json::Value o = json::Value::object();
            o.set("files", count);
            o.set("secs", secs);
            o.set("deleted", r.deleted_files);
            o.set("left", r.failed);
            report_value(run.results, std::string("P_parallel_") + label, std::move(o));
        }
    }
}

/// Removes what is left of this run's fixture folders; how many it removed, and the paths of
/// those it could not remove.
std::pair<uint64_t, std::vector<std::string>> clean_fixtures(Run& run) {
    auto names = platform::list_dir_names(run.work);
    if (!names) return {};
    uint64_t removed = 0;
    std::vector<std::string> left;
    for (const std::string& name : *names) {
        const std::string path = join(run.work, name);
        if (!path.starts_with(run.prefix)) continue;
        (void)delete_folder(run, path);
        if (platform::exists(path)) {
            left.push_back(path);
        } else {
            ++removed;
        }
    }
    return {removed, std::move(left)};
}

// Removes what is left of the fixture folders and says so: the count removed, then each folder
// it could not remove, named. Those it could not remove.
std::vector<std::string> say_fixtures_cleaned(Run& run) {
    auto [removed, left] = clean_fixtures(run);
    console::out("fixture folders cleaned: " + std::to_string(removed) + "\n");
    for (const std::string& path : left) console::out("fixture folder left behind: " + path + "\n");
    return std::move(left);
}

// The end of a run that ran out of memory (or of threads) as `e` says; any other exception
// goes on up. The line first, then, on the memory kept for it, this run's items out of the
// Recycle Bin and its fixture folders removed, and whatever stays named.
[[noreturn]] void end_short(Run& run, const std::exception_ptr& e) {
    const cli::Shortage what = cli::shortage_of(e);
    if (what == cli::Shortage::None) std::rethrow_exception(e);
    run.kept.reset();
    (void)cli::say_shortage(what);
    try {
        std::vector<std::string> in_bin;
        (void)take_out_run_items(
            *run.bin, list_dir(*run.bin), run.prefix,
            [&](const BinItem& item, const Status& gone, const Status& info_gone) {
                if (!gone) in_bin.push_back(bin_item_path(*run.bin, item.first));
                if (!info_gone) in_bin.push_back(bin_info_path(*run.bin, item.first));
            });
        (void)say_fixtures_cleaned(run);
        for (const std::string& path : in_bin)
            console::out("Recycle Bin item left behind: " + path + "\n");
    } catch (const std::bad_alloc&) {
        console::out_json(run.unnamed);
    }
    cli::end_process(cli::exit::FAILED);
}

// The measurements the options ask for, then the check of the Recycle Bin, the result files and
// the clean-up.
void measure_and_clean(Run& run, cli::Args args, const std::string& out_dir) {
    const BinFolder& bin = *run.bin;
    const std::vector<BinItem> before = list_dir(bin);
    const json::Value state_before = bin_state(bin);
    run.bin_items = before.size();
    if (cli::has_flag(args, "--freed-cost")) {
        freed_cost_runs(run);
        write_result_file(join(out_dir, "results.json"), results_json(run.results));
        return;
    }
    if (cli::has_flag(args, "--extra")) extra_group(run);
    if (!cli::has_flag(args, "--extra-only")) {
        group_c(run);
        group_a(run);
        group_b(run);
        group_p(run);
    }
    const std::vector<BinItem> after =
        check_bin(bin, before, state_before, run.prefix, run.results);
    write_result_file(join(out_dir, "bin-before.json"), listing_json(before));
    write_result_file(join(out_dir, "bin-after.json"), listing_json(after));
    write_result_file(join(out_dir, "results.json"), results_json(run.results));
    // A folder it could not remove is named, never counted as cleaned, and fails the run.
    const std::vector<std::string> left = say_fixtures_cleaned(run);
    if (!left.empty()) stop("delete-bench", "could not remove " + left.front());
}

}  // namespace

void cmd_delete_bench(cli::Args args) {
    Run run;
    const std::string out_arg = cli::arg_value(args, "--out").value_or("delete-bench-out");
    if (auto v = cli::arg_value(args, "--big")) run.big = cli::parse_unsigned(*v).value_or(run.big);

    auto out = platform::absolute_path(out_arg);
    if (!out) stop("delete-bench", out.error().message);
    if (auto st = platform::create_dirs(*out); !st) stop("delete-bench", st.error().message);

    const int64_t now_ns = platform::unix_time_ns();
    if (now_ns < 0) stop("delete-bench", "the system clock is before 1970");
    auto work = platform::user_temp_dir();
    if (!work) stop("delete-bench", work.error().message);
    run.work = *work;
    run.prefix = join(run.work, "ferrovane-bin-test-" + std::to_string(now_ns / 1000000000) + "-" +
                                    std::to_string(platform::current_process_id()) + "-");

    // Every fixture folder lies directly in the temporary folder under the run prefix, so any
    // one of them stands for all: judged before anything is made there, the Trash of its disk
    // included (which `locate_bin` makes when it is missing).
    stop_if_refused("delete-bench", run.prefix + "C-current");
    auto located = locate_bin(run.work);
    if (!located) stop("delete-bench", located.error().message);
    run.bin = &*located;
    run.unnamed = "left behind, not named for want of memory: what of this run is in " +
                  cli::display_text(located->path) + " and the fixture folders beginning " +
                  cli::display_text(run.prefix) + "\n";
    try {
        measure_and_clean(run, args, *out);
    } catch (...) {
        end_short(run, std::current_exception());
    }
}

}  // namespace qmk::delbench
