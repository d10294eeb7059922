// Walk benchmarks: `bench` times the walk at several thread counts as CSV;
// `scan-threads` times one walk and prints one compact JSON line.
//
// Both report the thread count the walk actually used (an automatic or
// capped request prints what ran). A walk that fails ends the command with
// exit code 1 and the walk's message; there are no partial figures.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/scanned.hpp"
#include "cli/textfmt.hpp"
#include "core/common/json.hpp"
#include "core/walk/scan.hpp"

namespace qmk::cli {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view WS = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(WS);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(WS);
    return s.substr(b, e - b + 1);
}

scan::ScanResult scan_with_threads(const std::string& path, size_t threads) {
    scan::ScanOptions opts;
    opts.threads = threads;
    return scan_or_end(path, opts);
}

size_t thread_request(uint64_t n) {
    return n > scan::MAX_THREADS ? scan::MAX_THREADS : static_cast<size_t>(n);
}

}  // namespace

void cmd_bench(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    const std::string& path = args[0];
    std::vector<uint64_t> counts;
    std::string list = arg_value(args, "--threads").value_or("1,2,4,8,12");
    std::string_view rest = list;
    for (;;) {
        size_t comma = rest.find(',');
        if (auto n = parse_unsigned(trim(rest.substr(0, comma)))) counts.push_back(*n);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    uint64_t repeat = 2;
    if (auto v = arg_value(args, "--repeat")) {
        if (auto n = parse_unsigned(*v)) repeat = *n;
    }

    console::out("threads,run,elapsed_ms,files,folders,files_per_sec\n");
    for (uint64_t t : counts) {
        for (uint64_t run = 1; run <= repeat; ++run) {
            scan::ScanStats s;
            {
                // the tree goes before the next run starts
                scan::ScanResult r = scan_with_threads(path, thread_request(t));
                s = r.stats;
            }
            double per_sec = static_cast<double>(s.files) / (s.elapsed_ms / 1000.0);
            console::out(std::to_string(s.threads) + "," + std::to_string(run) + "," +
                         fmt::fixed(s.elapsed_ms, 0) + "," + std::to_string(s.files) + "," +
                         std::to_string(s.dirs) + "," + fmt::fixed(per_sec, 0) + "\n");
        }
    }
}

void cmd_scan_threads(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    uint64_t threads = 0;
    if (auto v = arg_value(args, "--threads")) {
        if (auto n = parse_unsigned(*v)) threads = *n;
    }
    scan::ScanResult r = scan_with_threads(args[0], thread_request(threads));
    const scan::ScanStats& s = r.stats;
    json::Value v = json::Value::object();
    v.set("root", s.root);
    v.set("storage", s.storage);
    v.set("files", s.files);
    v.set("folders", s.dirs);
    v.set("threads", static_cast<uint64_t>(s.threads));
    v.set("elapsed_ms", std::round(s.elapsed_ms));
    v.set("requests_per_sec", std::round(s.requests_per_sec));
    json::sort_keys(v);
    console::out_json(json::write(v, /*pretty=*/false) + "\n");
}

}  // namespace qmk::cli
