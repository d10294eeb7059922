// The command "hdd-bench": how the file operations behave on the disk that is
// drive B:. On a fixture folder there it times creating many small files,
// listing them, asking every file's identity and link count by path at 1, 2,
// 4 and all processors, and deleting folders of small files with the delete
// engine at the same thread counts; then it removes the fixture folder.
//
// Drive B: comes from the drive table (its mount point); without it, or with
// nothing mounted there, the command stops before writing anything. At the
// end it removes the fixture folder and the folders it made on the way to it,
// and says "cleaned" only when none of them is left; else it names them and
// fails.
// Each measured step runs on exactly the number of threads its name carries,
// also when the process may use fewer processors (taskset, a container): the
// queries in a pool of threads of their own, the delete engine in a oneTBB
// arena of that size with oneTBB's worker limit raised to it, both built
// before the clock starts. Under a limit on memory or threads the pool has
// the threads the system starts, and the arena no more than the threads
// oneTBB was left (see cli/parallel.hpp); the names carry those counts. The file paths are made
// once, while the files are written, in the form the platform's query by name takes, so the timed
// steps time only the queries.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/benchdirs.hpp"
#include "cli/console.hpp"
#include "cli/delbench/delbench.hpp"
#include "cli/parallel.hpp"
#include "core/common/workpool.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/fileid.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::delbench {
namespace {

constexpr std::string_view FIXTURE_PARENT = "B:\\build\\rs-quaymark-fixtures";
// More threads than any machine's processors, fewer than a mistyped count would start.
constexpr uint64_t MAX_POOL_THREADS = 1024;

uint64_t count_option(cli::Args args, std::string_view name, uint64_t fallback) {
    auto v = cli::arg_value(args, name);
    if (!v) return fallback;
    return cli::parse_unsigned(*v).value_or(fallback);
}

double rate(uint64_t count, double secs) { return std::round(static_cast<double>(count) / secs); }

// What the clean-up left of the folders the run made: "cleaned" when it left none, else
// "left_behind" with their paths.
void report_left(Results& results, const std::vector<std::string>& left) {
    json::Value o = json::Value::object();
    if (left.empty()) {
        o.set("left", false);
        report_value(results, "cleaned", std::move(o));
        return;
    }
    json::Value paths = json::Value::array();
    for (const std::string& folder : left) paths.push(folder);
    o.set("paths", std::move(paths));
    report_value(results, "left_behind", std::move(o));
}

}  // namespace

std::vector<std::string> create_files(const std::string& folder, uint64_t count) {
    const pathstyle::Style style = pathstyle::of_root(folder);
    const std::string content(100, 'x');
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(count));
    char name[32];
    for (uint64_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "d%03llu", static_cast<unsigned long long>(i % 100));
        const std::string sub = pathstyle::join(style, folder, name);
        if (i < 100) {
            if (auto st = platform::create_dirs(sub); !st) stop("hdd-bench", st.error().message);
        }
        std::snprintf(name, sizeof name, "f%06llu.bin", static_cast<unsigned long long>(i));
        std::string path = pathstyle::join(style, sub, name);
        if (auto st = platform::write_file(path, content); !st)
            stop("hdd-bench", st.error().message);
        paths.push_back(std::move(path));
    }
    return paths;
}

StatCount parallel_stat(const std::vector<std::string>& paths, uint64_t threads,
                        uint64_t& started_ns) {
    // Slices small enough that every worker takes some, large enough that
    // handing them out costs nothing beside the queries.
    constexpr size_t SLICE = 256;
    const size_t n = static_cast<size_t>(std::clamp<uint64_t>(threads, 1, MAX_POOL_THREADS));
    std::vector<uint64_t> ok(n, 0);
    workpool::Pool<size_t> pool(
        [&](size_t&& first, unsigned worker) {
            const size_t end = std::min(paths.size(), first + SLICE);
            for (size_t i = first; i < end; ++i)
                if (platform::file_identity(paths[i])) ++ok[worker];
        },
        workpool::Options{"stat", false});
    (void)pool.start_up_to(n);
    started_ns = platform::monotonic_ns();
    for (size_t first = 0, k = 0; first < paths.size(); first += SLICE, ++k)
        pool.push(static_cast<unsigned>(k % n), size_t{first});
    pool.wait();
    StatCount count;
    for (uint64_t c : ok) count.ok += c;
    count.threads = pool.size();
    return count;
}

uint64_t arena_threads(uint64_t threads) {
    const uint64_t n = std::clamp<uint64_t>(threads, 1, MAX_POOL_THREADS);
    const std::size_t cap = cli::worker_cap();
    return cap == 0 ? n : std::min<uint64_t>(n, cap);
}

