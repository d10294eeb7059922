// Similar videos against the stand-in ffprobe and ffmpeg: finding the programs, their exact
// command lines, what their output must look like, the run with its cache and its workers; and
// the pure parts (worker count, pair test, grouping, cache text).
#include "core/duplicates/simvideos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/process_probe.hpp"
#include "support/tempdir.hpp"

namespace qmk::simvideos {
namespace {

using testing::EnvGuard;
using testing::FakeFfmpeg;
using testing::probe_line;

using testing::PAST;

// Under Wine every program start takes about half a second: tests that start dozens of programs
// run on Linux alone, and the Windows build starts one probe and one video's five frames
// (`SimVideosTools.CommandLines`), which covers what differs there (the ".exe" names, the
// command line built from the arguments, PNG bytes through the pipe).
constexpr const char* MANY_STARTS = "dozens of program starts, about 0.5 s each under Wine";

std::string exe(std::string_view name) {
    return std::string(name) + (platform::windows_programs() ? ".exe" : "");
}

// ---------------------------------------------------------------------------
// Finding the programs

TEST(SimVideosTools, FoundInTheGivenFolderOrOnPath) {
    FakeFfmpeg fake;
    const testing::TempDir& d = fake.dir();
    const std::string bin = fake.bin();
    const std::string half = d.mkdir("half");  // ffmpeg alone
    std::filesystem::copy_file(QMK_FAKE_FFMPEG_PATH, half + "/" + exe("ffmpeg"));
    const std::string dirs = d.mkdir("dirs");  // "programs" that are folders
    d.mkdir("dirs/" + exe("ffmpeg"));
    d.mkdir("dirs/" + exe("ffprobe"));
    const char sep = platform::windows_programs() ? ';' : ':';
    const std::string path = half + sep + dirs + sep + bin;

    EnvGuard no_off;
    no_off.unset("RS_QUAYMARK_NO_FFMPEG");
    EnvGuard on_path("PATH", path);
    auto found = find_ffmpeg(std::nullopt);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ffmpeg, fake.tools().ffmpeg);
    EXPECT_EQ(found->ffprobe, fake.tools().ffprobe);
    EXPECT_TRUE(find_ffmpeg(std::string()).has_value()) << "an empty folder searches PATH";
    // A given folder is the only place looked at.
    EXPECT_FALSE(find_ffmpeg(half).has_value());
    EXPECT_FALSE(find_ffmpeg(dirs).has_value());
    EXPECT_TRUE(find_ffmpeg(bin).has_value());
    {
        EnvGuard empty("RS_QUAYMARK_NO_FFMPEG", "");
        EXPECT_TRUE(find_ffmpeg(bin).has_value()) << "set but empty changes nothing";
    }
    {
        EnvGuard off("RS_QUAYMARK_NO_FFMPEG", "1");
        EXPECT_FALSE(find_ffmpeg(bin).has_value());
        EXPECT_FALSE(find_ffmpeg(std::nullopt).has_value());
    }
    {
        EnvGuard only_half("PATH", half + sep + dirs);
        EXPECT_FALSE(find_ffmpeg(std::nullopt).has_value());
    }
    {
        EnvGuard no_path;
        no_path.unset("PATH");
        EXPECT_FALSE(find_ffmpeg(std::nullopt).has_value());
    }
}

// ---------------------------------------------------------------------------
// ffprobe

// On one thread (under a memory limit) ffprobe is asked for one thread, ffmpeg for one thread
// in its decoder and filters (before the input) and in its encoder (after it), and the five
// grabs go one after the other, in frame order.
TEST(SimVideosTools, CommandLines) {
    FakeFfmpeg fake;
    for (const bool one_thread : {false, true}) {
        SCOPED_TRACE(one_thread ? "on one thread" : "threads as the programs choose");
        // One probe and five frames are what the Windows build is to start (see MANY_STARTS).
        if (one_thread && testing::wine_host()) continue;
        Tools tools = fake.tools();
        tools.one_thread = one_thread;
        // Blanks in a name test how the arguments reach the program.
        const std::string v = fake.video(one_thread ? "my clip (2).mp4" : "my clip (1).mp4",
                                         probe_line("\"41.0\"", 1920, 1080) + "seed 4\n");
        const auto probe = probe_video(tools, v);
        ASSERT_TRUE(probe.has_value());
        EXPECT_EQ(probe->duration, 41.0);
        EXPECT_EQ(probe->width, 1920u);
        EXPECT_EQ(probe->height, 1080u);
        const auto frames = grab_frames(tools, v, probe->duration, FRAME_WIDTH);
        ASSERT_EQ(frames.size(), 5u);
        for (const auto& f : frames) {
            EXPECT_EQ(f.width(), 64u);
            EXPECT_EQ(f.height(), 36u);
        }
        using Words = std::vector<std::string>;
        const Words one = one_thread ? Words{"-threads", "1"} : Words{};
        Words probe_call = {"ffprobe", "-v", "error"};
        probe_call.insert(probe_call.end(), one.begin(), one.end());
        probe_call.insert(probe_call.end(),
                          {"-select_streams", "v:0", "-show_entries",
                           "stream=width,height:format=duration", "-of", "json", v});
        std::vector<Words> want = {probe_call};
        for (const char* at : {"4.100", "12.300", "20.500", "28.700", "36.900"}) {
            Words grab = {"ffmpeg", "-v", "error"};
            if (one_thread) grab.insert(grab.end(), {"-threads", "1", "-filter_threads", "1"});
            grab.insert(grab.end(), {"-ss", at, "-i", v, "-frames:v", "1", "-vf", "scale=64:-2",
                                     "-f", "image2pipe", "-c:v", "png"});
            grab.insert(grab.end(), one.begin(), one.end());
            grab.push_back("-");
            want.push_back(grab);
        }
        auto calls = FakeFfmpeg::calls(v);
        ASSERT_EQ(calls.size(), want.size());
        // The five grabs run at once, so they start in any order; on one thread in order.
        if (!one_thread) {
            std::sort(calls.begin() + 1, calls.end());
            std::sort(want.begin() + 1, want.end());
        }
        EXPECT_EQ(calls, want);
    }
}

TEST(SimVideosTools, ProbeTakesOnlyTheExpectedForm) {
    if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;
    FakeFfmpeg fake;
    struct Case {
        const char* what;
        std::string script;
        std::optional<Probe> want;
    };
    const std::string ok_format = R"(,"format":{"duration":"10.0"}})";
    const Case cases[] = {
        {"duration as text", probe_line("\"12.5\"", 1920, 1080), Probe{12.5, 1920, 1080}},
        {"a leading plus", probe_line("\"+3.25\""), Probe{3.25, 64, 36}},
        {"width of 0", probe_line("\"1\"", 0, 0), Probe{1, 0, 0}},
        {"duration as a number", probe_line("12.5"), std::nullopt},
        {"N/A", probe_line("\"N/A\""), std::nullopt},
        {"inf", probe_line("\"inf\""), std::nullopt},
        {"nan", probe_line("\"nan\""), std::nullopt},
        {"zero", probe_line("\"0.000000\""), std::nullopt},
        {"negative", probe_line("\"-4.0\""), std::nullopt},
        {"blank after", probe_line("\"4.0 \""), std::nullopt},
        {"width 1920.0", R"(probe {"streams":[{"width":1920.0,"height":1080}])" + ok_format,
         std::nullopt},
        {"width past u32", R"(probe {"streams":[{"width":4294967296,"height":1}])" + ok_format,
         std::nullopt},
        {"negative height", R"(probe {"streams":[{"width":1,"height":-1}])" + ok_format,
         std::nullopt},
        {"no height", R"(probe {"streams":[{"width":64}])" + ok_format, std::nullopt},
        {"audio only", R"(probe {"programs":[],"streams":[])" + ok_format, std::nullopt},
        {"no streams", R"(probe {"format":{"duration":"10.0"}})", std::nullopt},
        {"no format", R"(probe {"streams":[{"width":64,"height":36}]})", std::nullopt},
        {"not JSON", "probe Invalid data found when processing input", std::nullopt},
        {"nothing printed", "", std::nullopt},
        {"stream not an object", R"(probe {"streams":[7])" + ok_format, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string v = fake.video("p" + std::to_string(n++) + ".mp4", c.script + "\n");
        const auto got = probe_video(fake.tools(), v);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->duration, c.want->duration);
            EXPECT_EQ(got->width, c.want->width);
            EXPECT_EQ(got->height, c.want->height);
        }
    }
    // A file that is not there is never handed over.
    EXPECT_FALSE(probe_video(fake.tools(), fake.dir() / "missing.mp4").has_value());
    EXPECT_TRUE(FakeFfmpeg::calls(fake.dir() / "missing.mp4").empty());
}

