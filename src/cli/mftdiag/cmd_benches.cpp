// Two small commands of the diagnostics: "read-bench" measures unbuffered
// read speed over files or over a drive's $MFT extents for each pair of chunk
// size and reader thread count; "frag-fixture" rewrites a fixture file 4 KiB
// block by block in a shuffled order, so that its blocks were written out of
// order.
//
// frag-fixture writes only below a fixture folder: the absolute path (made
// absolute and "." and ".." folded lexically first) must have a whole
// component "rs-quaymark-fixtures", or the components "artifacts" then
// "fixtures", above the file itself, compared in lower case. A component that
// merely contains those words does not count, and a final symbolic link is
// never followed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/mftdiag/mftdiag.hpp"
#include "cli/textfmt.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/volume.hpp"
#include "platform/writefile.hpp"

namespace qmk::mftdiag {
namespace {

constexpr uint64_t BLOCK = 4096;
constexpr uint64_t DEFAULT_BLOCKS = 262144;  // 1024 MiB
constexpr uint64_t SHUFFLE_SEED = 0x9E3779B97F4A7C15ULL;

constexpr std::string_view REFUSAL =
    "refusing: fixtures only (artifacts\\fixtures or %TEMP%\\rs-quaymark-fixtures)\n";

std::string rate_line(uint64_t threads, uint64_t chunk, double mb, double secs) {
    return "threads " + cli::fmt::right(std::to_string(threads), 2) + "  chunk " +
           cli::fmt::right(std::to_string(chunk), 2) + " MB  " +
           cli::fmt::right(cli::fmt::fixed(mb, 0), 7) + " MB in " +
           cli::fmt::right(cli::fmt::fixed(secs, 2), 6) +
           " s  = " + cli::fmt::right(cli::fmt::fixed(mb / secs, 0), 7) + " MB/s\n";
}

// The extents of a drive's $MFT: every allocated run, cut at the valid data length.
std::vector<mft::BenchTarget> mft_extents(const std::string& arg) {
    auto vol = mft::open_mft(arg);
    if (!vol) {
        console::err(vol.error().message + "\n");
        cli::end_process(cli::exit::FAILED);
    }
    char letter = arg[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    const std::string volume = std::string("\\\\.\\") + letter + ":";
    std::vector<mft::BenchTarget> out;
    uint64_t total = 0;
    for (const mft::Run& run : vol->runs) {
        const uint64_t bytes = mft::sat_mul(run.clusters, vol->cluster_size);
        if (run.lcn) {
            const uint64_t left =
                vol->valid_data_length > total ? vol->valid_data_length - total : 0;
            out.push_back({volume, mft::sat_mul(static_cast<uint64_t>(*run.lcn), vol->cluster_size),
                           std::min(bytes, left)});
        }
        total = mft::sat_add(total, bytes);
    }
    console::out(cli::display_text(arg) + ": $MFT in " + std::to_string(vol->runs.size()) +
                 " extents, " + std::to_string(vol->valid_data_length >> 20) + " MB, read from " +
                 volume + " +0\n");
    return out;
}

}  // namespace

std::string arg_value_or(cli::Args args, std::string_view name, std::string_view fallback) {
    return cli::arg_value(args, name).value_or(std::string(fallback));
}

std::vector<uint64_t> parse_list(std::string_view text) {
    std::vector<uint64_t> out;
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        const std::string_view part = text.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (auto n = cli::parse_unsigned(part)) out.push_back(*n);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

void cmd_read_bench(cli::Args args) {
    // Nothing named to read: the usage, as every command given nothing to work on.
    if (args.empty()) cli::usage();
    const std::vector<uint64_t> threads = parse_list(arg_value_or(args, "--threads", "1,4,8"));
    const std::vector<uint64_t> chunks = parse_list(arg_value_or(args, "--chunk-mb", "1,8"));
    std::vector<mft::BenchTarget> targets;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 1 && a.starts_with("--")) {
            ++i;  // the option's value
            continue;
        }
        if (a.size() == 2 && a[1] == ':') {
            auto ext = mft_extents(a);
            targets.insert(targets.end(), ext.begin(), ext.end());
            continue;
        }
        auto st = platform::stat_path(a, true);
        targets.push_back({a, 0, st ? st->size : 0});
    }

