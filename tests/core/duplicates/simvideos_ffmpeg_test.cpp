// Similar videos with the real ffprobe and ffmpeg (Debian's, see scripts/deps.sh), on clips
// made here from ffmpeg's own test sources: a clip and its re-encodes group together, another
// source stays alone, a file with sound only is no video, and a second run starts nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/duplicates/simvideos.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::simvideos {
namespace {

using testing::PAST;

// Measured on these clips: the re-encodes lie 21 to 45 bits (of 512 per frame) from the clip and
// from each other, the other source 241 to 255. Small frames of a small clip carry much coding
// noise: the default threshold of 14 would leave every re-encode but the VP9 one out. Distances
// are the same run after run (the encoders and the frame grabs are deterministic).
constexpr uint32_t THRESHOLD = 96;

const std::vector<std::string> VIDEO_EXTS = {"mp4", "mkv", "mov", "webm", "avi", "m4v",
                                             "wmv", "flv", "mpg", "mpeg", "ts"};

TEST(SimVideosFfmpeg, ReencodesGroupAndOtherSourcesStayAlone) {
    if (testing::windows_host()) GTEST_SKIP() << "Debian's ffmpeg is a Linux program";
    const auto tools = tools_in("/usr/bin");
    ASSERT_TRUE(tools.has_value()) << "ffmpeg missing: run scripts/deps.sh test";
    testing::TempDir dir;
    auto ffmpeg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {tools->ffmpeg, "-v", "error", "-nostdin", "-y"});
        const auto r = testing::run_process(args);
        ASSERT_EQ(r.code, 0) << r.err;
    };
    // The sources in one run: a clip of testsrc2, another source of the same length and size,
    // and a file with sound only. Then the clip's re-encodes in a second run.
    const std::string clip = dir / "clip.mp4";
    const std::vector<std::string> x264 = {"-c:v",      "libx264",  "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p"};
    std::vector<std::string> sources = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10",
                                        "-f", "lavfi", "-i", "mandelbrot=size=160x120:rate=10",
                                        "-f", "lavfi", "-i", "sine"};
    for (const auto& [map, out] : {std::pair{"0:v", clip}, {"1:v", dir / "mandelbrot.mp4"}}) {
        sources.insert(sources.end(), {"-map", map, "-t", "4"});
        sources.insert(sources.end(), x264.begin(), x264.end());
        sources.insert(sources.end(), {"-crf", "20", out});
    }
    sources.insert(sources.end(), {"-map", "2:a", "-t", "4", "-c:a", "aac", dir / "sound.mp4"});
    ffmpeg(sources);
    std::vector<std::string> reencodes = {
        "-i",        clip, "-c:v", "libvpx-vp9", "-deadline",          "realtime",
        "-cpu-used", "8",  "-b:v", "150k",       dir / "clip-vp9.webm"};
    reencodes.insert(reencodes.end(), x264.begin(), x264.end());
    reencodes.insert(reencodes.end(), {"-crf", "36", "-vf", "scale=128:96", dir / "clip-small.mkv",
                                       "-c:v", "mpeg4", "-q:v", "10", dir / "clip-mpeg4.avi"});
    ffmpeg(reencodes);

    auto scan_cands = [&] {
        auto scanned = scan::scan(dir.path());
        EXPECT_TRUE(scanned.has_value());
        auto guard = scanned->state->tree.lock();
        return simimages::candidates(*guard, 0, {}, 0, VIDEO_EXTS);
    };
    const auto made = platform::list_dir_names(dir.path());
    ASSERT_TRUE(made.has_value());
    for (const auto& name : *made) ASSERT_TRUE(platform::set_mtime(dir / name, PAST).has_value());
    const auto cands = scan_cands();
    ASSERT_EQ(cands.size(), 6u);

    Cache cache;
    simimages::Progress p;
    auto videos = hash_all(*tools, cands, cache, p, 4);
    ASSERT_TRUE(videos.has_value());
    auto name_of = [&](uint32_t i) {
        const std::string& path = (*videos)[i].path;
        return path.substr(path.rfind('/') + 1);
    };
    std::vector<std::string> names;
    for (uint32_t i = 0; i < videos->size(); ++i) names.push_back(name_of(i));
    std::sort(names.begin(), names.end());
    const std::vector<std::string> signed_names = {"clip-mpeg4.avi", "clip-small.mkv",
                                                   "clip-vp9.webm", "clip.mp4", "mandelbrot.mp4"};
    ASSERT_EQ(names, signed_names) << "the file with sound only is no video";

    std::string table;
    for (uint32_t i = 0; i < videos->size(); ++i)
        for (uint32_t j = i + 1; j < videos->size(); ++j)
            table += name_of(i) + " ~ " + name_of(j) + ": " +
                     std::to_string(distance((*videos)[i], (*videos)[j])) + "\n";
    const auto groups = group(*videos, THRESHOLD);
    ASSERT_EQ(groups.size(), 1u) << table;
    std::vector<std::string> members;
    for (uint32_t i : groups[0]) members.push_back(name_of(i));
    EXPECT_NE(name_of(groups[0][0]), "clip-small.mkv") << "videos with more pixels lead";
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"clip-mpeg4.avi", "clip-small.mkv",
                                                 "clip-vp9.webm", "clip.mp4"}))
        << table;

    // The second run is answered from the cache alone.
    const std::string hidden = dir / "no-tools";
    simimages::Progress p2;
    auto again = hash_all(Tools{hidden + "/ffmpeg", hidden + "/ffprobe"}, scan_cands(), cache, p2);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 5u);
    EXPECT_EQ(p2.cache_hits.load(), 5u);
    EXPECT_EQ(group(*again, THRESHOLD).size(), 1u);
}

}  // namespace
}  // namespace qmk::simvideos
