// The steps every command of the module shares: the scan of the path
// argument, the "--top" count and the list notation of the output.
#include <limits>
#include <string>
#include <utility>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/similar/similar.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace qmk::similar {

namespace {

// The usage line printed when the path argument is missing or starts with "--"; it names all three
// similar-file commands because they share this scan step.
constexpr std::string_view USAGE =
    "usage: ferrovane-cli similar-folders|similar-images|similar-videos <path>\n";

}  // namespace

TimedScan scan_or_usage(cli::Args args) {
    // Only the first argument can be the path, so "--top 5 D:\pics" is refused rather than
    // scanned, even though a path follows.
    if (args.empty() || args[0].starts_with("--")) {
        console::err(USAGE);
        cli::end_process(cli::exit::BAD_ARGS);
    }
    // The clock covers the scan call alone, so the milliseconds returned leave out the argument
    // check above and the root-lost test below.
    const uint64_t t0 = platform::monotonic_ns();
    auto r = scan::scan(args[0]);
    const double ms = platform::elapsed_ms(t0);
    if (!r) {
        // end_if_short sees the error before the generic stop, so a shortage can end the process
        // its own way; any other failure reaches stop as "scan: {reason}".
        cli::end_if_short(r.error());
        stop("scan", r.error().message);
    }
    // A root that went away during the walk leaves a tree that shows nothing of it.
    if (r->state->root_lost.load()) {
        stop("scan", cli::display_text(r->stats.root) + ": the folder went away during the scan");
    }
    return TimedScan{std::move(*r), ms};
}

std::string native_root(const Tree& tree, const std::string& path) {
    // Trees of any other style get the empty string, and so does a Windows-style path that nt_path
    // cannot convert.
    if (tree.style() != pathstyle::Style::Windows) return {};
    auto nt = scan::nt_path(path);
    return nt ? nt->native : std::string();
}

uint64_t top_arg(cli::Args args, uint64_t fallback) {
    const auto v = cli::arg_value(args, "--top");
    if (!v) return fallback;
    // A value parse_unsigned rejects, such as "--top abc" or "--top -3", falls back with no
    // message.
    return cli::parse_unsigned(*v).value_or(fallback);
}

uint32_t threshold_arg(cli::Args args, uint32_t fallback) {
    const auto v = cli::arg_value(args, "--threshold");
    if (!v) return fallback;
    const auto n = cli::parse_unsigned(*v);
    // Values above 4294967295 take the fallback rather than being cut down by the cast.
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return fallback;
    return static_cast<uint32_t>(*n);
}

uint64_t min_size_arg(cli::Args args, std::string_view option, uint64_t fallback,
                      unsigned unit_shift) {
    uint64_t units = fallback;
    if (auto v = cli::arg_value(args, option)) units = cli::parse_unsigned(*v).value_or(fallback);
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    // Worked example: 5 units with shift 20 give 5242880 bytes. With shift 20, any count above
    // 2^44-1 would overflow the shift, so it becomes the largest 64-bit value.
    return units > (most >> unit_shift) ? most : units << unit_shift;
}

bool fresh_arg(cli::Args args, const std::string& file) {
    if (!cli::has_flag(args, "--fresh")) return false;
    // The removal status is discarded, so true comes back whether the file was removed, was absent
    // or could not be removed.
    [[maybe_unused]] const Status gone = platform::remove_file(file);
    return true;
}

std::string list_text(const std::vector<uint64_t>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(items[i]);
    }
    return s + "]";
}

std::vector<size_t> groups_matching_show(const std::vector<std::vector<uint32_t>>& groups,
                                         const std::vector<simimages::Image>& items,
                                         std::string_view needle) {
    std::vector<size_t> out;
    for (size_t g = 0; g < groups.size(); ++g) {
        for (uint32_t i : groups[g]) {
            // Only the path is lowered here, so the needle must already be lower-case; the break
            // stops at the first matching member, so a group's index appears once.
            if (text::to_lower(items[i].path).find(needle) != std::string::npos) {
                out.push_back(g);
                break;
            }
        }
    }
    return out;
}

std::vector<uint64_t> frame_distances(const simvideos::Video& a, const simvideos::Video& b) {
    std::vector<uint64_t> out;
    // Frames beyond the shorter video are ignored: videos of 3 and 5 frames give three distances.
    const size_t n = std::min(a.frames.size(), b.frames.size());
    for (size_t i = 0; i < n; ++i) out.push_back(simimages::distance(a.frames[i], b.frames[i]));
    return out;
}

}  // namespace qmk::similar
