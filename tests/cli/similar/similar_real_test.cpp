// The commands with the real outside programs of a Debian machine: copies of
// a real photograph made by ImageMagick, clips made by ffmpeg from its own
// test sources, and the real Claude Code installed from npm (not logged in).
// Each search runs twice: the second run is served from its cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/line_format.hpp"
#include "support/npm_ai_tools.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::similar {
namespace {

namespace fs = std::filesystem;
using testing::ANY;
using testing::Line;
using testing::lines_match;
using testing::run_cli;
using testing::run_process;

using testing::PAST;
constexpr double MIB = 1'048'576.0;
// A portrait photograph shipped by Debian's python-matplotlib-data (scripts/deps.sh).
constexpr const char* PHOTO = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

class SimilarReal : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::isolated_env(dir_.path());
        env_.env["RS_QUAYMARK_NO_FFMPEG"] = std::nullopt;
    }
    // Every file below `rel` written long ago, so that the caches keep them.
    void age(const std::string& rel) const {
        for (const auto& e : fs::directory_iterator(dir_ / rel))
            ASSERT_TRUE(platform::set_mtime(e.path().string(), PAST).has_value());
    }
    uint64_t size(const std::string& rel) const { return fs::file_size(dir_ / rel); }

    testing::TempDir dir_;
    testing::ProcessOptions env_;
};

TEST_F(SimilarReal, ImagesOfARealPhoto) {
    ASSERT_TRUE(fs::exists(PHOTO)) << PHOTO << " missing: run scripts/deps.sh test";
    const std::string pics = dir_.mkdir("pictures");
    // One ImageMagick run: the scaled photo, a copy at half size, one in WebP, a mirror image.
    const auto made = run_process({"/usr/bin/convert",
                                   PHOTO,
                                   "-resize",
                                   "240x",
                                   "-write",
                                   pics + "/base.png",
                                   "(",
                                   "+clone",
                                   "-resize",
                                   "50%",
                                   "-write",
                                   pics + "/half.jpg",
                                   "+delete",
                                   ")",
                                   "(",
                                   "+clone",
                                   "-write",
                                   pics + "/copy.webp",
                                   "+delete",
                                   ")",
                                   "-flop",
                                   pics + "/mirror.png"});
    ASSERT_EQ(made.code, 0) << made.err;
    age("pictures");

    // Full-size copies lead, the larger file first.
    std::vector<std::string> order = {"base.png", "copy.webp"};
    if (size("pictures/copy.webp") > size("pictures/base.png")) std::swap(order[0], order[1]);
    order.push_back("half.jpg");
    uint64_t all = 0;
    for (const auto& e : fs::directory_iterator(pics)) all += fs::file_size(e.path());
    const uint64_t extra = size("pictures/" + order[1]) + size("pictures/half.jpg");
    const std::string stats =
        "scan {:.0} ms; pictures >= {} KB: {} ({} readable); read {:.2} GB, {} cache hits; "
        "hashing {:.0} ms, total {:.0} ms; threshold {}: {} groups, {} pictures, extra copies "
        "{:.1} MB";
    auto want = [&](double read, int hits) {
        std::vector<Line> lines = {
            {"frame sequences: {} ({} pictures, {:.1} MB)", {0, 0, 0.0}},
            {stats, {ANY, 0, 4, 4, read, hits, ANY, ANY, 10, 1, 3, extra / MIB}},
            {"  group of {}:", {3}}};
        for (const std::string& name : order) {
            const bool half = name == "half.jpg";
            lines.push_back(
                {"      {}x{}  {:>8.1} KB  {}",
                 {half ? 120 : 240, ANY, static_cast<double>(size("pictures/" + name)) / 1024,
                  dir_.native("pictures/" + name)}});
        }
        return lines;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "cold" : "warm");
        const auto r =
            run_cli({"similar-images", pics, "--min-kb", "0", "--threshold", "10"}, env_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(lines_match(r.out, run == 0 ? want(all / 1073741824.0, 0) : want(0.0, 4)));
    }
}