    json::Value runs = json::Value::array();
    for (uint64_t chunk : chunks) {
        for (uint64_t n : threads) {
            auto r = mft::read_bench(targets, n, chunk);
            if (!r) {
                console::out("threads " + std::to_string(n) + " chunk " + std::to_string(chunk) +
                             ": " + r.error().message + "\n");
                continue;
            }
            const double mb = static_cast<double>(r->first) / 1048576.0;
            const double secs = r->second;
            console::out(rate_line(n, chunk, mb, secs));
            json::Value o = json::Value::object();
            o.set("bytes", r->first);
            o.set("chunk_mb", chunk);
            o.set("mb_per_s", std::round(mb / secs));
            o.set("secs", secs);
            o.set("threads", n);
            runs.push(std::move(o));
        }
    }
    console::out_json(json::write(runs, false) + "\n");
}

bool fixture_file_allowed(std::string_view abs_path) {
    const pathstyle::Style style = pathstyle::of_root(abs_path);
    std::vector<std::string> parts;
    for (std::string_view p : pathstyle::split(style, abs_path)) parts.push_back(text::to_lower(p));
    // The last component is the file itself; a fixture folder must stand above it.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "rs-quaymark-fixtures") return true;
        if (i + 2 < parts.size() && parts[i] == "artifacts" && parts[i + 1] == "fixtures")
            return true;
    }
    return false;
}

std::vector<uint64_t> shuffled_blocks(uint64_t blocks) {
    std::vector<uint64_t> order(blocks);
    for (uint64_t i = 0; i < blocks; ++i) order[i] = i;
    uint64_t state = SHUFFLE_SEED;
    // From the end down to 2; a single block still takes one step.
    const uint64_t last = blocks == 1 ? 1 : 2;
    for (uint64_t i = blocks; i >= last; --i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::swap(order[i - 1], order[state % i]);
    }
    return order;
}

void cmd_frag_fixture(cli::Args args) {
    if (args.empty() || args[0].starts_with("--")) cli::usage();
    uint64_t blocks = DEFAULT_BLOCKS;
    if (auto v = cli::arg_value(args, "--mb")) {
        if (auto mb = cli::parse_unsigned(*v); mb && *mb <= (~0ull / BLOCK) / 256)
            blocks = *mb * 256;
    }
    const std::string& path = args[0];
    auto abs = platform::absolute_path(path);
    if (!abs || !fixture_file_allowed(*abs)) {
        console::err(REFUSAL);
        cli::end_process(cli::exit::BAD_ARGS);
    }
    auto f = platform::WriteFile::open_direct(*abs);
    if (!f) {
        console::err("frag-fixture: " + f.error().message + "\n");
        cli::end_process(cli::exit::FAILED);
    }
    if (auto st = f->set_size(blocks * BLOCK); !st) {
        console::err("frag-fixture: " + st.error().message + "\n");
        cli::end_process(cli::exit::FAILED);
    }
    const std::vector<uint64_t> order = shuffled_blocks(blocks);
    platform::AlignedBuffer buf(BLOCK);
    const uint64_t t0 = platform::monotonic_ns();
    for (uint64_t j = 0; j < order.size(); ++j) {
        std::memset(buf.data(), static_cast<int>(j % 251), BLOCK);
        if (auto st = f->write_at(order[j] * BLOCK, buf.span()); !st) {
            console::err("frag-fixture: " + st.error().message + "\n");
            cli::end_process(cli::exit::FAILED);
        }
    }
    const double secs = platform::elapsed_ms(t0) / 1000.0;
    if (auto st = f->close(); !st) {
        console::err("frag-fixture: " + st.error().message + "\n");
        cli::end_process(cli::exit::FAILED);
    }
    console::out(std::to_string(blocks) + " blocks of 4 KB rewritten in random order in " +
                 cli::fmt::fixed(secs, 1) + " s: " + cli::display_text(path) + "\n");
}

}  // namespace qmk::mftdiag