void run_in_arena(uint64_t threads, const std::function<void()>& body) {
    const auto n = static_cast<int>(arena_threads(threads));
    // oneTBB keeps its workers to the processors the process may use (a
    // container, taskset); while the limit is set to the arena's size it has
    // exactly n - 1 workers for it, fewer processors or more.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                    static_cast<size_t>(n));
    tbb::task_arena arena(n);  // the caller's slot and n - 1 workers
    arena.initialize();
    arena.execute(body);
}

void cmd_hdd_bench(cli::Args args) {
    const uint64_t files = count_option(args, "--files", 100000);
    const uint64_t delete_files = count_option(args, "--delete-files", 20000);
    const std::string out_arg = cli::arg_value(args, "--out").value_or("hdd-bench-out");

    const std::string windows_root =
        std::string(FIXTURE_PARENT) + "\\hdd-" + std::to_string(platform::current_process_id());
    const auto root_native = platform::native_path_for(windows_root);
    if (!root_native)
        stop("hdd-bench", "drive B: is not mounted (no mount point in the drive table)");
    const std::string& root = *root_native;
    const pathstyle::Style style = pathstyle::of_root(root);

    // A place the delete engine refuses (a guarded folder, or a path to one) would leave every
    // measure below without work, and a mount point with nothing mounted on it would have the
    // run measure (and fill) the disk that holds it: both judged before anything is made, the
    // output folder included.
    stop_if_refused("hdd-bench", root);
    if (auto mounted = cli::on_mounted_drive_b(windows_root); !mounted)
        stop("hdd-bench", mounted.error().message);
    auto out = platform::absolute_path(out_arg);
    if (!out) stop("hdd-bench", out.error().message);
    if (auto st = platform::create_dirs(*out); !st) stop("hdd-bench", st.error().message);

    const unsigned p = platform::processor_count();
    const std::vector<uint64_t> thread_counts = {1, 2, 4, p == 0 ? 4u : p};

    // The folders on the way to the fixture root that this run makes, removed at the end.
    const cli::MadeFolders made(root);
    if (auto st = platform::create_dirs(root); !st) stop("hdd-bench", st.error().message);

    Results results;
    const std::string list_dir = pathstyle::join(style, root, "list");
    uint64_t t0 = platform::monotonic_ns();
    const std::vector<std::string> paths = create_files(list_dir, files);
    {
        json::Value o = json::Value::object();
        o.set("files", files);
        o.set("secs", platform::elapsed_ms(t0) / 1000.0);
        report_value(results, "create_files", std::move(o));
    }

    t0 = platform::monotonic_ns();
    const auto listed = ops::measure(list_dir);
    {
        json::Value o = json::Value::object();
        o.set("files", listed.first);
        o.set("secs", platform::elapsed_ms(t0) / 1000.0);
        report_value(results, "list_warm", std::move(o));
    }

    // Each measure is named by the threads that ran it: under a limit fewer than asked for.
    for (uint64_t n : thread_counts) {
        // The clock starts inside, once the pool's threads run.
        const StatCount stat = parallel_stat(paths, n, t0);
        json::Value o = json::Value::object();
        o.set("files", files);
        o.set("ok", stat.ok);
        o.set("secs", platform::elapsed_ms(t0) / 1000.0);
        o.set("per_sec", rate(files, platform::elapsed_ms(t0) / 1000.0));
        report_value(results, "link_stat_threads_" + std::to_string(stat.threads), std::move(o));
    }

    const std::atomic<bool> cancel{false};
    for (uint64_t n : thread_counts) {
        const std::string del = pathstyle::join(style, root, "del-" + std::to_string(n));
        (void)create_files(del, delete_files);
        ops::DeleteReport report;
        run_in_arena(n, [&] {
            t0 = platform::monotonic_ns();
            report = ops::delete_tree(
                del, cancel, [](uint64_t) {}, [](const ops::Step&) {});
        });
        json::Value o = json::Value::object();
        o.set("deleted", report.deleted_files);
        o.set("files", delete_files);
        o.set("secs", platform::elapsed_ms(t0) / 1000.0);
        o.set("per_sec", rate(delete_files, platform::elapsed_ms(t0) / 1000.0));
        report_value(results, "delete_threads_" + std::to_string(arena_threads(n)), std::move(o));
    }

    (void)ops::delete_tree(
        root, cancel, [](uint64_t) {}, [](const ops::Step&) {});
    const std::vector<std::string> left = made.remove_empty();
    report_left(results, left);
    write_result_file(pathstyle::join(pathstyle::of_root(*out), *out, "hdd-bench.json"),
                      results_json(results));
    if (!left.empty()) stop("hdd-bench", "could not remove " + left.front());
}

}  // namespace qmk::delbench