TEST_F(SimilarReal, VideosOfFfmpegClips) {
    ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg")) << "ffmpeg missing: run scripts/deps.sh test";
    const std::string clips = dir_.mkdir("videos");
    // A clip of a test source and a re-encode of it (each video costs six runs of ffmpeg).
    auto ffmpeg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"});
        const auto r = run_process(args);
        ASSERT_EQ(r.code, 0) << r.err;
    };
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "3", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", clips + "/clip.mp4"});
    ffmpeg({"-i", clips + "/clip.mp4", "-c:v", "mpeg4", "-q:v", "10", clips + "/clip.avi"});
    age("videos");

    std::vector<std::string> order = {"clip.mp4", "clip.avi"};
    if (size("videos/clip.avi") > size("videos/clip.mp4")) std::swap(order[0], order[1]);
    const std::string stats =
        "ffmpeg {}; scan {:.0} ms; videos >= {} MB: {} ({} readable); {} cache hits; total {:.0} "
        "ms; {} groups, {} videos";
    struct Run {
        const char* what;
        int limit_mib;  // of the address space (`ulimit -v`); 0 for none
        bool fresh;
        int hits;
    };
    // ffmpeg inherits a limit on the address space: at 512 MiB its threads did not fit (it read
    // none of the clips), on one thread it reads them as without a limit. At 128 MiB it may not
    // even load its libraries, and then each clip is named with the line it wrote.
    const Run runs[] = {{"cold, ulimit -v 512M", 512, false, 0},
                        {"warm", 0, false, 2},
                        {"ulimit -v 128M, from no cache", 128, true, 0}};
    // the sanitizers' shadow memory needs the whole address space
    const bool limits = !testing::SANITIZED;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        if (!limits && run.fresh) continue;
        const int limit_mib = limits ? run.limit_mib : 0;
        // Small frames of a small clip carry much coding noise: a looser threshold.
        std::vector<std::string> argv = {QMK_CLI_PATH};
        if (limit_mib != 0)
            argv = {"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                    std::to_string(limit_mib * 1024), QMK_CLI_PATH};
        argv.insert(argv.end(),
                    {"similar-videos", clips, "--min-mb", "0", "--threshold", "96", "--top", "1"});
        if (run.fresh) argv.push_back("--fresh");
        const auto r = run_process(argv, env_);
        EXPECT_EQ(r.code, 0) << r.err;
        if (limit_mib == 128 && !r.err.empty()) {
            // What was not read is named, with the program's own words.
            uint64_t named = 0;
            for (const std::string& line : testing::lines_of(r.err)) {
                const std::string head = "影片無法讀取 / unreadable videos: ";
                ASSERT_TRUE(line.starts_with(head)) << line;
                EXPECT_TRUE(line.find("): ffprobe: ") != std::string::npos ||
                            line.find("): ffmpeg: ") != std::string::npos)
                    << line;
                named += std::stoull(line.substr(head.size()));
            }
            EXPECT_TRUE(lines_match(
                r.out, {{stats, {"/usr/bin/ffmpeg", ANY, 0, 2, 2 - named, 0, ANY, 0, 0}}}));
            continue;
        }
        EXPECT_EQ(r.err, "");
        std::vector<Line> want = {{stats, {"/usr/bin/ffmpeg", ANY, 0, 2, 2, run.hits, ANY, 1, 2}},
                                  {"  group of {}:", {2}}};
        for (const std::string& name : order) {
            want.push_back(
                {"      {}x{}  {:>6.1} s  {:>8.1} MB  {}",
                 {160, 120, 3.0, size("videos/" + name) / MIB, dir_.native("videos/" + name)}});
        }
        EXPECT_TRUE(lines_match(r.out, want));
    }
}

TEST_F(SimilarReal, AskTheRealClaudeCodeNotLoggedIn) {
    const testing::NpmAiTools tools = testing::npm_ai_tools();
    if (!tools.skip.empty()) GTEST_SKIP() << tools.skip;
    dir_.write("root/stuff/a.txt", "a");
    // The tool and node; a home of its own: no login, no settings.
    env_.env["PATH"] = tools.bin + ":/usr/bin:/bin";
    env_.env["HOME"] = dir_.mkdir("home");
    const auto r = run_cli({"ai-ask", dir_ / "root", dir_ / "root/stuff"}, env_);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = testing::lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_TRUE(lines_match(lines[0] + "\n" + lines[1] + "\n",
                            {{"Claude Code {} (Claude Code); asking about {} folder(s)", {ANY, 1}},
                             {"answered in {:.1} s", {ANY}}}));
    // The tool's own reply ("Not logged in ...") quoted after the failure words.
    EXPECT_TRUE(lines[2].starts_with("failed: Claude Code 回報錯誤：")) << lines[2];
    EXPECT_NE(lines[2].find("log"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace qmk::similar