TEST(SimVideosTools, BothOutputStreamsAreDrained) {
    if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;
    FakeFfmpeg fake;
    // 1 MiB on standard error before anything on standard output.
    const std::string v = fake.video("noisy.mp4", probe_line() + "noisy\nseed 3\n");
    EXPECT_TRUE(probe_video(fake.tools(), v).has_value());
    EXPECT_TRUE(grab_frame(fake.tools(), v, 1.0, 64).has_value());
}

// ---------------------------------------------------------------------------
// ffmpeg

TEST(SimVideosTools, FramesAtTheFiveFractions) {
    EXPECT_EQ(time_text(12.3), "12.300");
    EXPECT_EQ(time_text(0.0), "0.000");
    EXPECT_EQ(time_text(5999.99949), "5999.999");
    if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;

    FakeFfmpeg fake;
    struct Case {
        double duration;
        std::vector<std::string> times;
    };
    const Case cases[] = {
        {10.0, {"1.000", "3.000", "5.000", "7.000", "9.000"}},
        {0.5, {"0.050", "0.150", "0.250", "0.350", "0.450"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        const std::string v = fake.video("f" + std::to_string(n++) + ".mkv", "seed 1\n");
        EXPECT_EQ(grab_frames(fake.tools(), v, c.duration, FRAME_WIDTH).size(), 5u);
        std::vector<std::string> times;
        for (const auto& call : FakeFfmpeg::calls(v)) times.push_back(call.at(4));
        std::sort(times.begin(), times.end());  // started at once, in any order
        EXPECT_EQ(times, c.times);
    }
}

// The frames that fail are left out, and the first failure says why: ffmpeg's last line on its
// standard error, else how it ended or what its output lacked.
TEST(SimVideosTools, FramesThatFailAreLeftOut) {
    if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;
    FakeFfmpeg fake;
    struct Case {
        const char* what;
        std::string script;
        size_t frames;
        std::string why;  // the start of the first failure's message
    };
    const Case cases[] = {
        {"all there", "seed 1\n", 5, ""},
        {"one fails", "seed 1\nfail 3.000\n", 4, "ffmpeg: ended with exit code 1"},
        {"one fails and says why",
         "seed 1\nfail 3.000\ncomplain [png @ 0x5] ff_frame_thread_encoder_init failed\n", 4,
         "ffmpeg: [png @ 0x5] ff_frame_thread_encoder_init failed"},
        {"one is no PNG", "seed 1\ngarbage 9.000\n", 4,
         "ffmpeg: the frame at 9.000 s is no picture: "},
        {"nothing past the end", "seed 1\nend 6\n", 3,
         "ffmpeg: no picture for the frame at 7.000 s"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string v = fake.video("g" + std::to_string(n++) + ".mp4", c.script);
        Error failure;
        EXPECT_EQ(grab_frames(fake.tools(), v, 10.0, FRAME_WIDTH, &failure).size(), c.frames);
        EXPECT_EQ(failure.message.substr(0, c.why.size()), c.why);
        if (c.why.empty()) {
            EXPECT_EQ(failure.message, "");
        }
    }
}

// The five grabs of one video run at once (each waits here until all five are running), and
// the frames still come in their order.
TEST(SimVideosTools, TheFiveGrabsRunAtOnce) {
    if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;
    FakeFfmpeg fake;
    const std::string inside = fake.dir().mkdir("inside");
    const std::string v = fake.video("five.mp4", "seed 4\ngrab-barrier " + inside + " 5 5\n");
    const std::string alone = fake.video("alone.mp4", "seed 4\n");  // the same frames
    const auto frames = grab_frames(fake.tools(), v, 10.0, FRAME_WIDTH);
    ASSERT_EQ(frames.size(), 5u);
    const std::string text = testing::slurp(v + ".calls");
    size_t saw_all = 0;
    for (size_t at = text.find("saw 5\n"); at != std::string::npos;
         at = text.find("saw 5\n", at + 1))
        ++saw_all;
    EXPECT_EQ(saw_all, 5u) << text;
    // The frames of single grabs, in order.
    for (size_t k = 0; k < 5; ++k) {
        const auto t = time_text(FRAME_POSITIONS[k] * 10.0);
        const auto single = grab_frame(fake.tools(), alone, FRAME_POSITIONS[k] * 10.0, FRAME_WIDTH);
        ASSERT_TRUE(single.has_value()) << t;
        EXPECT_EQ(simimages::dhash17(frames[k]), simimages::dhash17(*single)) << t;
    }
}

// ---------------------------------------------------------------------------
// Worker count

TEST(SimVideosWorkers, CountFromTheVariableOrTheProcessors) {
    struct Case {
        std::optional<std::string_view> jobs;
        unsigned processors;
        uint64_t want;
    };
    const Case cases[] = {
        {std::nullopt, 0, 2},
        {std::nullopt, 1, 2},
        {std::nullopt, 5, 2},
        {std::nullopt, 6, 3},
        {std::nullopt, 7, 3},
        {std::nullopt, 8, 4},
        {std::nullopt, 11, 5},
        {std::nullopt, 12, 6},
        {std::nullopt, 15, 7},
        {std::nullopt, 16, 8},
        {std::nullopt, 32, 8},
        {"+3", 12, 3},
        {"12", 4, 12},
        {"0", 4, 0},
        {"1000000", 4, 1'000'000},
        {"18446744073709551615", 4, std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", 12, 6},  // past 64 bits
        {"-3", 12, 6},
        {"3 ", 12, 6},
        {" 3", 12, 6},
        {"3x", 12, 6},
        {"x", 12, 6},
        {"", 12, 6},
        {"+", 12, 6},
        {"++3", 12, 6},
        {"3.0", 12, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jobs.value_or("(unset)")) + " / " +
                     std::to_string(c.processors));
        EXPECT_EQ(worker_count(c.jobs, c.processors), c.want);
    }
    EnvGuard jobs("RS_QUAYMARK_VIDEO_JOBS", "+7");
    EXPECT_EQ(worker_count(), 7u);
}

// ---------------------------------------------------------------------------
// Pair test and grouping

simimages::FrameHash frame_with_bits(uint32_t bits) {
    simimages::FrameHash f;
    for (uint32_t b = 0; b < bits; ++b) f.words[b / 64] |= 1ull << (b % 64);
    return f;
}

Video video(double duration, std::vector<uint32_t> bits, uint64_t size = 1, uint32_t width = 64,
            uint32_t height = 36) {
    Video v;
    v.duration = duration;
    for (uint32_t b : bits) v.frames.push_back(frame_with_bits(b));
    v.size = size;
    v.width = width;
    v.height = height;
    return v;
}

TEST(SimVideosPairs, DurationsAndFrameDistances) {
    const std::vector<uint32_t> zero(5, 0);
    struct Case {
        const char* what;
        Video a, b;
        uint32_t distance;
        std::vector<std::pair<uint32_t, bool>> at;  // threshold → similar
    };
    const uint32_t far = std::numeric_limits<uint32_t>::max();
    const Case cases[] = {
        {"equal copies", video(50, {7, 7, 7, 7, 7}), video(50, {7, 7, 7, 7, 7}), 0, {{0, true}}},
        {"50.0 and 51.9", video(50.0, zero), video(51.9, zero), 0, {{0, true}}},
        {"50.0 and 52.1", video(50.0, zero), video(52.1, zero), 0, {{far, false}}},
        {"1000 and 1020", video(1000, zero), video(1020, zero), 0, {{0, true}}},
        {"1000 and 1021", video(1000, zero), video(1021, zero), 0, {{far, false}}},
        {"undefined duration", video(NAN, zero), video(NAN, zero), 0, {{far, false}}},
        {"mean of 10 12 14 16 17",
         video(9, zero),
         video(9, {10, 12, 14, 16, 17}),
         13,
         {{12, false}, {13, true}, {14, true}}},
        {"three cached frames", video(9, {0, 0, 0}), video(9, zero), far, {{far - 1, false}}},
        {"no frames", video(9, {}), video(9, {}), far, {{far - 1, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(distance(c.a, c.b), c.distance);
        for (const auto& [t, want] : c.at) {
            EXPECT_EQ(similar(c.a, c.b, t), want) << "threshold " << t;
            EXPECT_EQ(similar(c.b, c.a, t), want) << "threshold " << t << ", swapped";
        }
    }
}

TEST(SimVideosPairs, LargerVideosLeadAndLargerGroupsComeFirst) {
    const std::vector<Video> v = {
        video(10, {0, 0, 0, 0, 0}, 100, 640, 360),   // 0
        video(10, {0, 0, 0, 0, 0}, 300, 1280, 720),  // 1: more pixels, leads 0
        video(60, {0, 0, 0, 0, 0}, 500, 640, 360),   // 2: other duration
        video(60, {3, 3, 3, 3, 3}, 900, 640, 360),   // 3: larger file, leads 2
        video(10, {200, 200, 200, 200, 200}, 5),     // 4: alone
    };
    const std::vector<std::vector<uint32_t>> want = {{3, 2}, {1, 0}};
    EXPECT_EQ(group(v, 14), want);
    EXPECT_TRUE(group({}, 14).empty());
}

// ---------------------------------------------------------------------------
// The cache file

Cache sample_cache() {
    Cache c;
    simimages::FrameHash f;
    f.words = {0, 1, 2, 3, 4, 5, 6, ~0ull};
    c.map["c:\\clips\\\"a\".mp4"] = VideoEntry{1000, 1600000000, 12.0, 640, 480, {f, f}};
    c.map["c:\\clips\\b.mkv"] = VideoEntry{5, 4294967295u, 0.1, 64, 36, {}};
    return c;
}

const char* const SAMPLE =
    R"({"map":{"c:\\clips\\\"a\".mp4":[1000,1600000000,12.0,640,480,)"
    R"([[0,1,2,3,4,5,6,18446744073709551615],[0,1,2,3,4,5,6,18446744073709551615]]],)"
    R"("c:\\clips\\b.mkv":[5,4294967295,0.1,64,36,[]]}})";

TEST(SimVideosCache, ExactText) {
    EXPECT_EQ(sample_cache().text(), SAMPLE);
    EXPECT_EQ(Cache{}.text(), R"({"map":{}})");
    // A duration that JSON cannot hold never spoils the file.
    Cache bad = sample_cache();
    bad.map["x"] = VideoEntry{1, 2, INFINITY, 3, 4, {}};
    bad.map["y"] = VideoEntry{1, 2, NAN, 3, 4, {}};
    EXPECT_EQ(bad.text(), SAMPLE);
}

TEST(SimVideosCache, ReadableAndUnreadableTexts) {
    const std::string text = SAMPLE;
    const std::string map = text.substr(7, text.size() - 8);  // the map object
    const std::string entry = R"([1,2,3.5,4,5,[[1,2,3,4,5,6,7,8]]])";
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"as written", text, true},
        {"other members", R"({"v":[1,{"x":null}],"map":)" + map + R"(,"z":"y"})", true},
        {"white space around", " \n\t" + text + "\r\n ", true},
        {"one-element array", "[" + map + "]", true},
        {"whole-number duration", R"({"map":{"k":[1,2,12,4,5,[]]}})", true},
        {"duration in exponent form", R"({"map":{"k":[1,2,1.5e3,4,5,[]]}})", true},
        {"missing map", R"({"seg":{}})", false},
        {"map twice", R"({"map":{},"map":{}})", false},
        {"two-element array", "[" + map + ",{}]", false},
        {"map not an object", R"({"map":[]})", false},
        {"trailing text", text + "x", false},
        {"byte-order mark", "\xEF\xBB\xBF" + text, false},
        {"five elements", R"({"map":{"k":[1,2,3.5,4,5]}})", false},
        {"seven words", R"({"map":{"k":[1,2,3.5,4,5,[[1,2,3,4,5,6,7]]]}})", false},
        {"nine words", R"({"map":{"k":[1,2,3.5,4,5,[[1,2,3,4,5,6,7,8,9]]]}})", false},
        {"mtime past u32", R"({"map":{"k":[1,4294967296,3.5,4,5,[]]}})", false},
        {"size past u64", R"({"map":{"k":[18446744073709551616,2,3.5,4,5,[]]}})", false},
        {"word past u64", R"({"map":{"k":[1,2,3.5,4,5,[[1,2,3,4,5,6,7,18446744073709551616]]]}})",
         false},
        {"duration as text", R"({"map":{"k":[1,2,"3.5",4,5,[]]}})", false},
        {"duration null", R"({"map":{"k":[1,2,null,4,5,[]]}})", false},
        {"duration past a double", R"({"map":{"k":[1,2,1e999,4,5,[]]}})", false},
        {"width with a fraction", R"({"map":{"k":[1,2,3.5,4.0,5,[]]}})", false},
        {"good entry then bad", R"({"map":{"a":)" + entry + R"(,"b":[1]}})", false},
    };
    const Cache want = sample_cache();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Cache got = Cache::parse(c.text);
        EXPECT_EQ(!got.map.empty(), c.readable);
        if (c.readable && c.text.find("clips") != std::string::npos) {
            EXPECT_EQ(got.map, want.map);
        }
    }
}

TEST(SimVideosCache, SavedIntoANewFolderAndLoadedBack) {
    testing::TempDir dir;
    // Folders written in the path's own style ("\\" on Windows) are made as well.
    for (const std::string& file : {dir / "new/deeper/video-hash-cache-v2.json",
                                    dir.native("own/deeper/video-hash-cache-v2.json")}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(sample_cache().save(file).has_value());
        EXPECT_EQ(Cache::load(file).map, sample_cache().map);
    }
    EXPECT_TRUE(Cache::load(dir / "missing.json").map.empty());
    EnvGuard data("FERROVANE_DATA_DIR", dir.path());
    EXPECT_EQ(std::filesystem::path(Cache::file()).filename(), "video-hash-cache-v2.json");
    EXPECT_EQ(std::filesystem::path(Cache::file()).parent_path(),
              std::filesystem::path(dir.path()));
}

// ---------------------------------------------------------------------------
// The run

class SimVideosRun : public ::testing::Test {
  protected:
    // a and b: one video twice; c another; d loses its third frame; e holds no video stream.
    void SetUp() override {
        if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;
        const std::string probe = probe_line("\"20.0\"");
        paths_ = {fake_.video("a.mp4", probe + "seed 1\n"),
                  fake_.video("b.mkv", probe + "seed 1\n#copy\n"),
                  fake_.video("c.mp4", probe + "seed 2\n"),
                  fake_.video("d.mp4", probe + "seed 3\nfail 10.000\n"),
                  fake_.video("e.mp4", R"(probe {"streams":[],"format":{"duration":"20.0"}})")};
        for (const auto& p : paths_) ASSERT_TRUE(platform::set_mtime(p, PAST).has_value());
    }

    std::vector<dupes::Candidate> cands() const {
        std::vector<dupes::Candidate> out;
        for (size_t i = 0; i < paths_.size(); ++i)
            out.push_back(FakeFfmpeg::candidate(paths_[i], static_cast<uint32_t>(i + 1)));
        return out;
    }

    std::vector<size_t> runs() const {
        std::vector<size_t> n;
        for (const auto& p : paths_) n.push_back(FakeFfmpeg::calls(p).size());
        return n;
    }

    std::vector<Video> run(Cache& cache, simimages::Progress& p, uint64_t workers = 2) {
        auto r = hash_all(fake_.tools(), cands(), cache, p, workers);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::vector<Video>{};
    }

    FakeFfmpeg fake_;
    std::vector<std::string> paths_;
};

TEST_F(SimVideosRun, SignsGroupsAndCachesThenStartsNothingTheSecondTime) {
    Cache cache;
    simimages::Progress p;
    const auto videos = run(cache, p);
    ASSERT_EQ(videos.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(videos[i].path, paths_[i]);
        EXPECT_EQ(videos[i].frames.size(), 5u);
        EXPECT_EQ(videos[i].duration, 20.0);
        EXPECT_EQ(videos[i].width, 64u);
        EXPECT_EQ(videos[i].id, i + 1);
    }
    uint64_t all = 0;
    for (const auto& c : cands()) all += c.size;
    EXPECT_EQ(p.total.load(), 5u);
    EXPECT_EQ(p.done.load(), 5u);
    EXPECT_EQ(p.read_bytes.load(), all);
    EXPECT_EQ(p.cache_hits.load(), 0u);
    // One probe and five frames each; the video without a stream is not asked for frames.
    EXPECT_EQ(runs(), (std::vector<size_t>{6, 6, 6, 6, 1}));
    EXPECT_EQ(distance(videos[0], videos[1]), 0u);
    EXPECT_GT(distance(videos[0], videos[2]), 100u);
    // b is the larger file of the two.
    EXPECT_EQ(group(videos, 14), (std::vector<std::vector<uint32_t>>{{1, 0}}));
    ASSERT_EQ(cache.map.size(), 3u);
    EXPECT_EQ(cache.map.count(Cache::key(paths_[3])), 0u);

    // Through the file, as the next command would.
    const std::string file = fake_.dir() / "data/video-hash-cache-v2.json";
    ASSERT_TRUE(cache.save(file).has_value());
    Cache again = Cache::load(file);
    EXPECT_EQ(again.map, cache.map);
    simimages::Progress p2;
    const auto second = run(again, p2);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1].frames, videos[1].frames);
    EXPECT_EQ(p2.cache_hits.load(), 3u);
    EXPECT_EQ(p2.done.load(), 5u);
    // Only the two that failed are tried again.
    EXPECT_EQ(runs(), (std::vector<size_t>{6, 6, 6, 12, 2}));
}

TEST_F(SimVideosRun, ChangedFilesAreSignedAgainAndOldEntriesUsedAsTheyAre) {
    Cache cache;
    simimages::Progress p;
    ASSERT_EQ(run(cache, p).size(), 3u);
    // An entry of three frames (left by an edited file) is used unchanged.
    cache.map[Cache::key(paths_[1])].frames.resize(3);
    ASSERT_TRUE(platform::set_mtime(paths_[0], PAST + 60).has_value());
    simimages::Progress p2;
    const auto videos = run(cache, p2);
    ASSERT_EQ(videos.size(), 3u);
    EXPECT_EQ(runs()[0], 12u);
    EXPECT_EQ(runs()[1], 6u);
    EXPECT_EQ(cache.map[Cache::key(paths_[0])].mtime, PAST + 60);
    EXPECT_EQ(videos[1].frames.size(), 3u);
    EXPECT_FALSE(similar(videos[0], videos[1], 512));
}

TEST_F(SimVideosRun, CancelledBeforeTheRun) {
    Cache cache;
    simimages::Progress p;
    p.cancel = true;
    EXPECT_TRUE(run(cache, p).empty());
    EXPECT_EQ(p.total.load(), 5u);
    EXPECT_EQ(p.done.load(), 0u);
    EXPECT_EQ(runs(), (std::vector<size_t>(5, 0)));
}

TEST_F(SimVideosRun, NotCachedUnlessAsScannedAndWrittenBefore) {
    // Written after the scan: the file is signed, but its signature is not kept.
    auto c = cands();
    c[0].size += 1;
    c[2].mtime += 1;
    c[1].exact = false;  // a name shown with U+FFFD
    Cache cache;
    simimages::Progress p;
    auto r = hash_all(fake_.tools(), c, cache, p, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 3u);
    EXPECT_TRUE(cache.map.empty());
}

// A signature is stored unless the video was last written between the second its run began
// and now; a time past the present is as stable as one in the past.
TEST_F(SimVideosRun, StoredUnlessWrittenWhileTheRunWent) {
    const int64_t now = dupes::now_seconds();
    struct Case {
        const char* what;
        int64_t mtime;
        int64_t started;  // of the run
        bool stored;
    };
    const Case cases[] = {
        {"before the run", PAST, now, true},
        {"in the run's first second", PAST, PAST, false},
        {"after the run began", PAST, PAST - 5, false},
        {"past the present", 4'000'000'000, now, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::set_mtime(paths_[0], c.mtime).has_value());
        Cache cache;
        SharedCache shared{{}, cache, c.started};
        simimages::Progress p;
        EXPECT_TRUE(hash_one(FakeFfmpeg::candidate(paths_[0], 1), fake_.tools(), p, shared));
        EXPECT_EQ(cache.map.count(Cache::key(paths_[0])), c.stored ? 1u : 0u);
    }

    // Dated past the present, it starts no program on the next run.
    Cache cache;
    simimages::Progress p1, p2;
    (void)run(cache, p1);
    const size_t before = runs()[0];
    ASSERT_EQ(run(cache, p2).size(), 3u);
    EXPECT_EQ(runs()[0], before);
    EXPECT_EQ(p2.cache_hits.load(), 3u);
}

// An entry without frames (written by a damaged or older program) could never be similar to
// anything: it is signed again and replaced.
TEST_F(SimVideosRun, EntryWithoutFramesIsSignedAgain) {
    Cache cache;
    const auto c = cands();
    cache.map[Cache::key(paths_[0])] = VideoEntry{c[0].size, c[0].mtime, 20.0, 64, 36, {}};
    simimages::Progress p;
    const auto videos = run(cache, p);
    ASSERT_EQ(videos.size(), 3u);
    EXPECT_EQ(videos[0].frames.size(), 5u);
    EXPECT_EQ(runs()[0], 6u);
    EXPECT_EQ(p.cache_hits.load(), 0u);
    EXPECT_EQ(cache.map.at(Cache::key(paths_[0])).frames.size(), 5u);
}

// Each video that cannot be read is named, in candidate order, with the reason: the program's
// last line on its standard error, else how it ended or what its output lacked.
TEST_F(SimVideosRun, UnreadableVideosAreNamedWithTheReason) {
    const std::string loader =
        "/usr/bin/ffprobe: error while loading shared libraries: libvpx.so.7: failed to map "
        "segment from shared object";
    auto all = cands();
    for (const auto& [name, script] : std::vector<std::pair<std::string, std::string>>{
             {"f.mp4", "seed 1\ncomplain " + loader + "\n"},
             {"g.mp4", probe_line("\"20.0\"") + "seed 1\nfail 2.000\ncomplain Error while "
                                                "filtering: Cannot allocate memory\n"}}) {
        const std::string v = fake_.video(name, script);
        ASSERT_TRUE(platform::set_mtime(v, PAST).has_value());
        all.push_back(FakeFfmpeg::candidate(v, static_cast<uint32_t>(all.size() + 1)));
    }
    Cache cache;
    simimages::Progress p;
    std::vector<Unreadable> unreadable;
    auto r = hash_all(fake_.tools(), all, cache, p, 2, &unreadable);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 3u);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Unreadable& u : unreadable) got.emplace_back(u.path, u.why);
    const std::vector<std::pair<std::string, std::string>> want = {
        {paths_[3], "ffmpeg: ended with exit code 1"},
        {paths_[4], "ffprobe: no video stream with a size and a duration"},
        {all[5].path, "ffprobe: " + loader},
        {all[6].path, "ffmpeg: Error while filtering: Cannot allocate memory"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.short_of.load(), dupes::ShortOf::Nothing);
    EXPECT_EQ(p.done.load(), all.size());

    // Under a memory limit the same words are the limit's, not the videos', and so is a program
    // ending badly without a word: the first of these is tried once more alone, and then the run
    // says memory ran out, naming none of them.
    Tools limited = fake_.tools();
    limited.memory_limited = true;
    Cache fresh;
    simimages::Progress p2;
    std::vector<Unreadable> named;
    ASSERT_TRUE(hash_all(limited, all, fresh, p2, 2, &named).has_value());
    EXPECT_EQ(p2.short_of.load(), dupes::ShortOf::Memory);
    std::vector<std::string> named_paths;
    for (const Unreadable& u : named) named_paths.push_back(u.path);
    EXPECT_EQ(named_paths, (std::vector<std::string>{paths_[4]}));
    // Its one probe in the first search, then one in this one: the silent video, tried alone
    // first, ended the retries.
    EXPECT_EQ(FakeFfmpeg::calls(all[5].path).size(), 2u);
}

// A program that never answers is stopped at its time limit, and the video is named with that.
TEST(SimVideosLimits, AProgramThatNeverAnswersIsStoppedAtItsTimeLimit) {
    FakeFfmpeg fake;
    const std::string pid_file = fake.dir() / "ffprobe.pid";
    const std::string v = fake.video("hung.mp4", probe_line() + "hang " + pid_file + "\n");
    Tools tools = fake.tools();
    tools.time_base = std::chrono::seconds(1);
    Cache cache;
    simimages::Progress p;
    std::vector<Unreadable> unreadable;
    const auto start = std::chrono::steady_clock::now();
    auto r = hash_all(tools, {FakeFfmpeg::candidate(v, 1)}, cache, p, 1, &unreadable);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].why, "ffprobe: no answer within 1 s (stopped)");
    // Soon after the limit (a loaded machine, or Wine, may be slow), long before the program
    // would have given up by itself.
    EXPECT_LT(took, std::chrono::seconds(20));
    const std::string pid = testing::slurp(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(testing::process_exists(std::stoll(pid)));
}

TEST(SimVideosWorkers, AsManyProgramsAtOnceAsWorkersAsked) {
    if (testing::wine_host()) GTEST_SKIP() << MANY_STARTS;
    FakeFfmpeg fake;
    const std::string barrier = fake.dir().mkdir("inside");
    constexpr size_t N = 12;
    std::vector<dupes::Candidate> cands;
    for (size_t i = 0; i < N; ++i) {
        const std::string v = fake.video(
            "v" + std::to_string(i) + ".mp4",
            probe_line() + "seed 1\nbarrier " + barrier + " " + std::to_string(N) + "\n");
        cands.push_back(FakeFfmpeg::candidate(v, static_cast<uint32_t>(i)));
    }
    EnvGuard jobs("RS_QUAYMARK_VIDEO_JOBS", std::to_string(N));
    Cache cache;
    simimages::Progress p;
    auto r = hash_all(fake.tools(), cands, cache, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), N);
    // Every probe waited until all twelve were running.
    for (const auto& c : cands) {
        const std::string text = testing::slurp(c.path + ".calls");
        EXPECT_NE(text.find("saw " + std::to_string(N) + "\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace qmk::simvideos
