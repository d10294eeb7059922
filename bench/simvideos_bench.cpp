// Similar videos: what signing a new clip costs on one worker (one ffprobe run, then the five
// ffmpeg frame grabs at once), against the same six program runs one after another (goal: at
// most half their time) and against its floor, the same runs with the five grabs started at once
// without the library; and a warm run over many cached videos, which must start no program at
// all.
// Usage: simvideos_bench [WORK_DIR] [CACHED]   (default $TMPDIR, 1000 cached videos)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/duplicates/simvideos.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

using namespace qmk;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "simvideos_bench: %s\n", what.c_str());
    std::exit(1);
}

void run_or_fail(const std::string& program, std::vector<std::string> args) {
    platform::Command c;
    c.program = program;
    c.args = std::move(args);
    auto r = platform::run(c, {});
    if (!r || r->exit_code != 0) fail(program + " failed: " + (r ? r->err : r.error().message));
}

dupes::Candidate candidate_of(const std::string& path) {
    auto info = platform::stat_path(path);
    if (!info) fail("cannot read " + path);
    dupes::Candidate c;
    c.path = c.native = path;
    c.size = info->size;
    c.mtime = static_cast<uint32_t>(info->mtime);
    return c;
}

// A new 10-second clip signed on one worker, against the same six runs one after another
// without the library.
void new_clip(const simvideos::Tools& tools, const std::string& dir) {
    const std::string clip = dir + "/simvideos-bench-clip.mp4";
    run_or_fail(tools.ffmpeg, {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=640x360:rate=25", "-t", "10", "-c:v", "libx264",
                               "-preset", "veryfast", "-pix_fmt", "yuv420p", clip});
    std::vector<double> ours, bare, floor;
    for (int i = 0; i < 5; ++i) {
        simvideos::Cache cache;
        simimages::Progress p;
        auto t0 = Clock::now();
        auto r = simvideos::hash_all(tools, {candidate_of(clip)}, cache, p, 1);
        ours.push_back(Ms(Clock::now() - t0).count());
        if (!r || r->size() != 1 || (*r)[0].frames.size() != 5) fail("the clip was not signed");

        auto probe = [&] {
            run_or_fail(tools.ffprobe,
                        {"-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=width,height:format=duration", "-of", "json", clip});
        };
        auto grab = [&](double f) {
            run_or_fail(tools.ffmpeg, {"-v", "error", "-ss", simvideos::time_text(f * 10.0), "-i",
                                       clip, "-frames:v", "1", "-vf", "scale=64:-2", "-f",
                                       "image2pipe", "-c:v", "png", "-"});
        };
        t0 = Clock::now();
        probe();
        for (const double f : simvideos::FRAME_POSITIONS) grab(f);
        bare.push_back(Ms(Clock::now() - t0).count());

        // The floor: the same runs without the library, the five grabs started at once.
        t0 = Clock::now();
        probe();
        std::vector<std::thread> grabs;
        for (const double f : simvideos::FRAME_POSITIONS) grabs.emplace_back(grab, f);
        for (auto& t : grabs) t.join();
        floor.push_back(Ms(Clock::now() - t0).count());
    }
    constexpr double GOAL = 0.5;
    const double ratio = median(ours) / median(bare);
    std::printf(
        "new 10 s clip, one worker: %.0f ms; the same six program runs one after another: "
        "%.0f ms; ratio %.2f (goal: at most %.2f, %s)\n",
        median(ours), median(bare), ratio, GOAL, ratio <= GOAL ? "met" : "missed");
    std::printf(
        "floor: the probe, then the five grabs at once without the library: %.0f ms; "
        "one worker / floor %.2f\n",
        median(floor), median(ours) / median(floor));
    (void)platform::remove_file(clip);
}

// A warm run: the cache file loaded, every candidate answered from it, the groups found.
void warm(const std::string& dir, size_t count) {
    simvideos::Cache cache;
    std::vector<dupes::Candidate> cands;
    for (size_t i = 0; i < count; ++i) {
        dupes::Candidate c;
        c.path = c.native = dir + "/videos/clip-" + std::to_string(i) + ".mp4";
        c.size = 10'000'000 + i;
        c.mtime = 1'600'000'000;
        c.id = static_cast<uint32_t>(i);
        simvideos::VideoEntry e{c.size, c.mtime, 60.0 + static_cast<double>(i % 7), 1920, 1080, {}};
        for (uint64_t k = 0; k < 5; ++k) {
            simimages::FrameHash h;
            for (uint64_t w = 0; w < 8; ++w) h.words[w] = (i * 0x9E3779B97F4A7C15ull) ^ (k << w);
            e.frames.push_back(h);
        }
        cache.map[simvideos::Cache::key(c.path)] = e;
        cands.push_back(c);
    }
    const std::string file = dir + "/simvideos-bench-cache.json";
    if (!cache.save(file)) fail("cannot write " + file);
    // Programs that do not exist: any run the cache does not spare fails the check below.
    const simvideos::Tools none{dir + "/no-such-ffmpeg", dir + "/no-such-ffprobe"};
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        simvideos::Cache loaded = simvideos::Cache::load(file);
        simimages::Progress p;
        auto r = simvideos::hash_all(none, cands, loaded, p);
        if (!r || r->size() != count || p.cache_hits.load() != count)
            fail("the warm run did not answer every video from the cache");
        const auto groups = simvideos::group(*r, 14);
        times.push_back(Ms(Clock::now() - t0).count());
    }
    std::printf("warm run over %zu cached videos (load, sign, group): %.1f ms, no program run\n",
                count, median(times));
    (void)platform::remove_file(file);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : platform::temp_dir();
    const size_t count = argc > 2 ? std::stoul(argv[2]) : 1000;
    auto tools = simvideos::find_ffmpeg(std::nullopt);
    if (!tools) fail("ffmpeg and ffprobe are not on PATH (scripts/deps.sh bench)");
    new_clip(*tools, dir);
    warm(dir, count);
}
