// The commands with the real outside programs of a Debian machine: copies of
// a real photograph made by ImageMagick, clips made by ffmpeg from its own
// test sources, and the real Claude Code installed from npm (not logged in).
// Each search runs twice: the second run is served from its cache. The video
// search also runs under limits on memory and threads, which ffmpeg inherits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/shortage.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/line_format.hpp"
#include "support/memory_cgroup.hpp"
#include "support/npm_ai_tools.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"
#include "support/thread_limit_user.hpp"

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

    // In "videos", `count` of: a clip of a test source, a re-encode of it, a copy of the clip
    // (each video costs six runs of ffmpeg); the folder.
    std::string make_clips(int count) {
        EXPECT_TRUE(fs::exists("/usr/bin/ffmpeg")) << "ffmpeg missing: run scripts/deps.sh test";
        const std::string clips = dir_.mkdir("videos");
        auto ffmpeg = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"});
            const auto r = run_process(args);
            EXPECT_EQ(r.code, 0) << r.err;
        };
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "3", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", clips + "/clip.mp4"});
        if (count >= 2)
            ffmpeg({"-i", clips + "/clip.mp4", "-c:v", "mpeg4", "-q:v", "10", clips + "/clip.avi"});
        if (count >= 3) fs::copy_file(clips + "/clip.mp4", clips + "/copy.mp4");
        age("videos");
        return clips;
    }

    // The search over the clips; small frames of a small clip carry much coding noise: a looser
    // threshold.
    static std::vector<std::string> videos_args(const std::string& clips) {
        return {"similar-videos", clips, "--min-mb", "0", "--threshold", "96", "--top", "1"};
    }

    // What the search over the clips answers without a limit, with `hits` from the cache.
    std::vector<Line> whole_answer(int hits) const {
        std::vector<std::string> order = {"clip.mp4", "clip.avi"};
        if (size("videos/clip.avi") > size("videos/clip.mp4")) std::swap(order[0], order[1]);
        std::vector<Line> want = {
            {"ffmpeg {}; scan {:.0} ms; videos >= {} MB: {} ({} readable); {} cache hits; total "
             "{:.0} ms; {} groups, {} videos",
             {"/usr/bin/ffmpeg", ANY, 0, 2, 2, hits, ANY, 1, 2}},
            {"  group of {}:", {2}}};
        for (const std::string& name : order) {
            want.push_back(
                {"      {}x{}  {:>6.1} s  {:>8.1} MB  {}",
                 {160, 120, 3.0, size("videos/" + name) / MIB, dir_.native("videos/" + name)}});
        }
        return want;
    }

    // What the search answers from no cache over `count` videos of one source, all readable and
    // in one group, in whichever order they lead.
    static std::vector<Line> answer_of(int count) {
        const int grouped = count > 1 ? count : 0;
        std::vector<Line> want = {
            {"ffmpeg {}; scan {:.0} ms; videos >= {} MB: {} ({} readable); {} cache hits; total "
             "{:.0} ms; {} groups, {} videos",
             {"/usr/bin/ffmpeg", ANY, 0, count, count, 0, ANY, grouped > 0 ? 1 : 0, grouped}}};
        if (grouped > 0) want.push_back({"  group of {}:", {grouped}});
        for (int i = 0; i < grouped; ++i)
            want.push_back({"      {}x{}  {:>6.1} s  {:>8.1} MB  {}", {160, 120, 3.0, ANY, ANY}});
        return want;
    }

    // A run under a limit: the answer `whole` gives, or exactly `line` and exit code 1.
    static void expect_whole_or(const testing::ProcessResult& r, std::string_view line,
                                const std::vector<Line>& whole) {
        if (r.code == cli::exit::FAILED) {
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.out, "");
            return;
        }
        EXPECT_EQ(r.code, 0) << "124: the search never ended; " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(lines_match(r.out, whole));
    }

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
    const std::string clips = make_clips(2);
    struct Run {
        const char* what;
        int limit_mib;  // of the address space (`ulimit -v`); 0 for none
        int hits;
    };
    // ffmpeg inherits a limit on the address space: at 512 MiB its threads did not fit (it read
    // none of the clips), on one thread it reads them as without a limit.
    const Run runs[] = {{"cold, ulimit -v 512M", 512, 0}, {"warm", 0, 2}};
    // the sanitizers' shadow memory needs the whole address space
    const bool limits = !testing::SANITIZED;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        const int limit_mib = limits ? run.limit_mib : 0;
        std::vector<std::string> argv = {QMK_CLI_PATH};
        if (limit_mib != 0)
            argv = {"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                    std::to_string(limit_mib * 1024), QMK_CLI_PATH};
        for (const std::string& a : videos_args(clips)) argv.push_back(a);
        const auto r = run_process(argv, env_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(lines_match(r.out, whole_answer(run.hits)));
    }
    if (!limits) return;
    // From 64 to 256 MiB ffprobe and ffmpeg cannot even load their libraries ("failed to map
    // segment from shared object"): that is the command's want of memory, not the clips' fault,
    // which once had every clip named unreadable and the search end well with no group.
    std::vector<std::future<testing::ProcessResult>> sweep;
    for (const int mib : {64, 128, 256}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"",
                                         std::to_string(mib * 1024), QMK_CLI_PATH};
        for (const std::string& a : videos_args(clips)) argv.push_back(a);
        argv.push_back("--fresh");
        testing::ProcessOptions o = env_;
        o.env["FERROVANE_DATA_DIR"] = dir_.mkdir("data-" + std::to_string(mib));
        sweep.push_back(std::async(std::launch::async, [argv, o] { return run_process(argv, o); }));
    }
    for (size_t i = 0; i < sweep.size(); ++i) {
        SCOPED_TRACE("ulimit -v " + std::to_string(64 << i) + "M");
        expect_whole_or(sweep[i].get(), cli::NO_MEMORY_LINE, whole_answer(0));
    }
}

