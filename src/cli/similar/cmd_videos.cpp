// similar-videos: similar videos of a scanned folder from frame signatures
// that ffprobe and ffmpeg give, through the video hash cache; --distances
// prints the frame distances of every pair of a small set. Videos that could
// not be read are named on standard error with the reason, one line per
// reason; a video whose programs could not be started even alone, for want of
// descriptors, memory or threads, ends the command with the line of that.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "core/duplicates/simvideos.hpp"
#include "core/walk/zones.hpp"
#include "platform/clock.hpp"

namespace qmk::similar {

namespace {

constexpr uint64_t DEFAULT_MIN_MB = 1;
constexpr uint32_t VIDEO_THRESHOLD = 14;
constexpr size_t MAX_DISTANCE_VIDEOS = 20;
using cli::fmt::MIB;

// One line on standard error per reason a video could not be read, in the order the reasons
// were first met, with the number of videos and the first of them.
void say_unreadable(const std::vector<simvideos::Unreadable>& unreadable) {
    std::vector<std::pair<const simvideos::Unreadable*, size_t>> reasons;
    for (const simvideos::Unreadable& u : unreadable) {
        auto same = std::find_if(reasons.begin(), reasons.end(),
                                 [&](const auto& r) { return r.first->why == u.why; });
        if (same == reasons.end()) {
            reasons.emplace_back(&u, 1);
        } else {
            ++same->second;
        }
    }
    for (const auto& [first, count] : reasons) {
        console::err("影片無法讀取 / unreadable videos: " + std::to_string(count) + " (first " +
                     cli::display_text(first->path) + "): " + cli::display_text(first->why) + "\n");
    }
}

}  // namespace

void videos(cli::Args args) {
    const auto tools = simvideos::find_ffmpeg(cli::arg_value(args, "--ffmpeg-dir"));
    if (!tools) {
        console::out("ffmpeg / ffprobe not found (PATH or --ffmpeg-dir)\n");
        return;
    }
    TimedScan s = scan_or_usage(args);
    auto guard = s.result.state->tree.lock();
    const Tree& tree = *guard;

    const uint64_t min_bytes = min_size_arg(args, "--min-mb", DEFAULT_MIN_MB, 20);
    const uint32_t threshold = threshold_arg(args, VIDEO_THRESHOLD);

    const std::string cache_file = simvideos::Cache::file();
    simvideos::Cache cache =
        fresh_arg(args, cache_file) ? simvideos::Cache{} : simvideos::Cache::load(cache_file);
    simimages::Progress progress;

    const uint64_t t0 = platform::monotonic_ns();
    const std::vector<uint8_t> zones = zones::zones(tree, 0);
    std::vector<dupes::Candidate> cands = simimages::candidates(
        tree, 0, zones, min_bytes,
        {"mp4", "mkv", "mov", "webm", "avi", "m4v", "wmv", "flv", "mpg", "mpeg", "ts"},
        native_root(tree, args[0]));
    const size_t cand_count = cands.size();
    std::vector<simvideos::Unreadable> unreadable;
    auto hashed = simvideos::hash_all(*tools, std::move(cands), cache, progress,
                                      simvideos::worker_count(), &unreadable);
    if (!hashed) stop("video search", hashed.error().message);
    cli::end_if_short(progress.short_of.load());
    say_unreadable(unreadable);
    const std::vector<simvideos::Video>& videos = *hashed;

    if (cli::has_flag(args, "--distances") && videos.size() <= MAX_DISTANCE_VIDEOS) {
        for (size_t i = 0; i < videos.size(); ++i) {
            for (size_t k = i + 1; k < videos.size(); ++k) {
                console::out("  " + list_text(frame_distances(videos[i], videos[k])) + " avg " +
                             std::to_string(simvideos::distance(videos[i], videos[k])) + "  " +
                             cli::display_text(videos[i].path) + " | " +
                             cli::display_text(videos[k].path) + "\n");
            }
        }
    }
    const std::vector<std::vector<uint32_t>> groups = simvideos::group(videos, threshold);
    const double total_ms = platform::elapsed_ms(t0);

    [[maybe_unused]] const Status saved = cache.save(cache_file);

    uint64_t members = 0;
    for (const auto& g : groups) members += g.size();
    console::out("ffmpeg " + cli::display_text(tools->ffmpeg) + "; scan " +
                 cli::fmt::fixed(s.ms, 0) + " ms; videos >= " + std::to_string(min_bytes >> 20) +
                 " MB: " + std::to_string(cand_count) + " (" + std::to_string(videos.size()) +
                 " readable); " + std::to_string(progress.cache_hits.load()) +
                 " cache hits; total " + cli::fmt::fixed(total_ms, 0) + " ms; " +
                 std::to_string(groups.size()) + " groups, " + std::to_string(members) +
                 " videos\n");
    const uint64_t top = top_arg(args);
    for (size_t k = 0; k < groups.size() && k < top; ++k) {
        const auto& g = groups[k];
        std::string text_out = "  group of " + std::to_string(g.size()) + ":\n";
        for (size_t m = 0; m < g.size() && m < MEMBERS_SHOWN; ++m) {
            const simvideos::Video& v = videos[g[m]];
            text_out += "      " + std::to_string(v.width) + "x" + std::to_string(v.height) + "  " +
                        cli::fmt::right(cli::fmt::fixed(v.duration, 1), 6) + " s  " +
                        cli::fmt::right(cli::fmt::fixed(static_cast<double>(v.size) / MIB, 1), 8) +
                        " MB  " + cli::display_text(v.path) + "\n";
        }
        console::out(text_out);
    }
}

}  // namespace qmk::similar