// Under a limit on the user's threads (`ulimit -u`), beside twenty other programs of the user,
// the search gives the whole answer or says that a thread could not start. ffmpeg's own threads
// once did not start there: clips were named unreadable ("Resource temporarily unavailable") and
// the search ended well with fewer groups, or ffmpeg waited for ever.
TEST_F(SimilarReal, VideosUnderALimitOnTheUsersThreads) {
    if (!testing::can_switch_users()) GTEST_SKIP() << "needs root to run as another user";
    // Most of its time is the real programs' starts; the sanitized build runs the same code with
    // the stand-in programs.
    if (testing::SANITIZED) GTEST_SKIP() << "dozens of real ffmpeg runs, slow under the sanitizers";
    // One clip: its five frames were taken at once, each ffmpeg with threads of its own.
    const std::string clips = make_clips(1);
    std::vector<std::string> search = videos_args(clips);
    search.push_back("--fresh");
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::add);
    // $1 the limit, then the command.
    const std::string script =
        "ulimit -u \"$1\" || exit 90; held=(); for ((i = 0; i < 20; i++)); do sleep 60 & "
        "held+=($!); done; shift; \"$@\"; rc=$?; kill \"${held[@]}\" 2>/dev/null; wait; "
        "exit $rc";
    testing::ProcessOptions o = env_;
    // Side by side, each as a user of its own: the limit counts the threads of the user.
    const int limits[] = {26, 52, 84, 120};
    std::vector<std::future<testing::ProcessResult>> runs;
    uint32_t uid = testing::uid_base();
    for (const int limit : limits) {
        uid = testing::free_uid(uid + 1);
        std::vector<std::string> args = {std::to_string(limit), QMK_CLI_PATH};
        args.insert(args.end(), search.begin(), search.end());
        o.env["FERROVANE_DATA_DIR"] = dir_.mkdir("data-" + std::to_string(limit));
        fs::permissions(o.env["FERROVANE_DATA_DIR"].value(), fs::perms::all);
        const auto argv = testing::as_user(uid, script, args, 120);
        runs.push_back(std::async(std::launch::async, [argv, o] { return run_process(argv, o); }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("ulimit -u " + std::to_string(limits[i]));
        expect_whole_or(runs[i].get(), cli::NO_THREAD_LINE, answer_of(1));
    }
}

// In a control group of 24 MiB (with the command's own memory in it) several programs at once
// were killed by the kernel ("ended by signal 9") and the search ended well with no group: the
// search now runs what fits, and a program the kernel kills for want of memory is the command's
// shortage.
TEST_F(SimilarReal, VideosInAControlGroupOf24MiB) {
    if (testing::SANITIZED) GTEST_SKIP() << "the sanitizers' own memory does not fit in 24 MiB";
    testing::MemoryCgroup group(24 << 20);
    if (!group.skip.empty()) GTEST_SKIP() << group.skip;
    // Three videos: three programs at once did not fit.
    const std::string clips = make_clips(3);
    std::vector<std::string> argv = {QMK_CLI_PATH};
    for (const std::string& a : videos_args(clips)) argv.push_back(a);
    argv.push_back("--fresh");
    expect_whole_or(run_process(group.wrap(argv), env_), cli::NO_MEMORY_LINE, answer_of(3));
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
